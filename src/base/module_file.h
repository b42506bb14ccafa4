// The files OBS installed with the module (the helper, the player-row page), found the way OBS finds
// a module's data.
#pragma once

#include <QString>

namespace vt {

// Full path of a file shipped with the module, or the empty text when there is none.
QString moduleFilePath(const QString &relative);

} // namespace vt
