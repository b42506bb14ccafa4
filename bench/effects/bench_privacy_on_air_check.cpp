// The privacy curtain's on-air check in real libobs (Mesa's llvmpipe here): what one sample costs
// (the graphics thread's readback: scaling the program down, staging it and copying it out a frame
// later; and the comparison on the check's own thread), and OBS's average frame time with the check
// armed and without it, on a 1280 x 720 and a 1920 x 1080 canvas showing the night curtain.
//
// "mixes:2" adds a second video mix (as a virtual camera on a scene does), after which libobs calls
// the check twice a frame.
//
// "preview:1" adds a stand-in for what reads the program in every frame in OBS Studio (the main
// window's preview; an output when streaming or recording). Without any reader, llvmpipe finishes
// drawing the program on its own threads and OBS's graphics thread never waits for it, so the check,
// the program's only reader then, pays for that wait; with a reader the figures are the check's own.
#include "effects/effects_internal.h"
#include "effects/night_curtain.h"
#include "effects/privacy_on_air_check.h"
#include "effects/probe_fixtures.h"
#include "plugin_fixture.h"

#include <benchmark/benchmark.h>
#include <obs-frontend-api.h>

#include <QGuiApplication>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

constexpr int kWaitMs = 10000;

// The canvas of the given height at 16:9; libobs keeps the rest of the test runtime's video set-up.
bool setCanvas(int height)
{
	obs_video_info video{};
	if (!obs_get_video_info(&video))
		return false;
	const auto width = uint32_t(height * 16 / 9);
	if (video.base_width == width && video.base_height == uint32_t(height))
		return true;
	video.base_width = video.output_width = width;
	video.base_height = video.output_height = uint32_t(height);
	return obs_reset_video(&video) == OBS_VIDEO_SUCCESS;
}

// The program shows the night curtain stretched over the canvas.
class CurtainOnProgram {
public:
	explicit CurtainOnProgram(int height)
	{
		vt::test::resetObs();
		ready = setCanvas(height) && dir.isValid() && vt::renderNightCurtain(file());
		obs_scene_t *scene = obs_scene_create("Program");
		vt::DataRef settings(obs_data_create());
		obs_data_set_string(settings.get(), "file", file().toUtf8().constData());
		vt::SourceRef cover(obs_source_create("image_source", "Cover", settings.get(), nullptr));
		item = vt::addToScene(scene, cover.get());
		vt::fitToCanvas(item.get());
		obs_frontend_set_current_scene(obs_scene_get_source(scene));
		obs_scene_release(scene); // the canvas keeps it
		ready = ready && item && vt::test::waitForFrames();
	}

	QString file() const { return dir.path() + QStringLiteral("/night-curtain.png"); }
	obs_source_t *scene() const
	{
		return obs_sceneitem_get_scene(item.get()) ? obs_scene_get_source(obs_sceneitem_get_scene(item.get()))
							   : nullptr;
	}
	vt::OnAirLayer layer() const { return vt::sceneItemLayer(item.get(), file()); }

	bool ready = false;

private:
	QTemporaryDir dir;
	vt::SceneItemRef item;
};

// Draws the program at preview size in every frame, as OBS Studio's preview does. libobs calls the
// newest rendered callback first: made after the check is armed, it reads the program before the
// check does, and the check's readback counts only its own work. The frame time counts both
// whichever reads first.
class PreviewStandIn {
public:
	PreviewStandIn() { obs_add_main_rendered_callback(&PreviewStandIn::draw, this); }
	~PreviewStandIn()
	{
		obs_remove_main_rendered_callback(&PreviewStandIn::draw, this);
		obs_enter_graphics();
		gs_texrender_destroy(target);
		obs_leave_graphics();
	}
	PreviewStandIn(const PreviewStandIn &) = delete;
	PreviewStandIn &operator=(const PreviewStandIn &) = delete;

private:
	static void draw(void *param)
	{
		auto *preview = static_cast<PreviewStandIn *>(param);
		gs_texture_t *texture = obs_get_main_texture();
		if (!texture || gs_get_render_target() != texture)
			return;
		if (!preview->target)
			preview->target = gs_texrender_create(GS_BGRA, GS_ZS_NONE);
		gs_texrender_reset(preview->target);
		if (!gs_texrender_begin(preview->target, 960, 540))
			return;
		gs_ortho(0.0f, 960.0f, 0.0f, 540.0f, -100.0f, 100.0f);
		gs_effect_t *effect = obs_get_base_effect(OBS_EFFECT_DEFAULT);
		gs_effect_set_texture(gs_effect_get_param_by_name(effect, "image"), texture);
		while (gs_effect_loop(effect, "Draw"))
			gs_draw_sprite(texture, 0, 960, 540);
		gs_texrender_end(preview->target);
	}

	gs_texrender_t *target = nullptr;
};

