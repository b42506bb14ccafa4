/*
 * nowMs calls the override when one is set and the system's epoch milliseconds otherwise. The
 * override lives in a function-local static.
 */
#include "base/clock.h"

#include <QDateTime>

namespace vt {

namespace {
std::function<qint64()> &clockOverride()
{
	static std::function<qint64()> clock;
	return clock;
}
} // namespace

qint64 nowMs()
{
	const auto &clock = clockOverride();
	return clock ? clock() : QDateTime::currentMSecsSinceEpoch();
}

void setClockForTesting(std::function<qint64()> clock)
{
	clockOverride() = std::move(clock);
}

} // namespace vt
