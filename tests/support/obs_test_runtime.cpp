/*
 * Starts a real libobs once per process and keeps all its state in one heap-allocated Runtime that
 * every function reaches through runtime(). startObs runs its steps in a fixed order: log handler,
 * temporary directory, X display, libobs startup, video, audio, modules, then the render callback
 * and the test frontend. Any failure leaves ready false, and later calls return that same result
 * without retrying. Shutdown is registered as soon as obs_startup succeeds, so a start that fails
 * later is still shut down. Between tests, resetObsRuntime removes every scene and input and polls
 * until they are destroyed, and the frame counter fed by the render callback drives waitForFrames.
 */
#include "obs_test_runtime.h"

#include "base/obs_ref.h"
#include "scene_state.h"
#include "test_frontend.h"
#include "virtual_display.h"

#include <obs-nix-platform.h>

#include <QCoreApplication>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMap>
#include <QTemporaryDir>
#include <QTest>

#include <X11/Xlib.h>
#include <dlfcn.h>
#include <link.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace vt::test {

namespace {

// Upper bound, in milliseconds, for every qWaitFor poll in this file.
constexpr int kWaitTimeoutMs = 10000;
// The OBS modules the plug-in's sources and the frontend's transition come from.
constexpr const char *kObsModules[] = {"image-source", "obs-filters", "obs-ffmpeg", "obs-transitions"};

// tried and ready make startObs run its body once; running guards shutdownObs.
struct Runtime {
	bool tried = false;   // startObs has run once
	bool ready = false;   // and everything in it worked
	bool running = false; // libobs is up, to be shut down at the end
	std::unique_ptr<VirtualDisplay> display;
	Display *x11 = nullptr;
	std::unique_ptr<QTemporaryDir> dir;
	// Plug-in module records, one per data directory, as handed out by pluginModuleRecord.
	QMap<QString, obs_module_t *> records;
	// Incremented on the graphics thread and read on the UI thread, hence atomic.
	std::atomic<uint64_t> frames{0};
	std::mutex logMutex;
	QList<LogLine> log;
	// Set by startObs; onLog compares against it to fill LogLine::uiThread.
	std::thread::id uiThread;
};

Runtime &runtime()
{
	static Runtime *state = new Runtime; // outlives every test object of the process
	return *state;
}

QString prefix()
{
	return QStringLiteral(VT_OBS_PREFIX);
}

void onLog(int level, const char *format, va_list args, void *)
{
	// Messages longer than 4095 bytes are cut off by vsnprintf.
	char text[4096];
	// vsnprintf consumes a va_list, so it formats from a copy and leaves args as it came.
	va_list copy;
	va_copy(copy, args);
	std::vsnprintf(text, sizeof(text), format, copy);
	va_end(copy);
	Runtime &state = runtime();
	{
		std::lock_guard<std::mutex> lock(state.logMutex);
		state.log.append({level, QString::fromUtf8(text), std::this_thread::get_id() == state.uiThread});
	}
	// Warnings and errors go to the test's output, where a failing test shows them.
	if (level <= LOG_WARNING || qEnvironmentVariableIsSet("VT_OBS_LOG"))
		std::fprintf(stderr, "[obs] %s\n", text);
}

void onRendered(void *)
{
	runtime().frames++;
}

bool openDisplay()
{
	Runtime &state = runtime();
	// An existing display is preferred; if DISPLAY is set but cannot be opened, the virtual
	// display is used instead.
	if (qEnvironmentVariableIsSet("DISPLAY"))
		state.x11 = XOpenDisplay(nullptr);
	if (state.x11)
		return true;
	state.display = std::make_unique<VirtualDisplay>();
	QString error;
	if (!state.display->start(&error)) {
		std::fprintf(stderr, "[obs-test] no X display: %s\n", error.toUtf8().constData());
		return false;
	}
	// libobs opens a connection of its own for hotkeys, from DISPLAY.
	qputenv("DISPLAY", state.display->name().toUtf8());
	// Opens a connection to the virtual display just started, now named by DISPLAY.
	state.x11 = XOpenDisplay(nullptr);
	return state.x11 != nullptr;
}

bool openModule(const QString &binary, const QString &data)
{
	obs_module_t *module = nullptr;
	const int result = obs_open_module(&module, binary.toUtf8().constData(), data.toUtf8().constData());
	// obs_init_module runs only when opening succeeded, so a failed init prints MODULE_SUCCESS as
	// the result.
	if (result != MODULE_SUCCESS || !obs_init_module(module)) {
		std::fprintf(stderr, "[obs-test] module %s did not load (%d)\n", binary.toUtf8().constData(), result);
		return false;
	}
	return true;
}

bool resetVideo()
{
	// libobs keeps a copy of the structure, pointer to the module's path included.
	static const std::string graphics = (prefix() + QStringLiteral("/lib/libobs-opengl.so")).toStdString();
	obs_video_info video = {};
	video.graphics_module = graphics.c_str();
	video.fps_num = 60;
	video.fps_den = 1;
	// Base and output sizes match, so the output is never scaled.
	video.base_width = kCanvasWidth;
	video.base_height = kCanvasHeight;
	video.output_width = kCanvasWidth;
	video.output_height = kCanvasHeight;
	video.output_format = VIDEO_FORMAT_NV12;
	video.adapter = 0;
	video.gpu_conversion = true;
	video.colorspace = VIDEO_CS_709;
	video.range = VIDEO_RANGE_PARTIAL;
	video.scale_type = OBS_SCALE_BICUBIC;
	const int result = obs_reset_video(&video);
	if (result != OBS_VIDEO_SUCCESS)
		std::fprintf(stderr, "[obs-test] obs_reset_video failed (%d)\n", result);
	return result == OBS_VIDEO_SUCCESS;
}

// Mesa's driver keeps allocations in its globals for the life of the process. libobs unloads it at
// shutdown, after which leak checking takes them for leaks: keep it loaded until the process ends.
void keepGraphicsDriverLoaded()
{
	QList<QByteArray> drivers;
	dl_iterate_phdr(
	    [](dl_phdr_info *info, size_t, void *param) {
		    // dlpi_name can be null, which is treated as an empty path.
		    const QByteArray path(info->dlpi_name ? info->dlpi_name : "");
		    if (path.contains("/dri/") && path.endsWith("_dri.so"))
			    static_cast<QList<QByteArray> *>(param)->append(path);
		    return 0;
	    },
	    &drivers);
	for (const QByteArray &path : drivers)
		dlopen(path.constData(), RTLD_NOW | RTLD_NOLOAD); // never closed
}

// Sources still alive other than transitions (the frontend keeps one on the program).
QStringList survivors()
{
	QStringList names;
	obs_enum_all_sources(
	    [](void *param, obs_source_t *source) {
		    if (obs_source_get_type(source) != OBS_SOURCE_TYPE_TRANSITION)
			    static_cast<QStringList *>(param)->append(QString::fromUtf8(obs_source_get_name(source)));
		    return true;
	    },
	    &names);
	return names;
}

void shutdownObs()
{
	Runtime &state = runtime();
	// Also returns when startObs never got past obs_startup.
	if (!state.running)
		return;
	state.running = false;
	state.ready = false;
	// The frontend lets go of its signals, transition and callbacks before the sources are
	// removed, and the render callback goes before obs_shutdown.
	frontend::detach();
	frontend::removeScenesAndInputs();
	obs_remove_main_rendered_callback(onRendered, nullptr);
	// Destroys released sources while libobs still runs.
	obs_wait_for_destroy_queue();
	obs_shutdown();
	base_set_log_handler(nullptr, nullptr);
	if (state.x11)
		XCloseDisplay(state.x11);
	state.x11 = nullptr;
	state.display.reset();
	state.records.clear();
	state.dir.reset();
}

} // namespace

