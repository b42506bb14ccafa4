// Executing a due proposal: the authority test once more, the action test, the music level, the
// write-ahead step, the change itself, its readback, and the acknowledgement that waits until the
// journal is durable.
#include "base/clock.h"
#include "controller/controller.h"
#include "fixtures/bindings.h"

#include <cmath>

namespace vt {

namespace {

constexpr double kReadbackTolerance = 0.0001;

bool isValidAction(const QJsonObject &proposal)
{
	const QString action = proposal.value("action").toString();
	if (action.isEmpty() || action == QLatin1String("privacy") || action == QLatin1String("artwork"))
		return true;
	return action == QLatin1String("phase") && proposal.value("night").isBool();
}

} // namespace

void Controller::runDueProposals()
{
	const QList<QJsonObject> taken = std::exchange(pendingProposals, {});
	// A HOLD raised while executing one proposal drops the rest of the queue, as any HOLD does.
	const int32_t epochBefore = authority.epoch();
	for (const QJsonObject &proposal : taken) {
		if (authority.epoch() != epochBefore)
			break;
		if (double(nowMs()) >= proposal.value("due").toDouble(0))
			executeProposal(proposal);
		else
			pendingProposals.append(proposal);
	}
}

QString Controller::executionRefusal(const QJsonObject &proposal, bool privacy) const
{
	const QString refusal = authority.proposalRefusal(privacy, proposal.value("epoch").toInt(-1));
	if (!refusal.isEmpty())
		return refusal;
	// An operator's change reported but not yet handled would hold in a moment.
	if (manualEffectsInFlight.load() != 0)
		return QStringLiteral("operator-change-pending");
	if (ownershipFailureLatched || ownership.failed)
		return QStringLiteral("ownership-failed");
	if (!helperOnline)
		return QStringLiteral("helper-offline");
	if (heartbeatFault)
		return QStringLiteral("heartbeat-fault");
	if (double(nowMs()) > proposal.value("expires").toDouble(0))
		return QStringLiteral("expired");
	return QString();
}

void Controller::executeProposal(const QJsonObject &proposal)
{
	const QString id = proposal.value("id").toString();
	const QString action = proposal.value("action").toString();
	const bool privacy = action == QLatin1String("privacy");
	const bool privacyAllowed = privacy && !authority.curtainOverride();

	const QString refusal = executionRefusal(proposal, privacy);
	if (!refusal.isEmpty()) {
		logEvent("execution-rejected", {{"id", id}, {"reason", refusal}});
		// Drops a write-ahead record an earlier attempt may have left.
		ownership.checkpoint(effects, authority.epoch());
		return;
	}
	if (!isValidAction(proposal)) {
		logEvent("invalid-action", {{"id", id}});
		return;
	}
	SourceRef music = boundMusicSource();
	if (!music && !privacyAllowed) {
		logEvent("source-missing", {{"id", id}});
		// Settles a write-ahead record of this proposal, which would otherwise hold back every
		// later proposal until it expires.
		ownership.checkpoint(effects, authority.epoch());
		return;
	}
	double volume = proposal.value("volume").toDouble(-1);
	if (action.isEmpty()) {
		if (proposal.contains("gain")) {
			const double gain = proposal.value("gain").toDouble(-1);
			if (proposal.contains("volume") || gain < 0.0 || gain > 1.0 || !ownership.musicBaseline ||
			    ownership.musicUuid != sourceUuid(music.get())) {
				music.reset();
				hold("music-baseline-invalid");
				return;
			}
			volume = double(*ownership.musicBaseline) * gain;
		}
		if (volume < 0.0 || volume > 1.0) {
			music.reset();
			logEvent("invalid-volume", {});
			ownership.checkpoint(effects, authority.epoch());
			return;
		}
	}
	// Deferred: attempted again on the next tick, at the end of the queue.
	if (!pendingDurableAck.isEmpty() || !ownership.prepare(proposal, effects, authority.epoch()) ||
	    applyPauseUntilMs > nowMs()) {
		pendingProposals.append(proposal);
		return;
	}

	QJsonObject applied;
	bool success = false;
	if (privacyAllowed) {
		applied = effects.applyPrivacy();
		success = applied.value("success").toBool(false);
	} else if (action == QLatin1String("phase")) {
		applied = effects.applyPhase(proposal.value("night").toBool(), proposal.value("mode").toString(),
					     proposal.value("standby").toBool(false));
		success = applied.value("success").toBool(false);
	} else if (action == QLatin1String("artwork")) {
		applied = effects.applyArtwork(root, proposal.value("hash").toString());
		success = applied.value("success").toBool(false);
	} else {
		setApplyingEffects(true);
		obs_source_set_volume(music.get(), float(volume));
		setApplyingEffects(false);
		success = std::fabs(double(obs_source_get_volume(music.get())) - volume) < kReadbackTolerance;
	}
	const QJsonValue actual =
	    music ? QJsonValue(double(obs_source_get_volume(music.get()))) : QJsonValue(QJsonValue::Null);
	music.reset();

	ownership.completed.dropExpired(double(nowMs()));
	ownership.completed.insert(id, proposal.value("expires").toDouble(0));
	const QJsonObject ack{{"type", "ack"},      {"id", id},
			      {"actual", actual},   {"epoch", authority.epoch()},
			      {"success", success}, {"effects", applied}};
	ownership.checkpoint(effects, authority.epoch());
	logEvent("executed", ack);
	pendingDurableAck = ack;
	if (!success)
		hold("effect-readback-failed");
}

} // namespace vt
