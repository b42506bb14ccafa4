// Night and day: the curtain, the muting of every tracked audio source and the grayscale filter,
// with the restore baseline of what a day phase puts back.
#include "effects/broadcast_effects.h"

#include "effects/effects_internal.h"
#include "effects/night_curtain.h"

#include <QJsonValue>

#include <utility>

namespace vt {

QJsonObject BroadcastEffects::applyPhase(bool night, const QString &mode, bool standby)
{
	SourceRef filter = strongRef(grayscaleFilter.get());
	bool ok = filter && coverSourceIsValid() && mutes.size() >= 2 &&
		  (mode == QLatin1String("open") || mode == QLatin1String("closed"));
	if (filter) {
		DataRef settings(obs_source_get_settings(filter.get()));
		if (obs_data_get_double(settings.get(), "saturation") != -1.0)
			ok = false;
	}
	for (const MuteTarget &target : std::as_const(mutes)) {
		if (!strongRef(target.source.get()))
			ok = false;
	}

	if (mode == QLatin1String("open") || mode == QLatin1String("closed"))
		closedNightIntent = night && mode == QLatin1String("closed");
	if (ok) {
		ApplyingEffectsScope applying(controller);

		bool coverTarget;
		if (night || standby) {
			if (!savedCoverVisible)
				savedCoverVisible = coverVisible();
			coverTarget = standby || mode == QLatin1String("closed");
		} else {
			coverTarget = savedCoverVisible ? *savedCoverVisible : coverVisible();
		}
		// A curtain the night closes is put on air whole; the day puts back what was there.
		coverIntent = (night || standby) && coverTarget;
		ok = (*coverIntent ? establishCover() && coverOnAir() : setCoverVisible(coverTarget)) &&
		     coverVisible() == coverTarget && ok;
		if (!night && !standby)
			savedCoverVisible.reset();

		for (MuteTarget &target : mutes) {
			SourceRef source = strongRef(target.source.get());
			if (night) {
				if (!target.savedMuted)
					target.savedMuted = obs_source_muted(source.get());
				obs_source_set_muted(source.get(), true);
				ok = obs_source_muted(source.get()) && ok;
			} else {
				const bool muteTarget =
				    target.savedMuted ? *target.savedMuted : obs_source_muted(source.get());
				obs_source_set_muted(source.get(), muteTarget);
				ok = obs_source_muted(source.get()) == muteTarget && ok;
				target.savedMuted.reset();
			}
		}

		bool filterTarget;
		if (night) {
			if (!savedFilterEnabled)
				savedFilterEnabled = obs_source_enabled(filter.get());
			filterTarget = mode == QLatin1String("open");
		} else {
			filterTarget = savedFilterEnabled ? *savedFilterEnabled : obs_source_enabled(filter.get());
			savedFilterEnabled.reset();
		}
		obs_source_set_enabled(filter.get(), filterTarget);
		ok = obs_source_enabled(filter.get()) == filterTarget && ok;
	}

	filter.reset();
	coverProblem = coverIntent.value_or(false) ? coverDelayProblem() : QString();
	expectCurrentState();
	QJsonObject result = readEffects();
	result.insert("success", ok);
	return result;
}

void BroadcastEffects::captureBaseline(const BaselineCapture &capture)
{
	if (capture.cover) {
		if (!savedCoverVisible)
			savedCoverVisible = coverVisible();
	}
	if (!capture.mutesAndFilter)
		return;
	for (MuteTarget &target : mutes) {
		if (target.savedMuted)
			continue;
		if (SourceRef source = strongRef(target.source.get()))
			target.savedMuted = obs_source_muted(source.get());
	}
	if (!savedFilterEnabled) {
		if (SourceRef filter = strongRef(grayscaleFilter.get()))
			savedFilterEnabled = obs_source_enabled(filter.get());
	}
}

QJsonObject BroadcastEffects::exportBaseline() const
{
	QJsonObject recordedMutes;
	for (auto it = mutes.constBegin(); it != mutes.constEnd(); ++it) {
		if (it->savedMuted)
			recordedMutes.insert(it.key(), *it->savedMuted);
	}
	QJsonObject baseline{{"mutes", recordedMutes}};
	if (savedFilterEnabled)
		baseline.insert("filter", *savedFilterEnabled);
	if (savedCoverVisible)
		baseline.insert("curtain", *savedCoverVisible);
	return baseline;
}

void BroadcastEffects::importBaseline(const QJsonObject &baseline)
{
	auto recorded = [](const QJsonObject &object, const QString &key) -> std::optional<bool> {
		if (!object.contains(key))
			return std::nullopt;
		return object.value(key).toBool();
	};
	const QJsonObject recordedMutes = baseline.value("mutes").toObject();
	for (auto it = mutes.begin(); it != mutes.end(); ++it)
		it->savedMuted = recorded(recordedMutes, it.key());
	savedFilterEnabled = recorded(baseline, QStringLiteral("filter"));
	savedCoverVisible = recorded(baseline, QStringLiteral("curtain"));
}

void BroadcastEffects::adoptManualChange(const QString &uuid, const QString &field)
{
	if (field == QLatin1String("cover")) {
		// While the curtain is wanted the operator's hand on it is undone on leaving HOLD: what
		// the day puts back stays what was there before the curtain closed.
		if (savedCoverVisible && !coverIntent.value_or(false))
			savedCoverVisible = coverVisible();
	} else if (closedNightWanted()) {
		// A closed night's silence and look are put back on leaving HOLD, so what the day puts
		// back stays what was there before the night.
		return;
	} else if (field == QLatin1String("mute")) {
		auto it = mutes.find(uuid);
		if (it == mutes.end() || !it->savedMuted)
			return;
		if (SourceRef source = strongRef(it->source.get()))
			it->savedMuted = obs_source_muted(source.get());
	} else if (field == QLatin1String("filter")) {
		if (!savedFilterEnabled)
			return;
		if (SourceRef filter = strongRef(grayscaleFilter.get()))
			savedFilterEnabled = obs_source_enabled(filter.get());
	}
}

} // namespace vt
