// Attaching the effects engine to the OBS objects it acts on, and the signal handlers that notice
// an operator's change of one of them.
#include "effects/broadcast_effects.h"

#include "effects/artwork.h"
#include "effects/effects_internal.h"
#include "effects/privacy_on_air_check.h"
#include "fixtures/bindings.h"

#include <utility>

namespace vt {

namespace {

signal_handler_t *signalsOf(obs_source_t *source)
{
	return obs_source_get_signal_handler(source);
}

} // namespace

const std::vector<BroadcastEffects::Watch> BroadcastEffects::kAudioSignals = {
    {"mute", onWatchedSignal}, {"volume", onWatchedSignal}, {"remove", onWatchedSignal}};
const std::vector<BroadcastEffects::Watch> BroadcastEffects::kCoverSignals = {
    {"update", onWatchedSignal},        {"enable", onWatchedSignal}, {"filter_add", onWatchedSignal},
    {"filter_remove", onWatchedSignal}, {"rename", onWatchedSignal}, {"remove", onWatchedSignal}};
const std::vector<BroadcastEffects::Watch> BroadcastEffects::kSceneSignals = {
    {"item_visible", onWatchedSignal},   {"item_remove", onWatchedSignal},   {"item_add", onWatchedSignal},
    {"item_transform", onWatchedSignal}, {"reorder", onWatchedSignal},       {"refresh", onWatchedSignal},
    {"filter_add", onWatchedSignal},     {"filter_remove", onWatchedSignal}, {"remove", onWatchedSignal}};
const std::vector<BroadcastEffects::Watch> BroadcastEffects::kGrayscaleSignals = {
    {"enable", onWatchedSignal}, {"update", onWatchedSignal}, {"rename", onWatchedSignal}, {"remove", onWatchedSignal}};
const std::vector<BroadcastEffects::Watch> BroadcastEffects::kArtworkSignals = kCoverSignals;

BroadcastEffects::BroadcastEffects(OwnedChangeSink *owner) : controller(owner) {}

BroadcastEffects::~BroadcastEffects()
{
	detachSources();
}

std::optional<bool> BroadcastEffects::savedMuteOf(const QString &uuid) const
{
	const auto it = mutes.constFind(uuid);
	return it == mutes.constEnd() ? std::nullopt : it->savedMuted;
}

bool BroadcastEffects::attachSources()
{
	// What is attached, also after a failure part way, is what the check expects from here on.
	const bool attached = attachOwnedSources();
	expectCurrentState();
	return attached;
}

bool BroadcastEffects::attachOwnedSources()
{
	const QStringList uuids = boundAudioUuids();
	if (uuids.size() < 2)
		return false;
	for (const QString &uuid : uuids) {
		SourceRef source = liveSourceByUuid(uuid);
		if (!source)
			return false;
		if (!(obs_source_get_output_flags(source.get()) & OBS_SOURCE_AUDIO))
			return false;
		if (!hasBindings() && !isProbeOwned(source.get()))
			return false;
		const QString key = sourceUuid(source.get());
		MuteTarget &target = mutes[key];
		if (watches(target.source.get(), source.get()))
			continue;
		// New, or an input OBS has re-made under the same UUID (an undone removal): what the day
		// restores stays as recorded.
		if (SourceRef old = strongRef(target.source.get()))
			connectSignals(old.get(), kAudioSignals, false);
		target.source =
		    std::shared_ptr<obs_weak_source_t>(obs_source_get_weak_source(source.get()), WeakSourceReleaser());
		connectSignals(source.get(), kAudioSignals, true);
	}

	SourceRef scene = boundSceneSource();
	if (!scene)
		return false;

	SourceRef cover = sourceByName(kNightCoverName);
	if (!cover)
		return false;
	rewatch(nightCover, cover.get(), kCoverSignals);

	const QString hash = artworkState().value("hash").toString();
	if (!hash.isEmpty()) {
		SourceRef artwork = sourceByName(QLatin1String(kArtworkNamePrefix) + hash);
		if (artwork && !watches(artworkSource.get(), artwork.get()))
			watchArtworkSource(artwork.get());
	}

	rewatch(cameraScene, scene.get(), kSceneSignals);

	SourceRef filter(obs_source_get_filter_by_name(scene.get(), kGrayscaleFilterName));
	if (!filter) {
		DataRef settings(obs_data_create());
		obs_data_set_double(settings.get(), "saturation", -1.0);
		filter.reset(obs_source_create("color_filter_v2", kGrayscaleFilterName, settings.get(), nullptr));
		if (!filter)
			return false;
		setPrivateString(filter.get(), kOwnerKey, kNightOwnerTag);
		obs_source_set_enabled(filter.get(), false);
		obs_source_filter_add(scene.get(), filter.get());
	} else if (privateString(filter.get(), kOwnerKey) != QLatin1String(kNightOwnerTag)) {
		return false;
	}
	rewatch(grayscaleFilter, filter.get(), kGrayscaleSignals);
	return true;
}

bool BroadcastEffects::watches(obs_weak_source_t *weak, obs_source_t *source)
{
	// An expired reference names nothing; neither does one to an object OBS has since replaced
	// (deleted and made again under the same name or UUID). Compared through a strong reference:
	// the new object may sit at the freed one's address.
	const SourceRef held = strongRef(weak);
	return held && held.get() == source;
}

void BroadcastEffects::connectSignals(obs_source_t *source, const std::vector<Watch> &table, bool connect)
{
	for (const Watch &watch : table) {
		if (connect)
			signal_handler_connect(signalsOf(source), watch.signal, watch.handler, this);
		else
			signal_handler_disconnect(signalsOf(source), watch.signal, watch.handler, this);
	}
}

void BroadcastEffects::rewatch(WeakSourceRef &watched, obs_source_t *current, const std::vector<Watch> &table)
{
	if (watches(watched.get(), current))
		return;
	if (SourceRef old = strongRef(watched.get()))
		connectSignals(old.get(), table, false);
	watched = weakRef(current);
	connectSignals(current, table, true);
}

void BroadcastEffects::detachSources()
{
	disarmOnAir();
	unwatchArtworkSource();

	for (const MuteTarget &target : std::as_const(mutes)) {
		if (SourceRef source = strongRef(target.source.get()))
			connectSignals(source.get(), kAudioSignals, false);
	}
	mutes.clear();
	unwatch(nightCover, kCoverSignals);
	unwatch(cameraScene, kSceneSignals);
	unwatch(grayscaleFilter, kGrayscaleSignals);
	expectedState.clear();
	expectationSet = false;
}

void BroadcastEffects::unwatch(WeakSourceRef &watched, const std::vector<Watch> &table)
{
	if (SourceRef source = strongRef(watched.get()))
		connectSignals(source.get(), table, false);
	watched.reset();
}

void BroadcastEffects::watchArtworkSource(obs_source_t *source)
{
	unwatchArtworkSource();
	if (!source)
		return;
	artworkSource = weakRef(source);
	connectSignals(source, kArtworkSignals, true);
}

void BroadcastEffects::unwatchArtworkSource()
{
	unwatch(artworkSource, kArtworkSignals);
}

// May run on any OBS thread (the graphics thread for deferred signals, an audio or hotkey thread
// for "volume" and "mute"), often in the middle of the change it announces: it only asks for a
// comparison on the engine's thread.
void BroadcastEffects::onWatchedSignal(void *data, calldata_t *)
{
	static_cast<BroadcastEffects *>(data)->promptCheck();
}

} // namespace vt
