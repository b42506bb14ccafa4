#include "controller/controller.h"

#include "base/clock.h"
#include "controller/driver_socket.h"
#include "controller/ownership_effects.h"
#include "effects/probe_fixtures.h"

namespace vt {

namespace {
// A journal save takes a few milliseconds; the proposal waiting for it should not wait a whole tick.
constexpr int kFollowUpMs = 5;
// A save that takes longer (a slow or stuck disk) is waited for on the regular ticks: the UI thread
// does not poll the journal every 5 ms for as long as it hangs.
constexpr int kMaxFollowUps = 3;
} // namespace

Controller::Controller(const QString &rootDirectory)
    : statusText(QString::fromUtf8(kInitialStatus)), root(rootDirectory), serverName(driverSocketName(rootDirectory)),
      effects(this), ownership(rootDirectory + "/native-ownership.json")
{
	tickTimer.setInterval(kTickIntervalMs);
	connect(&tickTimer, &QTimer::timeout, this, [this] {
		followUps = 0;
		tick();
	});
	followUpTimer.setSingleShot(true);
	followUpTimer.setInterval(kFollowUpMs);
	connect(&followUpTimer, &QTimer::timeout, this, &Controller::tick);
	connect(&driverServer, &QLocalServer::newConnection, this, &Controller::acceptDriverConnections);
}

Controller::~Controller() = default;

void Controller::start()
{
	QLocalServer::removeServer(serverName);
	driverServer.setSocketOptions(QLocalServer::UserAccessOption);
	if (!driverServer.listen(serverName)) {
		logEvent("driver-listen-failed", {});
		return;
	}
	driverServing = true;
	// Recovery needs the owned objects in place; when they are not there yet, the helper's "ready"
	// prepares them and recovers then.
	if (effects.attachSources())
		recoverOwnership(true);
	logEvent("controller-start", {});
	tickTimer.start();
	launchHelper();
}

void Controller::shutdown()
{
	if (closing)
		return;
	settleManualGesture();
	closing = true;
	tickTimer.stop();
	followUpTimer.stop();
	driverServer.close();
	effects.detachSources();
	pendingProposals.clear();
	logEvent("controller-shutdown", {});
	if (helper.exists())
		helper.killHelper();
	helper.closePipes();
	// An exit that has already happened is released now; one still under way goes with the
	// destructor.
	uint32_t exitCode = 0;
	helper.pollExit(&exitCode);
}

void Controller::tick()
{
	if (closing)
		return;
	const int64_t now = nowMs();
	superviseDriverServer(now);
	// First: a change the operator made must hold before anything of the helper's runs.
	checkOwnedState(now);
	settleOwnership();
	readHelperPipes(now);
	uint32_t exitCode = 0;
	if (helper.pollExit(&exitCode))
		handleHelperExit(exitCode);
	checkHeartbeat(now);
	if (killAtMs != 0 && nowMs() >= killAtMs && helper.exists()) {
		helper.killHelper();
		killAtMs = 0;
	}
	if (restartAtMs != 0 && nowMs() >= restartAtMs)
		launchHelper();
	runDueProposals();
	// A proposal waits for its write-ahead record, an ack for the checkpoint after it: the tick
	// that finds the journal done runs them, as every tick would, only sooner. It belongs to the
	// timer's schedule; a Controller ticked by hand gets none.
	if (tickTimer.isActive() && followUps < kMaxFollowUps && ownership.journal().isBusy() &&
	    (!pendingProposals.isEmpty() || !pendingDurableAck.isEmpty())) {
		followUps += 1;
		followUpTimer.start();
	}
}

void Controller::settleOwnership()
{
	if ((ownership.failed || ownership.journal().hasFailed()) && !ownershipFailureLatched) {
		ownershipFailureLatched = true;
		if (ownership.journal().hasFailed()) {
			logEvent("journal-write-failed", {{"reason", ownership.journal().failureReason()}});
			hold("ownership-journal-failed");
		} else {
			// Blocked for a reason of its own (a binding that changed, say): the HOLD names it,
			// unless the change that blocked it has held already.
			logEvent("ownership-blocked", {{"reason", ownership.reason}});
			if (!authority.isHeld())
				hold(ownership.reason);
		}
	}
	// Durable means: the journal went idle, and no write had failed by then. A cover closed while
	// recovery's refused record blocks the ownership has no record to wait for.
	if (!pendingDurableAck.isEmpty() && !ownership.journal().isBusy() && !ownership.journal().hasFailed() &&
	    (!ownershipFailureLatched || ownership.admitsCoverOnly())) {
		QJsonObject ack = std::exchange(pendingDurableAck, {});
		// The record is durable either way; the event says whether the helper got the ack.
		const bool helperThere = helper.exists();
		if (helperThere && sendToHelper(ack)) {
			logEvent("ack-durable", ack);
			return;
		}
		ack.insert("reason", helperThere ? "write-failed" : "helper-gone");
		logEvent("ack-undelivered", ack);
	}
}

void Controller::recoverOwnership(bool sourcesPrepared)
{
	const qsizetype before = ownership.setAside.size();
	int32_t recovered = authority.epoch();
	authority.restoreCurtainOverride(
	    runRecovery(ownership, effects, recovered, authority.curtainOverride(), sourcesPrepared));
	authority.raiseTo(recovered);
	for (qsizetype i = before; i < ownership.setAside.size(); ++i)
		logEvent("recovery-set-aside", ownership.setAside.at(i).toObject());
	if (!ownership.lostWithCollection.isEmpty())
		logEvent("recovery-collection-behind", std::exchange(ownership.lostWithCollection, {}));
}

void Controller::checkpoint()
{
	ownership.checkpoint(readBack(effects), authority.epoch(), authority.curtainOverride());
}

bool Controller::prepareSources()
{
	setApplyingEffects(true);
	const bool ok = prepareFixtures(root, helperPort, helperCapability) && effects.attachSources();
	setApplyingEffects(false);
	effects.expectCurrentState();
	return ok;
}

void Controller::logRefusal(const QString &reason)
{
	if (!reason.isEmpty())
		logEvent(reason, {});
}

void Controller::hold(const QString &reason, bool checkpointNow)
{
	logRefusal(authority.hold());
	holdReason = reason;
	pendingProposals.clear();
	if (checkpointNow)
		checkpoint();
	logEvent("hold", {{"reason", reason}});
	sendToHelper(authority.message());
}

} // namespace vt