bool startObs()
{
	Runtime &state = runtime();
	// Later calls, even after a failure, return the first attempt's result.
	if (state.tried)
		return state.ready;
	state.tried = true;
	state.uiThread = std::this_thread::get_id();
	base_set_log_handler(onLog, nullptr);

	state.dir = std::make_unique<QTemporaryDir>();
	// moduleConfigRoot is derived from state.dir, so the directory must exist first.
	if (!state.dir->isValid() || !QDir().mkpath(moduleConfigRoot()) ||
	    !QDir().mkpath(state.dir->path() + QStringLiteral("/module-data")))
		return false;
	if (!openDisplay())
		return false;
	// The platform and display are set before obs_startup, which needs them.
	obs_set_nix_platform(OBS_NIX_PLATFORM_X11_EGL);
	obs_set_nix_platform_display(state.x11);

	// libobs looks for its effects beside the executable, which a test is not; a data path is the
	// other way in, deprecated without a replacement so far.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
	obs_add_data_path((prefix() + QStringLiteral("/share/obs/libobs/")).toUtf8().constData());
#pragma GCC diagnostic pop
	if (!obs_startup("en-US", moduleConfigRoot().toUtf8().constData(), nullptr)) {
		std::fprintf(stderr, "[obs-test] obs_startup failed\n");
		return false;
	}
	state.running = true;
	// Shut down with the application object, while Qt still runs; at exit if there is none.
	if (QCoreApplication::instance())
		qAddPostRoutine(shutdownObs);
	else
		std::atexit(shutdownObs);

	if (!resetVideo())
		return false;
	keepGraphicsDriverLoaded();
	// 48 kHz stereo.
	const obs_audio_info audio = {48000, SPEAKERS_STEREO};
	if (!obs_reset_audio(&audio))
		return false;
	for (const char *name : kObsModules) {
		if (!openModule(prefix() + QStringLiteral("/lib/obs-plugins/%1.so").arg(name),
				prefix() + QStringLiteral("/share/obs/obs-plugins/%1").arg(name)))
			return false;
	}
	// The browser source gets the shared module-data directory.
	if (!openModule(QStringLiteral(VT_BROWSER_SOURCE_MODULE), state.dir->path() + QStringLiteral("/module-data")))
		return false;
	obs_post_load_modules();

	obs_add_main_rendered_callback(onRendered, nullptr);
	frontend::attach();
	state.ready = true;
	return true;
}

