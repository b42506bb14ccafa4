/* Stand-in for the subset of libobs (OBS Studio 32.1.2) that the Vantorra plug-in uses.
 * Names, signatures, constants and ownership rules follow libobs; the implementation is ours. */
#pragma once

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#if defined(_WIN32)
/* Default visibility keeps these symbols exported even when a build hides symbols by default;
   dllexport does the same on Windows. */
#define EXPORT __declspec(dllexport)
#else
#define EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- version ------------------------------------------------------------------------------ */

#define MAKE_SEMANTIC_VERSION(major, minor, patch) \
	((uint32_t)(major) << 24 | (uint32_t)(minor) << 16 | (uint32_t)(patch))
/* The major version goes in the top byte, the minor in the next byte and the patch in the low 16
   bits, so 32.1.2 gives (32 << 24) | (1 << 16) | 2 = 536936450; a minor above 255 or a patch above
   65535 would spill into the next field. */
#define LIBOBS_API_MAJOR_VER 32
#define LIBOBS_API_MINOR_VER 1
#define LIBOBS_API_PATCH_VER 2
#define LIBOBS_API_VER MAKE_SEMANTIC_VERSION(LIBOBS_API_MAJOR_VER, LIBOBS_API_MINOR_VER, LIBOBS_API_PATCH_VER)

/* ---- opaque types --------------------------------------------------------------------------- */

typedef struct obs_source obs_source_t;
typedef struct obs_scene obs_scene_t;
typedef struct obs_scene_item obs_sceneitem_t;
typedef struct obs_weak_source obs_weak_source_t;
typedef struct obs_data obs_data_t;
typedef struct obs_properties obs_properties_t;
typedef struct obs_property obs_property_t;
typedef struct obs_module obs_module_t;
typedef struct signal_handler signal_handler_t;

/* x and y share storage with ptr[0] and ptr[1], so either form reads the same two floats. */
struct vec2 {
	union {
		struct {
			float x, y;
		};
		float ptr[2];
	};
};

/* ---- memory and logging --------------------------------------------------------------------- */

enum obs_task_type { OBS_TASK_UI, OBS_TASK_GRAPHICS, OBS_TASK_AUDIO, OBS_TASK_DESTROY };
EXPORT bool obs_in_task_thread(enum obs_task_type type);

EXPORT void *bmalloc(size_t size);
EXPORT void *brealloc(void *ptr, size_t size);
EXPORT void bfree(void *ptr);
EXPORT void *bmemdup(const void *ptr, size_t size);

/* Memory is zeroed only when the allocation succeeded; a failed bmalloc returns NULL untouched. */
static inline void *bzalloc(size_t size)
{
	void *mem = bmalloc(size);
	if (mem)
		memset(mem, 0, size);
	return mem;
}

/* Copies strlen + 1 bytes so the terminator comes along; NULL in gives NULL out, and the copy is
   freed with bfree. */
static inline char *bstrdup(const char *str)
{
	if (!str)
		return NULL;
	return (char *)bmemdup(str, strlen(str) + 1);
}

/* Smaller numbers are more severe, so a filter that keeps levels at or below LOG_WARNING passes
   both errors and warnings. */
enum {
	LOG_ERROR = 100,
	LOG_WARNING = 200,
	LOG_INFO = 300,
	LOG_DEBUG = 400,
};

#if defined(__GNUC__)
/* Argument 2 is the printf format and the variadic arguments start at 3, which lets GCC and Clang
   check each blog call against its format. */
#define OBS_PRINTF_FORMAT(f, a) __attribute__((format(printf, f, a)))
#else
#define OBS_PRINTF_FORMAT(f, a)
#endif

EXPORT void blog(int log_level, const char *format, ...) OBS_PRINTF_FORMAT(2, 3);

/* ---- core ----------------------------------------------------------------------------------- */

