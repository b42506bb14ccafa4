/* Counts the frames OBS's graphics thread renders, so an operator action can wait for the next
 * ones without blocking the UI thread. */
#pragma once

#include <obs.h>

#include <atomic>
#include <cstdint>

namespace studio {

class FrameCounter {
public:
	FrameCounter() { obs_add_main_render_callback(&FrameCounter::onFrame, this); }
	~FrameCounter() { obs_remove_main_render_callback(&FrameCounter::onFrame, this); }
	FrameCounter(const FrameCounter &) = delete;
	FrameCounter &operator=(const FrameCounter &) = delete;

	uint64_t rendered() const { return count.load(); }

private:
	static void onFrame(void *self, uint32_t, uint32_t) { static_cast<FrameCounter *>(self)->count++; }

	std::atomic<uint64_t> count{0};
};

} // namespace studio
