/* A small OBS module for the studio-host tests. It writes what it sees to OBS's log, one line per
 * observation starting with "studio-test-module: ", so a test can read in which order OBS did
 * things: frontend events, its paths, dialogs OBS showed, its dock's close event and its unload. */
#include <obs-frontend-api.h>
#include <obs-module.h>

#include <QApplication>
#include <QDialog>
#include <QDockWidget>
#include <QEvent>
#include <QWidget>

#include <atomic>
#include <cstdint>
#include <vector>

OBS_DECLARE_MODULE()

namespace {

constexpr const char *DockId = "studio-test-dock";

std::atomic<uint64_t> framesRendered{0};

/* Registered at load, before the operator-control module counts frames for "frame": libobs calls
 * the earlier callback first within a frame, so this count is never behind that one. */
void countFrame(void *, uint32_t, uint32_t)
{
	framesRendered++;
}

class ProbeDock : public QWidget {
protected:
	bool event(QEvent *event) override
	{
		if (event->type() == QEvent::User + QEvent::Close)
			blog(LOG_INFO, "studio-test-module: dock event %d", int(event->type()));
		return QWidget::event(event);
	}
};

/* Any dialog OBS shows would wait for someone to click it. */
class DialogWatch : public QObject {
public:
	bool eventFilter(QObject *watched, QEvent *event) override
	{
		if (event->type() == QEvent::Show && watched->isWidgetType()) {
			auto *widget = static_cast<QWidget *>(watched);
			if (widget->isWindow() && (qobject_cast<QDialog *>(widget) || widget->isModal()))
				blog(LOG_INFO, "studio-test-module: dialog %s \"%s\"",
				     widget->metaObject()->className(), widget->windowTitle().toUtf8().constData());
		}
		return false;
	}
};

DialogWatch *dialogWatch = nullptr;

/* OBS 32.1.2 clears a collection by removing each scene while it walks the canvas's scene list; a
 * scene whose last reference goes inside the walk may be freed by OBS's destroy thread before the
 * walk reads its next pointer, and the scenes after it are left behind ("Not all sources were
 * cleared"). As the plug-in does, the module holds every scene from the moment OBS is about to
 * clear the collection until the walk is over, so that no scene is destroyed inside it. */
std::vector<obs_source_t *> heldScenes;

void releaseScenes()
{
	for (obs_source_t *scene : heldScenes)
		obs_source_release(scene);
	heldScenes.clear();
}

void holdScenes()
{
	releaseScenes();
	obs_enum_scenes(
	    [](void *, obs_source_t *scene) {
		    if (obs_source_t *held = obs_source_get_ref(scene))
			    heldScenes.push_back(held);
		    return true;
	    },
	    nullptr);
}

/* One format string per event: OBS drops a line that repeats the previous line's format string
 * too often, and events can come in long runs. */
#define LOG_EVENT(name)                                                                                                \
	case OBS_FRONTEND_EVENT_##name:                                                                                \
		blog(LOG_INFO, "studio-test-module: event " #name);                                                    \
		break

void logEvent(enum obs_frontend_event event)
{
	switch (event) {
		LOG_EVENT(STREAMING_STARTING);
		LOG_EVENT(STREAMING_STARTED);
		LOG_EVENT(STREAMING_STOPPING);
		LOG_EVENT(STREAMING_STOPPED);
		LOG_EVENT(RECORDING_STARTING);
		LOG_EVENT(RECORDING_STARTED);
		LOG_EVENT(RECORDING_STOPPING);
		LOG_EVENT(RECORDING_STOPPED);
		LOG_EVENT(SCENE_CHANGED);
		LOG_EVENT(SCENE_LIST_CHANGED);
		LOG_EVENT(TRANSITION_CHANGED);
		LOG_EVENT(TRANSITION_STOPPED);
		LOG_EVENT(TRANSITION_LIST_CHANGED);
		LOG_EVENT(SCENE_COLLECTION_CHANGED);
		LOG_EVENT(SCENE_COLLECTION_LIST_CHANGED);
		LOG_EVENT(PROFILE_CHANGED);
		LOG_EVENT(PROFILE_LIST_CHANGED);
		LOG_EVENT(EXIT);
		LOG_EVENT(REPLAY_BUFFER_STARTING);
		LOG_EVENT(REPLAY_BUFFER_STARTED);
		LOG_EVENT(REPLAY_BUFFER_STOPPING);
		LOG_EVENT(REPLAY_BUFFER_STOPPED);
		LOG_EVENT(STUDIO_MODE_ENABLED);
		LOG_EVENT(STUDIO_MODE_DISABLED);
		LOG_EVENT(PREVIEW_SCENE_CHANGED);
		LOG_EVENT(SCENE_COLLECTION_CLEANUP);
		LOG_EVENT(FINISHED_LOADING);
		LOG_EVENT(RECORDING_PAUSED);
		LOG_EVENT(RECORDING_UNPAUSED);
		LOG_EVENT(TRANSITION_DURATION_CHANGED);
		LOG_EVENT(REPLAY_BUFFER_SAVED);
		LOG_EVENT(VIRTUALCAM_STARTED);
		LOG_EVENT(VIRTUALCAM_STOPPED);
		LOG_EVENT(TBAR_VALUE_CHANGED);
		LOG_EVENT(SCENE_COLLECTION_CHANGING);
		LOG_EVENT(PROFILE_CHANGING);
		LOG_EVENT(SCRIPTING_SHUTDOWN);
		LOG_EVENT(PROFILE_RENAMED);
		LOG_EVENT(SCENE_COLLECTION_RENAMED);
		LOG_EVENT(THEME_CHANGED);
		LOG_EVENT(SCREENSHOT_TAKEN);
		LOG_EVENT(CANVAS_ADDED);
		LOG_EVENT(CANVAS_REMOVED);
	default:
		blog(LOG_INFO, "studio-test-module: event %d", int(event));
		break;
	}
}

#undef LOG_EVENT

/* What OBS has loaded by the time it says it has finished loading. */
void logLoadedCollection()
{
	char *collection = obs_frontend_get_current_scene_collection();
	obs_source_t *scene = obs_frontend_get_current_scene();
	obs_frontend_source_list scenes = {};
	obs_frontend_get_scenes(&scenes);
	blog(LOG_INFO, "studio-test-module: loaded collection \"%s\", scene \"%s\", %zu scenes",
	     collection ? collection : "", scene ? obs_source_get_name(scene) : "", scenes.sources.num);
	obs_frontend_source_list_free(&scenes);
	obs_source_release(scene);
	bfree(collection);
}

/* The dock as an operator sees it once shown: OBS adds a plug-in's dock hidden. */
void showDock()
{
	auto *window = static_cast<QWidget *>(obs_frontend_get_main_window());
	if (auto *dock = window->findChild<QDockWidget *>(DockId))
		dock->show();
}

void onFrontendEvent(enum obs_frontend_event event, void *)
{
	logEvent(event);
	if (event == OBS_FRONTEND_EVENT_SCENE_COLLECTION_CHANGING || event == OBS_FRONTEND_EVENT_SCRIPTING_SHUTDOWN) {
		holdScenes();
	} else if (event == OBS_FRONTEND_EVENT_SCENE_COLLECTION_CLEANUP || event == OBS_FRONTEND_EVENT_EXIT) {
		releaseScenes();
	} else if (event == OBS_FRONTEND_EVENT_FINISHED_LOADING) {
		logLoadedCollection();
		showDock();
	} else if (event == OBS_FRONTEND_EVENT_SCENE_CHANGED) {
		blog(LOG_INFO, "studio-test-module: frames at scene change %llu",
		     static_cast<unsigned long long>(framesRendered.load()));
	}
}

} // namespace

MODULE_EXPORT const char *obs_module_description(void)
{
	return "studio-host test module";
}

bool obs_module_load(void)
{
	blog(LOG_INFO, "studio-test-module: load");

	char *config = obs_module_get_config_path(obs_current_module(), "settings.json");
	blog(LOG_INFO, "studio-test-module: config path %s", config ? config : "(none)");
	bfree(config);
	char *file = obs_module_file("marker.txt");
	blog(LOG_INFO, "studio-test-module: data file %s", file ? file : "(none)");
	bfree(file);

	dialogWatch = new DialogWatch;
	qApp->installEventFilter(dialogWatch);
	obs_add_main_render_callback(countFrame, nullptr);
	obs_frontend_add_event_callback(onFrontendEvent, nullptr);
	/* The frontend's main window owns the dock and its widget from here on. */
	obs_frontend_add_dock_by_id(DockId, "Studio Test", new ProbeDock);
	return true;
}

void obs_module_unload(void)
{
	/* The frontend has already dropped its callbacks at EXIT. */
	releaseScenes();
	obs_remove_main_render_callback(countFrame, nullptr);
	delete dialogWatch;
	dialogWatch = nullptr;
	blog(LOG_INFO, "studio-test-module: unload");
}