enum video_format { VIDEO_FORMAT_NONE = 0, VIDEO_FORMAT_NV12 = 2 };
enum video_colorspace { VIDEO_CS_DEFAULT = 0, VIDEO_CS_709 = 2 };
enum video_range_type { VIDEO_RANGE_DEFAULT = 0, VIDEO_RANGE_PARTIAL = 1 };
enum obs_scale_type { OBS_SCALE_DISABLE = 0, OBS_SCALE_BICUBIC = 2 };

/* base_width and base_height are the canvas size, while output_width and output_height give the
   scaled output; the frame rate is fps_num / fps_den, for example 60000 / 1001 for about 59.94. */
struct obs_video_info {
	const char *graphics_module;
	uint32_t fps_num;
	uint32_t fps_den;
	uint32_t base_width;
	uint32_t base_height;
	uint32_t output_width;
	uint32_t output_height;
	enum video_format output_format;
	uint32_t adapter;
	bool gpu_conversion;
	enum video_colorspace colorspace;
	enum video_range_type range;
	enum obs_scale_type scale_type;
};

EXPORT const char *obs_get_version_string(void);
/* Returns false before video is initialised, so check the result before reading ovi. */
EXPORT bool obs_get_video_info(struct obs_video_info *ovi);
/* Both return an allocated path that the caller frees with bfree, as in libobs. */
EXPORT char *obs_module_get_config_path(obs_module_t *module, const char *file);
EXPORT char *obs_find_module_file(obs_module_t *module, const char *file);

/* ---- obs_data ------------------------------------------------------------------------------- */

EXPORT obs_data_t *obs_data_create();
/* obs_data is reference counted: each addref needs a matching release, and the last release frees
   the data. */
EXPORT void obs_data_addref(obs_data_t *data);
EXPORT void obs_data_release(obs_data_t *data);
EXPORT void obs_data_set_string(obs_data_t *data, const char *name, const char *val);
EXPORT const char *obs_data_get_string(obs_data_t *data, const char *name);
EXPORT void obs_data_set_bool(obs_data_t *data, const char *name, bool val);
EXPORT bool obs_data_get_bool(obs_data_t *data, const char *name);
EXPORT void obs_data_set_double(obs_data_t *data, const char *name, double val);
EXPORT double obs_data_get_double(obs_data_t *data, const char *name);
EXPORT void obs_data_set_int(obs_data_t *data, const char *name, long long val);
EXPORT long long obs_data_get_int(obs_data_t *data, const char *name);
EXPORT bool obs_data_has_user_value(obs_data_t *data, const char *name);
EXPORT void obs_data_erase(obs_data_t *data, const char *name);

/* ---- calldata (byte layout: name size, name, value size, value; a zero size ends it) -------- */

struct calldata {
	/* stack holds the encoded entries, size is the number of bytes used and capacity the number
	   allocated; fixed marks a buffer that the calldata does not own. */
	uint8_t *stack;
	size_t size;
	size_t capacity;
	bool fixed;
};
typedef struct calldata calldata_t;

/* Reads the named entry into out, which must hold size bytes, and returns whether it was read. */
EXPORT bool calldata_get_data(const calldata_t *data, const char *name, void *out, size_t size);
EXPORT void calldata_set_data(calldata_t *data, const char *name, const void *in, size_t new_size);
EXPORT bool calldata_get_string(const calldata_t *data, const char *name, const char **str);

/* After init the stack pointer is NULL and fixed is false, so calldata_free on an unused calldata
   passes NULL to bfree. */
static inline void calldata_init(calldata_t *data)
{
	memset(data, 0, sizeof(*data));
}

/* A fixed buffer belongs to whoever supplied it, so it is left alone; only a buffer that is not
   fixed is freed here. */
static inline void calldata_free(calldata_t *data)
{
	if (!data->fixed)
		bfree(data->stack);
}

/* Stores the pointer value itself, sizeof(void *) bytes taken from the local copy, and not the
   data it points to. */
static inline void calldata_set_ptr(calldata_t *data, const char *name, void *ptr)
{
	calldata_set_data(data, name, &ptr, sizeof(ptr));
}

static inline void calldata_set_bool(calldata_t *data, const char *name, bool val)
{
	calldata_set_data(data, name, &val, sizeof(val));
}

