/*
 * Draws a fixed night-scene picture, encodes it as JPEG, and stores picture bytes in an
 * "artwork-cache" directory, each under a file named by the SHA-256 hex digest of its content.
 * renderDemoArtwork produces the bytes, hashOf turns them into a name, and store writes them,
 * returning that hash as the key. Identical bytes therefore share one cache file, and a second
 * store of the same picture skips rewriting it.
 */
#include "artwork_cache.h"

#include <QBuffer>
#include <QColor>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageWriter>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QRandomGenerator>
#include <QSaveFile>

namespace ArtworkCache {

QByteArray renderDemoArtwork()
{
	QImage image(640, 360, QImage::Format_RGB32);
	QPainter painter(&image);
	painter.setRenderHint(QPainter::Antialiasing);

	QLinearGradient sky(0, 0, 0, 360);
	sky.setColorAt(0.0, QColor(8, 10, 38));
	sky.setColorAt(0.7, QColor(44, 30, 84));
	sky.setColorAt(1.0, QColor(90, 52, 96));
	painter.fillRect(image.rect(), sky);

	// A fixed seed keeps the picture, and so its hash, the same on every run.
	QRandomGenerator stars(20240601);
	painter.setPen(Qt::NoPen);
	for (int i = 0; i < 90; ++i) {
		const qreal x = stars.bounded(640);
		const qreal y = stars.bounded(220);
		// bounded(14) yields 0 to 13, so radii run from 0.6 to 1.9.
		const qreal r = 0.6 + stars.bounded(14) / 10.0;
		// Alpha runs from 120 to 255, because bounded(136) yields 0 to 135.
		painter.setBrush(QColor(255, 250, 225, 120 + stars.bounded(136)));
		painter.drawEllipse(QPointF(x, y), r, r);
	}

	QRadialGradient glow(QPointF(500, 80), 90);
	glow.setColorAt(0.0, QColor(255, 240, 190, 110));
	glow.setColorAt(1.0, QColor(255, 240, 190, 0));
	painter.setBrush(glow);
	painter.drawEllipse(QPointF(500, 80), 90, 90);
	QPainterPath moon;
	moon.addEllipse(QPointF(500, 80), 38, 38);
	QPainterPath bite;
	bite.addEllipse(QPointF(518, 68), 34, 34);
	painter.setBrush(QColor(250, 236, 180));
	// Cutting an offset disc out of the moon disc leaves a crescent.
	painter.drawPath(moon.subtracted(bite));

	QPainterPath hills;
	hills.moveTo(0, 290);
	hills.cubicTo(120, 240, 220, 300, 330, 262);
	hills.cubicTo(430, 228, 540, 280, 640, 250);
	hills.lineTo(640, 360);
	hills.lineTo(0, 360);
	hills.closeSubpath();
	painter.setBrush(QColor(16, 20, 30));
	painter.drawPath(hills);

	// Each row holds the left x, the base y and the width of one house.
	const int houses[][3] = {{70, 262, 54}, {160, 270, 40}, {250, 258, 62}, {380, 248, 48}, {470, 256, 58}};
	for (const auto &house : houses) {
		const int x = house[0];
		const int base = house[1];
		const int width = house[2];
		const int height = width * 3 / 4;
		painter.setBrush(QColor(30, 28, 40));
		// Width 54 gives height 40, so this body spans y 222 to 302, reaching 40 pixels below the
		// base.
		painter.drawRect(x, base - height, width, height + 40);
		QPolygon roof;
		// The roof overhangs 6 pixels on each side, and its apex sits width/2 above the wall top.
		roof << QPoint(x - 6, base - height) << QPoint(x + width / 2, base - height - width / 2)
		     << QPoint(x + width + 6, base - height);
		painter.setBrush(QColor(48, 34, 46));
		painter.drawPolygon(roof);
		painter.setBrush(QColor(255, 196, 92));
		painter.drawRect(x + width / 5, base - height / 2, width / 5, width / 5);
		painter.drawRect(x + width * 3 / 5, base - height / 2, width / 5, width / 5);
	}
	painter.end();

	QByteArray bytes;
	QBuffer buffer(&bytes);
	buffer.open(QIODevice::WriteOnly);
	QImageWriter writer(&buffer, "jpeg");
	writer.setQuality(88);
	// On failure an empty array is returned, which store rejects.
	if (!writer.write(image))
		return QByteArray();
	return bytes;
}

QString hashOf(const QByteArray &bytes)
{
	// Always 64 lowercase hex characters, so it is usable as a file name.
	return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// error must point to a string, since every failure path writes to it.
QString store(const QString &root, const QByteArray &bytes, QString *error)
{
	if (bytes.isEmpty()) {
		*error = QStringLiteral("no picture to store");
		return QString();
	}
	const QString hash = hashOf(bytes);
	const QDir cache(QDir(root).filePath(QStringLiteral("artwork-cache")));
	// mkpath also creates missing parents and succeeds if the directory already exists.
	if (!cache.mkpath(QStringLiteral("."))) {
		*error = QStringLiteral("cannot create %1").arg(cache.path());
		return QString();
	}
	const QString fileName = cache.filePath(hash + QStringLiteral(".jpg"));

	QFile existing(fileName);
	// Comparing sizes first avoids reading a file that cannot match.
	if (existing.open(QIODevice::ReadOnly) && existing.size() == bytes.size() && existing.readAll() == bytes)
		return hash;
	existing.close();

	// The plug-in may read the cache at any moment: it must never see a half-written file.
	QSaveFile file(fileName);
	// QSaveFile writes to a temporary file and renames it only on commit, so any failure leaves
	// the existing target unchanged.
	if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
		*error = QStringLiteral("cannot write %1: %2").arg(fileName, file.errorString());
		return QString();
	}
	return hash;
}

} // namespace ArtworkCache
