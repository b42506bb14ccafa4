/*
 * Checks a recovery base record against what OBS shows now and, when it passes, returns the record
 * as the run is to carry on from it. Shape and counters are checked first, each failure returning
 * {"valid": false, "reason": ...}. Then every owned effect is compared with both what the record
 * observed and what its prepared proposal, if any, would have shown. A value matching neither is
 * taken as an operator change, kept in the restore state, baseline or curtain override and named
 * in "changed". Beyond these checks, a source missing from the record or a changed saturation
 * refuses it.
 */
#include "journal/recovery_validation.h"

#include "journal/completed_proposals.h"
#include "proposals/proposal_kinds.h"

#include <QJsonArray>
#include <QString>

#include <cmath>
#include <cstdint>
#include <limits>

namespace vt {

namespace {

// Two numbers closer than this count as equal, so a volume read back as 0.50004 matches a recorded
// 0.5.
constexpr double kNumberTolerance = 0.0001;
// Beyond 2^53 a double no longer holds every whole number.
constexpr double kMaxExactWhole = 9007199254740992.0;
constexpr qint64 kInt32Max = std::numeric_limits<int32_t>::max();

// takeOver blocks the ownership with this reason.
QJsonObject rejection(const char *reason)
{
	return QJsonObject{{"valid", false}, {"reason", QString::fromLatin1(reason)}};
}

// A signed 32-bit epoch, as every record carries.
bool isRecordedEpoch(const QJsonValue &value)
{
	const std::optional<qint64> epoch = recordedInteger(value);
	return epoch && *epoch >= 0 && *epoch <= kInt32Max;
}

// A count of operator changes; a non-number reads as 0, like every mistyped record value.
std::optional<qint64> recordedRevision(const QJsonValue &value)
{
	// A missing or mistyped manualRevision reads as 0; a number that is not a whole in 0..2^31-1
	// gives nullopt, which refuses the record.
	if (!value.isDouble())
		return 0;
	const std::optional<qint64> revision = recordedInteger(value);
	if (!revision || *revision < 0 || *revision > kInt32Max)
		return std::nullopt;
	return revision;
}

// The last entry of then's audio array that describes uuid.
std::optional<QJsonObject> thenAudioEntry(const QJsonArray &thenAudio, const QString &uuid)
{
	// Later entries overwrite earlier ones, so with duplicate UUIDs the last one is compared.
	std::optional<QJsonObject> found;
	for (const QJsonValue &value : thenAudio) {
		const QJsonObject entry = value.toObject();
		if (entry.value("uuid").toString() == uuid)
			found = entry;
	}
	return found;
}

bool isTrue(const QJsonValue &value)
{
	return value.isBool() && value.toBool();
}

} // namespace

bool jsonValuesMatch(const QJsonValue &a, const QJsonValue &b)
{
	if (a.isDouble() && b.isDouble())
		return std::fabs(a.toDouble() - b.toDouble()) < kNumberTolerance;
	// A missing key matches only another missing key, never a null.
	if (a.isUndefined() || b.isUndefined())
		return a.isUndefined() && b.isUndefined();
	return a == b;
}

// Example: 3.0 gives 3; 3.5, NaN, infinity, a string or 1e16 give nullopt.
std::optional<qint64> recordedInteger(const QJsonValue &value)
{
	if (!value.isDouble())
		return std::nullopt;
	const double number = value.toDouble();
	if (!std::isfinite(number) || std::trunc(number) != number || std::fabs(number) > kMaxExactWhole)
		return std::nullopt;
	return qint64(number);
}

QJsonObject validateRecoveryBase(const QJsonObject &base, const QJsonObject &now)
{
	// Record shape.
	const QJsonValue baseline = base.value("baseline");
	// The binding must equal the one OBS resolves now exactly; a baseline outside 0..1 is refused,
	// as bindingForRecord refuses to write one.
	if (base.value("schema").toInt(0) != 1 || base.value("binding") != now.value("binding") ||
	    !base.value("restore").isObject() || !base.value("observed").isObject() || !baseline.isDouble() ||
	    baseline.toDouble() < 0.0 || baseline.toDouble() > 1.0)
		return rejection("invalid-schema-or-binding");

	const QJsonObject then = base.value("observed").toObject();
	QJsonObject restore = base.value("restore").toObject();
	const QJsonObject prepared = base.value("prepared").toObject();

	// Restore shape, and recorded counters that the restored state can carry on.
	const std::optional<qint64> revision = recordedRevision(base.value("manualRevision"));
	if (!restore.value("mutes").isObject() || !then.value("audio").isArray() ||
	    !base.value("completed").isArray() || !CompletedProposals::isValidRecord(base) ||
	    !base.value("curtainOverride").isBool() || !base.value("epoch").isDouble() ||
	    !isRecordedEpoch(base.value("epoch")) ||
	    (restore.contains("filter") && !restore.value("filter").isBool()) ||
	    (restore.contains("curtain") && !restore.value("curtain").isBool()) || !revision)
		return rejection("invalid-restore-state");
	// The epoch restored from a record is raised by one: at the top of the range it cannot be, and
	// the HOLD that reached it lasts across restarts, with the reason it had.
	if (recordedInteger(base.value("epoch")) == kInt32Max)
		return rejection("epoch-exhausted");

	QJsonObject mutes = restore.value("mutes").toObject();
	for (auto it = mutes.constBegin(); it != mutes.constEnd(); ++it) {
		if (!it.value().isBool())
			return rejection("invalid-mute-baseline");
	}

	// What the prepared proposal, if any, would have shown once applied.
	const ExpectedEffect expected = expectedEffectOf(prepared, restore, baseline.toDouble());
	QJsonValue resultBaseline = baseline;
	bool curtainOverride = base.value("curtainOverride").toBool();
	QJsonArray changed;

	// Audio sources.
	const QJsonArray thenAudio = then.value("audio").toArray();
	const QString musicUuid = now.value("musicUUID").toString();
	// Only sources OBS shows now are walked: a recorded source absent now is not checked, while
	// one present now but absent from the record refuses it.
	for (const QJsonValue &value : now.value("audio").toArray()) {
		const QJsonObject entry = value.toObject();
		const QString uuid = entry.value("uuid").toString();
		const std::optional<QJsonObject> thenEntry = thenAudioEntry(thenAudio, uuid);
		if (!thenEntry)
			return rejection("missing-input");

		QJsonValue expectedMuted = thenEntry->value("muted");
		if (expected.allMuted)
			expectedMuted = true;
		else if (expected.mutesFromRestore && mutes.contains(uuid))
			expectedMuted = mutes.value(uuid);
		const QJsonValue muted = entry.value("muted");
		// Example: recorded unmuted and a prepared proposal that mutes all. Muted now matches the
		// expected state and unmuted matches the record, so neither counts as a change, whether or
		// not the proposal was applied.
		if (!jsonValuesMatch(muted, thenEntry->value("muted")) && !jsonValuesMatch(muted, expectedMuted)) {
			// The operator's mute replaces the restore value only for sources the restore state
			// already holds.
			if (mutes.contains(uuid))
				mutes.insert(uuid, muted);
			changed.append(uuid + ":mute");
		}

		if (uuid != musicUuid)
			continue;
		const QJsonValue expectedVolume = expected.musicVolume.value_or(thenEntry->value("volume"));
		const QJsonValue volume = entry.value("volume");
		if (!jsonValuesMatch(volume, thenEntry->value("volume")) && !jsonValuesMatch(volume, expectedVolume)) {
			// The operator's volume becomes the baseline the music is restored to.
			resultBaseline = volume;
			changed.append(uuid + ":volume");
		}
	}
	restore.insert("mutes", mutes);

	// Grayscale filter and night cover.
	struct State {
		QString name;
		QString restoreKey;
		std::optional<bool> expected;
	};
	for (const State &state :
	     {State{"grayscale", "filter", expected.grayscale}, State{"cover", "curtain", expected.cover}}) {
		const bool cover = state.name == QLatin1String("cover");
		// With nothing prepared for this effect, the recorded state is the only one accepted.
		const QJsonValue expectedState = state.expected ? QJsonValue(*state.expected) : then.value(state.name);
		const QJsonValue current = now.value(state.name);
		if (!jsonValuesMatch(current, then.value(state.name)) && !jsonValuesMatch(current, expectedState)) {
			if (restore.contains(state.restoreKey))
				restore.insert(state.restoreKey, current);
			// A cover the operator moved, like changed artwork, makes the curtain override the
			// operator's.
			if (cover)
				curtainOverride = true;
			changed.append(state.name);
		}
	}

	// Artwork: what the record showed, or what a prepared artwork proposal would show now.
	if (then.contains("artwork") && now.value("artwork") != then.value("artwork")) {
		QJsonObject thenArt = then.value("artwork").toObject();
		// When the prepared proposal ties artwork to the cover, the recorded artwork takes the
		// cover's current visibility before comparing.
		if (expected.artworkFollowsCover && !thenArt.isEmpty())
			thenArt.insert("visible", now.value("cover"));
		const QJsonObject nowArt = now.value("artwork").toObject();
		// Artwork counts as the prepared one only when its hash and its file name under
		// artwork-on-air both carry the expected hash and it is visible.
		const bool asPrepared =
		    expected.artworkHash && nowArt.value("hash").toString() == *expected.artworkHash &&
		    nowArt.value("file").toString().endsWith("/artwork-on-air/" + *expected.artworkHash + ".jpg") &&
		    isTrue(nowArt.value("visible"));
		if (nowArt != thenArt && !asPrepared) {
			curtainOverride = true;
			changed.append("artwork");
		}
	}

	// A saturation change is not carried on as an operator change: it refuses the record.
	if (!jsonValuesMatch(now.value("saturation"), then.value("saturation")))
		return rejection("filter-settings-changed");

	// Recovery adds the changes found to the recorded revision.
	if (*revision + changed.size() > kInt32Max)
		return rejection("invalid-restore-state");

	// The record's other fields (schema, binding, epoch, completed) stay for takeOver to read.
	QJsonObject result = base;
	result.insert("valid", true);
	result.insert("restore", restore);
	result.insert("observed", now);
	result.insert("changed", changed);
	// takeOver turns "uncertain" into the prepared-unknown-HOLD reason; "prepared" is removed
	// below so the result no longer reads as a write-ahead record.
	result.insert("uncertain", !prepared.isEmpty());
	if (!prepared.isEmpty())
		result.insert("unknownCommand", prepared.value("id"));
	result.insert("baseline", resultBaseline);
	result.insert("curtainOverride", curtainOverride);
	result.remove("prepared");
	return result;
}

} // namespace vt