/* Integers are stored as long long and floats as double, so readers must use calldata_int and
   calldata_float, which read those same widths. */
static inline void calldata_set_int(calldata_t *data, const char *name, long long val)
{
	calldata_set_data(data, name, &val, sizeof(val));
}

static inline void calldata_set_float(calldata_t *data, const char *name, double val)
{
	calldata_set_data(data, name, &val, sizeof(val));
}

/* The terminating NUL is stored along with the text, and a NULL string becomes an entry of size
   zero. */
static inline void calldata_set_string(calldata_t *data, const char *name, const char *str)
{
	if (str)
		calldata_set_data(data, name, str, strlen(str) + 1);
	else
		calldata_set_data(data, name, NULL, 0);
}

/* p_ptr is the address of the caller's pointer variable, and sizeof(void *) bytes are written into
   it. */
static inline bool calldata_get_ptr(const calldata_t *data, const char *name, void *p_ptr)
{
	return calldata_get_data(data, name, p_ptr, sizeof(void *));
}

/* ptr starts as NULL and the lookup's result is ignored, so when the lookup writes nothing the
   result is NULL; the getters below fall back the same way to false, 0 and 0.0. */
static inline void *calldata_ptr(const calldata_t *data, const char *name)
{
	void *ptr = NULL;
	calldata_get_data(data, name, &ptr, sizeof(ptr));
	return ptr;
}

static inline bool calldata_bool(const calldata_t *data, const char *name)
{
	bool val = false;
	calldata_get_data(data, name, &val, sizeof(val));
	return val;
}

static inline long long calldata_int(const calldata_t *data, const char *name)
{
	long long val = 0;
	calldata_get_data(data, name, &val, sizeof(val));
	return val;
}

static inline double calldata_float(const calldata_t *data, const char *name)
{
	double val = 0.0;
	calldata_get_data(data, name, &val, sizeof(val));
	return val;
}

/* str starts as NULL, so that is the result when the lookup sets nothing. */
static inline const char *calldata_string(const calldata_t *data, const char *name)
{
	const char *str = NULL;
	calldata_get_string(data, name, &str);
	return str;
}

/* ---- signals -------------------------------------------------------------------------------- */

typedef void (*signal_callback_t)(void *, calldata_t *);

/* A connection is named by the signal, the callback and the data together, so disconnecting needs
   the same three values. */
EXPORT void signal_handler_connect(signal_handler_t *handler, const char *signal, signal_callback_t callback,
				   void *data);
EXPORT void signal_handler_disconnect(signal_handler_t *handler, const char *signal, signal_callback_t callback,
				      void *data);
EXPORT void signal_handler_signal(signal_handler_t *handler, const char *signal, calldata_t *params);

/* ---- properties ----------------------------------------------------------------------------- */

typedef bool (*obs_property_clicked_t)(obs_properties_t *props, obs_property_t *property, void *data);

EXPORT obs_property_t *obs_properties_get(obs_properties_t *props, const char *property);
EXPORT bool obs_property_button_clicked(obs_property_t *p, void *obj);
EXPORT void obs_properties_destroy(obs_properties_t *props);

/* ---- sources -------------------------------------------------------------------------------- */

enum obs_source_type {
	OBS_SOURCE_TYPE_INPUT = 0,
	OBS_SOURCE_TYPE_FILTER = 1,
	OBS_SOURCE_TYPE_TRANSITION = 2,
	OBS_SOURCE_TYPE_SCENE = 3,
};

/* These are bit flags combined with | in the value from obs_source_get_output_flags; for example,
   a source with both video and audio reports 1 | 2 = 3. */
#define OBS_SOURCE_VIDEO (1 << 0)
#define OBS_SOURCE_AUDIO (1 << 1)
#define OBS_SOURCE_ASYNC (1 << 2)
#define OBS_SOURCE_CUSTOM_DRAW (1 << 4)
#define OBS_SOURCE_COMPOSITE (1 << 6)
#define OBS_SOURCE_DO_NOT_DUPLICATE (1 << 7)
#define OBS_SOURCE_SRGB (1 << 15)
#define OBS_SOURCE_REQUIRES_CANVAS (1 << 17)

