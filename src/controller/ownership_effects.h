// Between the ownership and the effects engine, which know nothing of each other: what the engine
// reads back goes into the ownership's records, and what the ownership decides (a baseline to
// capture before a write-ahead record, recovery's requests) is carried out on the engine. The
// Controller goes through here; so do the tests of the ownership on its own. OBS UI thread only.
#pragma once

#include "controller/authority.h"
#include "effects/broadcast_effects.h"
#include "journal/ownership_state.h"
#include "proposals/proposal_kind.h"

#include <QJsonObject>

#include <cstdint>

namespace vt {

EffectsReadBack readBack(const BroadcastEffects &effects);

// The write-ahead step for a proposal of that kind: its record is handed to the journal with the
// restore baseline its kind needs captured first. True once that record is durable, or at once for
// a kind that only closes the cover while a refused record of recovery blocks the ownership.
bool writeAheadRecord(OwnershipState &ownership, BroadcastEffects &effects, const ProposalKind &kind,
		      const QJsonObject &proposal, int32_t epoch, bool curtainOverride);

// Recovery at start (OwnershipState::recover), its requests carried out on the engine and the first
// record of the run written. curtainOverride: the authority's override before; returns the one that
// holds after (the recorded one, when a record was taken over or refused while it named one).
bool runRecovery(OwnershipState &ownership, BroadcastEffects &effects, int32_t &epoch, bool curtainOverride,
		 bool sourcesPrepared = true);

// An operator's change of an owned effect, taken in by the effects' restore baseline, the ownership
// and the authority; the checkpoint follows once the change has come to rest.
void noteManualEffect(OwnershipState &ownership, BroadcastEffects &effects, Authority &authority, const QString &uuid,
		      const QString &field, std::optional<float> reportedVolume);

} // namespace vt
