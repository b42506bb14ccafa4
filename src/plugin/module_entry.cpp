#include "plugin/module_entry.h"

#include "controller/clock.h"
#include "controller/controller.h"
#include "plugin/pilot_config.h"
#include "ui/probe_panel.h"

#include <obs-module.h>

#include <exception>

namespace vt {

namespace {

struct ModuleState {
	std::unique_ptr<Controller> controller;
	qint64 recordStartMs = 0;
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

void createController()
{
	const QString root = qEnvironmentVariable(kPilotRootVariable);
	try {
		state().controller = std::make_unique<Controller>(root);
	} catch (const std::exception &error) {
		// An exception must not unwind into OBS: the module stays inert for this session.
		blog(LOG_WARNING, "[VT Probe] controller could not be created: %s", error.what());
		return;
	}
	// OBS owns the dock from here on and deletes it with its main window.
	auto panel = std::make_unique<ProbePanel>();
	if (obs_frontend_add_dock_by_id(kDockId, kDockTitle, panel.get()))
		panel.release();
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

bool moduleLoad()
{
	const char *version = obs_get_version_string();
	if (QByteArray(version ? version : "") != kRequiredObsVersion) {
		blog(LOG_WARNING, "Vantorra pilot requires OBS 32.1.2");
		return false;
	}
	if (!configurePilot())
		return false;
	obs_frontend_add_event_callback(onFrontendEvent, nullptr);
	return true;
}

void moduleUnload()
{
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
	case OBS_FRONTEND_EVENT_EXIT:
		if (state().controller)
			state().controller->shutdown();
		break;
	default:
		break;
	}
}

} // namespace vt