/* The returned source holds a strong reference that the caller releases with obs_source_release. */
EXPORT obs_source_t *obs_source_create(const char *id, const char *name, obs_data_t *settings,
				       obs_data_t *hotkey_data);
EXPORT void obs_source_release(obs_source_t *source);
EXPORT obs_source_t *obs_source_get_ref(obs_source_t *source);
/* Removing marks the source, and obs_source_removed reports that mark, but the caller's own
   reference is not dropped and must still be released. */
EXPORT void obs_source_remove(obs_source_t *source);
EXPORT bool obs_source_removed(const obs_source_t *source);
/* Both lookups return a strong reference, or NULL, that the caller releases. */
EXPORT obs_source_t *obs_get_source_by_name(const char *name);
EXPORT obs_source_t *obs_get_source_by_uuid(const char *uuid);
/* As in libobs, the callback returns true to go on and false to stop the enumeration. */
EXPORT void obs_enum_sources(bool (*enum_proc)(void *, obs_source_t *), void *param);

EXPORT const char *obs_source_get_uuid(const obs_source_t *source);
EXPORT const char *obs_source_get_name(const obs_source_t *source);
EXPORT void obs_source_set_name(obs_source_t *source, const char *name);
EXPORT const char *obs_source_get_id(const obs_source_t *source);
EXPORT enum obs_source_type obs_source_get_type(const obs_source_t *source);
EXPORT uint32_t obs_source_get_output_flags(const obs_source_t *source);
EXPORT uint32_t obs_source_get_width(obs_source_t *source);
EXPORT uint32_t obs_source_get_height(obs_source_t *source);

/* The settings come back with a reference that the caller releases with obs_data_release. */
EXPORT obs_data_t *obs_source_get_settings(const obs_source_t *source);
EXPORT obs_data_t *obs_source_get_private_settings(obs_source_t *item);
EXPORT void obs_source_update(obs_source_t *source, obs_data_t *settings);
EXPORT obs_properties_t *obs_source_properties(const obs_source_t *source);

/* A weak reference does not keep the source alive: obs_weak_source_get_source returns a strong
   reference, or NULL once the source has expired, and each weak reference is released on its own. */
EXPORT obs_weak_source_t *obs_source_get_weak_source(obs_source_t *source);
EXPORT obs_source_t *obs_weak_source_get_source(obs_weak_source_t *weak);
EXPORT void obs_weak_source_release(obs_weak_source_t *weak);
EXPORT bool obs_weak_source_expired(obs_weak_source_t *weak);

EXPORT void obs_source_set_muted(obs_source_t *source, bool muted);
EXPORT bool obs_source_muted(const obs_source_t *source);
EXPORT void obs_source_set_volume(obs_source_t *source, float volume);
EXPORT float obs_source_get_volume(const obs_source_t *source);
EXPORT void obs_source_set_enabled(obs_source_t *source, bool enabled);
EXPORT bool obs_source_enabled(const obs_source_t *source);

EXPORT void obs_source_filter_add(obs_source_t *source, obs_source_t *filter);
EXPORT void obs_source_filter_remove(obs_source_t *source, obs_source_t *filter);
/* The filter comes back with a strong reference that the caller releases. */
EXPORT obs_source_t *obs_source_get_filter_by_name(obs_source_t *source, const char *name);
EXPORT size_t obs_source_filter_count(const obs_source_t *source);

EXPORT signal_handler_t *obs_source_get_signal_handler(const obs_source_t *source);

/* ---- scenes and scene items ----------------------------------------------------------------- */

enum obs_order_movement {
	/* These are relative moves: UP and DOWN shift the item one place, while TOP and BOTTOM send it
	   to the ends, and obs_sceneitem_get_order_position reports the resulting index. */
	OBS_ORDER_MOVE_UP = 0,
	OBS_ORDER_MOVE_DOWN = 1,
	OBS_ORDER_MOVE_TOP = 2,
	OBS_ORDER_MOVE_BOTTOM = 3,
};

