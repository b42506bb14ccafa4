#include "plugin/module_entry.h"

#include "base/clock.h"
#include "controller/controller.h"
#include "plugin/pilot_config.h"
#include "plugin/scene_teardown_guard.h"
#include "ui/probe_panel.h"

#include <obs-module.h>

#include <QDockWidget>
#include <QMainWindow>
#include <QPointer>

#include <exception>
#include <optional>
#include <utility>

namespace vt {

namespace {

struct ModuleState {
	std::unique_ptr<Controller> controller;
	qint64 recordStartMs = 0;
	std::optional<QByteArray> versionForTesting;
	// The dock's widget, owned by OBS once added; gone with OBS's main window.
	QPointer<QWidget> panel;
	SceneTeardownGuard teardownGuard;
	// Set by the events that announce a clear of the scene data, and taken by the clear's
	// SCENE_COLLECTION_CLEANUP.
	bool clearAnnounced = false;
};

// Touched only on the OBS UI thread.
ModuleState &state()
{
	static ModuleState module;
	return module;
}

void logRecordingStarted()
{
	state().controller->logEvent("recording-started",
				     {{"recordStartMs", static_cast<double>(state().recordStartMs)}});
}

// Added while OBS loads its modules, the dock is put back where the operator left it when OBS
// restores its window layout. OBS adds every plug-in dock hidden and floating, so with no layout
// of its own (the first start) it would only be found through the Docks menu: show it docked at
// the right instead, where the operator sees HOLD and AUTO at once.
void addDock()
{
	// OBS owns the dock from here on and deletes it with its main window.
	auto panel = std::make_unique<ProbePanel>(controllerInstance);
	if (obs_frontend_add_dock_by_id(kDockId, kDockTitle, panel.get()))
		state().panel = panel.release();
}

void showDockOnFirstStart()
{
	QPointer<QWidget> panel = state().panel;
	auto *dock = panel ? qobject_cast<QDockWidget *>(panel->parentWidget()) : nullptr;
	auto *window = qobject_cast<QMainWindow *>(static_cast<QObject *>(obs_frontend_get_main_window()));
	if (!dock || !window || !dock->isFloating() || dock->isVisible())
		return;
	window->addDockWidget(Qt::RightDockWidgetArea, dock);
	dock->setFloating(false);
	dock->show();
}

void createController()
{
	const QString root = qEnvironmentVariable(kPilotRootVariable);
	try {
		state().controller = std::make_unique<Controller>(root);
	} catch (const std::exception &error) {
		// An exception must not unwind into OBS: the module stays inert for this session.
		blog(LOG_WARNING, "[VT Probe] controller could not be created: %s", error.what());
		if (state().panel)
			obs_frontend_remove_dock(kDockId);
		return;
	}
	showDockOnFirstStart();
	state().controller->start();
	if (state().recordStartMs != 0)
		logRecordingStarted();
}

} // namespace

Controller *controllerInstance()
{
	return state().controller.get();
}

qint64 recordStartMs()
{
	return state().recordStartMs;
}

void setObsVersionForTesting(const char *version)
{
	state().versionForTesting = version ? std::optional<QByteArray>(version) : std::nullopt;
}

bool moduleLoad()
{
	const char *obsVersion = obs_get_version_string();
	const QByteArray version = state().versionForTesting.value_or(QByteArray(obsVersion ? obsVersion : ""));
	if (version != kRequiredObsVersion) {
		blog(LOG_WARNING, "Vantorra pilot requires OBS 32.1.2");
		return false;
	}
	if (!configurePilot())
		return false;
	obs_frontend_add_event_callback(onFrontendEvent, nullptr);
	state().teardownGuard.watchRemovals();
	addDock();
	return true;
}

void moduleUnload()
{
	state().teardownGuard.stopWatching();
	state().teardownGuard.release();
	state().clearAnnounced = false;
	if (!state().controller)
		return;
	state().controller->shutdown();
	state().controller.reset();
}

void onFrontendEvent(enum obs_frontend_event event, void *)
{
	switch (event) {
	case OBS_FRONTEND_EVENT_FINISHED_LOADING:
		if (!state().controller)
			createController();
		break;
	case OBS_FRONTEND_EVENT_RECORDING_STARTED:
		state().recordStartMs = nowMs();
		if (state().controller)
			logRecordingStarted();
		break;
	case OBS_FRONTEND_EVENT_SCENE_COLLECTION_CHANGING:
		state().clearAnnounced = true;
		state().teardownGuard.hold();
		if (state().controller)
			state().controller->sceneCollectionChanging();
		break;
	case OBS_FRONTEND_EVENT_SCENE_COLLECTION_CHANGED:
		state().clearAnnounced = false;
		if (state().controller)
			state().controller->sceneCollectionChanged();
		break;
	case OBS_FRONTEND_EVENT_SCENE_COLLECTION_RENAMED:
		if (state().controller)
			state().controller->sceneCollectionRenamed();
		break;
	case OBS_FRONTEND_EVENT_SCENE_COLLECTION_CLEANUP:
		state().teardownGuard.release();
		// While OBS's saving is disabled (a plug-in deferring saves; a clear that failed, after
		// which it stays disabled, and OBS closes) its frontend drops SCRIPTING_SHUTDOWN and
		// SCENE_COLLECTION_CHANGING, and this is the first the plug-in hears of the clear: the
		// owned objects are gone, and what their removal prompted is delivered next. Stop as
		// SCRIPTING_SHUTDOWN would have, rather than take the teardown for an operator's doing;
		// OBS is closing, or its collection is in a state it will not save either.
		if (!std::exchange(state().clearAnnounced, false) && state().controller &&
		    !state().controller->isClosing()) {
			blog(LOG_WARNING, "[VT Probe] scene data cleared without notice: the controller stops");
			state().controller->logEvent("scene-data-cleared-unannounced", {});
			state().controller->shutdown();
		}
		break;
	// OBS's close begins with SCRIPTING_SHUTDOWN; the scene data is cleared after it, before EXIT,
	// and its "item_remove" signals are teardown, not an operator's change.
	case OBS_FRONTEND_EVENT_SCRIPTING_SHUTDOWN:
		state().clearAnnounced = true;
		state().teardownGuard.hold();
		if (state().controller)
			state().controller->shutdown();
		break;
	case OBS_FRONTEND_EVENT_EXIT:
		state().teardownGuard.release();
		if (state().controller)
			state().controller->shutdown();
		break;
	default:
		break;
	}
}

} // namespace vt
