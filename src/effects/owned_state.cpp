// The owned state: what OBS shows of everything the plug-in owns, read by value, and compared with
// what the plug-in last put there. OBS emits the same signal for an operator's change, for its own
// recomputation and for a dialog's Cancel, and some changes emit nothing on the UI thread; so a
// signal only asks for a comparison, and a change is reported when a value differs, once.
#include "effects/broadcast_effects.h"

#include "effects/artwork.h"
#include "effects/effects_internal.h"
#include "effects/night_curtain.h"
#include "effects/privacy_on_air_check.h"
#include "effects/probe_fixtures.h"
#include "fixtures/bindings.h"

#include <obs-frontend-api.h>

#include <QDateTime>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>

namespace vt {

namespace {

// Keys nest by "/": a value whose parent appeared or went away is reported by the parent alone.
constexpr const char *kProgramKey = "scene/program";
constexpr const char *kCoverVisibleKey = "scene/cover/item/visible";
constexpr const char *kFilterEnabledKey = "scene/filter/enabled";
constexpr const char *kCanvasKey = "scene/canvas";
// A curtain check that could judge less of the canvas than this would pass with the room in the rest.
constexpr double kMinimumJudgedShare = 0.6;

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

// An enabled filter of the operator's on the scene (colour correction, a LUT, sharpen), other than the
// plug-in's own grayscale and a render delay, which recolour nothing.
bool hasOperatorLook(obs_source_t *scene, obs_source_t *ownFilter)
{
	struct Search {
		obs_source_t *own;
		bool found = false;
	} search{ownFilter};
	obs_source_enum_filters(
	    scene,
	    [](obs_source_t *, obs_source_t *filter, void *param) {
		    auto *look = static_cast<Search *>(param);
		    if (filter != look->own && obs_source_enabled(filter) &&
			qstrcmp(obs_source_get_id(filter), "gpu_delay") != 0)
			    look->found = true;
	    },
	    &search);
	return search.found;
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
	obs_video_info video{};
	if (obs_get_video_info(&video))
		put(QLatin1String(kCanvasKey), kNightCurtainUuid, "canvas",
		    QJsonArray{int(video.base_width), int(video.base_height)});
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

bool BroadcastEffects::expectedCoverVisible() const
{
	return expectedState.value(QLatin1String(kCoverVisibleKey)).value == QJsonValue(true);
}

bool BroadcastEffects::curtainRequired() const
{
	return expectedCoverVisible() ||
	       expectedState.value(QLatin1String(kFilterEnabledKey)).value == QJsonValue(true);
}

void BroadcastEffects::expectCurrentState()
{
	expectedState = readOwnedState();
	// Before any effect said otherwise (a start), the curtain found closed is the one wanted.
	if (!coverIntent && cameraScene)
		coverIntent = expectedCoverVisible();
	expectedGeneration = controller ? controller->ownChangeCount() : 0;
	expectationSet = true;
	updateOnAirExpectation();
}

bool BroadcastEffects::coverWanted() const
{
	return coverIntent.value_or(expectedCoverVisible());
}

bool BroadcastEffects::closedNightWanted() const
{
	if (closedNightIntent)
		return *closedNightIntent;
	const bool nightRecorded = std::any_of(mutes.cbegin(), mutes.cend(),
					       [](const MuteTarget &target) { return target.savedMuted.has_value(); });
	return nightRecorded && coverWanted();
}

bool BroadcastEffects::muteSources(const QStringList &uuids)
{
	bool ok = true;
	for (const QString &uuid : uuids) {
		const auto it = mutes.constFind(uuid);
		SourceRef source = it == mutes.cend() ? SourceRef() : strongRef(it->source.get());
		if (source)
			obs_source_set_muted(source.get(), true);
		ok = source && obs_source_muted(source.get()) && ok;
	}
	return ok;
}

bool BroadcastEffects::silenceClosedNight()
{
	bool ok = !mutes.isEmpty() && muteSources(mutes.keys());
	// The grayscale is for an open night; after a start the mode is not known and it is left.
	if (closedNightIntent.value_or(false)) {
		SourceRef filter = strongRef(grayscaleFilter.get());
		if (filter)
			obs_source_set_enabled(filter.get(), false);
		ok = filter && !obs_source_enabled(filter.get()) && ok;
	}
	return ok;
}

bool BroadcastEffects::muteTracked(const QStringList &uuids)
{
	bool ok = false;
	{
		ApplyingEffectsScope applying(controller);
		ok = muteSources(uuids);
	}
	expectCurrentState();
	return ok;
}

QString BroadcastEffects::reestablishIntent()
{
	const bool cover = coverWanted();
	const bool silence = closedNightWanted();
	if (!cover && !silence)
		return QString();
	bool placed = !cover;
	bool silenced = true;
	{
		ApplyingEffectsScope applying(controller);
		if (cover && coverSourceIsValid())
			placed = establishCover();
		if (silence)
			silenced = silenceClosedNight();
	}
	// Armed afresh: a difference still open is found again.
	disarmOnAir();
	expectCurrentState();
	if (!placed)
		return QStringLiteral("privacy-cover-invalid");
	if (!silenced)
		return QStringLiteral("night-not-silenced");
	if (!cover)
		return QString();
	if (!coverOnAir())
		return QStringLiteral("privacy-not-on-air");
	return coverDelayProblem();
}

void BroadcastEffects::updateOnAirExpectation()
{
	SourceRef sceneSource = strongRef(cameraScene.get());
	if (SourceRef cover = strongRef(nightCover.get()); cover && !isGone(cover.get()))
		curtainFile = privateString(cover.get(), kCurtainFileKey);
	obs_video_info video{};
	if (!coverWanted() || isGone(sceneSource.get()) || curtainFile.isEmpty() || !obs_get_video_info(&video) ||
	    video.base_width == 0 || video.base_height == 0) {
		disarmOnAir();
		return;
	}
	const double width = video.base_width;
	const double height = video.base_height;

	// What must be on air, whatever OBS shows now: the curtain over the whole canvas and the
	// plug-in's artwork where it puts it. The operator's changes are measured against this and
	// never become part of it.
	QVector<OnAirLayer> layers{
	    OnAirLayer{curtainFile, QTransform::fromScale(width / kCurtainWidth, height / kCurtainHeight), QRectF()}};
	QVector<QRect> excluded;
	SourceRef cover = strongRef(nightCover.get());
	bool aboveCover = false;
	for (const SceneItemRef &item : sceneItems(obs_scene_from_source(sceneSource.get()))) {
		obs_source_t *source = obs_sceneitem_get_source(item.get());
		if (cover && source == cover.get())
			aboveCover = true;
		if (!obs_sceneitem_visible(item.get()))
			continue;
		const double w = obs_source_get_width(source);
		const double h = obs_source_get_height(source);
		if (isArtworkItem(item.get()) && w > 0 && h > 0) {
			// Fitted inside the canvas and centred, as the artwork is placed.
			const double scale = std::min(width / w, height / h);
			layers.append(OnAirLayer{
			    settingString(source, "file"),
			    QTransform(scale, 0, 0, scale, (width - w * scale) / 2, (height - h * scale) / 2),
			    QRectF()});
		} else if (aboveCover && itemSourceName(item.get()) == QLatin1String(kProbeGraphicName)) {
			// The plug-in's own overlay may show over the curtain, but only in its row: the rest
			// of the page is transparent, and anything there is not the overlay.
			const QRectF row(0, kProbeGraphicRowTop, kProbeGraphicWidth,
					 kProbeGraphicHeight - kProbeGraphicRowTop);
			excluded.append(sceneItemBox(item.get()).mapRect(row).toAlignedRect());
		}
	}
	bool grayscale = false;
	SourceRef filter = strongRef(grayscaleFilter.get());
	if (filter)
		grayscale = !isGone(filter.get()) && obs_source_enabled(filter.get());
	// A look the operator gives the camera scene recolours the curtain too. Taken as it is when the
	// check is armed; a look added under the curtain is a change like any other.
	const bool look = hasOperatorLook(sceneSource.get(), filter.get());

	// Armed again only when what must be on air changed.
	QJsonArray signature{grayscale, width, height};
	for (const OnAirLayer &layer : std::as_const(layers)) {
		const QTransform &t = layer.box;
		signature.append(QJsonArray{layer.imageFile, t.m11(), t.m12(), t.m21(), t.m22(), t.dx(), t.dy()});
	}
	for (const QRect &rect : std::as_const(excluded))
		signature.append(QJsonArray{rect.x(), rect.y(), rect.width(), rect.height()});
	const QByteArray expected = QJsonDocument(signature).toJson(QJsonDocument::Compact);
	if (onAir && onAir->armed() && expected == onAirExpected)
		return;
	if (!onAir)
		onAir = std::make_unique<PrivacyOnAirCheck>();
	onAirExpected = expected;
	onAir->expect(layers, excluded, grayscale, kMinimumJudgedShare, look);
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
	const bool canvasChanged =
	    !(current.value(QLatin1String(kCanvasKey)) == expectedState.value(QLatin1String(kCanvasKey)));
	auto reportOnce = [&differences](const QString &key, const OwnedValue &value) {
		for (const OwnedDifference &seen : differences) {
			if (seen.uuid == value.uuid && seen.field == value.field)
				return;
		}
		OwnedDifference difference{value.uuid, value.field, std::nullopt, key};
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
		// The canvas matters only to a curtain that must cover all of it.
		if (key == QLatin1String(kCanvasKey) && !coverWanted())
			continue;
		// OBS keeps items where they are relative to the canvas: a new canvas size moves and scales
		// every item with it, which is no one's hand on them.
		if (canvasChanged && key.endsWith(QLatin1String("/item/placement")))
			continue;
		// A value that appeared or went away with its parent is reported by the parent's field.
		if (!a || !b) {
			const QString parent = key.section(QLatin1Char('/'), 0, -2);
			if (!parent.isEmpty() && (current.contains(parent) || expectedState.contains(parent)) &&
			    differs(current.contains(parent) ? &current.find(parent).value() : nullptr,
				    expectedState.contains(parent) ? &expectedState.find(parent).value() : nullptr))
				continue;
		}
		reportOnce(key, a ? *a : *b);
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
	const std::vector<OwnedDifference> differences = compareOwnedState();
	for (const OwnedDifference &difference : differences) {
		// A curtain that covered the old canvas leaves the new one's margins open: fitted again
		// at once, then reported.
		if (difference.field == QLatin1String("canvas") && coverWanted() && coverSourceIsValid()) {
			{
				ApplyingEffectsScope applying(controller);
				establishCover();
			}
			expectCurrentState();
		}
	}
	for (const OwnedDifference &difference : differences)
		controller->reportManualEffect(difference.uuid, difference.field, difference.volume, difference.value);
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