enum obs_bounds_type {
	OBS_BOUNDS_NONE = 0,
	OBS_BOUNDS_STRETCH = 1,
	OBS_BOUNDS_SCALE_INNER = 2,
	OBS_BOUNDS_SCALE_OUTER = 3,
	OBS_BOUNDS_SCALE_TO_WIDTH = 4,
	OBS_BOUNDS_SCALE_TO_HEIGHT = 5,
	OBS_BOUNDS_MAX_ONLY = 6,
};

/* Alignment is a bit mask in which CENTER is 0 on both axes and one horizontal flag combines with
   one vertical flag; for example, OBS_ALIGN_LEFT | OBS_ALIGN_TOP = 5 means the top-left corner. */
#define OBS_ALIGN_CENTER (0)
#define OBS_ALIGN_LEFT (1 << 0)
#define OBS_ALIGN_RIGHT (1 << 1)
#define OBS_ALIGN_TOP (1 << 2)
#define OBS_ALIGN_BOTTOM (1 << 3)

/* pos, rot and scale place the item, and when bounds_type is not OBS_BOUNDS_NONE the item is
   fitted into bounds using bounds_alignment. */
struct obs_transform_info {
	struct vec2 pos;
	float rot;
	struct vec2 scale;
	uint32_t alignment;
	enum obs_bounds_type bounds_type;
	uint32_t bounds_alignment;
	struct vec2 bounds;
	bool crop_to_bounds;
};

struct obs_sceneitem_crop {
	int left;
	int top;
	int right;
	int bottom;
};

/* A newly created scene carries a reference that is released with obs_scene_release. */
EXPORT obs_scene_t *obs_scene_create(const char *name);
EXPORT void obs_scene_release(obs_scene_t *scene);
/* As in libobs, these convert between a scene and its source without adding a reference, and a
   source that is not a scene gives NULL. */
EXPORT obs_scene_t *obs_scene_from_source(const obs_source_t *source);
EXPORT obs_source_t *obs_scene_get_source(const obs_scene_t *scene);
EXPORT obs_sceneitem_t *obs_scene_find_source(obs_scene_t *scene, const char *name);
EXPORT obs_sceneitem_t *obs_scene_add(obs_scene_t *scene, obs_source_t *source);
EXPORT void obs_scene_enum_items(obs_scene_t *scene, bool (*callback)(obs_scene_t *, obs_sceneitem_t *, void *),
				 void *param);
EXPORT void obs_scene_prune_sources(obs_scene_t *scene);

EXPORT void obs_sceneitem_addref(obs_sceneitem_t *item);
EXPORT void obs_sceneitem_release(obs_sceneitem_t *item);
EXPORT void obs_sceneitem_remove(obs_sceneitem_t *item);
EXPORT obs_scene_t *obs_sceneitem_get_scene(const obs_sceneitem_t *item);
EXPORT obs_source_t *obs_sceneitem_get_source(const obs_sceneitem_t *item);
EXPORT int64_t obs_sceneitem_get_id(const obs_sceneitem_t *item);
EXPORT bool obs_sceneitem_set_visible(obs_sceneitem_t *item, bool visible);
EXPORT bool obs_sceneitem_visible(const obs_sceneitem_t *item);
EXPORT void obs_sceneitem_set_order(obs_sceneitem_t *item, enum obs_order_movement movement);
EXPORT int obs_sceneitem_get_order_position(obs_sceneitem_t *item);
EXPORT void obs_sceneitem_get_info2(const obs_sceneitem_t *item, struct obs_transform_info *info);
EXPORT void obs_sceneitem_set_info2(obs_sceneitem_t *item, const struct obs_transform_info *info);
EXPORT void obs_sceneitem_get_crop(const obs_sceneitem_t *item, struct obs_sceneitem_crop *crop);
EXPORT void obs_sceneitem_set_crop(obs_sceneitem_t *item, const struct obs_sceneitem_crop *crop);
EXPORT obs_data_t *obs_sceneitem_get_private_settings(obs_sceneitem_t *item);

#ifdef __cplusplus
}
#endif