// A second video mix of the program scene, as a virtual camera showing a scene makes.
class SecondMix {
public:
	explicit SecondMix(obs_source_t *scene) : view(obs_view_create())
	{
		obs_view_set_source(view, 0, scene);
		obs_video_info video{};
		obs_get_video_info(&video);
		output = obs_view_add2(view, &video);
	}
	~SecondMix()
	{
		obs_view_remove(view);
		obs_view_set_source(view, 0, nullptr);
		obs_view_destroy(view);
	}
	SecondMix(const SecondMix &) = delete;
	SecondMix &operator=(const SecondMix &) = delete;

private:
	obs_view_t *view;
	video_t *output = nullptr;
};

bool waitForSamples(const vt::PrivacyOnAirCheck &check, uint64_t count)
{
	const uint64_t target = check.stats().samplesCompared + count;
	return QTest::qWaitFor([&] { return check.stats().samplesCompared >= target; }, kWaitMs);
}

// Per sample: the readback on the graphics thread and the comparison on the check's thread, in
// microseconds of the thread that does each; the time column is their sum.
void BM_SampleCost(benchmark::State &state)
{
	CurtainOnProgram program(int(state.range(0)));
	std::unique_ptr<SecondMix> mix;
	if (state.range(2) > 1)
		mix = std::make_unique<SecondMix>(program.scene());
	vt::PrivacyOnAirCheck check;
	check.expect({program.layer()});
	std::unique_ptr<PreviewStandIn> preview;
	if (state.range(1))
		preview = std::make_unique<PreviewStandIn>();
	if (!program.ready || !waitForSamples(check, 2)) {
		state.SkipWithError("the program could not be set up or was never sampled");
		return;
	}
	const vt::PrivacyOnAirCheck::Stats first = check.stats();
	vt::PrivacyOnAirCheck::Stats before = first;
	for (auto _ : state) {
		if (!waitForSamples(check, 1)) {
			state.SkipWithError("no sample");
			return;
		}
		const vt::PrivacyOnAirCheck::Stats now = check.stats();
		const uint64_t spent = (now.readbackNs - before.readbackNs) + (now.compareNs - before.compareNs);
		state.SetIterationTime(double(spent) / 1e9 / double(now.samplesCompared - before.samplesCompared));
		before = now;
	}
	const double frames = double(before.framesRead - first.framesRead);
	const double samples = double(before.samplesCompared - first.samplesCompared);
	state.counters["readback_us"] = double(before.readbackNs - first.readbackNs) / 1e3 / frames;
	state.counters["compare_us"] = double(before.compareNs - first.compareNs) / 1e3 / samples;
	state.counters["mismatched"] = double(before.mismatchedSamples - first.mismatchedSamples);
	if (before.last)
		state.counters["mean_difference"] = before.last->meanDifference;
}

// OBS's own figure for the window that ends next after a whole window in the present state: the
// average time of its graphics loop's iterations (sources ticked, every mix and display rendered,
// without the wait for the next frame) over one second.
double frameTimeMs()
{
	QTest::qWait(2100);
	return double(obs_get_average_frame_time_ns()) / 1e6;
}

// OBS's frame time with the check armed, against seconds without it in between: the machine's other
// load weighs on both alike. The time column is the armed figure; the counters give both means.
void BM_FrameTime(benchmark::State &state)
{
	CurtainOnProgram program(int(state.range(0)));
	std::unique_ptr<SecondMix> mix;
	if (state.range(2) > 1)
		mix = std::make_unique<SecondMix>(program.scene());
	vt::PrivacyOnAirCheck check;
	std::unique_ptr<PreviewStandIn> preview;
	if (state.range(1))
		preview = std::make_unique<PreviewStandIn>();
	if (!program.ready) {
		state.SkipWithError("the program could not be set up");
		return;
	}
	double disarmedMs = 0;
	double armedMs = 0;
	for (auto _ : state) {
		check.disarm();
		disarmedMs += frameTimeMs();
		check.expect({program.layer()});
		const double armed = frameTimeMs();
		armedMs += armed;
		state.SetIterationTime(armed / 1e3);
	}
	const auto windows = double(state.iterations());
	state.counters["disarmed_ms"] = disarmedMs / windows;
	state.counters["armed_ms"] = armedMs / windows;
	state.counters["samples"] = double(check.stats().samplesCompared);
}

BENCHMARK(BM_SampleCost)
    ->ArgNames({"canvas", "preview", "mixes"})
    ->ArgsProduct({{720, 1080}, {0, 1}, {1, 2}})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(30);
BENCHMARK(BM_FrameTime)
    ->ArgNames({"canvas", "preview", "mixes"})
    ->ArgsProduct({{720, 1080}, {0, 1}, {1, 2}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

} // namespace

int main(int argc, char **argv)
{
	// The curtain's text needs fonts, which need a GUI application; no display is needed.
	if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
		qputenv("QT_QPA_PLATFORM", "offscreen");
	QGuiApplication app(argc, argv);
	benchmark::Initialize(&argc, argv);
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	return 0;
}
