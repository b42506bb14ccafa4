/* The library's lifetime: its state, its threads, reset between tests and OBS's close order. */
#include "internal.hpp"

#include <cstdlib>

namespace standin::detail {
namespace {

void stopThreadsAtExit()
{
	/* no frame or teardown may run while the process's statics are being destroyed */
	core().graphics.stop();
	core().destruction.stop();
}

} // namespace

Core &core()
{
	/* Never destroyed: sources may still be released from other threads while the process exits. */
	static Core *state = new Core;
	return *state;
}

void ensureThreads()
{
	static std::once_flag once;
	std::call_once(once, [] {
		core().graphics.start();
		core().destruction.start();
		std::atexit(stopThreadsAtExit);
	});
}

} // namespace standin::detail

using namespace standin::detail;

namespace standin {

void reset()
{
	ensureThreads();
	Core &c = core();
	c.graphics.setFrameRate(0);
	c.graphics.waitIdle();
	c.generation++;

	/* a fresh OBS has nobody connected: nothing below may call back into the tests */
	{
		RecursiveLock lock(c.mutex);
		for (obs_source_t *source : c.allocatedSources)
			clearSignalHandler(source->signalHandler.get());
	}
	resetFrontend();

	std::vector<obs_source_t *> refs;
	{
		RecursiveLock lock(c.mutex);
		refs = c.canvas;
		refs.insert(refs.end(), c.collectionRefs.begin(), c.collectionRefs.end());
		c.canvas.clear();
		c.collectionRefs.clear();
	}
	for (obs_source_t *source : refs)
		obs_source_release(source);
	c.destruction.drain();

	/* whatever is still referenced (by a test that leaked it) goes too */
	freeEverything();

	{
		RecursiveLock lock(c.mutex);
		c.videoWidth = 1280;
		c.videoHeight = 720;
		c.videoInitialized = true;
		c.configRoot.clear();
	}
	setVersionString("32.1.2");
	resetCollectionSettings();
	resetLog();
}

void shutdown()
{
	saveCollection();
	/* delivered before saving is disabled, or the frontend would swallow it */
	fireFrontendEvent(OBS_FRONTEND_EVENT_SCRIPTING_SHUTDOWN);
	setSavingEnabled(false);
	removeCollectionSources();
	fireFrontendEvent(OBS_FRONTEND_EVENT_SCENE_COLLECTION_CLEANUP);
	releaseCollectionRefs();
	drainDestruction();
	fireFrontendEvent(OBS_FRONTEND_EVENT_EXIT);
	detachFrontend();
}

int browserRefreshCount(obs_source_t *source)
{
	if (!source || !source->typeData)
		return 0;
	return source->typeData->refreshPresses;
}

long sourceRefCount(obs_source_t *source)
{
	return source ? source->control->strong.load() : 0;
}

} // namespace standin