QString moduleConfigRoot()
{
	Runtime &state = runtime();
	// Empty until startObs has created the temporary directory.
	return state.dir ? state.dir->path() + QStringLiteral("/config") : QString();
}

obs_module_t *pluginModuleRecord(const QString &dataDir)
{
	if (!startObs())
		return nullptr;
	Runtime &state = runtime();
	// An empty dataDir selects the shared module-data directory, so repeated default calls return
	// one record.
	const QString data = dataDir.isEmpty() ? state.dir->path() + QStringLiteral("/module-data") : dataDir;
	auto found = state.records.constFind(data);
	if (found != state.records.constEnd())
		return *found;
	obs_module_t *module = nullptr;
	// The record is opened but never initialised, and a failure is not cached, so the next call
	// tries again.
	if (obs_open_module(&module, VT_PLUGIN_RECORD_MODULE, data.toUtf8().constData()) != MODULE_SUCCESS)
		return nullptr;
	state.records.insert(data, module);
	return module;
}

bool resetObsRuntime()
{
	if (!startObs())
		return false;
	frontend::reset();
	frontend::removeScenesAndInputs();
	QStringList left;
	// Each poll processes Qt events, drains the destroy queue and lists the survivors; left keeps
	// the last poll's names for the warning.
	const bool gone = QTest::qWaitFor(
	    [&] {
		    obs_wait_for_destroy_queue();
		    left = survivors();
		    return left.isEmpty();
	    },
	    kWaitTimeoutMs);
	if (!gone)
		qWarning("OBS sources outlived the reset: %s", qPrintable(left.join(QStringLiteral(", "))));
	// Removing and recreating the root drops every module's configuration files.
	QDir(moduleConfigRoot()).removeRecursively();
	QDir().mkpath(moduleConfigRoot());
	clearLog();
	return gone;
}

bool waitForFrames(int frames)
{
	Runtime &state = runtime();
	// The target is relative to the count now: with 1000 frames counted and frames 2, it waits for
	// 1002. The first increment can come from a frame already in progress.
	const uint64_t target = state.frames + uint64_t(frames);
	return QTest::qWaitFor([&] { return state.frames >= target; }, kWaitTimeoutMs);
}

void waitForDestruction()
{
	// Posted events can release sources, and destroying sources can post events, so the loop
	// repeats until obs_wait_for_destroy_queue returns false.
	do {
		QCoreApplication::sendPostedEvents(nullptr);
	} while (obs_wait_for_destroy_queue());
}

bool isGraphicsThread()
{
	return obs_in_task_thread(OBS_TASK_GRAPHICS);
}

QList<LogLine> logLines()
{
	Runtime &state = runtime();
	std::lock_guard<std::mutex> lock(state.logMutex);
	return state.log;
}

void clearLog()
{
	Runtime &state = runtime();
	std::lock_guard<std::mutex> lock(state.logMutex);
	state.log.clear();
}

QJsonObject collectionState()
{
	QJsonArray inputs;
	// obs_enum_sources lists inputs only; scenes come from obs_enum_scenes below.
	obs_enum_sources(
	    [](void *param, obs_source_t *source) {
		    if (!obs_source_removed(source))
			    static_cast<QJsonArray *>(param)->append(studio::sourceState(source));
		    return true;
	    },
	    &inputs);
	QJsonArray scenes;
	obs_enum_scenes(
	    [](void *param, obs_source_t *source) {
		    if (!obs_source_removed(source))
			    static_cast<QJsonArray *>(param)->append(studio::sourceState(source));
		    return true;
	    },
	    &scenes);
	// obs_frontend_get_current_scene returns an added reference, or null with no current scene,
	// which yields empty name and uuid.
	SourceRef current(obs_frontend_get_current_scene());
	return QJsonObject{
	    {"sources", inputs},
	    {"scenes", scenes},
	    {"current_scene", current ? QString::fromUtf8(obs_source_get_name(current.get())) : QString()},
	    {"current_scene_uuid", current ? QString::fromUtf8(obs_source_get_uuid(current.get())) : QString()},
	    {"collection", frontend::collectionName()},
	    {"recording", obs_frontend_recording_active()}};
}

int browserRefreshCount(obs_source_t *source)
{
	calldata_t data = {};
	const bool called = proc_handler_call(obs_source_get_proc_handler(source), "get_refresh_count", &data);
	// -1 when the source has no get_refresh_count proc; data is freed either way.
	const int count = called ? int(calldata_int(&data, "count")) : -1;
	calldata_free(&data);
	return count;
}

} // namespace vt::test
