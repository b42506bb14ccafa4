// The owned state: what OBS shows of everything the plug-in owns, read by value, and compared with
// what the plug-in last put there. OBS emits the same signal for an operator's change, for its own
// recomputation and for a dialog's Cancel, and some changes emit nothing on the UI thread; so a
// signal only asks for a comparison, and a change is reported when a value differs, once.
#include "effects/broadcast_effects.h"

#include "effects/artwork.h"
#include "effects/effects_internal.h"
#include "effects/privacy_on_air_check.h"
#include "fixtures/bindings.h"

#include <obs-frontend-api.h>

#include <QDateTime>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

namespace vt {

namespace {

// Keys nest by "/": a value whose parent appeared or went away is reported by the parent alone.
constexpr const char *kProgramKey = "scene/program";
constexpr const char *kCoverVisibleKey = "scene/cover/item/visible";
constexpr const char *kFilterEnabledKey = "scene/filter/enabled";

QJsonValue settingsOf(obs_source_t *source)
{
	DataRef settings(obs_source_get_settings(source));
	const char *json = settings ? obs_data_get_json(settings.get()) : nullptr;
	// Parsed, so that the same settings written in another key order read as equal.
	return QJsonDocument::fromJson(QByteArray(json ? json : "{}")).object();
}

QJsonValue filtersOf(obs_source_t *source)
{
	QJsonArray filters;
	obs_source_enum_filters(
	    source,
	    [](obs_source_t *, obs_source_t *filter, void *param) {
		    static_cast<QJsonArray *>(param)->append(
			QJsonArray{QString::fromUtf8(obs_source_get_uuid(filter)), obs_source_enabled(filter)});
	    },
	    &filters);
	return filters;
}

QJsonValue fileStampOf(obs_source_t *source)
{
	const QFileInfo file(settingString(source, "file"));
	return QJsonArray{file.exists(), double(file.size()), double(file.lastModified().toMSecsSinceEpoch()),
			  file.isSymLink()};
}

QJsonValue placementOf(obs_sceneitem_t *item)
{
	obs_transform_info info{};
	obs_sceneitem_get_info2(item, &info);
	obs_sceneitem_crop crop{};
	obs_sceneitem_get_crop(item, &crop);
	return QJsonArray{info.pos.x,
			  info.pos.y,
			  info.rot,
			  info.scale.x,
			  info.scale.y,
			  int(info.alignment),
			  int(info.bounds_type),
			  int(info.bounds_alignment),
			  info.bounds.x,
			  info.bounds.y,
			  info.crop_to_bounds,
			  crop.left,
			  crop.top,
			  crop.right,
			  crop.bottom};
}

QJsonValue blendingOf(obs_sceneitem_t *item)
{
	return QJsonArray{int(obs_sceneitem_get_blending_mode(item)), int(obs_sceneitem_get_blending_method(item))};
}

bool isGone(obs_source_t *source)
{
	return !source || obs_source_removed(source);
}

// The scene's top-level item that shows source, and whether it sits inside a group instead.
struct ItemPlace {
	SceneItemRef item;
	bool grouped = false;
	int above = 0; // items above it in the scene that are not the plug-in's artwork
	int anyAbove = 0;
};

ItemPlace placeOf(obs_scene_t *scene, obs_source_t *source)
{
	ItemPlace place;
	std::vector<SceneItemRef> items = sceneItems(scene);
	for (SceneItemRef &item : items) {
		if (place.item) {
			place.anyAbove += 1;
			if (!isArtworkItem(item.get()))
				place.above += 1;
			continue;
		}
		if (obs_sceneitem_get_source(item.get()) == source) {
			place.item = std::move(item);
			continue;
		}
		if (obs_sceneitem_is_group(item.get())) {
			obs_scene_t *group = obs_group_from_source(obs_sceneitem_get_source(item.get()));
			for (const SceneItemRef &inner : sceneItems(group)) {
				if (obs_sceneitem_get_source(inner.get()) == source)
					place.grouped = true;
			}
		}
	}
	return place;
}

} // namespace

void BroadcastEffects::readItemState(OwnedMap &state, const QString &prefix, const QString &uuid, obs_scene_t *scene,
				     obs_source_t *source, bool isCover) const
{
	auto put = [&](const char *key, const char *field, const QJsonValue &value) {
		state.insert(prefix + QLatin1String(key), OwnedValue{uuid, QString::fromLatin1(field), value});
	};
	if (isGone(source)) {
		put("", isCover ? "cover-removed" : "cover", false);
		return;
	}
	put("", "cover", true);
	// Renaming the cover unbinds it: preparation looks it up by name.
	if (isCover)
		put("/name", "cover-renamed", QString::fromUtf8(obs_source_get_name(source)));
	put("/enabled", "cover-style", obs_source_enabled(source));
	put("/settings", "cover-style", settingsOf(source));
	put("/filters", "cover-filter", filtersOf(source));
	// OBS reloads an image whose file changes on disk: a picture swapped under the same name.
	put("/file", "cover-file", fileStampOf(source));

	const ItemPlace place = placeOf(scene, source);
	if (!place.item) {
		put("/item", place.grouped ? "cover-grouped" : "cover", place.grouped ? "grouped" : "none");
		return;
	}
	put("/item", "cover", "top-level");
	const bool visible = obs_sceneitem_visible(place.item.get());
	put("/item/visible", "cover", visible);
	put("/item/placement", "cover", placementOf(place.item.get()));
	put("/item/blending", "cover-blend", blendingOf(place.item.get()));
	// Order matters only while the item is on show: then nothing of the operator's may cover it.
	put("/item/above", "cover", visible ? (isCover ? place.above : place.anyAbove) : 0);
}

BroadcastEffects::OwnedMap BroadcastEffects::readOwnedState() const
{
	OwnedMap state;
	auto put = [&state](const QString &key, const QString &uuid, const char *field, const QJsonValue &value) {
		state.insert(key, OwnedValue{uuid, QString::fromLatin1(field), value});
	};

	for (auto it = mutes.constBegin(); it != mutes.constEnd(); ++it) {
		const QString prefix = QStringLiteral("audio/") + it.key();
		SourceRef source = strongRef(it->source.get());
		if (isGone(source.get())) {
			put(prefix, it.key(), "source-removed", false);
			continue;
		}
		put(prefix, it.key(), "source-removed", true);
		put(prefix + QStringLiteral("/muted"), it.key(), "mute", obs_source_muted(source.get()));
		put(prefix + QStringLiteral("/volume"), it.key(), "volume",
		    double(obs_source_get_volume(source.get())));
	}

	SourceRef sceneSource = strongRef(cameraScene.get());
	if (!cameraScene)
		return state;
	if (isGone(sceneSource.get())) {
		put(QStringLiteral("scene"), kNightCurtainUuid, "scene-removed", false);
		return state;
	}
	put(QStringLiteral("scene"), kNightCurtainUuid, "scene-removed", true);
	{
		SourceRef program(obs_frontend_get_current_scene());
		put(QLatin1String(kProgramKey), kNightCurtainUuid, "program-scene", program.get() == sceneSource.get());
	}
	obs_scene_t *scene = obs_scene_from_source(sceneSource.get());

	if (nightCover) {
		SourceRef cover = strongRef(nightCover.get());
		readItemState(state, QStringLiteral("scene/cover"), kNightCurtainUuid, scene, cover.get(), true);
	}
	if (artworkSource) {
		SourceRef artwork = strongRef(artworkSource.get());
		readItemState(state, QStringLiteral("scene/artwork"), sourceUuid(artwork.get()), scene, artwork.get(),
			      false);
	}

	if (grayscaleFilter) {
		SourceRef filter = strongRef(grayscaleFilter.get());
		// A filter that is gone is reported under the UUID it had.
		const QString uuid =
		    filter ? sourceUuid(filter.get()) : expectedState.value(QStringLiteral("scene/filter")).uuid;
		// Renamed or moved off the camera scene, the filter is no longer the one preparation finds.
		const bool bound =
		    !isGone(filter.get()) && obs_filter_get_parent(filter.get()) == sceneSource.get() &&
		    QString::fromUtf8(obs_source_get_name(filter.get())) == QLatin1String(kGrayscaleFilterName);
		put(QStringLiteral("scene/filter"), uuid, "filter-removed", bound);
		if (bound) {
			put(QLatin1String(kFilterEnabledKey), uuid, "filter", obs_source_enabled(filter.get()));
			put(QStringLiteral("scene/filter/settings"), uuid, "filter", settingsOf(filter.get()));
		}
	}
	return state;
}

bool BroadcastEffects::curtainRequired() const
{
	return expectedState.value(QLatin1String(kCoverVisibleKey)).value == QJsonValue(true) ||
	       expectedState.value(QLatin1String(kFilterEnabledKey)).value == QJsonValue(true);
}

void BroadcastEffects::expectCurrentState()
{
	expectedState = readOwnedState();
	expectedGeneration = controller ? controller->ownChangeCount() : 0;
	expectationSet = true;
	updateOnAirExpectation();
}

void BroadcastEffects::updateOnAirExpectation()
{
	SourceRef sceneSource = strongRef(cameraScene.get());
	SourceRef cover = strongRef(nightCover.get());
	SourceRef program(obs_frontend_get_current_scene());
	// Another program scene, a cover gone or hidden: the owned state says so; nothing to hold the
	// program output to.
	if (isGone(sceneSource.get()) || isGone(cover.get()) || program.get() != sceneSource.get()) {
		disarmOnAir();
		return;
	}
	obs_scene_t *scene = obs_scene_from_source(sceneSource.get());
	const ItemPlace place = placeOf(scene, cover.get());
	if (!place.item || !obs_sceneitem_visible(place.item.get())) {
		disarmOnAir();
		return;
	}

	QVector<OnAirLayer> layers{sceneItemLayer(place.item.get(), settingString(cover.get(), "file"))};
	QVector<QRect> excluded;
	bool above = false;
	for (const SceneItemRef &item : sceneItems(scene)) {
		if (item.get() == place.item.get()) {
			above = true;
			continue;
		}
		if (!above || !obs_sceneitem_visible(item.get()))
			continue;
		obs_source_t *source = obs_sceneitem_get_source(item.get());
		if (isArtworkItem(item.get())) {
			layers.append(sceneItemLayer(item.get(), settingString(source, "file")));
			continue;
		}
		// Whatever else is above (an overlay whose content the plug-in does not know) is left out.
		const QRectF own(0, 0, obs_source_get_width(source), obs_source_get_height(source));
		excluded.append(sceneItemBox(item.get()).mapRect(own).toAlignedRect());
	}
	bool grayscale = false;
	if (SourceRef filter = strongRef(grayscaleFilter.get()))
		grayscale = !isGone(filter.get()) && obs_source_enabled(filter.get());

	// Armed again only when what must be on air changed: each arming reads the image files.
	QJsonArray signature{grayscale};
	for (const OnAirLayer &layer : std::as_const(layers)) {
		const QTransform &t = layer.box;
		signature.append(QJsonArray{layer.imageFile, t.m11(), t.m12(), t.m21(), t.m22(), t.dx(), t.dy(),
					    layer.visible.x(), layer.visible.y(), layer.visible.width(),
					    layer.visible.height()});
	}
	for (const QRect &rect : std::as_const(excluded))
		signature.append(QJsonArray{rect.x(), rect.y(), rect.width(), rect.height()});
	const QByteArray expected = QJsonDocument(signature).toJson(QJsonDocument::Compact);
	if (onAir && onAir->armed() && expected == onAirExpected)
		return;
	if (!onAir)
		onAir = std::make_unique<PrivacyOnAirCheck>();
	onAirExpected = expected;
	onAir->expect(layers, excluded, grayscale);
}

void BroadcastEffects::disarmOnAir()
{
	if (onAir)
		onAir->disarm();
	onAirExpected.clear();
}

bool BroadcastEffects::onAirChecked() const
{
	return onAir && onAir->armed();
}

std::optional<QString> BroadcastEffects::takeOnAirFinding()
{
	if (!onAir)
		return std::nullopt;
	const std::optional<PrivacyOnAirCheck::Finding> finding = onAir->takeFinding();
	if (!finding)
		return std::nullopt;
	return finding->text;
}

std::vector<OwnedDifference> BroadcastEffects::compareOwnedState()
{
	std::vector<OwnedDifference> differences;
	if (!controller || controller->isApplyingEffects())
		return differences;
	// A change the plug-in made while its window was open is its own: taken as it is.
	if (!expectationSet || expectedGeneration != controller->ownChangeCount()) {
		expectCurrentState();
		return differences;
	}
	const OwnedMap current = readOwnedState();
	if (current == expectedState)
		return differences;

	const bool required = curtainRequired();
	auto reportOnce = [&differences](const OwnedValue &value) {
		for (const OwnedDifference &seen : differences) {
			if (seen.uuid == value.uuid && seen.field == value.field)
				return;
		}
		OwnedDifference difference{value.uuid, value.field, std::nullopt};
		if (value.field == QLatin1String("volume"))
			difference.volume = float(value.value.toDouble());
		differences.push_back(difference);
	};
	auto differs = [](const OwnedValue *a, const OwnedValue *b) { return !a || !b || a->value != b->value; };
	QStringList keys = current.keys();
	for (const QString &key : expectedState.keys()) {
		if (!current.contains(key))
			keys.append(key);
	}
	for (const QString &key : std::as_const(keys)) {
		const auto now = current.constFind(key);
		const auto then = expectedState.constFind(key);
		const OwnedValue *a = now == current.constEnd() ? nullptr : &now.value();
		const OwnedValue *b = then == expectedState.constEnd() ? nullptr : &then.value();
		if (!differs(a, b))
			continue;
		// Another program scene matters only while the curtain or the night must be on air; at day
		// the operator runs the show as they see fit.
		if (key == QLatin1String(kProgramKey) && !required)
			continue;
		// A value that appeared or went away with its parent is reported by the parent's field.
		if (!a || !b) {
			const QString parent = key.section(QLatin1Char('/'), 0, -2);
			if (!parent.isEmpty() && (current.contains(parent) || expectedState.contains(parent)) &&
			    differs(current.contains(parent) ? &current.find(parent).value() : nullptr,
				    expectedState.contains(parent) ? &expectedState.find(parent).value() : nullptr))
				continue;
		}
		reportOnce(a ? *a : *b);
	}
	// Each difference is reported once: what OBS shows now is what is expected from here on.
	expectedState = current;
	updateOnAirExpectation();
	return differences;
}

void BroadcastEffects::checkOwnedState()
{
	comparePending.store(false);
	if (!controller)
		return;
	for (const OwnedDifference &difference : compareOwnedState())
		controller->reportManualEffect(difference.uuid, difference.field, difference.volume);
}

void BroadcastEffects::promptCheck()
{
	if (!controller || comparePending.exchange(true))
		return;
	// Queued to the engine's own thread: a signal may come from any OBS thread, and in the middle
	// of the change it announces. Dropped with the engine.
	QMetaObject::invokeMethod(
	    &promptContext, [this] { checkOwnedState(); }, Qt::QueuedConnection);
}

} // namespace vt
