/* The graphics thread (frames: deferred updates, scene rendering) and the destruction thread. */
#include "internal.hpp"

#include <chrono>

namespace standin::detail {

/* ---- worker threads ---- */

void WorkerThread::start()
{
	// The mutex makes start and stop see one state of the handle; a start while a thread is
	// already running does nothing.
	std::lock_guard<std::mutex> lock(m_mutex);
	if (m_thread.joinable())
		return;
	m_stop = false;
	m_thread = std::thread([this] { loop(); });
	// m_id is what isCurrent compares against, so code running on the worker can tell it is on it.
	m_id = m_thread.get_id();
}

void WorkerThread::stop()
{
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		if (!m_thread.joinable())
			return;
		// m_stop is set under the lock before notifying, so a waiter cannot check its predicate
		// and then miss the wake-up.
		m_stop = true;
	}
	m_cv.notify_all();
	m_thread.join();
	// Once joined, the handle and id are cleared: isCurrent turns false for everyone, and start
	// may launch a fresh thread.
	std::lock_guard<std::mutex> lock(m_mutex);
	m_thread = std::thread();
	m_id = std::thread::id();
}

bool WorkerThread::isCurrent() const
{
	return std::this_thread::get_id() == m_id;
}

/* ---- graphics ---- */

void GraphicsThread::setFrameRate(int fps)
{
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		// Zero or negative rates become 0, which loop treats as rendering only when asked.
		m_fps = fps > 0 ? fps : 0;
	}
	m_cv.notify_all();
}

void GraphicsThread::runFrame()
{
	if (isCurrent()) {
		/* asked from a handler on this thread: waiting would never end */
		runFrameWork();
		return;
	}
	std::unique_lock<std::mutex> lock(m_mutex);
	// Each caller takes a ticket one above the last request and returns once a frame that began
	// after it is served, or on stop. With requested 4 and served 3, the ticket is 5 and the wait
	// ends when served reaches 5.
	uint64_t ticket = ++m_requested;
	m_cv.notify_all();
	m_cv.wait(lock, [&] { return m_served >= ticket || m_stop; });
}

void GraphicsThread::waitIdle()
{
	if (isCurrent())
		return;
	std::unique_lock<std::mutex> lock(m_mutex);
	// Waits until no frame is running and every ticket handed out so far has been served.
	m_cv.wait(lock, [&] { return !m_inFrame && m_served >= m_requested; });
}

void GraphicsThread::loop()
{
	using Clock = std::chrono::steady_clock;
	Clock::time_point next = Clock::now();
	std::unique_lock<std::mutex> lock(m_mutex);
	while (!m_stop) {
		// A pending request renders at once, whatever the timer says.
		bool requested = m_requested > m_served;
		bool timed = false;
		if (!requested) {
			if (m_fps > 0) {
				if (Clock::now() >= next) {
					timed = true;
				} else {
					// After waking, the loop checks again: a request or a rate change may come
					// before the deadline.
					m_cv.wait_until(lock, next);
					continue;
				}
			} else {
				// At 0 fps the thread sleeps until notified; next is reset so a later rate does
				// not try to catch up on missed frames.
				m_cv.wait(lock);
				next = Clock::now();
				continue;
			}
		}
		// target is read before unlocking; requests made during the frame stay above served and
		// cause another frame.
		uint64_t target = m_requested;
		m_inFrame = true;
		// The lock is released for the frame so runFrame and setFrameRate callers are not held up
		// by rendering.
		lock.unlock();
		runFrameWork();
		lock.lock();
		m_inFrame = false;
		m_served = target; /* every request made before this frame began is answered */
		if (timed || m_fps > 0) {
			// At 30 fps the interval is 33333 µs. A loop that falls behind restarts one interval
			// from now instead of rendering a burst.
			auto interval = std::chrono::microseconds(1000000 / (m_fps > 0 ? m_fps : 1));
			next += interval;
			if (next < Clock::now())
				next = Clock::now() + interval;
		}
		m_cv.notify_all();
	}
	// On stop every outstanding ticket counts as served, so no runFrame caller is left waiting.
	m_served = m_requested;
	m_cv.notify_all();
}

/* One frame: deferred updates of live video sources, then every canvas scene renders (pruning
 * removed sources and delivering transform recalculations). */
void runFrameWork()
{
	Core &c = core();
	std::vector<obs_source_t *> updates;
	std::vector<obs_source_t *> scenes;
	{
		// References are taken under the core lock and the work runs after it is released; the
		// references keep each source alive meanwhile.
		RecursiveLock lock(c.mutex);
		if (!c.videoInitialized)
			return;
		for (obs_source_t *source : c.sources) {
			if (source->pendingUpdate && !source->removed) {
				if (obs_source_t *ref = obs_source_get_ref(source))
					updates.push_back(ref);
			}
		}
		for (obs_source_t *scene : c.canvas) {
			if (obs_source_t *ref = obs_source_get_ref(scene))
				scenes.push_back(ref);
		}
	}
	for (obs_source_t *source : updates) {
		// exchange clears the flag, so one pending update runs once; a source removed since it was
		// collected is skipped but still released.
		if (!source->removed && source->pendingUpdate.exchange(false))
			runDeferredUpdate(source);
		obs_source_release(source);
	}
	for (obs_source_t *scene : scenes) {
		renderScene(scene->scene.get());
		obs_source_release(scene);
	}
}

/* ---- destruction ---- */

void DestructionThread::push(obs_source_t *source)
{
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		// With no running thread, or one that is stopping, the source is destroyed on the caller's
		// thread.
		if (runningLocked() && !m_stop) {
			m_queue.push_back(source);
			m_cv.notify_all();
			return;
		}
	}
	destroySource(source); /* no thread (process exit): tear down here */
}

void DestructionThread::drain()
{
	// Draining from the destruction thread itself would wait on its own work forever.
	if (isCurrent())
		return;
	std::unique_lock<std::mutex> lock(m_mutex);
	m_cv.wait(lock, [&] { return m_queue.empty() && !m_busy; });
}

void DestructionThread::loop()
{
	std::unique_lock<std::mutex> lock(m_mutex);
	for (;;) {
		m_cv.wait(lock, [&] { return m_stop || !m_queue.empty(); });
		// Stop ends the loop only once the queue is empty, so every queued source is destroyed
		// first.
		if (m_queue.empty() && m_stop)
			break;
		obs_source_t *source = m_queue.front();
		m_queue.pop_front();
		// m_busy covers the time when the queue is empty but a source is still being torn down,
		// which drain must also wait for.
		m_busy = true;
		lock.unlock();
		destroySource(source);
		lock.lock();
		m_busy = false;
		m_cv.notify_all();
	}
}

} // namespace standin::detail

namespace standin {

void setFrameRate(int framesPerSecond)
{
	detail::ensureThreads();
	detail::core().graphics.setFrameRate(framesPerSecond);
}

void runFrame()
{
	detail::ensureThreads();
	detail::core().graphics.runFrame();
}

bool isGraphicsThread()
{
	return detail::core().graphics.isCurrent();
}

void drainDestruction()
{
	detail::ensureThreads();
	detail::core().destruction.drain();
}

} // namespace standin

bool obs_in_task_thread(enum obs_task_type type)
{
	// Only the graphics task type is answered; every other type reports false.
	return type == OBS_TASK_GRAPHICS && standin::isGraphicsThread();
}
