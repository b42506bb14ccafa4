/* Test-only OBS module: serves the operator-control socket named by VT_STUDIO_CONTROL inside the
 * real OBS, so tests, the demo and acceptance checks can act as an operator would, through the
 * public API on the UI thread. studio-host installs it only when asked for a control socket; it is
 * never shipped. */
#include "control_server.h"
#include "operator_actions.h"

#include <obs-frontend-api.h>
#include <obs-module.h>

#include <memory>

OBS_DECLARE_MODULE()

namespace {

struct ControlState {
	std::unique_ptr<studio::OperatorActions> actions;
	std::unique_ptr<studio::ControlServer> server;
};

ControlState &state()
{
	static ControlState control;
	return control;
}

void startServing()
{
	const QString name = qEnvironmentVariable("VT_STUDIO_CONTROL");
	if (name.isEmpty())
		return;
	state().actions = std::make_unique<studio::OperatorActions>();
	state().server = std::make_unique<studio::ControlServer>(
	    [](const QByteArray &line) { return state().actions->handleLine(line); });
	QString error;
	if (!state().server->listen(name, &error))
		blog(LOG_ERROR, "operator-control: cannot listen on %s: %s", name.toUtf8().constData(),
		     error.toUtf8().constData());
	else
		blog(LOG_INFO, "operator-control: listening on %s", name.toUtf8().constData());
}

/* No operator action may arrive once OBS has begun to close. */
void stopServing()
{
	state().server.reset();
	if (state().actions)
		state().actions->releaseHeldSources();
	state().actions.reset();
}

void onFrontendEvent(enum obs_frontend_event event, void *)
{
	if (event == OBS_FRONTEND_EVENT_FINISHED_LOADING && !state().server)
		startServing();
	else if (event == OBS_FRONTEND_EVENT_SCRIPTING_SHUTDOWN || event == OBS_FRONTEND_EVENT_EXIT)
		stopServing();
	/* The frontend API is gone after EXIT: the callback is dropped with it. */
}

} // namespace

bool obs_module_load(void)
{
	obs_frontend_add_event_callback(onFrontendEvent, nullptr);
	return true;
}

void obs_module_unload(void)
{
	stopServing();
}
