#include "proposals/proposal_kinds.h"

namespace vt {

const std::vector<const ProposalKind *> &proposalKinds()
{
	static const std::vector<const ProposalKind *> kinds{&kMusicLevelKind, &kPhaseKind, &kPrivacyKind,
							     &kArtworkKind};
	return kinds;
}

const ProposalKind *findProposalKind(const QString &action)
{
	for (const ProposalKind *kind : proposalKinds()) {
		if (action == QLatin1String(kind->action))
			return kind;
	}
	return nullptr;
}

const ProposalKind *proposalKindOf(const QJsonObject &proposal)
{
	return findProposalKind(proposal.value("action").toString());
}

ExpectedEffect expectedEffectOf(const QJsonObject &prepared, const QJsonObject &restore, double baseline)
{
	const ProposalKind *kind = proposalKindOf(prepared);
	ExpectedEffect expected = kind ? kind->expect(prepared, restore, baseline) : ExpectedEffect{};
	// Recovery has always read a level carried by a prepared proposal of any kind as the music's
	// expected volume, though only a music level sets one; records keep being read that way.
	if (!expected.musicVolume)
		expected.musicVolume = preparedMusicLevel(prepared, baseline);
	return expected;
}

bool preparedClosesCover(const QJsonObject &prepared)
{
	const ProposalKind *kind = proposalKindOf(prepared);
	return kind && kind->closesCover(prepared);
}

} // namespace vt
