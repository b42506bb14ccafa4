/* A tiny OBS module for the studio-host tests. It writes what it sees to the log ("test-module: ...")
 * so a test can read, from studio.log, in which order the host did things. */
#include <obs-frontend-api.h>
#include <obs-module.h>

#include <QCoreApplication>
#include <QEvent>
#include <QWidget>

OBS_DECLARE_MODULE()

namespace {

constexpr const char *DockId = "studio-test-dock";
constexpr const char *MarkKey = "test-module-mark";
/* Seeing this event makes the module quit the application, as a plug-in may. */
constexpr obs_frontend_event QuitEvent = OBS_FRONTEND_EVENT_SCREENSHOT_TAKEN;

class ProbeDock : public QWidget {
public:
	~ProbeDock() override { blog(LOG_INFO, "test-module: dock destroyed"); }

protected:
	bool event(QEvent *event) override
	{
		if (event->type() == QEvent::User + 19)
			blog(LOG_INFO, "test-module: dock event %d", int(event->type()));
		return QWidget::event(event);
	}
};

bool countSource(void *param, obs_source_t *)
{
	++*static_cast<int *>(param);
	return true;
}

int sourceAndSceneCount()
{
	int count = 0;
	obs_enum_sources(countSource, &count);
	obs_frontend_source_list scenes = {};
	obs_frontend_get_scenes(&scenes);
	count += int(scenes.sources.num);
	obs_frontend_source_list_free(&scenes);
	return count;
}

void onRemove(void *, calldata_t *data)
{
	auto *source = static_cast<obs_source_t *>(calldata_ptr(data, "source"));
	blog(LOG_INFO, "test-module: remove %s", obs_source_get_name(source));
}

bool watchRemoval(void *, obs_source_t *source)
{
	signal_handler_connect(obs_source_get_signal_handler(source), "remove", onRemove, nullptr);
	return true;
}

void watchEverySource()
{
	obs_enum_sources(watchRemoval, nullptr);
	obs_frontend_source_list scenes = {};
	obs_frontend_get_scenes(&scenes);
	for (size_t i = 0; i < scenes.sources.num; i++)
		watchRemoval(nullptr, scenes.sources.array[i]);
	obs_frontend_source_list_free(&scenes);
}

/* A value in the current scene's private settings, written on the first start only: it shows
 * whether private settings survive a restart. */
void checkMark()
{
	obs_source_t *scene = obs_frontend_get_current_scene();
	if (!scene) {
		blog(LOG_INFO, "test-module: no current scene");
		return;
	}
	obs_data_t *settings = obs_source_get_private_settings(scene);
	if (obs_data_has_user_value(settings, MarkKey)) {
		blog(LOG_INFO, "test-module: mark %s", obs_data_get_string(settings, MarkKey));
	} else {
		obs_data_set_string(settings, MarkKey, obs_source_get_uuid(scene));
		blog(LOG_INFO, "test-module: mark set");
	}
	obs_data_release(settings);
	obs_source_release(scene);
}

void onFrontendEvent(enum obs_frontend_event event, void *)
{
	blog(LOG_INFO, "test-module: event %d", int(event));
	if (event == OBS_FRONTEND_EVENT_FINISHED_LOADING) {
		blog(LOG_INFO, "test-module: sources at finished-loading %d", sourceAndSceneCount());
		watchEverySource();
		checkMark();
	} else if (event == QuitEvent) {
		QCoreApplication::quit();
	}
}

} // namespace

MODULE_EXPORT const char *obs_module_description(void)
{
	return "studio-host test module";
}

bool obs_module_load(void)
{
	blog(LOG_INFO, "test-module: load version %s sources %d", obs_get_version_string(), sourceAndSceneCount());

	char *config = obs_module_config_path("pilot");
	blog(LOG_INFO, "test-module: config %s", config ? config : "(null)");
	bfree(config);
	char *file = obs_module_file("marker.txt");
	blog(LOG_INFO, "test-module: data file %s", file ? file : "(none)");
	bfree(file);

	blog(LOG_ERROR, "test-module: level error");
	blog(LOG_WARNING, "test-module: level warning");
	blog(LOG_DEBUG, "test-module: level debug");
	blog(250, "test-module: level between");
	blog(LOG_INFO, "test-module: two\nlines");

	obs_frontend_add_event_callback(onFrontendEvent, nullptr);
	/* The frontend's main window owns the dock and its widget from here on. */
	obs_frontend_add_dock_by_id(DockId, "Studio Test", new ProbeDock);
	return true;
}

void obs_module_unload(void)
{
	/* The frontend has already dropped its callbacks at EXIT. */
	blog(LOG_INFO, "test-module: unload");
}
