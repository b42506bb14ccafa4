// Attaching the effects engine to the OBS objects it acts on, and the signal handlers that notice
// an operator's change of one of them.
#include "effects/broadcast_effects.h"

#include "controller/controller.h"
#include "effects/artwork.h"
#include "effects/effects_internal.h"
#include "fixtures/bindings.h"

#include <utility>

namespace vt {

namespace {

signal_handler_t *signalsOf(obs_source_t *source)
{
	return obs_source_get_signal_handler(source);
}

bool isCoverItemName(const QString &name)
{
	return name == QLatin1String(kNightCoverName) || name.startsWith(QLatin1String(kArtworkNamePrefix));
}

} // namespace

const std::vector<BroadcastEffects::Watch> BroadcastEffects::kAudioSignals = {{"mute", onMuteSignal},
									      {"volume", onVolumeSignal}};
const std::vector<BroadcastEffects::Watch> BroadcastEffects::kCoverSignals = {{"update", onCoverStyleSignal},
									      {"enable", onCoverStyleSignal}};
const std::vector<BroadcastEffects::Watch> BroadcastEffects::kSceneSignals = {{"item_visible", onCoverItemSignal},
									      {"item_remove", onCoverItemSignal},
									      {"item_transform", onCoverItemTransform},
									      {"reorder", onSceneReorder}};
const std::vector<BroadcastEffects::Watch> BroadcastEffects::kGrayscaleSignals = {{"enable", onGrayscaleSignal},
										  {"update", onGrayscaleSignal}};
const std::vector<BroadcastEffects::Watch> BroadcastEffects::kArtworkSignals = {{"update", onCoverStyleSignal},
										{"enable", onCoverStyleSignal},
										{"filter_add", onCoverStyleSignal},
										{"filter_remove", onCoverStyleSignal}};

BroadcastEffects::BroadcastEffects(Controller *controller) : controller(controller) {}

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
	const QStringList uuids = boundAudioUuids();
	if (uuids.size() < 2)
		return false;
	for (const QString &uuid : uuids) {
		SourceRef source = sourceByUuid(uuid);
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
	unwatchArtworkSource();

	for (const MuteTarget &target : std::as_const(mutes)) {
		if (SourceRef source = strongRef(target.source.get()))
			connectSignals(source.get(), kAudioSignals, false);
	}
	mutes.clear();
	unwatch(nightCover, kCoverSignals);
	unwatch(cameraScene, kSceneSignals);
	unwatch(grayscaleFilter, kGrayscaleSignals);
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

// The handlers below may run on any OBS thread (the graphics thread for deferred signals, an
// audio or hotkey thread for "volume" and "mute"): they read the atomic flag and what the calldata
// carries, and leave the rest to the Controller's thread-safe report.

bool BroadcastEffects::ignoresSignals() const
{
	return !controller || controller->isApplyingEffects();
}

void BroadcastEffects::reportSourceSignal(void *data, calldata_t *cd, const char *field, std::optional<float> volume)
{
	auto *self = static_cast<BroadcastEffects *>(data);
	if (self->ignoresSignals())
		return;
	auto *source = static_cast<obs_source_t *>(calldata_ptr(cd, "source"));
	const char *uuid = source ? obs_source_get_uuid(source) : nullptr;
	self->controller->reportManualEffect(uuid ? QString::fromUtf8(uuid) : QString(), QString::fromLatin1(field),
					     volume);
}

void BroadcastEffects::onMuteSignal(void *data, calldata_t *cd)
{
	reportSourceSignal(data, cd, "mute");
}

void BroadcastEffects::onVolumeSignal(void *data, calldata_t *cd)
{
	// OBS stores the new volume only after this signal: the report carries the value itself.
	reportSourceSignal(data, cd, "volume", float(calldata_float(cd, "volume")));
}

void BroadcastEffects::onGrayscaleSignal(void *data, calldata_t *cd)
{
	reportSourceSignal(data, cd, "filter");
}

void BroadcastEffects::onCoverStyleSignal(void *data, calldata_t *cd)
{
	reportSourceSignal(data, cd, "cover-style");
}

void BroadcastEffects::onCoverItemSignal(void *data, calldata_t *cd)
{
	auto *self = static_cast<BroadcastEffects *>(data);
	if (self->ignoresSignals())
		return;
	auto *item = static_cast<obs_sceneitem_t *>(calldata_ptr(cd, "item"));
	if (!isCoverItemName(itemSourceName(item)))
		return;
	self->controller->reportManualEffect(kNightCurtainUuid, QStringLiteral("cover"));
}

void BroadcastEffects::onCoverItemTransform(void *data, calldata_t *cd)
{
	// Moving, scaling or rotating a scene's own item recomputes its transform at once on the
	// editing thread. On the graphics thread OBS recomputes what follows from sizes (every item at
	// a scene's first render, an item whose source or canvas changed size), which moves nothing,
	// and what a crop asked for: a crop only marks the item. The plug-in never crops its items,
	// so there a crop is the operator's.
	if (obs_in_task_thread(OBS_TASK_GRAPHICS)) {
		auto *item = static_cast<obs_sceneitem_t *>(calldata_ptr(cd, "item"));
		obs_sceneitem_crop crop{};
		obs_sceneitem_get_crop(item, &crop);
		if (crop.left == 0 && crop.top == 0 && crop.right == 0 && crop.bottom == 0)
			return;
	}
	onCoverItemSignal(data, cd);
}

void BroadcastEffects::onSceneReorder(void *data, calldata_t *)
{
	auto *self = static_cast<BroadcastEffects *>(data);
	if (self->ignoresSignals())
		return;
	self->controller->reportManualEffect(kNightCurtainUuid, QStringLiteral("cover"));
}

} // namespace vt
