// Artwork: a picture from the pilot root's artwork cache ("hash"), shown over the camera scene.
#include "proposals/proposal_kinds.h"

#include "effects/broadcast_effects.h"

namespace vt {

namespace {

Applied apply(const QJsonObject &proposal, const KindCheck &, ApplyContext &context)
{
	const QJsonObject applied = context.effects.applyArtwork(context.root, proposal.value("hash").toString());
	return Applied{applied, applied.value("success").toBool(false)};
}

ExpectedEffect expect(const QJsonObject &prepared, const QJsonObject &, double)
{
	ExpectedEffect expected;
	expected.artworkHash = prepared.value("hash").toString();
	return expected;
}

} // namespace

const ProposalKind kArtworkKind{"artwork",
				false,
				false,
				kind_parts::acceptsAny,
				kind_parts::noCheck,
				kind_parts::noBaseline,
				apply,
				expect,
				kind_parts::neverClosesCover};

} // namespace vt
