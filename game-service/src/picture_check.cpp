/*
 * Accepts an upload only when the declared Content-Type and the leading signature bytes name the
 * same format, the byte count is within kMaxBytes, the header's dimensions are within kMinSide to
 * kMaxSide, and a full decode yields exactly those dimensions; only then are the type, dimensions
 * and SHA-256 written to *picture.
 */
#include "picture_check.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QImage>
#include <QImageReader>

namespace PictureCheck {

bool check(const QByteArray &bytes, const QByteArray &declaredType, Picture *picture, QString *error)
{
	// Parameters and case are dropped, so "Image/PNG; charset=x" compares as "image/png".
	const QByteArray type = declaredType.split(';').first().trimmed().toLower();
	QByteArray format;
	if (type == "image/png" && bytes.startsWith("\x89PNG\r\n\x1a\n")) {
		format = "png";
	} else if (type == "image/jpeg" && bytes.startsWith("\xff\xd8\xff")) {
		format = "jpeg";
	} else {
		*error = QStringLiteral("not a PNG or JPEG picture of the declared type");
		return false;
	}
	if (bytes.size() > kMaxBytes) {
		*error = QStringLiteral("larger than %1 bytes").arg(kMaxBytes);
		return false;
	}

	QBuffer buffer;
	buffer.setData(bytes);
	buffer.open(QIODevice::ReadOnly);
	// The format is fixed: the reader must not go guessing from the content.
	QImageReader reader(&buffer, format);
	reader.setDecideFormatFromContent(false);
	const QSize size = reader.size();
	if (!size.isValid() || size.width() < kMinSide || size.height() < kMinSide || size.width() > kMaxSide ||
	    size.height() > kMaxSide) {
		*error = QStringLiteral("the picture's size is missing or outside %1 to %2 pixels a side")
			     .arg(kMinSide)
			     .arg(kMaxSide);
		return false;
	}
	// Decoding the whole picture is the real check: a valid header can front anything.
	const QImage image = reader.read();
	// A decode that yields a different size than the header announced counts as a failure.
	if (image.isNull() || image.size() != size) {
		*error = QStringLiteral("the picture does not decode: %1").arg(reader.errorString());
		return false;
	}
	picture->contentType = type;
	picture->width = size.width();
	picture->height = size.height();
	// The hash covers the uploaded bytes as sent, not the decoded image.
	picture->sha256 = QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
	return true;
}

} // namespace PictureCheck
