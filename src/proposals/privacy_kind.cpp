// Privacy: the night cover closed over the camera scene. The one kind HOLD lets through, since it
// only ever hides the room, and the one that needs no music source.
#include "proposals/proposal_kinds.h"

#include "effects/broadcast_effects.h"

namespace vt {

namespace {

BaselineCapture baseline(const QJsonObject &)
{
	return BaselineCapture{true, false};
}

Applied apply(const QJsonObject &, const KindCheck &, ApplyContext &context)
{
	const QJsonObject applied = context.effects.applyPrivacy();
	return Applied{applied, applied.value("success").toBool(false)};
}

ExpectedEffect expect(const QJsonObject &, const QJsonObject &, double)
{
	ExpectedEffect expected;
	expected.cover = true;
	return expected;
}

bool closesCover(const QJsonObject &)
{
	return true;
}

} // namespace

const ProposalKind kPrivacyKind{"privacy", true,   true,       kind_parts::acceptsAny, kind_parts::noCheck, baseline,
				apply,     expect, closesCover};

} // namespace vt
