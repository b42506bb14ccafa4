#pragma once

#include <QByteArray>
#include <QString>

// Checks an uploaded picture before the service keeps it: the declared type, the bytes' own
// signature and a full decode must agree, and the size and dimensions stay within bounds.
namespace PictureCheck {

struct Picture {
	QByteArray contentType; // "image/png" or "image/jpeg"
	int width = 0;
	int height = 0;
	QString sha256; // lower-case hex of the bytes
};

constexpr qint64 kMaxBytes = 8 * 1024 * 1024;
constexpr int kMinSide = 16;
constexpr int kMaxSide = 8192;

// declaredType is the request's Content-Type (parameters ignored). False with a reason in *error
// when the bytes are not a picture the service will keep.
bool check(const QByteArray &bytes, const QByteArray &declaredType, Picture *picture, QString *error);

} // namespace PictureCheck
