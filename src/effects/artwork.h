// Artwork: a JPEG picture from the pilot's artwork cache, named by the SHA-256 of its bytes, shown
// over the closed night curtain. The plug-in only reads the cache and checks every file before
// OBS sees it. UI thread only.
#pragma once

#include "base/obs_ref.h"

#include <QJsonObject>
#include <QString>

namespace vt {

inline constexpr const char *kArtworkCacheDir = "artwork-cache";
// Where the plug-in keeps the copies OBS shows; only the plug-in writes there.
inline constexpr const char *kArtworkShownDir = "artwork-on-air";
inline constexpr const char *kArtworkHashKey = "vt-artwork-hash";
inline constexpr qint64 kArtworkMaxBytes = 8 * 1024 * 1024;
inline constexpr int kArtworkMinSide = 64;
inline constexpr int kArtworkMaxWidth = 1920;
inline constexpr int kArtworkMaxHeight = 1080;

// The canonical path of root/artwork-cache/<hash>.jpg when every check passes, else empty.
QString resolveArtworkFile(const QString &root, const QString &hash);

// Checks the cached artwork as resolveArtworkFile does and writes the checked bytes to
// root/artwork-on-air/<hash>.jpg, the file OBS is given; its path, or empty.
QString publishArtworkFile(const QString &root, const QString &hash);

// Shows the artwork on top of the camera scene over a closed curtain and removes every other
// artwork item. The artwork source (strong reference) on success, else null.
SourceRef showArtwork(const QString &root, const QString &hash);

// "hash", "file", "visible" and "order" of the topmost artwork item of the camera scene; empty
// when there is none.
QJsonObject artworkState();

bool isArtworkItem(obs_sceneitem_t *item);

} // namespace vt
