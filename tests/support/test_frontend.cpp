// The main window's part of OBS Studio 32.1.2 that a plug-in can observe, reduced to what the unit
// tests need: the scene list kept from libobs's "source_create" and "source_remove", the current
// scene switched through a Cut transition, queued and merged collection saves, the collection
// switch and load with their events, docks, and the recording state of the recording output.
#include "test_frontend.h"

#include <obs.hpp>

#include <QCoreApplication>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>
#include <QWidget>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>

namespace vt::test::frontend {

namespace {

struct ListedScene {
	OBSSource source;
	OBSSignal itemAdded;
};

struct MainWindow {
	std::recursive_mutex mutex;
	std::vector<std::pair<obs_frontend_event_cb, void *>> callbacks;
	std::vector<Dock> docks;
	// The scene list, top row first; each row holds its scene, as the list items of OBS do.
	std::vector<std::unique_ptr<ListedScene>> scenes;
	obs_source_t *currentScene = nullptr; // one of the listed scenes, or null
	OBSSourceAutoRelease transition;
	OBSSignal transitionStopped;
	std::vector<OBSSignal> globalSignals;
	std::atomic<bool> apiAttached{true};
	std::atomic<int> disableSaving{0};
	std::atomic<bool> projectChanged{false};
	std::atomic<int> completedSaves{0};
	std::atomic<bool> recording{false};
	QString collectionName = QStringLiteral("Untitled");
	QString collectionDirectory;
	std::unique_ptr<QTemporaryDir> defaultDirectory;
	// Work queued to the UI thread before a reset does not reach the next test.
	std::atomic<uint64_t> generation{0};
};

MainWindow &window()
{
	static MainWindow *main = new MainWindow; // lives until exit, like the application's window
	return *main;
}

// After the main window has closed, OBS's frontend library refuses every call.
bool apiAvailable(const char *function)
{
	if (window().apiAttached)
		return true;
	blog(LOG_ERROR, "Tried to call %s with no callbacks!", function);
	return false;
}

bool onUiThread()
{
	QCoreApplication *app = QCoreApplication::instance();
	return !app || QThread::currentThread() == app->thread();
}

// QMetaObject::invokeMethod with a queued connection to the main window.
void queueToUi(std::function<void()> work)
{
	const uint64_t generation = window().generation;
	QMetaObject::invokeMethod(
	    QCoreApplication::instance(),
	    [work = std::move(work), generation] {
		    if (window().generation == generation)
			    work();
	    },
	    Qt::QueuedConnection);
}

void onEvent(enum obs_frontend_event event)
{
	MainWindow &main = window();
	if (main.disableSaving > 0 && event != OBS_FRONTEND_EVENT_SCENE_COLLECTION_CLEANUP &&
	    event != OBS_FRONTEND_EVENT_EXIT)
		return;
	std::vector<std::pair<obs_frontend_event_cb, void *>> callbacks;
	{
		std::lock_guard<std::recursive_mutex> lock(main.mutex);
		callbacks = main.callbacks;
	}
	for (auto it = callbacks.rbegin(); it != callbacks.rend(); ++it)
		it->first(event, it->second);
}

// ---- the collection file ----

void writeCollection()
{
	MainWindow &main = window();
	OBSDataAutoRelease saveData = obs_data_create();
	obs_data_set_string(saveData, "name", main.collectionName.toUtf8().constData());

	// Inputs first, then scenes, as OBS saves them.
	OBSDataArrayAutoRelease sources = obs_save_sources_filtered(
	    [](void *, obs_source_t *source) { return !obs_source_is_group(source) && !obs_source_is_scene(source); },
	    nullptr);
	obs_enum_scenes(
	    [](void *param, obs_source_t *source) {
		    OBSDataAutoRelease data = obs_save_source(source);
		    if (obs_source_is_scene(source))
			    obs_data_array_push_back(static_cast<obs_data_array_t *>(param), data);
		    return true;
	    },
	    sources.Get());
	obs_data_set_array(saveData, "sources", sources);
	OBSDataArrayAutoRelease groups = obs_data_array_create();
	obs_data_set_array(saveData, "groups", groups);

	OBSDataArrayAutoRelease order = obs_data_array_create();
	std::string current;
	{
		std::lock_guard<std::recursive_mutex> lock(main.mutex);
		for (const auto &scene : main.scenes) {
			OBSDataAutoRelease entry = obs_data_create();
			obs_data_set_string(entry, "name", obs_source_get_name(scene->source));
			obs_data_array_push_back(order, entry);
		}
		if (main.currentScene)
			current = obs_source_get_name(main.currentScene);
	}
	obs_data_set_array(saveData, "scene_order", order);
	obs_data_set_string(saveData, "current_scene", current.c_str());
	obs_data_set_string(saveData, "current_program_scene", current.c_str());
	obs_data_set_string(saveData, "current_transition", obs_source_get_name(main.transition));
	obs_data_set_int(saveData, "transition_duration", 300);
	OBSDataArrayAutoRelease transitions = obs_data_array_create();
	obs_data_set_array(saveData, "transitions", transitions);
	obs_data_set_int(saveData, "version", 2);

	const QByteArray path = collectionPath().toUtf8();
	if (!obs_data_save_json_pretty_safe(saveData, path.constData(), "tmp", "bak"))
		blog(LOG_ERROR, "Could not save scene data to %s", path.constData());
	main.completedSaves++;
}

void saveProjectDeferred()
{
	MainWindow &main = window();
	if (main.disableSaving > 0 || !main.projectChanged.exchange(false))
		return;
	writeCollection();
}

// OBS's SaveProject: marks the project changed and saves from the event loop, so that any number
// of requests before then make one save.
void saveProject()
{
	MainWindow &main = window();
	if (main.disableSaving > 0)
		return;
	main.projectChanged = true;
	queueToUi(saveProjectDeferred);
}

// ---- scenes and the program ----

// A fresh Cut transition on the program output, showing nothing yet.
void initTransition()
{
	MainWindow &main = window();
	main.transitionStopped.Disconnect();
	main.transition = obs_source_create_private("cut_transition", "Cut", nullptr);
	// The program has changed once the transition's video has: OBS reports the scene change then.
	main.transitionStopped.Connect(
	    obs_source_get_signal_handler(main.transition), "transition_video_stop",
	    [](void *, calldata_t *) { queueToUi([] { onEvent(OBS_FRONTEND_EVENT_SCENE_CHANGED); }); }, nullptr);
	obs_set_output_source(0, main.transition);
}

void dropTransition()
{
	MainWindow &main = window();
	obs_set_output_source(0, nullptr);
	main.transitionStopped.Disconnect();
	main.transition = nullptr;
}

// OBS's TransitionToScene in non-studio mode: a forced change cuts at once and reports the scene
// change; otherwise the transition starts, and SCENE_CHANGED follows when it stops (never, when
// the scene is already on the program).
void transitionToScene(obs_source_t *scene, bool force)
{
	MainWindow &main = window();
	if (!obs_scene_from_source(scene) || !main.transition)
		return;
	if (force) {
		obs_transition_set(main.transition, scene);
		onEvent(OBS_FRONTEND_EVENT_SCENE_CHANGED);
	} else {
		obs_transition_start(main.transition, OBS_TRANSITION_MODE_AUTO, 300, scene);
	}
}

// OBS's SetCurrentScene: the program changes, and the scene becomes the list's current row.
void setCurrentScene(obs_source_t *scene, bool force)
{
	MainWindow &main = window();
	transitionToScene(scene, force);
	bool changed = false;
	{
		std::lock_guard<std::recursive_mutex> lock(main.mutex);
		if (main.currentScene != scene) {
			for (const auto &listed : main.scenes) {
				if (listed->source.Get() == scene) {
					main.currentScene = scene;
					changed = true;
					break;
				}
			}
		}
	}
	if (changed)
		onEvent(OBS_FRONTEND_EVENT_PREVIEW_SCENE_CHANGED);
}

// OBS's AddScene: a new scene goes into the list below the current row (at the top when there is
// none), with a watch on its items.
void addScene(obs_source_t *source)
{
	MainWindow &main = window();
	{
		std::lock_guard<std::recursive_mutex> lock(main.mutex);
		auto listed = std::make_unique<ListedScene>();
		listed->source = source;
		listed->itemAdded.Connect(
		    obs_source_get_signal_handler(source), "item_add", [](void *, calldata_t *) { saveProject(); },
		    nullptr);
		auto at = std::find_if(main.scenes.begin(), main.scenes.end(),
				       [&](const auto &row) { return row->source.Get() == main.currentScene; });
		main.scenes.insert(at == main.scenes.end() ? main.scenes.begin() : at + 1, std::move(listed));
	}
	saveProject();
	onEvent(OBS_FRONTEND_EVENT_SCENE_LIST_CHANGED);
}

// OBS's RemoveScene: the row goes; when it was the current one, the list selects the row above
// (else the one below) and the program cuts to it.
void removeScene(obs_source_t *source)
{
	MainWindow &main = window();
	std::unique_ptr<ListedScene> removed;
	obs_source_t *next = nullptr;
	bool wasCurrent = false;
	{
		std::lock_guard<std::recursive_mutex> lock(main.mutex);
		auto row = std::find_if(main.scenes.begin(), main.scenes.end(),
					[&](const auto &listed) { return listed->source.Get() == source; });
		if (row == main.scenes.end()) {
			saveProject();
			return;
		}
		wasCurrent = main.currentScene == source;
		if (wasCurrent) {
			if (row != main.scenes.begin())
				next = (*(row - 1))->source;
			else if (row + 1 != main.scenes.end())
				next = (*(row + 1))->source;
			main.currentScene = next;
		}
		removed = std::move(*row);
		main.scenes.erase(row);
	}
	if (wasCurrent) {
		if (next)
			transitionToScene(next, true);
		onEvent(OBS_FRONTEND_EVENT_PREVIEW_SCENE_CHANGED);
	}
	removed.reset();
	saveProject();
	onEvent(OBS_FRONTEND_EVENT_SCENE_LIST_CHANGED);
}

void sourceCreated(void *, calldata_t *params)
{
	auto *source = static_cast<obs_source_t *>(calldata_ptr(params, "source"));
	if (obs_scene_from_source(source))
		addScene(source);
}

void sourceRemoved(void *, calldata_t *params)
{
	auto *source = static_cast<obs_source_t *>(calldata_ptr(params, "source"));
	if (obs_scene_from_source(source))
		removeScene(source);
}

void clearSceneList()
{
	MainWindow &main = window();
	std::vector<std::unique_ptr<ListedScene>> rows;
	{
		std::lock_guard<std::recursive_mutex> lock(main.mutex);
		rows.swap(main.scenes);
		main.currentScene = nullptr;
	}
}

void applySceneOrder(obs_data_array_t *order)
{
	MainWindow &main = window();
	std::lock_guard<std::recursive_mutex> lock(main.mutex);
	const size_t count = obs_data_array_count(order);
	for (size_t i = 0; i < count && i < main.scenes.size(); i++) {
		OBSDataAutoRelease entry = obs_data_array_item(order, i);
		const char *name = obs_data_get_string(entry, "name");
		auto row = std::find_if(main.scenes.begin() + long(i), main.scenes.end(), [&](const auto &listed) {
			return std::strcmp(obs_source_get_name(listed->source), name) == 0;
		});
		if (row != main.scenes.end())
			std::rotate(main.scenes.begin() + long(i), row, row + 1);
	}
}

// OBS's CreateDefaultScene, for a collection without a file yet.
void createDefaultScene()
{
	MainWindow &main = window();
	main.disableSaving++;
	clearSceneData();
	initTransition();
	OBSSceneAutoRelease scene = obs_scene_create("Scene");
	setCurrentScene(obs_scene_get_source(scene), true);
	main.disableSaving--;
}

// OBS's Load and LoadData, for the collection named in the window.
void load()
{
	MainWindow &main = window();
	main.disableSaving++;
	const QByteArray path = collectionPath().toUtf8();
	OBSDataAutoRelease data = obs_data_create_from_json_file_safe(path.constData(), "bak");
	if (!data) {
		main.disableSaving--;
		blog(LOG_INFO, "No scene file found, creating default scene");
		createDefaultScene();
		saveProject();
		return;
	}

	clearSceneData();
	initTransition();
	OBSDataArrayAutoRelease sources = obs_data_get_array(data, "sources");
	OBSDataArrayAutoRelease groups = obs_data_get_array(data, "groups");
	if (sources && groups)
		obs_data_array_push_back_array(sources, groups);
	obs_load_sources(sources ? sources.Get() : groups.Get(), nullptr, nullptr);
	OBSDataArrayAutoRelease order = obs_data_get_array(data, "scene_order");
	if (order)
		applySceneOrder(order);

	OBSSourceAutoRelease current = obs_get_source_by_name(obs_data_get_string(data, "current_scene"));
	if (!current) {
		obs_enum_scenes(
		    [](void *param, obs_source_t *scene) {
			    *static_cast<obs_source_t **>(param) = obs_source_get_ref(scene);
			    return false;
		    },
		    &current);
	}
	setCurrentScene(current, true);
	main.disableSaving--;
	onEvent(OBS_FRONTEND_EVENT_SCENE_CHANGED);
	onEvent(OBS_FRONTEND_EVENT_PREVIEW_SCENE_CHANGED);
}

// The recording output's "start" and "stop" signals arrive from its own thread; the window acts on
// them from the event loop.
void startRecording()
{
	MainWindow &main = window();
	if (main.recording)
		return;
	onEvent(OBS_FRONTEND_EVENT_RECORDING_STARTING);
	saveProject();
	queueToUi([] {
		window().recording = true;
		queueToUi([] { onEvent(OBS_FRONTEND_EVENT_RECORDING_STARTED); });
	});
}

void stopRecording()
{
	MainWindow &main = window();
	saveProject();
	if (!main.recording)
		return;
	queueToUi([] {
		onEvent(OBS_FRONTEND_EVENT_RECORDING_STOPPING);
		queueToUi([] {
			window().recording = false;
			queueToUi([] { onEvent(OBS_FRONTEND_EVENT_RECORDING_STOPPED); });
		});
	});
}

} // namespace

void attach()
{
	MainWindow &main = window();
	signal_handler_t *handler = obs_get_signal_handler();
	main.globalSignals.emplace_back(handler, "source_create", sourceCreated, nullptr);
	main.globalSignals.emplace_back(handler, "source_remove", sourceRemoved, nullptr);
	reset();
}

void detach()
{
	MainWindow &main = window();
	main.generation++;
	clearSceneList();
	dropTransition();
	main.globalSignals.clear();
	std::lock_guard<std::recursive_mutex> lock(main.mutex);
	main.callbacks.clear();
	main.docks.clear();
	main.defaultDirectory.reset();
}

void reset()
{
	MainWindow &main = window();
	main.generation++;
	{
		// Nothing of the previous test hears the clean-up.
		std::lock_guard<std::recursive_mutex> lock(main.mutex);
		main.callbacks.clear();
		main.docks.clear();
	}
	clearSceneData();
	{
		std::lock_guard<std::recursive_mutex> lock(main.mutex);
		main.collectionName = QStringLiteral("Untitled");
		main.defaultDirectory = std::make_unique<QTemporaryDir>();
		main.collectionDirectory = main.defaultDirectory->path();
	}
	main.recording = false;
	main.projectChanged = false;
	main.completedSaves = 0;
	main.disableSaving = 0;
	main.apiAttached = true;
	initTransition();
}

void fireEvent(enum obs_frontend_event event)
{
	onEvent(event);
}

std::vector<Dock> docks()
{
	MainWindow &main = window();
	std::lock_guard<std::recursive_mutex> lock(main.mutex);
	return main.docks;
}

int completedSaves()
{
	return window().completedSaves;
}

bool recordingActive()
{
	return window().recording;
}

QString collectionName()
{
	MainWindow &main = window();
	std::lock_guard<std::recursive_mutex> lock(main.mutex);
	return main.collectionName;
}

QString collectionPath()
{
	MainWindow &main = window();
	std::lock_guard<std::recursive_mutex> lock(main.mutex);
	return main.collectionDirectory + QLatin1Char('/') + main.collectionName + QStringLiteral(".json");
}

void setCollectionDirectory(const QString &directory)
{
	MainWindow &main = window();
	std::lock_guard<std::recursive_mutex> lock(main.mutex);
	main.collectionDirectory = directory;
}

void saveNow()
{
	MainWindow &main = window();
	if (main.disableSaving > 0)
		return;
	main.projectChanged = true;
	saveProjectDeferred();
}

void switchCollection(const QString &name)
{
	if (name == collectionName())
		return;
	onEvent(OBS_FRONTEND_EVENT_SCENE_COLLECTION_CHANGING);
	saveNow();
	{
		MainWindow &main = window();
		std::lock_guard<std::recursive_mutex> lock(main.mutex);
		main.collectionName = name;
	}
	load();
	onEvent(OBS_FRONTEND_EVENT_SCENE_COLLECTION_LIST_CHANGED);
	onEvent(OBS_FRONTEND_EVENT_SCENE_COLLECTION_CHANGED);
}

void loadCollection(const QString &name)
{
	{
		MainWindow &main = window();
		std::lock_guard<std::recursive_mutex> lock(main.mutex);
		main.collectionName = name;
	}
	load();
}

void clearSceneData()
{
	MainWindow &main = window();
	main.disableSaving++;
	clearSceneList();
	for (int channel = 0; channel < MAX_CHANNELS; channel++)
		obs_set_output_source(channel, nullptr);
	dropTransition();
	removeScenesAndInputs();
	onEvent(OBS_FRONTEND_EVENT_SCENE_COLLECTION_CLEANUP);
	do {
		QCoreApplication::sendPostedEvents(nullptr);
	} while (obs_wait_for_destroy_queue());
	QCoreApplication::sendPostedEvents(nullptr);
	main.disableSaving--;
}

void removeScenesAndInputs()
{
	std::vector<OBSSource> held;
	auto hold = [](void *param, obs_source_t *source) {
		static_cast<std::vector<OBSSource> *>(param)->emplace_back(source);
		return true;
	};
	obs_enum_scenes(hold, &held);
	obs_enum_sources(hold, &held);
	for (const OBSSource &source : held)
		obs_source_remove(source);
}

void closeMainWindow()
{
	MainWindow &main = window();
	QCoreApplication::sendPostedEvents(nullptr);
	saveNow();
	onEvent(OBS_FRONTEND_EVENT_SCRIPTING_SHUTDOWN);
	main.disableSaving++;
	clearSceneData();
	onEvent(OBS_FRONTEND_EVENT_EXIT);
	main.apiAttached = false;
	std::lock_guard<std::recursive_mutex> lock(main.mutex);
	main.callbacks.clear();
}

} // namespace vt::test::frontend

