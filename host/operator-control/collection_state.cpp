/*
 * Builds one JSON snapshot of the scene collection: every source OBS enumerates, the frontend's
 * scenes in list order, the current and preview scenes by name and UUID, studio mode, recording
 * state and the collection name. Each source and scene entry comes from sourceState.
 */
#include "collection_state.h"

#include "base/obs_ref.h"
#include "scene_state.h"

#include <obs-frontend-api.h>

#include <QJsonArray>

namespace studio {

using vt::SourceRef;

QJsonObject collectionState()
{
	QJsonArray inputs;
	obs_enum_sources(
	    [](void *param, obs_source_t *source) {
		    static_cast<QJsonArray *>(param)->append(sourceState(source));
		    return true;
	    },
	    &inputs);
	QJsonArray scenes;
	// The list starts zeroed so it can be filled and then freed; freeing it drops the scene
	// references obs_frontend_get_scenes took.
	obs_frontend_source_list list = {};
	obs_frontend_get_scenes(&list);
	for (size_t i = 0; i < list.sources.num; i++)
		scenes.append(sourceState(list.sources.array[i]));
	obs_frontend_source_list_free(&list);

	// A null current or preview scene yields empty strings for both its name and its UUID rather
	// than a missing key.
	SourceRef current(obs_frontend_get_current_scene());
	/* Only studio mode has a preview scene apart from the program. */
	SourceRef preview(obs_frontend_get_current_preview_scene());
	// The collection name is copied into the QString while building the object, so freeing it
	// afterwards leaves the reply intact.
	char *collection = obs_frontend_get_current_scene_collection();
	QJsonObject state{{"name", QString::fromUtf8(collection ? collection : "")},
			  {"sources", inputs},
			  {"scenes", scenes},
			  {"current_scene", current ? obs_source_get_name(current.get()) : ""},
			  {"current_scene_uuid", current ? obs_source_get_uuid(current.get()) : ""},
			  {"studio_mode", obs_frontend_preview_program_mode_active()},
			  {"preview_scene", preview ? obs_source_get_name(preview.get()) : ""},
			  {"preview_scene_uuid", preview ? obs_source_get_uuid(preview.get()) : ""},
			  {"recording", obs_frontend_recording_active()}};
	bfree(collection);
	return state;
}

} // namespace studio
