/* The source types this stand-in knows: their flags, defaults, update callbacks (what decides an
 * image's size, for instance) and properties. Ids that are not listed create sources without
 * type data, as libobs does for a plug-in that is not loaded. */
#include "internal.hpp"

#include <QImage>
#include <QImageReader>

#include <cstring>

namespace standin::detail {
namespace {

// Returns the width and height record that createSource gives to each typed, non-scene source.
// Scenes and unlisted ids have none, so only the update callbacks below may call this.
TypeData *typeData(obs_source_t *source)
{
	return source->typeData.get();
}

/* ---- media file ---- */

void mediaDefaults(obs_data_t *s)
{
	// createSource calls this on the source's settings before the first update call, so the update
	// already sees these values.
	dataSetDefaultBool(s, "is_local_file", true);
	dataSetDefaultBool(s, "looping", false);
	dataSetDefaultBool(s, "restart_on_activate", true);
	dataSetDefaultBool(s, "close_when_inactive", false);
	dataSetDefaultInt(s, "speed_percent", 100);
}

void mediaUpdate(obs_source_t *) {}

obs_properties_t *mediaProperties()
{
	obs_properties_t *props = propertiesCreate();
	// Each property gets only its key name; propertiesAdd receives no type, range or label from
	// here.
	for (const char *name : {"is_local_file", "local_file", "looping", "restart_on_activate", "input",
				 "close_when_inactive", "speed_percent"})
		propertiesAdd(props, name);
	return props;
}

/* ---- image ---- */

void imageDefaults(obs_data_t *s)
{
	dataSetDefaultBool(s, "unload", false);
	dataSetDefaultBool(s, "linear_alpha", false);
}

/* Decodes the whole file like the image source does; a failure leaves 0 x 0. */
void imageUpdate(obs_source_t *source)
{
	// An empty path skips decoding and leaves the size at 0 x 0 without logging a warning.
	std::string file = obs_data_get_string(source->settings, "file");
	uint32_t width = 0, height = 0;
	if (!file.empty()) {
		// Decoding runs before the source mutex is taken, so the file read does not hold up other
		// users of that mutex.
		QImageReader reader(QString::fromStdString(file));
		QImage image = reader.read();
		// A file that cannot be read or decoded logs a warning and stores 0 x 0, replacing
		// whatever size the source had before.
		if (image.isNull()) {
			blog(LOG_WARNING, "Failed to load file '%s'", file.c_str());
		} else {
			width = uint32_t(image.width());
			height = uint32_t(image.height());
		}
	}
	// Width and height are written together under the source's mutex, and only after decoding has
	// finished.
	std::lock_guard<std::recursive_mutex> lock(source->mutex);
	typeData(source)->width = width;
	typeData(source)->height = height;
}

obs_properties_t *imageProperties()
{
	obs_properties_t *props = propertiesCreate();
	for (const char *name : {"file", "unload", "linear_alpha"})
		propertiesAdd(props, name);
	return props;
}

/* ---- browser ---- */

void browserDefaults(obs_data_t *s)
{
	// The 800 x 600 defaults become the reported size through sizeFromSettings, which is this
	// type's update callback.
	dataSetDefaultString(s, "url", "https://obsproject.com/browser-source");
	dataSetDefaultInt(s, "width", 800);
	dataSetDefaultInt(s, "height", 600);
	dataSetDefaultInt(s, "fps", 30);
	dataSetDefaultBool(s, "fps_custom", false);
	dataSetDefaultBool(s, "reroute_audio", false);
	dataSetDefaultString(s, "css", "");
	dataSetDefaultBool(s, "shutdown", false);
	dataSetDefaultBool(s, "restart_when_active", false);
	dataSetDefaultInt(s, "webpage_control_level", 1);
	dataSetDefaultBool(s, "is_local_file", false);
}

// Update callback shared by the browser and colour types. Zero or negative settings give 0, so a
// width of -5 is reported as 0 wide.
void sizeFromSettings(obs_source_t *source)
{
	long long width = obs_data_get_int(source->settings, "width");
	long long height = obs_data_get_int(source->settings, "height");
	std::lock_guard<std::recursive_mutex> lock(source->mutex);
	typeData(source)->width = width > 0 ? uint32_t(width) : 0;
	typeData(source)->height = height > 0 ? uint32_t(height) : 0;
}

// Button callback: it counts presses in the TypeData passed as data and ignores a null pointer.
// Returning false follows the libobs button convention that the property view need not be rebuilt.
bool browserRefreshNoCache(obs_properties_t *, obs_property_t *, void *data)
{
	if (!data)
		return false;
	static_cast<TypeData *>(data)->refreshPresses++;
	return false;
}

obs_properties_t *browserProperties()
{
	obs_properties_t *props = propertiesCreate();
	for (const char *name : {"is_local_file", "local_file", "url", "width", "height", "fps_custom", "fps",
				 "reroute_audio", "css", "shutdown", "restart_when_active", "webpage_control_level"})
		propertiesAdd(props, name);
	// Of the property sets built in this file, only the browser's has a button.
	propertiesAddButton(props, "refreshnocache", browserRefreshNoCache);
	return props;
}

/* ---- colour source ---- */

void colorDefaults(obs_data_t *s)
{
	// ovi is zero-initialised, so if no video info is filled in, the default size is 0 x 0.
	// Otherwise the default is the base canvas size at the moment the defaults are applied.
	obs_video_info ovi{};
	obs_get_video_info(&ovi);
	dataSetDefaultInt(s, "color", 0xFFD1D1D1);
	dataSetDefaultInt(s, "width", ovi.base_width);
	dataSetDefaultInt(s, "height", ovi.base_height);
}

obs_properties_t *colorProperties()
{
	obs_properties_t *props = propertiesCreate();
	for (const char *name : {"color", "width", "height"})
		propertiesAdd(props, name);
	return props;
}

/* ---- audio capture ---- */

void audioCaptureDefaults(obs_data_t *s)
{
	// Each of the four audio capture types starts on the "default" device id.
	dataSetDefaultString(s, "device_id", "default");
}

void audioCaptureUpdate(obs_source_t *) {}

obs_properties_t *audioCaptureProperties()
{
	obs_properties_t *props = propertiesCreate();
	propertiesAdd(props, "device_id");
	return props;
}

/* ---- filters ---- */

void colorFilterDefaults(obs_data_t *s)
{
	// Of the floating-point settings, only opacity has a non-zero default.
	dataSetDefaultDouble(s, "gamma", 0.0);
	dataSetDefaultDouble(s, "contrast", 0.0);
	dataSetDefaultDouble(s, "brightness", 0.0);
	dataSetDefaultDouble(s, "saturation", 0.0);
	dataSetDefaultDouble(s, "hue_shift", 0.0);
	dataSetDefaultDouble(s, "opacity", 1.0);
	dataSetDefaultInt(s, "color_multiply", 0xFFFFFF);
	dataSetDefaultInt(s, "color_add", 0);
}

// Shared by both filter types. Because the pointer is non-null, obs_source_update goes past the
// merge step for filters: the colour filter defers, and the audio-only gain filter runs at once
// and signals "update".
void filterUpdate(obs_source_t *) {}

obs_properties_t *colorFilterProperties()
{
	obs_properties_t *props = propertiesCreate();
	for (const char *name :
	     {"gamma", "contrast", "brightness", "saturation", "hue_shift", "opacity", "color_multiply", "color_add"})
		propertiesAdd(props, name);
	return props;
}

void gainDefaults(obs_data_t *s)
{
	dataSetDefaultDouble(s, "db", 0.0);
}

obs_properties_t *gainProperties()
{
	obs_properties_t *props = propertiesCreate();
	propertiesAdd(props, "db");
	return props;
}

// Scenes have no defaults, update or properties callbacks, so createSource gives them scene data
// instead of TypeData.
constexpr uint32_t kSceneFlags = OBS_SOURCE_VIDEO | OBS_SOURCE_CUSTOM_DRAW | OBS_SOURCE_COMPOSITE |
				 OBS_SOURCE_DO_NOT_DUPLICATE | OBS_SOURCE_SRGB | OBS_SOURCE_REQUIRES_CANVAS;
// Shared by all four audio capture entries.
constexpr uint32_t kAudioCapture = OBS_SOURCE_AUDIO | OBS_SOURCE_DO_NOT_DUPLICATE;

// Each entry holds an id, a source kind, output flags, and then the defaults, update and
// properties callbacks. The ids are distinct, so the order of the lookup does not matter. Entries
// with OBS_SOURCE_VIDEO have their updates deferred by obs_source_update, and the others update at
// once.
const SourceType kTypes[] = {
    {"scene", OBS_SOURCE_TYPE_SCENE, kSceneFlags, nullptr, nullptr, nullptr},
    {"ffmpeg_source", OBS_SOURCE_TYPE_INPUT,
     OBS_SOURCE_VIDEO | OBS_SOURCE_AUDIO | OBS_SOURCE_ASYNC | OBS_SOURCE_DO_NOT_DUPLICATE, mediaDefaults, mediaUpdate,
     mediaProperties},
    {"image_source", OBS_SOURCE_TYPE_INPUT, OBS_SOURCE_VIDEO | OBS_SOURCE_SRGB, imageDefaults, imageUpdate,
     imageProperties},
    {"browser_source", OBS_SOURCE_TYPE_INPUT,
     OBS_SOURCE_VIDEO | OBS_SOURCE_AUDIO | OBS_SOURCE_CUSTOM_DRAW | OBS_SOURCE_DO_NOT_DUPLICATE | OBS_SOURCE_SRGB,
     browserDefaults, sizeFromSettings, browserProperties},
    {"color_source", OBS_SOURCE_TYPE_INPUT, OBS_SOURCE_VIDEO | OBS_SOURCE_CUSTOM_DRAW | OBS_SOURCE_SRGB, colorDefaults,
     sizeFromSettings, colorProperties},
    {"color_source_v3", OBS_SOURCE_TYPE_INPUT, OBS_SOURCE_VIDEO | OBS_SOURCE_CUSTOM_DRAW | OBS_SOURCE_SRGB,
     colorDefaults, sizeFromSettings, colorProperties},
    {"wasapi_input_capture", OBS_SOURCE_TYPE_INPUT, kAudioCapture, audioCaptureDefaults, audioCaptureUpdate,
     audioCaptureProperties},
    {"wasapi_output_capture", OBS_SOURCE_TYPE_INPUT, kAudioCapture, audioCaptureDefaults, audioCaptureUpdate,
     audioCaptureProperties},
    {"pulse_input_capture", OBS_SOURCE_TYPE_INPUT, kAudioCapture, audioCaptureDefaults, audioCaptureUpdate,
     audioCaptureProperties},
    {"pulse_output_capture", OBS_SOURCE_TYPE_INPUT, kAudioCapture, audioCaptureDefaults, audioCaptureUpdate,
     audioCaptureProperties},
    {"color_filter_v2", OBS_SOURCE_TYPE_FILTER, OBS_SOURCE_VIDEO | OBS_SOURCE_SRGB, colorFilterDefaults, filterUpdate,
     colorFilterProperties},
    {"gain_filter", OBS_SOURCE_TYPE_FILTER, OBS_SOURCE_AUDIO, gainDefaults, filterUpdate, gainProperties},
};

} // namespace

// A linear, case-sensitive exact match. A null or unlisted id returns nullptr, and createSource
// then logs the id and creates the source with no TypeData.
const SourceType *findSourceType(const char *id)
{
	if (!id)
		return nullptr;
	for (const SourceType &type : kTypes) {
		if (strcmp(type.id, id) == 0)
			return &type;
	}
	return nullptr;
}

} // namespace standin::detail
