/* The frontend API as OBS Studio's main window provides it: event callbacks (newest first),
 * docks, the current scene, queued and merged saves, recording, and the "no callbacks" state
 * after shutdown. */
#include "internal.hpp"

#include <QCoreApplication>
#include <QThread>

#include <algorithm>

namespace standin::detail {
namespace {

// attached turns false after detachFrontend. savePending merges queued save requests into one.
// savingEnabled gates both saves and most events. completedSaves counts finished save calls.
// stopping keeps a second recording stop from being queued.
struct Frontend {
	std::recursive_mutex mutex;
	bool attached = true;
	std::vector<std::pair<obs_frontend_event_cb, void *>> callbacks;
	std::vector<Dock> docks;
	std::function<void(const Dock &)> dockHandler;
	obs_weak_source_t *current = nullptr;
	bool savePending = false;
	std::atomic<bool> savingEnabled{true};
	std::atomic<int> completedSaves{0};
	std::atomic<bool> recording{false};
	bool stopping = false;
};

Frontend &frontend()
{
	static Frontend *state = new Frontend; /* lives until exit, like the library */
	return *state;
}

// Logs the public function's name when it is called after detachFrontend, so that case can be
// found in the log.
bool attached(const char *function)
{
	Frontend &f = frontend();
	std::lock_guard<std::recursive_mutex> lock(f.mutex);
	if (f.attached)
		return true;
	blog(LOG_WARNING, "Tried to call %s with no callbacks!", function);
	return false;
}

void fireEvent(obs_frontend_event event)
{
	Frontend &f = frontend();
	// While saving is disabled, during a collection switch or load, every event except
	// SCENE_COLLECTION_CLEANUP and EXIT is dropped.
	if (!f.savingEnabled && event != OBS_FRONTEND_EVENT_SCENE_COLLECTION_CLEANUP &&
	    event != OBS_FRONTEND_EVENT_EXIT)
		return;
	// A copy is taken so callbacks can add or remove callbacks without disturbing this loop.
	// f.mutex is not held while a callback runs.
	std::vector<std::pair<obs_frontend_event_cb, void *>> callbacks;
	{
		std::lock_guard<std::recursive_mutex> lock(f.mutex);
		callbacks = f.callbacks;
	}
	// Reverse order makes the newest registered callback run first.
	for (auto it = callbacks.rbegin(); it != callbacks.rend(); ++it) {
		{
			/* a callback removed by an earlier one in this round does not run */
			std::lock_guard<std::recursive_mutex> lock(f.mutex);
			if (std::find(f.callbacks.begin(), f.callbacks.end(), *it) == f.callbacks.end())
				continue;
		}
		it->first(event, it->second);
	}
}

// completedSaves is counted whatever saveCollection returned.
void performSave()
{
	saveCollection();
	frontend().completedSaves++;
}

// The new weak reference is taken before the lock and the old one is released after it, so no
// release work runs under f.mutex. A null scene clears the current scene.
void setCurrentWeak(obs_source_t *scene)
{
	Frontend &f = frontend();
	obs_weak_source_t *weak = scene ? obs_source_get_weak_source(scene) : nullptr;
	obs_weak_source_t *old;
	{
		std::lock_guard<std::recursive_mutex> lock(f.mutex);
		old = f.current;
		f.current = weak;
	}
	obs_weak_source_release(old);
}

// Does nothing if recording is already on. Otherwise STARTING fires, a save is requested, the flag
// is set, and STARTED is delivered in a later UI-thread task.
void startRecordingOnUi()
{
	Frontend &f = frontend();
	if (f.recording)
		return;
	fireEvent(OBS_FRONTEND_EVENT_RECORDING_STARTING);
	obs_frontend_save();
	f.recording = true;
	queueToUi([] { fireEvent(OBS_FRONTEND_EVENT_RECORDING_STARTED); });
}

} // namespace

bool isUiThread()
{
	QCoreApplication *app = QCoreApplication::instance();
	// With no application, every thread counts as the UI thread.
	return !app || QThread::currentThread() == app->thread();
}

// With no application, fn runs at once on the caller's thread. Otherwise it is posted to the
// application's thread.
void queueToUi(std::function<void()> fn)
{
	QCoreApplication *app = QCoreApplication::instance();
	if (!app) {
		fn();
		return;
	}
	// The generation is captured now; a task whose generation no longer matches when it runs is
	// dropped.
	uint64_t generation = core().generation;
	QMetaObject::invokeMethod(
	    app,
	    [fn = std::move(fn), generation] {
		    if (core().generation == generation) /* nothing from before a reset */
			    fn();
	    },
	    Qt::QueuedConnection);
}

obs_source_t *frontendCurrentScene()
{
	Frontend &f = frontend();
	obs_source_t *scene = nullptr;
	{
		std::lock_guard<std::recursive_mutex> lock(f.mutex);
		scene = obs_weak_source_get_source(f.current);
	}
	// A removed scene counts as having no current scene.
	if (scene && !scene->removed)
		return scene;
	obs_source_release(scene);

	/* no (live) current scene: the first scene of the list takes its place, as in the UI */
	scene = nullptr;
	{
		Core &c = core();
		RecursiveLock lock(c.mutex);
		for (obs_source_t *s : c.canvas) {
			// Takes the first canvas scene that is not removed and whose reference can still be
			// taken.
			if (!s->removed && (scene = obs_source_get_ref(s)))
				break;
		}
	}
	// The fallback is remembered as current, so later calls return the same scene even if the list
	// changes, as long as it stays alive.
	setCurrentWeak(scene);
	return scene;
}

void frontendSetCurrentSceneQuiet(obs_source_t *scene)
{
	setCurrentWeak(scene);
}

// Restores every field to its initial state, including attached, and drops the weak current-scene
// reference outside the lock.
void resetFrontend()
{
	Frontend &f = frontend();
	obs_weak_source_t *old;
	{
		std::lock_guard<std::recursive_mutex> lock(f.mutex);
		f.attached = true;
		f.callbacks.clear();
		f.docks.clear();
		f.dockHandler = nullptr;
		old = f.current;
		f.current = nullptr;
		f.savePending = false;
		f.savingEnabled = true;
		f.completedSaves = 0;
		f.recording = false;
		f.stopping = false;
	}
	obs_weak_source_release(old);
}

// Drops callbacks and the current scene but keeps docks and the dock handler. From now on the
// public calls log a warning and return.
void detachFrontend()
{
	Frontend &f = frontend();
	obs_weak_source_t *old;
	{
		std::lock_guard<std::recursive_mutex> lock(f.mutex);
		f.attached = false;
		f.callbacks.clear();
		old = f.current;
		f.current = nullptr;
	}
	obs_weak_source_release(old);
}

} // namespace standin::detail

