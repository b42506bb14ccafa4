/* Test-only OBS module: the "browser_source" input type, which OBS's own browser plug-in provides
 * only with CEF. It has the browser source's settings and its "refreshnocache" button, draws
 * nothing but takes the configured size, and counts button presses so tests can see them (the
 * source's proc handler "get_refresh_count" answers with "count"). Never shipped. */
#include <obs-module.h>
#include <util/bmem.h>

#include <stdatomic.h>

/* Registers one input type at load time. OBS calls create, which reads the size from the settings
   and adds the counter query to the source's proc handler, then calls update on each settings
   change and the width and height callbacks whenever it lays the source out. The size and the
   press counter are atomics, so a read on one thread and a write on another do not race. Render
   leaves the area untouched. The counter starts at zero and lives until destroy frees the struct. */
OBS_DECLARE_MODULE()

struct browser_stub {
	obs_source_t *source;
	atomic_int width;
	atomic_int height;
	/* Zeroed by bzalloc; only the refresh button's callback increments it. */
	atomic_llong refresh_presses;
};

static const char *browser_stub_name(void *unused)
{
	(void)unused;
	return "Browser (test stand-in)";
}

static void browser_stub_update(void *data, obs_data_t *settings)
{
	struct browser_stub *stub = data;
	/* Settings hold 64-bit integers and the cast narrows them to int; the properties allow 1 to
	   8192, and the defaults give 800 x 600 when nothing is set. */
	atomic_store(&stub->width, (int)obs_data_get_int(settings, "width"));
	atomic_store(&stub->height, (int)obs_data_get_int(settings, "height"));
}

static void get_refresh_count(void *data, calldata_t *cd)
{
	struct browser_stub *stub = data;
	/* The counter is read once, so a press that races with the query shows up either in this
	   answer or in the next one. */
	calldata_set_int(cd, "count", atomic_load(&stub->refresh_presses));
}

static void *browser_stub_create(obs_data_t *settings, obs_source_t *source)
{
	struct browser_stub *stub = bzalloc(sizeof(*stub));
	stub->source = source;
	/* Runs update once so the size is already set before OBS first asks for it. */
	browser_stub_update(stub, settings);
	/* The declaration gives callers an out parameter named count, and the last argument is handed
	   back to get_refresh_count as its data. */
	proc_handler_add(obs_source_get_proc_handler(source), "void get_refresh_count(out int count)",
			 get_refresh_count, stub);
	return stub;
}

static void browser_stub_destroy(void *data)
{
	bfree(data);
}

static uint32_t browser_stub_width(void *data)
{
	struct browser_stub *stub = data;
	return (uint32_t)atomic_load(&stub->width);
}

static uint32_t browser_stub_height(void *data)
{
	struct browser_stub *stub = data;
	return (uint32_t)atomic_load(&stub->height);
}

/* With custom draw, OBS leaves drawing to this callback, so the empty body draws nothing while the
   source still reports its size. */
static void browser_stub_render(void *data, gs_effect_t *effect)
{
	(void)data;
	(void)effect;
}

/* Width and height here are what create and update read when the settings hold no value of their
   own. */
static void browser_stub_defaults(obs_data_t *settings)
{
	obs_data_set_default_string(settings, "url", "https://obsproject.com/browser-source");
	obs_data_set_default_int(settings, "width", 800);
	obs_data_set_default_int(settings, "height", 600);
	obs_data_set_default_int(settings, "fps", 30);
	obs_data_set_default_bool(settings, "fps_custom", false);
	obs_data_set_default_bool(settings, "reroute_audio", false);
	obs_data_set_default_string(settings, "css", "");
	obs_data_set_default_bool(settings, "shutdown", false);
	obs_data_set_default_bool(settings, "restart_when_active", false);
	obs_data_set_default_int(settings, "webpage_control_level", 1);
	obs_data_set_default_bool(settings, "is_local_file", false);
}

static bool browser_stub_refresh(obs_properties_t *props, obs_property_t *property, void *data)
{
	(void)props;
	(void)property;
	struct browser_stub *stub = data;
	/* A press that arrives with no instance data is ignored rather than counted. */
	if (stub)
		atomic_fetch_add(&stub->refresh_presses, 1);
	/* Returning false tells OBS the property list need not be rebuilt after the press. */
	return false;
}

static obs_properties_t *browser_stub_properties(void *data)
{
	(void)data;
	obs_properties_t *props = obs_properties_create();
	obs_properties_add_bool(props, "is_local_file", "Local file");
	obs_properties_add_path(props, "local_file", "Local file", OBS_PATH_FILE, "*.html", NULL);
	obs_properties_add_text(props, "url", "URL", OBS_TEXT_DEFAULT);
	obs_properties_add_int(props, "width", "Width", 1, 8192, 1);
	obs_properties_add_int(props, "height", "Height", 1, 8192, 1);
	obs_properties_add_bool(props, "fps_custom", "Custom frame rate");
	obs_properties_add_int(props, "fps", "FPS", 1, 60, 1);
	obs_properties_add_bool(props, "reroute_audio", "Control audio via OBS");
	obs_properties_add_text(props, "css", "Custom CSS", OBS_TEXT_MULTILINE);
	obs_properties_add_bool(props, "shutdown", "Shutdown source when not visible");
	obs_properties_add_bool(props, "restart_when_active", "Refresh browser when scene becomes active");
	obs_properties_add_int(props, "webpage_control_level", "Page permissions", 0, 4, 1);
	obs_properties_add_button(props, "refreshnocache", "Refresh cache of current page", browser_stub_refresh);
	return props;
}

bool obs_module_load(void)
{
	struct obs_source_info info = {
	    .id = "browser_source",
	    .type = OBS_SOURCE_TYPE_INPUT,
	    .output_flags = OBS_SOURCE_VIDEO | OBS_SOURCE_CUSTOM_DRAW | OBS_SOURCE_DO_NOT_DUPLICATE,
	    .get_name = browser_stub_name,
	    .create = browser_stub_create,
	    .destroy = browser_stub_destroy,
	    .update = browser_stub_update,
	    .get_width = browser_stub_width,
	    .get_height = browser_stub_height,
	    .video_render = browser_stub_render,
	    .get_defaults = browser_stub_defaults,
	    .get_properties = browser_stub_properties,
	};
	/* Scenes that name the browser_source type get this module's source once it is registered. */
	obs_register_source(&info);
	return true;
}
