// What OBS shows of everything the engine owns: the effects object that every apply operation
// returns, the status snapshot shows and the ownership records keep.
#include "effects/broadcast_effects.h"

#include "effects/artwork.h"
#include "effects/night_curtain.h"

#include <QJsonArray>

#include <utility>

namespace vt {

QJsonObject BroadcastEffects::readEffects() const
{
	QJsonArray audio;
	for (const MuteTarget &target : std::as_const(mutes)) {
		SourceRef source = strongRef(target.source.get());
		if (!source)
			continue;
		audio.append(QJsonObject{
		    {"uuid", QString::fromUtf8(obs_source_get_uuid(source.get()))},
		    {"name", QString::fromUtf8(obs_source_get_name(source.get()))},
		    {"muted", obs_source_muted(source.get())},
		    {"volume", double(obs_source_get_volume(source.get()))},
		});
	}

	SourceRef filter = strongRef(grayscaleFilter.get());
	QJsonObject artwork = artworkState();
	artwork.remove("order");
	QJsonObject result{
	    {"audio", audio},
	    {"filterPresent", bool(filter)},
	    {"cover", coverVisible()},
	    {"artwork", artwork},
	};
	if (filter) {
		result.insert("grayscale", obs_source_enabled(filter.get()));
		DataRef settings(obs_source_get_settings(filter.get()));
		result.insert("saturation", obs_data_get_double(settings.get(), "saturation"));
	}
	return result;
}

} // namespace vt
