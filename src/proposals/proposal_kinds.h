// The table of proposal kinds: every kind the plug-in executes, and the lookup by action. A
// proposal whose action has no row is not executed ("invalid-action").
#pragma once

#include "proposals/proposal_kind.h"

#include <QJsonObject>
#include <QString>

#include <optional>
#include <vector>

namespace vt {

// The rows, one file each.
extern const ProposalKind kMusicLevelKind;
extern const ProposalKind kPhaseKind;
extern const ProposalKind kPrivacyKind;
extern const ProposalKind kArtworkKind;

// Every row, in lookup order.
const std::vector<const ProposalKind *> &proposalKinds();

// The kind of that action; null when there is none.
const ProposalKind *findProposalKind(const QString &action);
// The kind of the proposal's "action" (absent: a music level).
const ProposalKind *proposalKindOf(const QJsonObject &proposal);

// Recovery's view of a write-ahead record's proposal (empty: none). What OBS should show once it
// was applied; nothing beyond what the record showed for an unknown action.
ExpectedEffect expectedEffectOf(const QJsonObject &prepared, const QJsonObject &restore, double baseline);
// Whether it would have closed the cover; false for an unknown action.
bool preparedClosesCover(const QJsonObject &prepared);

// The music level a proposal's "gain" (of baseline) or "volume" names, if it names one.
std::optional<QJsonValue> preparedMusicLevel(const QJsonObject &prepared, double baseline);

} // namespace vt