using namespace standin::detail;

extern "C" {

void obs_frontend_add_event_callback(obs_frontend_event_cb callback, void *private_data)
{
	if (!attached(__func__) || !callback)
		return;
	Frontend &f = frontend();
	std::lock_guard<std::recursive_mutex> lock(f.mutex);
	auto entry = std::make_pair(callback, private_data);
	// A (callback, data) pair already registered is not added again.
	if (std::find(f.callbacks.begin(), f.callbacks.end(), entry) == f.callbacks.end())
		f.callbacks.push_back(entry);
}

void obs_frontend_remove_event_callback(obs_frontend_event_cb callback, void *private_data)
{
	if (!attached(__func__))
		return;
	Frontend &f = frontend();
	std::lock_guard<std::recursive_mutex> lock(f.mutex);
	auto entry = std::make_pair(callback, private_data);
	// Removes every matching pair; an unregistered pair is a no-op.
	f.callbacks.erase(std::remove(f.callbacks.begin(), f.callbacks.end(), entry), f.callbacks.end());
}

// A duplicate id is rejected with a warning. Otherwise the dock is stored and then passed to the
// handler.
bool obs_frontend_add_dock_by_id(const char *id, const char *title, void *widget)
{
	if (!attached(__func__) || !id || !widget)
		return false;
	Frontend &f = frontend();
	standin::Dock dock{id, title ? title : "", widget};
	std::function<void(const standin::Dock &)> handler;
	{
		std::lock_guard<std::recursive_mutex> lock(f.mutex);
		for (const standin::Dock &existing : f.docks) {
			if (existing.id == id) {
				blog(LOG_WARNING, "A dock with this id already exists: %s", id);
				return false;
			}
		}
		f.docks.push_back(dock);
		handler = f.dockHandler;
	}
	// The handler is copied and called outside f.mutex, so it may call back into these functions.
	if (handler)
		handler(dock);
	return true;
}

void obs_frontend_remove_dock(const char *id)
{
	if (!attached(__func__) || !id)
		return;
	Frontend &f = frontend();
	std::lock_guard<std::recursive_mutex> lock(f.mutex);
	// Removing an unknown id is a no-op, and the dock handler is not told about removals.
	f.docks.erase(
	    std::remove_if(f.docks.begin(), f.docks.end(), [id](const standin::Dock &dock) { return dock.id == id; }),
	    f.docks.end());
}

obs_source_t *obs_frontend_get_current_scene(void)
{
	if (!attached(__func__))
		return nullptr;
	return frontendCurrentScene();
}

void obs_frontend_set_current_scene(obs_source_t *scene)
{
	// Anything that is not a scene is ignored.
	if (!attached(__func__) || !obs_scene_from_source(scene))
		return;
	obs_source_t *current = frontendCurrentScene();
	bool same = current == scene;
	obs_source_release(current);
	if (same)
		return; /* no transition to the program scene itself, so no SCENE_CHANGED */
	setCurrentWeak(scene);
	// The current scene is already updated before SCENE_CHANGED is delivered later on the UI
	// thread, so callbacks that read it see the new scene.
	queueToUi([] { fireEvent(OBS_FRONTEND_EVENT_SCENE_CHANGED); });
}

/* The stand-in has no main window. */
void *obs_frontend_get_main_window(void)
{
	return nullptr;
}

// Appends to the caller's list. Each element is a new reference that the caller must release. The
// array grows by doubling, starting at 8 entries.
void obs_frontend_get_scenes(struct obs_frontend_source_list *sources)
{
	if (!attached(__func__) || !sources)
		return;
	Core &c = core();
	RecursiveLock lock(c.mutex);
	for (obs_source_t *s : c.canvas) {
		if (s->removed)
			continue;
		obs_source_t *ref = obs_source_get_ref(s);
		if (!ref)
			continue;
		auto &list = sources->sources;
		if (list.num == list.capacity) {
			size_t capacity = list.capacity ? list.capacity * 2 : 8;
			list.array =
			    static_cast<obs_source_t **>(brealloc(list.array, capacity * sizeof(obs_source_t *)));
			list.capacity = capacity;
		}
		list.array[list.num++] = ref;
	}
}

// With no application the save runs at once. Otherwise at most one save is queued at a time, and
// further requests merge into it.
void obs_frontend_save(void)
{
	if (!attached(__func__))
		return;
	Frontend &f = frontend();
	if (!f.savingEnabled)
		return;
	if (!QCoreApplication::instance()) {
		performSave();
		return;
	}
	{
		std::lock_guard<std::recursive_mutex> lock(f.mutex);
		if (f.savePending)
			return; /* merges with the save already queued */
		f.savePending = true;
	}
	queueToUi([] {
		Frontend &state = frontend();
		{
			std::lock_guard<std::recursive_mutex> lock(state.mutex);
			// The flag is cleared before saving, so a request made during the save queues a new
			// one instead of being lost.
			state.savePending = false;
		}
		// Checked again because a collection switch may have disabled saving after the task was
		// queued.
		if (state.savingEnabled)
			performSave();
	});
}

char *obs_frontend_get_current_scene_collection(void)
{
	if (!attached(__func__))
		return nullptr;
	return bstrdup(standin::collectionName().c_str());
}

void obs_frontend_recording_start(void)
{
	if (!attached(__func__))
		return;
	// Calls from other threads are moved to the UI thread, so recording events always fire there.
	if (isUiThread())
		startRecordingOnUi();
	else
		queueToUi(startRecordingOnUi);
}

// Ignored unless recording is on and no stop is already queued. STOPPING fires first, then the
// flag clears, then STOPPED is delivered in a later UI-thread task.
void obs_frontend_recording_stop(void)
{
	if (!attached(__func__))
		return;
	Frontend &f = frontend();
	{
		std::lock_guard<std::recursive_mutex> lock(f.mutex);
		if (!f.recording || f.stopping)
			return;
		f.stopping = true;
	}
	queueToUi([] {
		Frontend &state = frontend();
		fireEvent(OBS_FRONTEND_EVENT_RECORDING_STOPPING);
		state.recording = false; /* the output has stopped before STOPPED is delivered */
		{
			std::lock_guard<std::recursive_mutex> lock(state.mutex);
			state.stopping = false;
		}
		// STOPPED is delivered in its own task, after anything the STOPPING callbacks queued.
		queueToUi([] { fireEvent(OBS_FRONTEND_EVENT_RECORDING_STOPPED); });
	});
}

bool obs_frontend_recording_active(void)
{
	if (!attached(__func__))
		return false;
	return frontend().recording;
}

} // extern "C"

namespace standin {

void fireFrontendEvent(enum obs_frontend_event event)
{
	detail::fireEvent(event);
}

// Also gates events, because fireEvent drops most of them while saving is off.
void setSavingEnabled(bool enabled)
{
	detail::frontend().savingEnabled = enabled;
}

bool savingEnabled()
{
	return detail::frontend().savingEnabled;
}

int completedSaveCount()
{
	return detail::frontend().completedSaves;
}

std::vector<Dock> docks()
{
	detail::Frontend &f = detail::frontend();
	std::lock_guard<std::recursive_mutex> lock(f.mutex);
	return f.docks;
}

void setDockHandler(std::function<void(const Dock &dock)> handler)
{
	detail::Frontend &f = detail::frontend();
	std::lock_guard<std::recursive_mutex> lock(f.mutex);
	f.dockHandler = std::move(handler);
}

bool recordingActive()
{
	return detail::frontend().recording;
}

} // namespace standin
