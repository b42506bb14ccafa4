/* Controls of the OBS stand-in that only the host program and the tests use. The plug-in never
 * includes this header: everything it does goes through obs-module.h and obs-frontend-api.h. */
#pragma once

#include <obs-frontend-api.h>
#include <obs-module.h>

#include <QJsonObject>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace standin {

/* ---- whole-library state ---- */

/* Back to a fresh OBS: every source, scene, filter and weak reference is dropped, frontend
 * callbacks and docks are forgotten (dock widgets are not deleted), recording stops, the log is
 * cleared, the version text is "32.1.2", the canvas 1280 x 720, the collection "Untitled", saving
 * is enabled and automatic frames are off. */
void reset();

void setVersionString(const std::string &version);
void setVideoSize(uint32_t width, uint32_t height);
/* Before video is initialised obs_get_video_info returns false. On by default. */
void setVideoInitialized(bool initialized);

/* ---- modules ---- */

/* obs_module_get_config_path(module, file) yields <root>/<module name>/<file>. Empty root: the
 * relative path <module name>/<file>, as libobs does. */
void setModuleConfigRoot(const std::string &root);

/* A module record without a binary, for tests that link the plug-in statically. The module name
 * is the file name of binaryPath without its extension; dataDir is where obs_find_module_file
 * looks. */
obs_module_t *createModule(const std::string &binaryPath, const std::string &dataDir);

/* Opens a plug-in binary as OBS does: dlopen, resolve obs_module_load, obs_module_set_pointer and
 * obs_module_ver, refuse a module built against a newer libobs, then hand it its module pointer.
 * Returns null and fills error on failure. */
obs_module_t *openModule(const std::string &path, const std::string &dataDir, std::string *error);
/* Calls obs_module_load; remembers whether it returned true. */
bool loadModule(obs_module_t *module);
/* Calls obs_module_unload when the load succeeded (once). */
void unloadModule(obs_module_t *module);

/* ---- log ---- */

struct LogLine {
	int level;
	std::string message;
};

/* Every blog call is captured (and also passed to the handler, if one is set). */
void setLogHandler(std::function<void(int level, const std::string &message)> handler);
std::vector<LogLine> logLines();
void clearLog();

/* ---- frontend ---- */

/* Runs the registered frontend callbacks (newest first) on the calling thread, unless saving is
 * disabled and the event is neither SCENE_COLLECTION_CLEANUP nor EXIT. */
void fireFrontendEvent(enum obs_frontend_event event);

/* While saving is disabled obs_frontend_save does nothing and events are suppressed as above. */
void setSavingEnabled(bool enabled);
bool savingEnabled();

/* Scene collections are stored as <directory>/<name>.json. */
void setCollectionDirectory(const std::string &directory);
void setCollectionName(const std::string &name);
std::string collectionName();
std::string collectionPath();
/* Writes the current collection now. False when the file cannot be written. */
bool saveCollection();
/* Replaces the current sources and scenes by the saved collection (an absent file gives an empty
 * collection). Loading runs with saving disabled and fires the signals that loading fires. */
bool loadCollection();
/* Removes every scene and input (obs_source_remove) and releases what the collection held. */
void clearCollection();
/* SCENE_COLLECTION_CHANGING, save, clear, SCENE_COLLECTION_CLEANUP, load the named collection,
 * SCENE_LIST_CHANGED, SCENE_COLLECTION_CHANGED. */
void switchCollection(const std::string &name);
/* Number of saves obs_frontend_save has actually performed (queued requests merge). */
int completedSaveCount();

/* OBS's close order: save the collection, disable saving, SCRIPTING_SHUTDOWN, remove every source,
 * SCENE_COLLECTION_CLEANUP, drain the destruction queue, EXIT, detach the frontend callbacks.
 * Module unload is the caller's next step. */
void shutdown();

struct Dock {
	std::string id;
	std::string title;
	void *widget;
};
std::vector<Dock> docks();
/* Called for each dock added from now on (the host's main window shows it). */
void setDockHandler(std::function<void(const Dock &dock)> handler);

/* Recording output: obs_frontend_recording_start/stop act through these. */
bool recordingActive();

/* ---- graphics and destruction threads ---- */

/* Frames per second of the automatic graphics tick; 0 (the default) means frames only run when
 * runFrame is called. */
void setFrameRate(int framesPerSecond);
/* Runs one frame on the graphics thread and returns once it is done: deferred "update" and
 * "item_transform" signals, and pruning of removed sources, happen there. */
void runFrame();
bool isGraphicsThread();
/* Waits until every queued "destroy" has been delivered on the destruction thread. */
void drainDestruction();

/* ---- introspection ---- */

/* The whole collection: sources (uuid, name, id, muted, volume, enabled, settings, private
 * settings, filters, width, height), scenes with their items in order (bottom first) with
 * visibility, transform and crop, the current scene, the collection name and recording. */
QJsonObject collectionState();
/* Presses of a browser source's "refreshnocache" button. */
int browserRefreshCount(obs_source_t *source);
/* Strong references currently held on a source (for leak checks in tests). */
long sourceRefCount(obs_source_t *source);

} // namespace standin
