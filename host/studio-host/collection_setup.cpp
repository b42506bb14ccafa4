/*
 * Gives a collection with no scenes one scene named "Scene" and makes it current. Saving is turned
 * off while this happens, then set back to what it was before.
 */
#include "collection_setup.h"

#include <obs-frontend-api.h>
#include <obs-standin.h>

namespace studio {

static size_t sceneCount()
{
	obs_frontend_source_list scenes = {};
	obs_frontend_get_scenes(&scenes);
	const size_t count = scenes.sources.num;
	obs_frontend_source_list_free(&scenes);
	return count;
}

void ensureDefaultScene()
{
	if (sceneCount() > 0)
		return;
	const bool saving = standin::savingEnabled();
	standin::setSavingEnabled(false);
	obs_scene_t *scene = obs_scene_create("Scene");
	obs_frontend_set_current_scene(obs_scene_get_source(scene));
	/* The canvas keeps the scene alive. */
	obs_scene_release(scene);
	standin::setSavingEnabled(saving);
}

} // namespace studio
