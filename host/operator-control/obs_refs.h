/* Owning handles for the OBS references the host takes, so that every early return of an
 * operator action still releases what it took. */
#pragma once

#include <obs.h>

#include <memory>

namespace studio {

struct SourceReleaser {
	void operator()(obs_source_t *source) const { obs_source_release(source); }
};
struct DataReleaser {
	void operator()(obs_data_t *data) const { obs_data_release(data); }
};
struct SceneItemReleaser {
	void operator()(obs_sceneitem_t *item) const { obs_sceneitem_release(item); }
};
struct PropertiesDestroyer {
	void operator()(obs_properties_t *properties) const { obs_properties_destroy(properties); }
};
/* Destroying a volume meter detaches it from its source: no callback of it runs afterwards. */
struct VolmeterDestroyer {
	void operator()(obs_volmeter_t *volmeter) const { obs_volmeter_destroy(volmeter); }
};

using SourceRef = std::unique_ptr<obs_source_t, SourceReleaser>;
using DataRef = std::unique_ptr<obs_data_t, DataReleaser>;
using SceneItemRef = std::unique_ptr<obs_sceneitem_t, SceneItemReleaser>;
using PropertiesRef = std::unique_ptr<obs_properties_t, PropertiesDestroyer>;
using VolmeterRef = std::unique_ptr<obs_volmeter_t, VolmeterDestroyer>;

} // namespace studio
