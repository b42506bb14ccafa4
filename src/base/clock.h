// The one clock the plug-in reads: wall-clock milliseconds since the Unix epoch. Tests replace it
// so that timeouts of seconds run in microseconds and without flakiness.
#pragma once

#include <QtGlobal>

#include <functional>

namespace vt {

qint64 nowMs();

// An empty function restores the real clock.
void setClockForTesting(std::function<qint64()> clock);

} // namespace vt
