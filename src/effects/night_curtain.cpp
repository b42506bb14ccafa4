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

bool coverPlacementIsValid()
{
	SourceRef scene = boundSceneSource();
	SourceRef current(obs_frontend_get_current_scene());
	// A curtain closed in a scene the program does not show hides nothing from the audience.
	if (!hasBindings())
		return scene && scene.get() == current.get();
	SceneItemRef item = scene ? sceneItemNamed(obs_scene_from_source(scene.get()), kNightCoverName) : nullptr;
	obs_video_info video{};
	if (!item || scene.get() != current.get() || !obs_get_video_info(&video))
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

bool coverIsValid()
{
	SourceRef source = sourceByName(kNightCoverName);
	if (!source)
		return false;
	if (privateString(source.get(), kOwnerKey) != QLatin1String(kNightOwnerTag))
		return false;
	if (privateString(source.get(), kCurtainFileKey) != settingString(source.get(), "file"))
		return false;
	if (!coverPlacementIsValid())
		return false;
	if (obs_source_filter_count(source.get()) != 0)
		return false;
	if (!obs_source_enabled(source.get()))
		return false;
	return obs_source_get_width(source.get()) == uint32_t(kCurtainWidth) &&
	       obs_source_get_height(source.get()) == uint32_t(kCurtainHeight);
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
	if (coverIsValid()) {
		if (!savedCoverVisible)
			savedCoverVisible = coverVisible();
		ApplyingEffectsScope applying(controller);
		ok = setCoverVisible(true);
	}
	expectCurrentState();
	QJsonObject result = readEffects();
	result.insert("success", ok);
	return result;
}

} // namespace vt
