#include "plugin/scene_teardown_guard.h"

namespace vt {

void SceneTeardownGuard::hold()
{
	release();
	obs_enum_scenes(
	    [](void *param, obs_source_t *scene) {
		    if (obs_source_t *held = obs_source_get_ref(scene))
			    static_cast<std::vector<SourceRef> *>(param)->emplace_back(held);
		    return true;
	    },
	    &scenes);
}

void SceneTeardownGuard::release()
{
	scenes.clear();
}

} // namespace vt
