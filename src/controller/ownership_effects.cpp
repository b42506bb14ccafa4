#include "controller/ownership_effects.h"

namespace vt {

EffectsReadBack readBack(const BroadcastEffects &effects)
{
	return EffectsReadBack{effects.readEffects(), effects.exportBaseline()};
}

bool writeAheadRecord(OwnershipState &ownership, BroadcastEffects &effects, const ProposalKind &kind,
		      const QJsonObject &proposal, int32_t epoch, bool curtainOverride)
{
	// Recovery refused the record on disk and nothing may be written over it. A kind that only
	// closes the cover needs no record: whatever becomes of it, the cover can only end up closed.
	if (kind.admittedDuringHold && ownership.admitsCoverOnly()) {
		effects.captureBaseline(kind.baseline(proposal));
		return true;
	}
	switch (ownership.prepare(proposal)) {
	case WriteAhead::Durable:
		return true;
	case WriteAhead::Write:
		effects.captureBaseline(kind.baseline(proposal));
		ownership.writeAhead(proposal, readBack(effects), epoch, curtainOverride);
		return false;
	case WriteAhead::Wait:
		break;
	}
	return false;
}

bool runRecovery(OwnershipState &ownership, BroadcastEffects &effects, int32_t &epoch, bool curtainOverride,
		 bool sourcesPrepared)
{
	const RecoveryEffects requests = ownership.recover(effects.readEffects(), epoch, sourcesPrepared);
	if (requests.closeCurtainFirst)
		effects.applyPrivacy();
	if (requests.importBaseline)
		effects.importBaseline(*requests.importBaseline);
	if (requests.closeCurtain)
		effects.applyPrivacy();
	if (!requests.muteAgain.isEmpty())
		effects.muteTracked(requests.muteAgain);
	const bool override = requests.curtainOverride.value_or(curtainOverride);
	if (requests.writeFirstRecord)
		ownership.checkpoint(readBack(effects), epoch, override);
	return override;
}

void noteManualEffect(OwnershipState &ownership, BroadcastEffects &effects, Authority &authority, const QString &uuid,
		      const QString &field, std::optional<float> reportedVolume)
{
	effects.adoptManualChange(uuid, field);
	ownership.noteManualEffect(uuid, field, reportedVolume);
	authority.noteOperatorChange(field);
}

} // namespace vt
