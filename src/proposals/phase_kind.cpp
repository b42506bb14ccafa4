// Night and day: a night closes or opens the cover ("mode"), mutes every tracked audio source and
// turns the grayscale on or off; a day puts back what the night found; "standby" shows the cover
// either way.
#include "proposals/proposal_kinds.h"

#include "effects/broadcast_effects.h"

namespace vt {

namespace {

using kind_parts::isTrue;

bool accepts(const QJsonObject &proposal)
{
	return proposal.value("night").isBool();
}

BaselineCapture baseline(const QJsonObject &proposal)
{
	const bool night = proposal.value("night").toBool();
	const bool standby = proposal.value("standby").toBool();
	return BaselineCapture{night || standby, night};
}

Applied apply(const QJsonObject &proposal, const KindCheck &, ApplyContext &context)
{
	const QJsonObject applied =
	    context.effects.applyPhase(proposal.value("night").toBool(), proposal.value("mode").toString(),
				       proposal.value("standby").toBool(false));
	return Applied{applied, applied.value("success").toBool(false)};
}

std::optional<bool> recorded(const QJsonObject &restore, const char *key)
{
	if (!restore.contains(key))
		return std::nullopt;
	return restore.value(key).toBool();
}

ExpectedEffect expect(const QJsonObject &prepared, const QJsonObject &restore, double)
{
	const bool night = isTrue(prepared.value("night"));
	const QString mode = prepared.value("mode").toString();
	ExpectedEffect expected;
	expected.allMuted = night;
	expected.mutesFromRestore = !night;
	expected.grayscale = night ? std::optional<bool>(mode == QLatin1String("open")) : recorded(restore, "filter");
	if (isTrue(prepared.value("standby")))
		expected.cover = true;
	else
		expected.cover =
		    night ? std::optional<bool>(mode == QLatin1String("closed")) : recorded(restore, "curtain");
	expected.artworkFollowsCover = true;
	return expected;
}

bool closesCover(const QJsonObject &prepared)
{
	return isTrue(prepared.value("night")) && prepared.value("mode").toString() == QLatin1String("closed");
}

} // namespace

const ProposalKind kPhaseKind{"phase",  false, false,  accepts,    kind_parts::noCheck,
			      baseline, apply, expect, closesCover};

} // namespace vt
