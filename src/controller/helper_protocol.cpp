// The helper's messages and the Controller's answer to each: heartbeats, the pairing code, a
// backend HOLD, readiness, and proposals tested against the authority state and queued.
#include "base/clock.h"
#include "controller/controller.h"
#include "fixtures/bindings.h"
#include "proposals/proposal_kinds.h"

namespace vt {

namespace {
// Far above what a helper keeps in flight (one proposal per acknowledgement, a few scheduled ahead),
// and small enough that a tick full of proposals stays cheap.
constexpr qsizetype kMaxPendingProposals = 64;
// A UUID is 36 characters.
constexpr qsizetype kMaxProposalIdLength = 128;

// A string field, "" when absent or not a string. Through constFind: a full 64 KiB read is about a
// thousand lines, and value() builds a QJsonValue per lookup, which was a good part of a tick.
QString stringField(const QJsonObject &message, QLatin1StringView key)
{
	const auto it = message.constFind(key);
	return it == message.constEnd() ? QString() : it->toString();
}
} // namespace

void Controller::handleHelperMessage(const QJsonObject &message)
{
	handleHelperMessage(message, nowMs());
}

void Controller::handleHelperMessage(const QJsonObject &message, int64_t receivedMs)
{
	if (closing)
		return;
	// A line from an earlier launch, one without a session and a line that was no JSON object all
	// end here, without a record.
	if (stringField(message, QLatin1StringView("session")) != sessionId)
		return;
	const QString type = stringField(message, QLatin1StringView("type"));
	if (type == QLatin1String("heartbeat")) {
		lastHeartbeatMs = receivedMs;
		return;
	}
	if (heartbeatFault) {
		logEvent("ipc-rejected-after-fault", {});
		return;
	}
	if (type == QLatin1String("pairing")) {
		// The setup instruction stays until setup is done: a code pairs nothing that cannot run.
		if (!setupRequired())
			statusText = message.value("code").toString();
	} else if (type == QLatin1String("backend-hold"))
		hold("backend-authorization-unavailable");
	else if (type == QLatin1String("ready"))
		handleHelperReady(message);
	else if (type == QLatin1String("propose"))
		handleProposal(message);
}

bool Controller::setupRequired() const
{
	return hasBindings() && boundAudioUuids().size() < 2;
}

void Controller::handleHelperReady(const QJsonObject &message)
{
	helperOnline = true;
	lastHeartbeatMs = nowMs();
	helperPort = message.value("port").toInt(0);
	helperCapability = message.value("capability").toString();
	sendToHelper(authority.message());
	logEvent("helper-ready", {{"pid", static_cast<double>(helper.pid())}, {"port", helperPort}});
	if (setupRequired()) {
		statusText = QString::fromUtf8(kSetupRequiredStatus);
		logEvent("source-setup-required", {});
		return;
	}
	const bool prepared = prepareSources();
	if (!prepared)
		hold("source-prepare-failed");
	recoverOwnership(prepared);
	sendToHelper(authority.message());
}

void Controller::handleProposal(const QJsonObject &message)
{
	const QString id = message.value("id").toString();
	// A helper's input is bounded: an id goes into every ownership record, and the queue is walked
	// on every tick and by every proposal's duplicate test.
	if (id.size() > kMaxProposalIdLength) {
		logEvent(
		    "proposal-rejected",
		    {{"id", id.left(kMaxProposalIdLength)}, {"hold", authority.isHeld()}, {"reason", "id-too-long"}});
		return;
	}
	if (id.isEmpty() || ownership.completed.contains(id)) {
		logEvent("duplicate", {{"id", id}});
		return;
	}
	for (const QJsonObject &pending : pendingProposals) {
		if (pending.value("id") == message.value("id")) {
			logEvent("duplicate-pending", {{"id", id}});
			return;
		}
	}
	const ProposalKind *kind = proposalKindOf(message);
	const bool admittedDuringHold = kind && kind->admittedDuringHold;
	const bool refused =
	    !authority.proposalRefusal(admittedDuringHold, message.value("epoch").toInt(-1)).isEmpty() ||
	    double(nowMs()) > message.value("expires").toDouble(0);
	if (refused) {
		logEvent("proposal-rejected", {{"id", id}, {"hold", authority.isHeld()}});
		return;
	}
	// An executed id is kept until its proposal expires: ids far in the future would fill the set
	// and keep every later proposal out.
	if (message.value("expires").toDouble(0) > double(nowMs()) + CompletedProposals::kMaxExpiryHorizonMs) {
		logEvent("proposal-rejected",
			 {{"id", id}, {"hold", authority.isHeld()}, {"reason", "expires-too-far"}});
		return;
	}
	// Expired ids go at each execution; only a set that looks full is worth a look of its own here,
	// so that a tick full of proposals does not walk it once for each.
	if (ownership.completed.isFull(pendingProposals.size()))
		ownership.completed.dropExpired(double(nowMs()));
	const char *limit = pendingProposals.size() >= kMaxPendingProposals       ? "queue-full"
			    : ownership.completed.isFull(pendingProposals.size()) ? "completed-full"
										  : nullptr;
	if (limit) {
		logEvent("proposal-rejected", {{"id", id}, {"hold", authority.isHeld()}, {"reason", limit}});
		return;
	}
	pendingProposals.append(message);
	logEvent("queued", {{"id", id}});
}

} // namespace vt
