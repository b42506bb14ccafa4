// A music level: the music source's volume, set outright ("volume") or as a share of the baseline
// the operator left it at ("gain"). Its action is empty.
#include "proposals/proposal_kinds.h"

#include "effects/broadcast_effects.h"

#include <cmath>

namespace vt {

namespace {

constexpr double kReadbackTolerance = 0.0001;

KindCheck check(const QJsonObject &proposal, const MusicLevelState &music)
{
	KindCheck checked;
	checked.volume = proposal.value("volume").toDouble(-1);
	if (proposal.contains("gain")) {
		// A gain needs a baseline read from the source bound now, and no volume beside it.
		const double gain = proposal.value("gain").toDouble(-1);
		if (proposal.contains("volume") || gain < 0.0 || gain > 1.0 || !music.baseline ||
		    music.baselineUuid != sourceUuid(music.source)) {
			checked.holdReason = QStringLiteral("music-baseline-invalid");
			return checked;
		}
		checked.volume = double(*music.baseline) * gain;
	}
	if (checked.volume < 0.0 || checked.volume > 1.0)
		checked.rejectEvent = QStringLiteral("invalid-volume");
	return checked;
}

Applied apply(const QJsonObject &, const KindCheck &checked, ApplyContext &context)
{
	context.owner.setApplyingEffects(true);
	obs_source_set_volume(context.music, float(checked.volume));
	context.owner.setApplyingEffects(false);
	return Applied{QJsonObject(),
		       std::fabs(double(obs_source_get_volume(context.music)) - checked.volume) < kReadbackTolerance};
}

ExpectedEffect expect(const QJsonObject &prepared, const QJsonObject &, double baseline)
{
	ExpectedEffect expected;
	expected.musicVolume = preparedMusicLevel(prepared, baseline);
	return expected;
}

} // namespace

std::optional<QJsonValue> preparedMusicLevel(const QJsonObject &prepared, double baseline)
{
	if (prepared.contains("gain"))
		return QJsonValue(baseline * prepared.value("gain").toDouble());
	if (prepared.contains("volume"))
		return prepared.value("volume");
	return std::nullopt;
}

const ProposalKind kMusicLevelKind{"",
				   false,
				   false,
				   kind_parts::acceptsAny,
				   check,
				   kind_parts::noBaseline,
				   apply,
				   expect,
				   kind_parts::neverClosesCover};

} // namespace vt
