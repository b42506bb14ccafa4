// Files of the pilot root are opened only when they are regular files, and the open never waits:
// a FIFO or a device put in their place (by hand, or by a tool that wants to follow the event log)
// would otherwise block OBS's UI thread in open() until something appears at its other end.
#pragma once

#include <QFile>

namespace vt {

// Opens file in mode when its name is (or, for a write, will be created as) a regular file; false,
// with file closed, for anything else or when the open fails. A link to a regular file is followed,
// as a plain open would. Opened through its descriptor, file no longer reports a fileName().
bool openRegularFile(QFile &file, QIODevice::OpenMode mode);

} // namespace vt
