// Executing a due proposal: the authority test once more, its kind's tests, the write-ahead step,
// the change itself, its readback, and the acknowledgement that waits until the journal is durable.
// What differs between kinds is in each kind's row (proposals/); here they all go the same way.
#include "base/clock.h"
#include "controller/controller.h"
#include "controller/ownership_effects.h"
#include "fixtures/bindings.h"
#include "proposals/proposal_kinds.h"

namespace vt {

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

QString Controller::executionRefusal(const QJsonObject &proposal, bool admittedDuringHold) const
{
	const QString refusal = authority.proposalRefusal(admittedDuringHold, proposal.value("epoch").toInt(-1));
	if (!refusal.isEmpty())
		return refusal;
	// An operator's change reported but not yet handled would hold in a moment.
	if (manualEffectsInFlight.load() != 0)
		return QStringLiteral("operator-change-pending");
	if ((ownershipFailureLatched || ownership.failed) && !(admittedDuringHold && ownership.admitsCoverOnly()))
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
	const ProposalKind *kind = proposalKindOf(proposal);

	// Past this test a kind admitted during HOLD has no curtain override against it.
	const QString refusal = executionRefusal(proposal, kind && kind->admittedDuringHold);
	if (!refusal.isEmpty()) {
		logEvent("execution-rejected", {{"id", id}, {"reason", refusal}});
		// Drops a write-ahead record an earlier attempt may have left.
		checkpoint();
		return;
	}
	if (!kind || !kind->accepts(proposal)) {
		logEvent("invalid-action", {{"id", id}});
		return;
	}
	SourceRef music = boundMusicSource();
	if (!music && !kind->worksWithoutMusic) {
		logEvent("source-missing", {{"id", id}});
		// Settles a write-ahead record of this proposal, which would otherwise hold back every
		// later proposal until it expires.
		checkpoint();
		return;
	}
	const KindCheck checked =
	    kind->check(proposal, MusicLevelState{music.get(), ownership.musicBaseline, ownership.musicUuid});
	if (!checked.holdReason.isEmpty()) {
		music.reset();
		hold(checked.holdReason);
		return;
	}
	if (!checked.rejectEvent.isEmpty()) {
		music.reset();
		logEvent(checked.rejectEvent, {});
		checkpoint();
		return;
	}
	// Deferred: attempted again on the next tick, at the end of the queue.
	if (!pendingDurableAck.isEmpty() ||
	    !writeAheadRecord(ownership, effects, *kind, proposal, authority.epoch(), authority.curtainOverride()) ||
	    applyPauseUntilMs > nowMs()) {
		pendingProposals.append(proposal);
		return;
	}

	// An operator's change made since the last comparison is reported before the plug-in changes
	// OBS, so that the apply's readback does not take it for the plug-in's own. Its HOLD drops the
	// proposal, as any HOLD drops those waiting.
	const int32_t epochBeforeApply = authority.epoch();
	checkOwnedState(nowMs());
	if (authority.epoch() != epochBeforeApply)
		return;

	ApplyContext context{effects, *this, music.get(), root};
	const Applied applied = kind->apply(proposal, checked, context);
	const bool success = applied.success;
	const QString coverProblem = effects.takeCoverProblem();
	const QJsonValue actual =
	    music ? QJsonValue(double(obs_source_get_volume(music.get()))) : QJsonValue(QJsonValue::Null);
	music.reset();

	ownership.completed.dropExpired(double(nowMs()));
	ownership.completed.insert(id, proposal.value("expires").toDouble(0));
	const QJsonObject ack{{"type", "ack"},      {"id", id},
			      {"actual", actual},   {"epoch", authority.epoch()},
			      {"success", success}, {"effects", applied.effects}};
	checkpoint();
	logEvent("executed", ack);
	pendingDurableAck = ack;
	// A curtain that reaches the audience only late is no privacy: held at once, saying why.
	if (!coverProblem.isEmpty())
		hold(coverProblem);
	else if (!success)
		hold("effect-readback-failed");
}

} // namespace vt
