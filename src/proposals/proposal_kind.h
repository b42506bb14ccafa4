// One kind of proposal the helper may send (a music level, a phase, privacy, artwork): everything
// the plug-in knows of it in one place, from the test of its fields to what recovery expects OBS to
// show once it has been applied. Execution, the write-ahead step and recovery only look a kind up
// (proposal_kinds.h) and call what its row holds; none of them tells the kinds apart by itself.
#pragma once

#include "base/obs_ref.h"
#include "effects/baseline_capture.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <optional>

namespace vt {

class BroadcastEffects;
class OwnedChangeSink;

// The music source as execution finds it, with the baseline a gain is taken from.
struct MusicLevelState {
	obs_source_t *source = nullptr; // null when the binding has none
	std::optional<float> baseline;
	QString baselineUuid; // the source the baseline was read from
};

// What a kind's own check made of a proposal that passed the authority.
struct KindCheck {
	QString holdReason;  // not empty: HOLD for this reason, nothing written
	QString rejectEvent; // not empty: log this event (no fields) and take a checkpoint
	double volume = -1;  // the music level to set, for a music level
};

// What a kind needs to apply a proposal.
struct ApplyContext {
	BroadcastEffects &effects;
	// The applying-effects window for a change made outside the effects engine.
	OwnedChangeSink &owner;
	obs_source_t *music; // null when the binding has none
	const QString &root;
};

struct Applied {
	QJsonObject effects; // the readback the engine returned (empty for a music level)
	bool success = false;
};

// What OBS should show once a prepared proposal has been applied, beside what the record showed
// before it. Unset: as the record showed.
struct ExpectedEffect {
	bool allMuted = false;         // every tracked audio source muted
	bool mutesFromRestore = false; // each source's recorded mute put back, where one is recorded
	std::optional<QJsonValue> musicVolume;
	std::optional<bool> grayscale;
	std::optional<bool> cover;
	bool artworkFollowsCover = false;   // the artwork shown exactly while the cover is
	std::optional<QString> artworkHash; // this artwork from the cache, shown
};

struct ProposalKind {
	const char *action; // the proposal's "action"; "" for a music level
	// HOLD still lets it through (it only ever closes the cover), unless the operator has taken
	// the cover over.
	bool admittedDuringHold;
	// Applied without the music source bound.
	bool worksWithoutMusic;
	// Its fields make sense; false: "invalid-action".
	bool (*accepts)(const QJsonObject &proposal);
	// Its own test before the write-ahead record.
	KindCheck (*check)(const QJsonObject &proposal, const MusicLevelState &music);
	// What the restore baseline must hold before it is applied (a day phase puts it back).
	BaselineCapture (*baseline)(const QJsonObject &proposal);
	Applied (*apply)(const QJsonObject &proposal, const KindCheck &checked, ApplyContext &context);
	// For recovery, from a write-ahead record: restore and baseline as recorded with it.
	ExpectedEffect (*expect)(const QJsonObject &prepared, const QJsonObject &restore, double baseline);
	// Whether it would have closed the cover: a prepared one of unknown outcome leaves the cover
	// closed rather than open.
	bool (*closesCover)(const QJsonObject &prepared);
};

// The pieces shared by the kinds that need nothing of their own at that step.
namespace kind_parts {
inline bool acceptsAny(const QJsonObject &)
{
	return true;
}
inline KindCheck noCheck(const QJsonObject &, const MusicLevelState &)
{
	return KindCheck{};
}
inline BaselineCapture noBaseline(const QJsonObject &)
{
	return BaselineCapture{};
}
inline bool neverClosesCover(const QJsonObject &)
{
	return false;
}
inline bool isTrue(const QJsonValue &value)
{
	return value.isBool() && value.toBool();
}
} // namespace kind_parts

} // namespace vt