using namespace vt::test::frontend;

extern "C" {

void *obs_frontend_get_main_window(void)
{
	if (!apiAvailable(__func__))
		return nullptr;
	return nullptr;
}

void obs_frontend_add_event_callback(obs_frontend_event_cb callback, void *private_data)
{
	if (!apiAvailable(__func__))
		return;
	MainWindow &main = window();
	std::lock_guard<std::recursive_mutex> lock(main.mutex);
	const auto entry = std::make_pair(callback, private_data);
	if (std::find(main.callbacks.begin(), main.callbacks.end(), entry) == main.callbacks.end())
		main.callbacks.push_back(entry);
}

void obs_frontend_remove_event_callback(obs_frontend_event_cb callback, void *private_data)
{
	if (!apiAvailable(__func__))
		return;
	MainWindow &main = window();
	std::lock_guard<std::recursive_mutex> lock(main.mutex);
	const auto entry = std::make_pair(callback, private_data);
	main.callbacks.erase(std::remove(main.callbacks.begin(), main.callbacks.end(), entry), main.callbacks.end());
}

bool obs_frontend_add_dock_by_id(const char *id, const char *title, void *widget)
{
	if (!apiAvailable(__func__))
		return false;
	MainWindow &main = window();
	std::lock_guard<std::recursive_mutex> lock(main.mutex);
	const QString dockId = QString::fromUtf8(id);
	for (const Dock &dock : main.docks) {
		if (dock.id == dockId) {
			blog(LOG_WARNING, "Dock id '%s' already used!  Duplicate library?", id);
			return false;
		}
	}
	main.docks.push_back({dockId, QString::fromUtf8(title), static_cast<QWidget *>(widget)});
	return true;
}

void obs_frontend_remove_dock(const char *id)
{
	if (!apiAvailable(__func__))
		return;
	MainWindow &main = window();
	std::lock_guard<std::recursive_mutex> lock(main.mutex);
	const QString dockId = QString::fromUtf8(id);
	const auto removed =
	    std::remove_if(main.docks.begin(), main.docks.end(), [&](const Dock &dock) { return dock.id == dockId; });
	// OBS deletes the dock, and with it the plug-in's widget.
	for (auto it = removed; it != main.docks.end(); ++it)
		delete it->widget;
	main.docks.erase(removed, main.docks.end());
}

void obs_frontend_get_scenes(struct obs_frontend_source_list *sources)
{
	if (!apiAvailable(__func__))
		return;
	MainWindow &main = window();
	std::lock_guard<std::recursive_mutex> lock(main.mutex);
	for (const auto &listed : main.scenes) {
		obs_source_t *source = listed->source;
		if (obs_source_get_ref(source) != nullptr)
			da_push_back(sources->sources, &source);
	}
}

obs_source_t *obs_frontend_get_current_scene(void)
{
	if (!apiAvailable(__func__))
		return nullptr;
	MainWindow &main = window();
	std::lock_guard<std::recursive_mutex> lock(main.mutex);
	return obs_source_get_ref(main.currentScene);
}

void obs_frontend_set_current_scene(obs_source_t *scene)
{
	if (!apiAvailable(__func__))
		return;
	setCurrentScene(scene, false);
}

char *obs_frontend_get_current_scene_collection(void)
{
	if (!apiAvailable(__func__))
		return nullptr;
	return bstrdup(collectionName().toUtf8().constData());
}

void obs_frontend_set_current_scene_collection(const char *collection)
{
	if (!apiAvailable(__func__))
		return;
	// Only collections OBS knows, that is, with a file, are in the menu.
	const QString name = QString::fromUtf8(collection);
	MainWindow &main = window();
	QString directory;
	{
		std::lock_guard<std::recursive_mutex> lock(main.mutex);
		directory = main.collectionDirectory;
	}
	if (QFileInfo::exists(directory + QLatin1Char('/') + name + QStringLiteral(".json")))
		switchCollection(name);
}

void obs_frontend_save(void)
{
	if (!apiAvailable(__func__))
		return;
	saveProject();
}

// OBS's DeferSaveBegin and DeferSaveEnd: saving stays disabled, and with it the events that OnEvent
// drops meanwhile, until as many ends as begins; the last end saves.
void obs_frontend_defer_save_begin(void)
{
	if (!apiAvailable(__func__))
		return;
	window().disableSaving++;
}

void obs_frontend_defer_save_end(void)
{
	if (!apiAvailable(__func__))
		return;
	if (--window().disableSaving == 0)
		saveProject();
}

void obs_frontend_recording_start(void)
{
	if (!apiAvailable(__func__))
		return;
	if (onUiThread())
		startRecording();
	else
		queueToUi(startRecording);
}

void obs_frontend_recording_stop(void)
{
	if (!apiAvailable(__func__))
		return;
	if (onUiThread())
		stopRecording();
	else
		queueToUi(stopRecording);
}

bool obs_frontend_recording_active(void)
{
	if (!apiAvailable(__func__))
		return false;
	return window().recording;
}

} // extern "C"
