/*
 * hold() and resume() both step the epoch through advance(). At kMaxEpoch, advance() leaves the
 * epoch unchanged and reports the stop only once. proposalRefusal() compares a proposal's epoch
 * and kind against the current state.
 */
#include "controller/authority.h"

#include <algorithm>
#include <utility>

namespace vt {

QString Authority::advance()
{
	if (epoch_ == kMaxEpoch)
		return std::exchange(exhausted_, true) ? QString() : QStringLiteral("epoch-exhausted");
	epoch_ += 1;
	return QString();
}

QString Authority::hold()
{
	const QString refused = advance();
	held_ = true;
	return refused;
}

QString Authority::resume()
{
	const QString refused = advance();
	held_ = false;
	curtainOverride_ = false;
	return refused;
}

QString Authority::resumeRefusal() const
{
	return epoch_ == kMaxEpoch ? QStringLiteral("epoch-exhausted") : QString();
}

void Authority::raiseTo(int32_t recovered)
{
	// The epoch never goes back; for example, epoch 7 raised to 5 stays 7.
	epoch_ = std::max(epoch_, recovered);
}

void Authority::noteOperatorChange(const QString &field)
{
	// Any field name beginning with "cover" counts, whatever follows the prefix.
	if (field.startsWith(QLatin1String("cover")))
		curtainOverride_ = true;
}

QString Authority::proposalRefusal(bool admittedDuringHold, int32_t proposalEpoch) const
{
	// During HOLD only a proposal that closes the cover (privacy) may still pass, and none while
	// the operator has taken the cover over.
	if (admittedDuringHold && curtainOverride_)
		return QStringLiteral("curtain-override");
	if (held_ && !admittedDuringHold)
		return QStringLiteral("hold");
	// The epoch is checked last, so a proposal during HOLD is refused as hold or curtain-override
	// even when its epoch is stale.
	if (proposalEpoch != epoch_)
		return QStringLiteral("epoch");
	return QString();
}

QJsonObject Authority::message() const
{
	return QJsonObject{{"type", "authority"}, {"epoch", epoch_}, {"hold", held_}};
}

} // namespace vt
