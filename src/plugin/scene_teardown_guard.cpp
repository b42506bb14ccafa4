#include "plugin/scene_teardown_guard.h"

#include <QCoreApplication>
#include <QThread>

namespace vt {

void SceneTeardownGuard::hold()
{
	release();
	obs_enum_scenes(
	    [](void *param, obs_source_t *scene) {
		    if (obs_source_t *held = obs_source_get_ref(scene))
			    static_cast<std::vector<SourceRef> *>(param)->emplace_back(held);
		    return true;
	    },
	    &scenes);
}

void SceneTeardownGuard::release()
{
	heldForRemoval = false;
	scenes.clear();
}

void SceneTeardownGuard::watchRemovals()
{
	stopWatching();
	releaseContext = std::make_unique<QObject>();
	signal_handler_connect(obs_get_signal_handler(), "source_remove", onSourceRemove, this);
}

void SceneTeardownGuard::stopWatching()
{
	if (!releaseContext)
		return;
	signal_handler_disconnect(obs_get_signal_handler(), "source_remove", onSourceRemove, this);
	releaseContext.reset();
}

// Runs on the thread that removes the source. A clear runs on the UI thread; a removal elsewhere
// (another plug-in's thread) is no clear, and the guard's state is the UI thread's alone.
void SceneTeardownGuard::onSourceRemove(void *data, calldata_t *params)
{
	auto *guard = static_cast<SceneTeardownGuard *>(data);
	const QCoreApplication *app = QCoreApplication::instance();
	auto *source = static_cast<obs_source_t *>(calldata_ptr(params, "source"));
	if (!app || QThread::currentThread() != app->thread() || guard->holding() || !obs_scene_from_source(source))
		return;
	// Still listed on the canvas: the removal lets go of the canvas's reference only after this.
	guard->hold();
	guard->heldForRemoval = true;
	QMetaObject::invokeMethod(
	    guard->releaseContext.get(),
	    [guard] {
		    if (guard->heldForRemoval)
			    guard->release();
	    },
	    Qt::QueuedConnection);
}

} // namespace vt
