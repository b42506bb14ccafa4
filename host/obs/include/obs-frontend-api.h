/* Stand-in for OBS Studio's frontend API (32.1.2): events, docks, scenes, collections, saving,
 * recording. Names and ownership rules follow the real header; the implementation is ours. */
#pragma once

#include "obs.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Entries take their values implicitly from zero in declaration order, so inserting or moving one
   renumbers every later event, and a plug-in compiled against a different order would misread the
   events it receives. */
enum obs_frontend_event {
	OBS_FRONTEND_EVENT_STREAMING_STARTING,
	OBS_FRONTEND_EVENT_STREAMING_STARTED,
	OBS_FRONTEND_EVENT_STREAMING_STOPPING,
	OBS_FRONTEND_EVENT_STREAMING_STOPPED,
	OBS_FRONTEND_EVENT_RECORDING_STARTING,
	OBS_FRONTEND_EVENT_RECORDING_STARTED,
	OBS_FRONTEND_EVENT_RECORDING_STOPPING,
	OBS_FRONTEND_EVENT_RECORDING_STOPPED,
	OBS_FRONTEND_EVENT_SCENE_CHANGED,
	OBS_FRONTEND_EVENT_SCENE_LIST_CHANGED,
	OBS_FRONTEND_EVENT_TRANSITION_CHANGED,
	OBS_FRONTEND_EVENT_TRANSITION_STOPPED,
	OBS_FRONTEND_EVENT_TRANSITION_LIST_CHANGED,
	OBS_FRONTEND_EVENT_SCENE_COLLECTION_CHANGED,
	OBS_FRONTEND_EVENT_SCENE_COLLECTION_LIST_CHANGED,
	OBS_FRONTEND_EVENT_PROFILE_CHANGED,
	OBS_FRONTEND_EVENT_PROFILE_LIST_CHANGED,
	OBS_FRONTEND_EVENT_EXIT,
	OBS_FRONTEND_EVENT_REPLAY_BUFFER_STARTING,
	OBS_FRONTEND_EVENT_REPLAY_BUFFER_STARTED,
	OBS_FRONTEND_EVENT_REPLAY_BUFFER_STOPPING,
	OBS_FRONTEND_EVENT_REPLAY_BUFFER_STOPPED,
	OBS_FRONTEND_EVENT_STUDIO_MODE_ENABLED,
	OBS_FRONTEND_EVENT_STUDIO_MODE_DISABLED,
	OBS_FRONTEND_EVENT_PREVIEW_SCENE_CHANGED,
	OBS_FRONTEND_EVENT_SCENE_COLLECTION_CLEANUP,
	OBS_FRONTEND_EVENT_FINISHED_LOADING,
	OBS_FRONTEND_EVENT_RECORDING_PAUSED,
	OBS_FRONTEND_EVENT_RECORDING_UNPAUSED,
	OBS_FRONTEND_EVENT_TRANSITION_DURATION_CHANGED,
	OBS_FRONTEND_EVENT_REPLAY_BUFFER_SAVED,
	OBS_FRONTEND_EVENT_VIRTUALCAM_STARTED,
	OBS_FRONTEND_EVENT_VIRTUALCAM_STOPPED,
	OBS_FRONTEND_EVENT_TBAR_VALUE_CHANGED,
	OBS_FRONTEND_EVENT_SCENE_COLLECTION_CHANGING,
	OBS_FRONTEND_EVENT_PROFILE_CHANGING,
	OBS_FRONTEND_EVENT_SCRIPTING_SHUTDOWN,
	OBS_FRONTEND_EVENT_PROFILE_RENAMED,
	OBS_FRONTEND_EVENT_SCENE_COLLECTION_RENAMED,
	OBS_FRONTEND_EVENT_THEME_CHANGED,
	OBS_FRONTEND_EVENT_SCREENSHOT_TAKEN,
	OBS_FRONTEND_EVENT_CANVAS_ADDED,
	OBS_FRONTEND_EVENT_CANVAS_REMOVED,
};

/* private_data comes back unchanged on every call, and together with the function pointer it is
   what obs_frontend_remove_event_callback is given to name the registration. */
typedef void (*obs_frontend_event_cb)(enum obs_frontend_event event, void *private_data);

/* A growable array laid out like libobs' darray: the raw view and the typed view share memory. */
struct obs_frontend_darray {
	void *array;
	size_t num;
	size_t capacity;
};

/* The anonymous struct repeats the darray layout with a typed array, so sources.da and
   sources.array, sources.num and sources.capacity name the same memory; whatever is written
   through the raw view is read through the typed one. */
struct obs_frontend_source_list {
	union {
		struct obs_frontend_darray da;
		struct {
			obs_source_t **array;
			size_t num;
			size_t capacity;
		};
	} sources;
};

EXPORT void obs_frontend_add_event_callback(obs_frontend_event_cb callback, void *private_data);
EXPORT void obs_frontend_remove_event_callback(obs_frontend_event_cb callback, void *private_data);

EXPORT bool obs_frontend_add_dock_by_id(const char *id, const char *title, void *widget);
EXPORT void obs_frontend_remove_dock(const char *id);

/* As in libobs, the returned scene carries a reference that the caller must release. */
EXPORT obs_source_t *obs_frontend_get_current_scene(void);
EXPORT void *obs_frontend_get_main_window(void);
EXPORT void obs_frontend_set_current_scene(obs_source_t *scene);
/* Fills the list with the scenes, and each entry holds a reference that
   obs_frontend_source_list_free later drops. */
EXPORT void obs_frontend_get_scenes(struct obs_frontend_source_list *sources);

static inline void obs_frontend_source_list_free(struct obs_frontend_source_list *source_list)
{
	/* Each source is released before the array is freed; the fields are then reset, so num is zero
	   and a second call releases nothing. */
	for (size_t i = 0; i < source_list->sources.num; i++)
		obs_source_release(source_list->sources.array[i]);
	bfree(source_list->sources.array);
	source_list->sources.array = NULL;
	source_list->sources.num = 0;
	source_list->sources.capacity = 0;
}

EXPORT void obs_frontend_save(void);
/* As in libobs, the returned name is allocated, and the caller frees it with bfree. */
EXPORT char *obs_frontend_get_current_scene_collection(void);

EXPORT void obs_frontend_recording_start(void);
EXPORT void obs_frontend_recording_stop(void);
EXPORT bool obs_frontend_recording_active(void);

#ifdef __cplusplus
}
#endif
