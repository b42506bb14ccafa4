/* Version text, video info and modules: the config path and data files of a module, and opening a
 * plug-in binary the way libobs does. */
#include "internal.hpp"

#include <QFileInfo>

#include <dlfcn.h>

namespace standin::detail {
namespace {

// QFileInfo::completeBaseName drops only the last suffix: "/p/foo.plugin.so" gives "foo.plugin".
std::string moduleNameOf(const std::string &binaryPath)
{
	/* the binary's file name without its extension */
	return QFileInfo(QString::fromStdString(binaryPath)).completeBaseName().toStdString();
}

// Modules are owned by core().modules and nothing here removes them, so the returned pointer stays
// valid for the process.
obs_module_t *addModule(const std::string &binaryPath, const std::string &dataDir)
{
	auto module = std::make_unique<obs_module>();
	module->binaryPath = binaryPath;
	module->name = moduleNameOf(binaryPath);
	module->dataDir = dataDir;
	Core &c = core();
	RecursiveLock lock(c.mutex);
	c.modules.push_back(std::move(module));
	return c.modules.back().get();
}

// Yields null when dlsym finds no such symbol; callers test for that.
template <typename Fn> Fn symbol(void *handle, const char *name)
{
	return reinterpret_cast<Fn>(dlsym(handle, name));
}

} // namespace
} // namespace standin::detail

using namespace standin::detail;

extern "C" {

// The pointer outlives the lock because setVersionString only ever appends to the deque, so
// strings already handed out are never destroyed or moved.
const char *obs_get_version_string(void)
{
	Core &c = core();
	RecursiveLock lock(c.mutex);
	return c.versions.back().c_str();
}

// Returns false without writing to ovi when video is marked uninitialized. Base and output share
// the configured size, and the other fields are fixed.
bool obs_get_video_info(struct obs_video_info *ovi)
{
	Core &c = core();
	RecursiveLock lock(c.mutex);
	if (!ovi || !c.videoInitialized)
		return false;
	ovi->graphics_module = "libobs-opengl";
	ovi->fps_num = 60;
	ovi->fps_den = 1;
	ovi->base_width = c.videoWidth;
	ovi->base_height = c.videoHeight;
	ovi->output_width = c.videoWidth;
	ovi->output_height = c.videoHeight;
	ovi->output_format = VIDEO_FORMAT_NV12;
	ovi->adapter = 0;
	ovi->gpu_conversion = true;
	ovi->colorspace = VIDEO_CS_709;
	ovi->range = VIDEO_RANGE_PARTIAL;
	ovi->scale_type = OBS_SCALE_BICUBIC;
	return true;
}

// Example: name "foo", file "a.json", root "/cfg" gives "/cfg/foo/a.json"; with no root set it is
// "foo/a.json". The string is allocated with bstrdup, so the caller frees it with bfree.
char *obs_module_get_config_path(obs_module_t *module, const char *file)
{
	/* like libobs: no check that the path exists, and a relative path without a root */
	std::string root;
	{
		Core &c = core();
		RecursiveLock lock(c.mutex);
		root = c.configRoot;
	}
	std::string path = module ? module->name : std::string();
	path += "/";
	path += file ? file : "";
	if (!root.empty())
		path = root + "/" + path;
	return bstrdup(path.c_str());
}

// Unlike the config path, this returns null when the file is not on disk; dataDir "/d" and file
// "x.png" give "/d/x.png".
char *obs_find_module_file(obs_module_t *module, const char *file)
{
	if (!module)
		return nullptr;
	std::string path = module->dataDir + "/" + (file ? file : "");
	if (!QFileInfo::exists(QString::fromStdString(path)))
		return nullptr;
	return bstrdup(path.c_str());
}

} // extern "C"

namespace standin {

// Appending only on a change keeps repeated identical calls from growing the deque, while earlier
// returned pointers remain valid.
void setVersionString(const std::string &version)
{
	Core &c = core();
	RecursiveLock lock(c.mutex);
	if (c.versions.back() != version)
		c.versions.push_back(version);
}

void setVideoSize(uint32_t width, uint32_t height)
{
	Core &c = core();
	RecursiveLock lock(c.mutex);
	c.videoWidth = width;
	c.videoHeight = height;
}

void setVideoInitialized(bool initialized)
{
	Core &c = core();
	RecursiveLock lock(c.mutex);
	c.videoInitialized = initialized;
}

void setModuleConfigRoot(const std::string &root)
{
	Core &c = core();
	RecursiveLock lock(c.mutex);
	c.configRoot = root;
}

obs_module_t *createModule(const std::string &binaryPath, const std::string &dataDir)
{
	return addModule(binaryPath, dataDir);
}

// The steps run in a fixed order: open, look up the three required symbols, check the version,
// then register. A binary rejected at any step is closed and never added to core().modules. Each
// failure is both logged and copied to *error when given.
obs_module_t *openModule(const std::string &path, const std::string &dataDir, std::string *error)
{
	auto fail = [error](const std::string &message) -> obs_module_t * {
		blog(LOG_WARNING, "%s", message.c_str());
		if (error)
			*error = message;
		return nullptr;
	};
	void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
	if (!handle) {
		const char *reason = dlerror();
		return fail("Module '" + path + "' could not be opened: " + (reason ? reason : "unknown error"));
	}
	auto load = symbol<bool (*)()>(handle, "obs_module_load");
	auto setPointer = symbol<void (*)(obs_module_t *)>(handle, "obs_module_set_pointer");
	auto version = symbol<uint32_t (*)()>(handle, "obs_module_ver");
	if (!load || !setPointer || !version) {
		dlclose(handle);
		return fail("Module '" + path + "' lacks obs_module_load, obs_module_set_pointer or obs_module_ver");
	}
	uint32_t moduleVersion = version();
	// The version packs major << 24 | minor << 16 | patch, and the mask drops the patch. So 31.1.4
	// (0x1F010004) is compared as 0x1F010000 and passes when LIBOBS_API_VER is at least that
	// value.
	if ((moduleVersion & 0xFFFF0000u) > LIBOBS_API_VER) {
		dlclose(handle);
		return fail("Module '" + path + "' compiled with newer libobs " + std::to_string(moduleVersion >> 24) +
			    "." + std::to_string((moduleVersion >> 16) & 0xFF));
	}
	obs_module_t *module = addModule(path, dataDir);
	module->handle = handle;
	module->load = load;
	// obs_module_unload is optional; a null here makes unloadModule skip the call.
	module->unload = symbol<void (*)()>(handle, "obs_module_unload");
	// The pointer is set before loadModule can run obs_module_load, so module code can use it
	// during load.
	setPointer(module);
	return module;
}

bool loadModule(obs_module_t *module)
{
	if (!module)
		return false;
	if (!module->load) {
		blog(LOG_WARNING, "Module '%s' has no binary to load", module->name.c_str());
		return false;
	}
	// loaded records the load callback's own result, and unloadModule acts only when it is true.
	module->loaded = module->load();
	if (!module->loaded)
		blog(LOG_WARNING, "Failed to initialize module '%s'", module->name.c_str());
	return module->loaded;
}

void unloadModule(obs_module_t *module)
{
	// The unload callback runs at most once, and only for a module whose load succeeded.
	if (!module || !module->loaded || module->unloaded)
		return;
	module->unloaded = true;
	if (module->unload)
		module->unload();
}

} // namespace standin
