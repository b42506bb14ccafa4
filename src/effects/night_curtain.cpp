#include "effects/night_curtain.h"

#include "effects/artwork.h"
#include "effects/broadcast_effects.h"
#include "effects/effects_internal.h"
#include "fixtures/bindings.h"

#include <obs-frontend-api.h>

#include <QBuffer>
#include <QColor>
#include <QFileInfo>
#include <QFont>
#include <QImage>
#include <QPainter>
#include <QRadialGradient>
#include <QSaveFile>

#include <cmath>

namespace vt {

bool renderNightCurtain(const QString &path)
{
	QImage image(kCurtainWidth, kCurtainHeight, QImage::Format_RGB32);
	{
		QPainter painter(&image);
		QRadialGradient sky(QPointF(640, 330), 700);
		sky.setColorAt(0, QColor("#263042"));
		sky.setColorAt(1, QColor("#090d16"));
		painter.fillRect(image.rect(), sky);

		painter.setRenderHint(QPainter::Antialiasing);
		painter.setPen(Qt::NoPen);
		painter.setBrush(QColor("#d8e2eb"));
		painter.drawEllipse(QRectF(610, 242, 74, 74));
		// The sky colour bites into the moon and leaves a crescent.
		painter.setBrush(QColor("#263042"));
		painter.drawEllipse(QRectF(594, 231, 74, 74));

		QFont font(QStringLiteral("Arial"));
		font.setPixelSize(38);
		painter.setFont(font);
		painter.setPen(QColor("#f6f7fb"));
		painter.drawText(QRect(0, 345, 1280, 70), Qt::AlignCenter, QStringLiteral("Ночь"));
	}

	// Encoded in memory first: the only write that can fail is then the file's own, and the save
	// file leaves either the whole picture or nothing at path.
	QByteArray encoded;
	QBuffer buffer(&encoded);
	buffer.open(QIODevice::WriteOnly);
	const QByteArray format = QFileInfo(path).suffix().toLatin1();
	if (!image.save(&buffer, format.isEmpty() ? nullptr : format.constData()))
		return false;
	QSaveFile file(path);
	if (!file.open(QIODevice::WriteOnly) || file.write(encoded) != encoded.size()) {
		file.cancelWriting();
		return false;
	}
	return file.commit();
}

bool ensureNightCurtain(const QString &root, obs_scene_t *scene)
{
	const QString path = root + QLatin1Char('/') + QLatin1String(kCurtainFileName);
	// Anything but a regular file under that name (a directory, say) could never be shown: it is
	// written again, and when that fails the preparation fails with it.
	if (!QFileInfo(path).isFile() && !renderNightCurtain(path)) {
		blog(LOG_WARNING, "[VT Probe] %s could not be written", kCurtainFileName);
		return false;
	}

	SourceRef source = sourceByName(kNightCoverName);
	if (!source) {
		DataRef settings(obs_data_create());
		obs_data_set_string(settings.get(), "file", path.toUtf8().constData());
		source.reset(obs_source_create("image_source", kNightCoverName, settings.get(), nullptr));
		if (!source)
			return false;
		setPrivateString(source.get(), kOwnerKey, kNightOwnerTag);
	} else if (privateString(source.get(), kOwnerKey) != QLatin1String(kNightOwnerTag)) {
		return false;
	}

	SceneItemRef item = sceneItemNamed(scene, kNightCoverName);
	if (!item) {
		item = addToScene(scene, source.get());
		if (item)
			obs_sceneitem_set_visible(item.get(), false);
	}

	setPrivateString(source.get(), kCurtainFileKey, path);
	return item != nullptr;
}

namespace {

// What the program output shows: the transition OBS's frontend drives on output channel 0. During a
// transition it is blending two pictures, and one of them may be the room.
struct ProgramOutput {
	SourceRef transition;
	SourceRef active;
	bool transitioning = false;
};

ProgramOutput programOutput()
{
	ProgramOutput program;
	program.transition.reset(obs_get_output_source(0));
	if (!program.transition || obs_source_get_type(program.transition.get()) != OBS_SOURCE_TYPE_TRANSITION)
		return ProgramOutput{};
	program.active.reset(obs_transition_get_active_source(program.transition.get()));
	const float t = obs_transition_get_time(program.transition.get());
	program.transitioning = t > 0.0f && t < 1.0f;
	return program;
}

// Studio mode with scene duplication puts a private copy of the scene on the program, made when the
// transition started; one made after the curtain closed shows it as the scene does.
bool isCopyOf(obs_source_t *shown, obs_source_t *scene)
{
	return shown && scene && obs_obj_is_private(shown) && obs_scene_from_source(shown) &&
	       qstrcmp(obs_source_get_name(shown), obs_source_get_name(scene)) == 0;
}

bool programShows(obs_source_t *scene)
{
	SourceRef current(obs_frontend_get_current_scene());
	if (!scene || current.get() != scene)
		return false;
	const ProgramOutput program = programOutput();
	if (!program.transition)
		return true; // no output set up (a frontend without one): the frontend's word stands
	return program.active.get() == scene || isCopyOf(program.active.get(), scene);
}

SceneItemRef coverItemIn(obs_source_t *sceneSource)
{
	return sceneSource ? sceneItemNamed(obs_scene_from_source(sceneSource), kNightCoverName) : nullptr;
}

} // namespace

bool coverPlacementIsValid()
{
	SourceRef scene = boundSceneSource();
	SceneItemRef item = coverItemIn(scene.get());
	obs_video_info video{};
	// A curtain closed in a scene the program does not show hides nothing from the audience.
	if (!item || !programShows(scene.get()) || !obs_get_video_info(&video))
		return false;

	obs_transform_info info{};
	obs_sceneitem_get_info2(item.get(), &info);
	obs_sceneitem_crop crop{};
	obs_sceneitem_get_crop(item.get(), &crop);
	return info.bounds_type == OBS_BOUNDS_STRETCH && info.alignment == (OBS_ALIGN_LEFT | OBS_ALIGN_TOP) &&
	       std::fabs(info.rot) < 0.001f && std::fabs(info.pos.x) < 0.01f && std::fabs(info.pos.y) < 0.01f &&
	       std::fabs(info.bounds.x - float(video.base_width)) < 0.01f &&
	       std::fabs(info.bounds.y - float(video.base_height)) < 0.01f && crop.left == 0 && crop.top == 0 &&
	       crop.right == 0 && crop.bottom == 0;
}

bool coverSourceIsValid()
{
	SourceRef source = sourceByName(kNightCoverName);
	if (!source)
		return false;
	if (privateString(source.get(), kOwnerKey) != QLatin1String(kNightOwnerTag))
		return false;
	if (privateString(source.get(), kCurtainFileKey) != settingString(source.get(), "file"))
		return false;
	if (obs_source_filter_count(source.get()) != 0)
		return false;
	if (!obs_source_enabled(source.get()))
		return false;
	return obs_source_get_width(source.get()) == uint32_t(kCurtainWidth) &&
	       obs_source_get_height(source.get()) == uint32_t(kCurtainHeight);
}

bool coverIsValid()
{
	return coverSourceIsValid() && coverPlacementIsValid();
}

bool establishCover()
{
	SourceRef sceneSource = boundSceneSource();
	SceneItemRef item = coverItemIn(sceneSource.get());
	if (!item)
		return false;
	obs_scene_t *scene = obs_scene_from_source(sceneSource.get());

	obs_video_info video{};
	if (obs_get_video_info(&video)) {
		obs_transform_info info{};
		obs_sceneitem_get_info2(item.get(), &info);
		info.pos = vec2{};
		info.rot = 0.0f;
		info.scale.x = 1.0f;
		info.scale.y = 1.0f;
		info.alignment = OBS_ALIGN_LEFT | OBS_ALIGN_TOP;
		info.bounds_type = OBS_BOUNDS_STRETCH;
		info.bounds.x = float(video.base_width);
		info.bounds.y = float(video.base_height);
		obs_sceneitem_set_info2(item.get(), &info);
		const obs_sceneitem_crop none{};
		obs_sceneitem_set_crop(item.get(), &none);
	}
	// A show transition would fade the curtain in over the room.
	obs_sceneitem_set_transition(item.get(), true, nullptr);
	obs_sceneitem_set_order(item.get(), OBS_ORDER_MOVE_TOP);
	for (const SceneItemRef &other : sceneItems(scene)) {
		if (isArtworkItem(other.get()) && obs_sceneitem_visible(other.get()))
			obs_sceneitem_set_order(other.get(), OBS_ORDER_MOVE_TOP);
	}
	obs_sceneitem_set_visible(item.get(), true);

	// Cut first, so that no frame of another scene or of a blend reaches the audience; then let the
	// frontend catch up, which at worst transitions between two pictures of the curtain.
	const ProgramOutput program = programOutput();
	if (program.transition && (program.active.get() != sceneSource.get() || program.transitioning))
		obs_transition_set(program.transition.get(), sceneSource.get());
	SourceRef current(obs_frontend_get_current_scene());
	if (current.get() != sceneSource.get())
		obs_frontend_set_current_scene(sceneSource.get());
	return true;
}

QString coverDelayProblem()
{
	SourceRef scene = boundSceneSource();
	if (!scene)
		return QString();
	bool delayed = false;
	obs_source_enum_filters(
	    scene.get(),
	    [](obs_source_t *, obs_source_t *filter, void *param) {
		    if (!obs_source_enabled(filter) || qstrcmp(obs_source_get_id(filter), "gpu_delay") != 0)
			    return;
		    DataRef settings(obs_source_get_settings(filter));
		    if (obs_data_get_int(settings.get(), "delay_ms") > 0)
			    *static_cast<bool *>(param) = true;
	    },
	    &delayed);
	return delayed ? QStringLiteral("privacy-render-delay") : QString();
}

int itemsAboveCover()
{
	SourceRef sceneSource = boundSceneSource();
	if (!sceneSource)
		return 0;
	int above = 0;
	bool passed = false;
	for (const SceneItemRef &item : sceneItems(obs_scene_from_source(sceneSource.get()))) {
		if (passed && !isArtworkItem(item.get()))
			above += 1;
		if (itemSourceName(item.get()) == QLatin1String(kNightCoverName))
			passed = true;
	}
	return above;
}

bool coverOnAir()
{
	return coverIsValid() && coverVisible() && itemsAboveCover() == 0;
}

bool coverVisible()
{
	SourceRef scene = boundSceneSource();
	if (!scene)
		return false;
	return obs_sceneitem_visible(sceneItemNamed(obs_scene_from_source(scene.get()), kNightCoverName).get());
}

bool setCoverVisible(bool visible)
{
	SourceRef sceneSource = boundSceneSource();
	if (!sceneSource)
		return false;
	obs_scene_t *scene = obs_scene_from_source(sceneSource.get());
	SceneItemRef item = sceneItemNamed(scene, kNightCoverName);
	if (!item)
		return false;
	if (visible) {
		obs_sceneitem_set_order(item.get(), OBS_ORDER_MOVE_TOP);
	} else {
		for (const SceneItemRef &other : sceneItems(scene)) {
			if (isArtworkItem(other.get()))
				obs_sceneitem_set_visible(other.get(), false);
		}
	}
	obs_sceneitem_set_visible(item.get(), visible);
	return obs_sceneitem_visible(item.get()) == visible;
}

QJsonObject BroadcastEffects::applyPrivacy()
{
	bool ok = false;
	// Wanted even when it cannot be shown: the program is then held to it, and shows the difference.
	coverIntent = true;
	if (coverSourceIsValid()) {
		if (!savedCoverVisible)
			savedCoverVisible = coverVisible();
		ApplyingEffectsScope applying(controller);
		ok = establishCover();
	}
	ok = ok && coverOnAir();
	coverProblem = coverDelayProblem();
	expectCurrentState();
	QJsonObject result = readEffects();
	result.insert("success", ok);
	return result;
}

} // namespace vt
