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

using SourceRef = std::unique_ptr<obs_source_t, SourceReleaser>;
using DataRef = std::unique_ptr<obs_data_t, DataReleaser>;
using SceneItemRef = std::unique_ptr<obs_sceneitem_t, SceneItemReleaser>;

} // namespace studio
