/* Measures the program's audio over a window: the mix OBS hands its outputs on track 1 (after every
 * source's volume, mute, monitoring setting and track assignment) and the meters of chosen sources
 * as OBS's own mixer meters them. Everything is collected on OBS's audio threads; the UI thread
 * only asks whether the window is full and reads the result. */
#pragma once

#include "base/obs_ref.h"

#include <obs.h>

#include <QJsonObject>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace studio {

using vt::SourceRef;
using vt::VolmeterRef;

class LevelsJob {
public:
	/* Silence has no level in decibels; it is reported as this floor, and so is anything quieter. */
	static constexpr double FloorDb = -200.0;

	/* UI thread: taps the mix and meters the sources from now on. The window is the first `ms`
	 * of mixed audio whose timestamps are not before this call, counted in samples: OBS applies a
	 * mute or volume change from the moment it was made, so a change made before the request is
	 * in all of the window. */
	LevelsJob(int ms, std::vector<SourceRef> sources);
	/* Removes the tap and the meters before anything they write to goes. */
	~LevelsJob();
	LevelsJob(const LevelsJob &) = delete;
	LevelsJob &operator=(const LevelsJob &) = delete;

	bool finished() const { return full.load(); }
	/* UI thread, once finished: {"ok":true,"ms":..,"mix":{..},"sources":{..}}. */
	QJsonObject reply() const;

private:
	struct Meter {
		LevelsJob *job;
		SourceRef source;
		/* Per channel: the highest peak, and the sum of the mean squares of the updates. */
		float peak[MAX_AUDIO_CHANNELS] = {};
		double power[MAX_AUDIO_CHANNELS] = {};
		int updates = 0;
		/* Last: destroyed first, so no update arrives into a meter on its way out. */
		VolmeterRef volmeter;
	};

	static void onMix(void *param, size_t mix, struct audio_data *data);
	static void onMeter(void *param, const float magnitude[MAX_AUDIO_CHANNELS],
			    const float peak[MAX_AUDIO_CHANNELS], const float inputPeak[MAX_AUDIO_CHANNELS]);

	const int ms;
	const uint64_t startNs;
	size_t channels = 0;
	uint64_t framesWanted = 0;

	mutable std::mutex lock;
	uint64_t framesMeasured = 0;
	float mixPeak = 0.0f;
	double mixSquares = 0.0;
	std::atomic<bool> full{false};

	std::vector<std::unique_ptr<Meter>> meters;
};

} // namespace studio
