/*
 * Gathers the program's audio levels over one window. The constructor taps track 1's float planar
 * mix and attaches a volmeter to each chosen source. onMix and onMeter then add up peak and power
 * under one mutex on the audio threads, and reply turns those totals into decibels. Only onMix
 * ends the window, by setting full once enough mixed frames are counted; after that both callbacks
 * return early, so reply reads totals that no longer change.
 */
#include "program_levels.h"

#include <util/platform.h>

#include <algorithm>
#include <cmath>

namespace studio {

namespace {

// Rounds to two decimals: 3.14159 becomes 314.159, rounds to 314 and comes back as 3.14.
double rounded(double value)
{
	return std::round(value * 100.0) / 100.0;
}

// Amplitude to decibels, held at FloorDb or above: 0.5 gives 20·log10(0.5) ≈ -6.02. Zero or a
// negative value skips the log, which would be -inf or undefined.
double amplitudeDb(double amplitude)
{
	return amplitude > 0.0 ? rounded(std::max(LevelsJob::FloorDb, 20.0 * std::log10(amplitude)))
			       : LevelsJob::FloorDb;
}

// Power takes 10·log10, so a mean square of 0.25 gives about -6.02 dB, the same level as an
// amplitude of 0.5.
double powerDb(double power)
{
	return power > 0.0 ? rounded(std::max(LevelsJob::FloorDb, 10.0 * std::log10(power))) : LevelsJob::FloorDb;
}

} // namespace

LevelsJob::LevelsJob(int windowMs, std::vector<SourceRef> sources) : ms(windowMs), startNs(os_gettime_ns())
{
	const audio_t *audio = obs_get_audio();
	channels = std::min<size_t>(audio_output_get_channels(audio), MAX_AUDIO_CHANNELS);
	// Window length in sample frames, rounded up: at 48000 Hz and 250 ms, (12000000 + 999) / 1000
	// = 12000; at 44100 Hz and 1 ms, 44.1 becomes 45.
	framesWanted = (uint64_t(audio_output_get_sample_rate(audio)) * uint64_t(ms) + 999) / 1000;

	for (SourceRef &source : sources) {
		auto meter = std::make_unique<Meter>();
		meter->job = this;
		meter->source = std::move(source);
		meter->volmeter.reset(obs_volmeter_create(OBS_FADER_LOG));
		obs_volmeter_set_peak_meter_type(meter->volmeter.get(), SAMPLE_PEAK_METER);
		// Each callback gets its own Meter, whose job pointer leads back here; the unique_ptr
		// keeps that address fixed while the vector grows.
		obs_volmeter_add_callback(meter->volmeter.get(), &LevelsJob::onMeter, meter.get());
		obs_volmeter_attach_source(meter->volmeter.get(), meter->source.get());
		meters.push_back(std::move(meter));
	}

	/* Float planar at OBS's own rate and layout, clamped as the outputs get it: the mix as it is,
	 * with no resampler in between. */
	audio_convert_info conversion = {};
	conversion.format = AUDIO_FORMAT_FLOAT_PLANAR;
	obs_add_raw_audio_callback(0, &conversion, &LevelsJob::onMix, this);
}

LevelsJob::~LevelsJob()
{
	/* Both removals wait for a callback under way: OBS calls them under the locks they take. */
	obs_remove_raw_audio_callback(0, &LevelsJob::onMix, this);
	meters.clear();
}

void LevelsJob::onMix(void *param, size_t, struct audio_data *data)
{
	auto *job = static_cast<LevelsJob *>(param);
	// A block stamped before startNs is dropped whole, even if it runs past startNs, so the window
	// starts at the first block from this call on.
	if (job->full.load() || data->timestamp < job->startNs)
		return;
	std::lock_guard<std::mutex> guard(job->lock);
	for (size_t channel = 0; channel < job->channels; ++channel) {
		const auto *samples = reinterpret_cast<const float *>(data->data[channel]);
		// A null plane adds nothing to the sums, yet its frames still count, since framesMeasured
		// grows once per block and not per channel.
		if (!samples)
			continue;
		for (uint32_t i = 0; i < data->frames; ++i) {
			job->mixPeak = std::max(job->mixPeak, std::fabs(samples[i]));
			job->mixSquares += double(samples[i]) * double(samples[i]);
		}
	}
	// The last block may overshoot: with 12000 wanted and 1024-frame blocks, 12 blocks give 12288,
	// and every one of them is in the sums.
	job->framesMeasured += data->frames;
	if (job->framesMeasured >= job->framesWanted)
		job->full = true;
}

void LevelsJob::onMeter(void *param, const float magnitude[MAX_AUDIO_CHANNELS], const float peak[MAX_AUDIO_CHANNELS],
			const float[MAX_AUDIO_CHANNELS])
{
	auto *meter = static_cast<Meter *>(param);
	LevelsJob *job = meter->job;
	if (job->full.load())
		return;
	std::lock_guard<std::mutex> guard(job->lock);
	for (size_t channel = 0; channel < MAX_AUDIO_CHANNELS; ++channel) {
		/* The meter reports decibels, -inf for silence: back to amplitude and power to add up. */
		meter->peak[channel] = std::max(meter->peak[channel], std::pow(10.0f, peak[channel] / 20.0f));
		meter->power[channel] += std::pow(10.0, double(magnitude[channel]) / 10.0);
	}
	meter->updates++;
}

QJsonObject LevelsJob::reply() const
{
	std::lock_guard<std::mutex> guard(lock);
	// The squares of all channels are divided by frames times channels: 12000 frames on 2 channels
	// make 24000 samples.
	const double samples = double(framesMeasured) * double(channels);
	const QJsonObject mix{{"peakDb", amplitudeDb(mixPeak)},
			      {"rmsDb", samples > 0.0 ? powerDb(mixSquares / samples) : FloorDb}};

	QJsonObject sources;
	for (const std::unique_ptr<Meter> &meter : meters) {
		/* As OBS's mixer shows it: one bar per channel of the source, at most the output's. */
		const size_t used = std::clamp<size_t>(
		    size_t(std::max(0, obs_volmeter_get_nr_channels(meter->volmeter.get()))), 1, MAX_AUDIO_CHANNELS);
		float peak = 0.0f;
		double power = 0.0;
		for (size_t channel = 0; channel < used; ++channel) {
			peak = std::max(peak, meter->peak[channel]);
			power += meter->power[channel];
		}
		// Mean over channels and updates: power sums of 10 and 6 on two channels over 8 updates
		// give 16 / 16 = 1.0, which is 0 dB.
		const double meanPower = meter->updates > 0 ? power / (double(used) * meter->updates) : 0.0;
		// Sources are keyed by name, so of two sources with the same name only the later one stays
		// in the reply.
		sources.insert(obs_source_get_name(meter->source.get()),
			       QJsonObject{{"peakDb", amplitudeDb(peak)},
					   {"rmsDb", powerDb(meanPower)},
					   {"muted", obs_source_muted(meter->source.get())}});
	}
	return {{"ok", true}, {"ms", ms}, {"mix", mix}, {"sources", sources}};
}

} // namespace studio
