#pragma once

#include <QByteArray>
#include <QString>

// The pilot's artwork cache: root/artwork-cache/<sha256>.jpg. The helper fills it; the plug-in
// only reads it, and checks every file against its name before showing it.
namespace ArtworkCache {

// The demo game's picture: a 640 x 360 night village, JPEG at a fixed quality.
QByteArray renderDemoArtwork();

// Lower-case hexadecimal SHA-256 of bytes.
QString hashOf(const QByteArray &bytes);

// Stores bytes under their hash, atomically, creating the cache directory. A file that already
// holds the same bytes is left alone. Returns the hash, or empty with *error set.
QString store(const QString &root, const QByteArray &bytes, QString *error);

} // namespace ArtworkCache
