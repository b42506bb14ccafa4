// Real libobs in a test process: started once, on first use, with video on Mesa's llvmpipe under X
// (an Xvfb of its own when DISPLAY is unset), audio, the OBS modules the plug-in's sources need and
// the test-only browser source; shut down cleanly when the application object goes. Plus what the
// tests need to look at it: resets between tests, waits for rendered frames, the log, the whole
// collection as JSON and the browser source's refresh count.
#pragma once

#include <obs.h>

#include <QJsonObject>
#include <QList>
#include <QString>

namespace vt::test {

inline constexpr uint32_t kCanvasWidth = 1280;
inline constexpr uint32_t kCanvasHeight = 720;

// Starts libobs if it is not running yet; false (with the reason logged) when it cannot.
bool startObs();

// The directory libobs gives modules for their configuration: obs_module_get_config_path(module,
// file) is <root>/<module name>/<file>. Emptied by resetObsRuntime().
QString moduleConfigRoot();

// A module record named "vantorra-broadcast" whose data directory is dataDir (empty: an empty
// directory of this process), for the plug-in's code linked into the test, which plays the module
// binary's part. One record per directory, kept until libobs shuts down.
obs_module_t *pluginModuleRecord(const QString &dataDir = QString());

// Back to an OBS without scenes or inputs: the frontend reset (see test_frontend.h), every scene
// and input removed and destroyed, the module configuration directory emptied, the log cleared.
// False when a source outlived the reset because something still holds it.
bool resetObsRuntime();

// Waits (bounded) until OBS's graphics thread has rendered `frames` more frames; with the default
// two, at least one whole frame has been rendered after the call. Qt events are processed
// meanwhile.
bool waitForFrames(int frames = 2);
// Waits until the sources released so far are destroyed.
void waitForDestruction();
bool isGraphicsThread();

struct LogLine {
	int level;
	QString message;
	bool uiThread; // logged on the Qt (UI) thread
};
// Every line libobs logged since the last reset, from any thread.
QList<LogLine> logLines();
void clearLog();

// The whole collection as OBS holds it now: inputs and scenes as studio-host's "state" describes
// them (studio::sourceState: settings, audio, filters; a scene's items bottom first with their
// visibility, transform, crop, blending and private settings), without removed ones; the current
// scene, the collection's name and whether a recording runs.
QJsonObject collectionState();

// Presses of the test browser source's "refreshnocache" button.
int browserRefreshCount(obs_source_t *source);

} // namespace vt::test
