// The probe camera the end-to-end tests put on air: a picture of four coloured quadrants, written
// as the pilot's colour fixture, so that a covered, a gray or an unchanged program tells itself
// apart by its pixels.
#pragma once

#include <QColor>
#include <QImage>
#include <QList>
#include <QPainter>
#include <QSize>
#include <QString>

namespace vt::test {

inline const QSize kCameraPictureSize(1280, 720);
inline const QList<QColor> kCameraQuadrants{QColor(210, 50, 40), QColor(40, 190, 70), QColor(50, 80, 210),
					    QColor(220, 200, 50)};

inline bool writeCameraPicture(const QString &path)
{
	QImage picture(kCameraPictureSize, QImage::Format_RGB32);
	QPainter painter(&picture);
	const int w = kCameraPictureSize.width() / 2;
	const int h = kCameraPictureSize.height() / 2;
	painter.fillRect(0, 0, w, h, kCameraQuadrants[0]);
	painter.fillRect(w, 0, w, h, kCameraQuadrants[1]);
	painter.fillRect(0, h, w, h, kCameraQuadrants[2]);
	painter.fillRect(w, h, w, h, kCameraQuadrants[3]);
	painter.end();
	return picture.save(path);
}

} // namespace vt::test
