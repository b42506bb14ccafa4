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
	epoch_ = std::max(epoch_, recovered);
}

QString Authority::proposalRefusal(bool privacy, int32_t proposalEpoch) const
{
	// During HOLD only a privacy proposal may still close the cover, and none while the operator
	// has taken it over.
	if (privacy && curtainOverride_)
		return QStringLiteral("curtain-override");
	if (held_ && !privacy)
		return QStringLiteral("hold");
	if (proposalEpoch != epoch_)
		return QStringLiteral("epoch");
	return QString();
}

QJsonObject Authority::message() const
{
	return QJsonObject{{"type", "authority"}, {"epoch", epoch_}, {"hold", held_}};
}

} // namespace vt
