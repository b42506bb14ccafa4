#include "effects/artwork.h"

#include "effects/broadcast_effects.h"
#include "effects/effects_internal.h"
#include "effects/night_curtain.h"
#include "fixtures/bindings.h"
#include "base/regular_file.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QRegularExpression>
#include <QSaveFile>

#include <optional>

namespace vt {

namespace {

// The bytes of root/artwork-cache/<hash>.jpg when every check passes, with the checked directory.
std::optional<QByteArray> checkedArtwork(const QString &root, const QString &hash, QString *checkedDir)
{
	// Anchored as a whole: a plain "$" would also accept a hash followed by a line break.
	static const QRegularExpression hashPattern(
	    QRegularExpression::anchoredPattern(QStringLiteral("[0-9a-f]{64}")));
	if (!hashPattern.match(hash).hasMatch())
		return std::nullopt;

	const QString cacheDir =
	    QFileInfo(root + QLatin1Char('/') + QLatin1String(kArtworkCacheDir)).canonicalFilePath();
	const QString file = root + QLatin1Char('/') + QLatin1String(kArtworkCacheDir) + QLatin1Char('/') + hash +
			     QStringLiteral(".jpg");
	if (cacheDir.isEmpty())
		return std::nullopt;
	// The cache must be the directory inside the pilot root itself, not a link that leads elsewhere.
	const QString rootDir = QFileInfo(root).canonicalFilePath();
	if (rootDir.isEmpty() || cacheDir != QDir(rootDir).filePath(QLatin1String(kArtworkCacheDir)))
		return std::nullopt;

	const QFileInfo info(file);
	if (info.isSymLink())
		return std::nullopt;
	if (QFileInfo(info.absolutePath()).canonicalFilePath() != cacheDir)
		return std::nullopt;
	if (!info.isFile() || info.size() < 1 || info.size() > kArtworkMaxBytes)
		return std::nullopt;

	// Opened without waiting: the file checked above may be something else by now.
	QFile in(file);
	if (!openRegularFile(in, QIODevice::ReadOnly))
		return std::nullopt;
	// Never more than the limit, even if the file grew after the size check.
	const QByteArray content = in.read(kArtworkMaxBytes + 1);
	if (content.isEmpty() || content.size() > kArtworkMaxBytes)
		return std::nullopt;
	if (!content.startsWith(QByteArrayLiteral("\xFF\xD8\xFF")))
		return std::nullopt;
	if (QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex() != hash.toLatin1())
		return std::nullopt;

	// The bytes whose digest matched are decoded, not the file read again by name: a writer of the
	// cache could have put a link in its place since. For the same reason the path handed on is
	// built from the checked directory rather than resolved from the file now.
	QBuffer buffer;
	buffer.setData(content);
	buffer.open(QIODevice::ReadOnly);
	QImageReader reader(&buffer, "jpeg");
	const QSize size = reader.size();
	if (!size.isValid() || size.width() < kArtworkMinSide || size.width() > kArtworkMaxWidth ||
	    size.height() < kArtworkMinSide || size.height() > kArtworkMaxHeight)
		return std::nullopt;
	if (reader.read().isNull())
		return std::nullopt;
	*checkedDir = cacheDir;
	return content;
}

} // namespace

QString resolveArtworkFile(const QString &root, const QString &hash)
{
	QString cacheDir;
	if (!checkedArtwork(root, hash, &cacheDir))
		return QString();
	return cacheDir + QLatin1Char('/') + hash + QStringLiteral(".jpg");
}

QString publishArtworkFile(const QString &root, const QString &hash)
{
	QString cacheDir;
	const std::optional<QByteArray> content = checkedArtwork(root, hash, &cacheDir);
	if (!content)
		return QString();
	// OBS opens the file it is given again, and reloads it whenever its time stamp changes: it gets
	// a copy of the checked bytes in a directory the helper never writes to. A copy that already
	// holds those bytes is left alone, so OBS has nothing to reload.
	const QString shownDir =
	    QFileInfo(cacheDir).absolutePath() + QLatin1Char('/') + QLatin1String(kArtworkShownDir);
	if (!QDir().mkpath(shownDir))
		return QString();
	const QString path = shownDir + QLatin1Char('/') + hash + QStringLiteral(".jpg");
	QFile existing(path);
	if (!QFileInfo(path).isSymLink() && openRegularFile(existing, QIODevice::ReadOnly) &&
	    existing.read(kArtworkMaxBytes + 1) == *content)
		return path;
	existing.close();
	QSaveFile file(path);
	if (!file.open(QIODevice::WriteOnly) || file.write(*content) != content->size()) {
		file.cancelWriting();
		return QString();
	}
	return file.commit() ? path : QString();
}

bool isArtworkItem(obs_sceneitem_t *item)
{
	obs_source_t *source = item ? obs_sceneitem_get_source(item) : nullptr;
	return privateString(source, kOwnerKey) == QLatin1String(kArtworkOwnerTag);
}

SourceRef showArtwork(const QString &root, const QString &hash)
{
	if (!coverIsValid() || !coverVisible())
		return nullptr;
	const QString path = publishArtworkFile(root, hash);
	if (path.isEmpty())
		return nullptr;

	SourceRef sceneSource = boundSceneSource();
	obs_scene_t *scene = obs_scene_from_source(sceneSource.get());
	if (!scene)
		return nullptr;

	const QString name = QLatin1String(kArtworkNamePrefix) + hash;
	SourceRef source = sourceByName(name);
	if (!source) {
		DataRef settings(obs_data_create());
		obs_data_set_string(settings.get(), "file", path.toUtf8().constData());
		source.reset(obs_source_create("image_source", name.toUtf8().constData(), settings.get(), nullptr));
		if (!source)
			return nullptr;
		setPrivateString(source.get(), kOwnerKey, kArtworkOwnerTag);
		setPrivateString(source.get(), kArtworkHashKey, hash);
	} else if (privateString(source.get(), kOwnerKey) != QLatin1String(kArtworkOwnerTag) ||
		   settingString(source.get(), "file") != path) {
		return nullptr;
	}

	if (obs_source_get_width(source.get()) == 0 || obs_source_get_height(source.get()) == 0 ||
	    obs_source_filter_count(source.get()) != 0 || !obs_source_enabled(source.get()))
		return nullptr;
	obs_video_info video{};
	if (!obs_get_video_info(&video))
		return nullptr;

	SceneItemRef item = sceneItemNamed(scene, name);
	if (!item)
		item = addToScene(scene, source.get());
	if (!item)
		return nullptr;

	// The crop first: its transform update is then taken in by the transform set right after,
	// instead of coming back a frame later.
	const obs_sceneitem_crop noCrop{0, 0, 0, 0};
	obs_sceneitem_set_crop(item.get(), &noCrop);
	obs_transform_info info{};
	info.pos.x = 0;
	info.pos.y = 0;
	info.rot = 0;
	info.scale.x = 1;
	info.scale.y = 1;
	info.alignment = OBS_ALIGN_LEFT | OBS_ALIGN_TOP;
	info.bounds_type = OBS_BOUNDS_SCALE_INNER;
	info.bounds_alignment = OBS_ALIGN_CENTER;
	info.bounds.x = float(video.base_width);
	info.bounds.y = float(video.base_height);
	info.crop_to_bounds = false;
	obs_sceneitem_set_info2(item.get(), &info);
	obs_sceneitem_set_order(item.get(), OBS_ORDER_MOVE_TOP);
	obs_sceneitem_set_visible(item.get(), true);

	std::vector<SceneItemRef> items = sceneItems(scene);
	for (const SceneItemRef &other : items) {
		if (other.get() != item.get() && isArtworkItem(other.get()))
			obs_sceneitem_remove(other.get());
	}
	items.clear();

	const int count = int(sceneItems(scene).size());
	if (obs_sceneitem_get_order_position(item.get()) != count - 1 || !obs_sceneitem_visible(item.get()))
		return nullptr;
	return source;
}

QJsonObject artworkState()
{
	QJsonObject state;
	SourceRef sceneSource = boundSceneSource();
	obs_scene_t *scene = obs_scene_from_source(sceneSource.get());
	for (const SceneItemRef &item : sceneItems(scene)) {
		if (!isArtworkItem(item.get()))
			continue;
		obs_source_t *source = obs_sceneitem_get_source(item.get());
		state = QJsonObject{
		    {"hash", privateString(source, kArtworkHashKey)},
		    {"file", settingString(source, "file")},
		    {"visible", obs_sceneitem_visible(item.get())},
		    {"order", obs_sceneitem_get_order_position(item.get())},
		};
	}
	return state;
}

QJsonObject BroadcastEffects::applyArtwork(const QString &root, const QString &hash)
{
	bool shown = false;
	{
		ApplyingEffectsScope applying(controller);
		if (SourceRef source = showArtwork(root, hash)) {
			shown = true;
			watchArtworkSource(source.get());
		}
	}
	expectCurrentState();
	QJsonObject result = readEffects();
	const QJsonObject artwork = result.value("artwork").toObject();
	result.insert("success",
		      shown && artwork.value("hash") == QJsonValue(hash) && artwork.value("visible").toBool());
	return result;
}

} // namespace vt
