// Whether the program output really shows the privacy curtain. The objects can all look right while
// the audience sees something else: the picture file changed on disk, an item put above the cover, a
// filter on it. So while the curtain must be on air, the program is read back at reduced resolution
// about every 100 ms and compared with the picture it should show, composed once from the expected
// images. The UI thread arms, disarms and takes findings; the readback runs on OBS's graphics thread
// and the comparison on a thread of the check's own, so neither waits for the other.
#pragma once

#include <obs-module.h>

#include <QByteArray>
#include <QImage>
#include <QRect>
#include <QRectF>
#include <QSize>
#include <QString>
#include <QTransform>
#include <QVector>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace vt {

// An image expected on the program. `box` maps the image's own pixels (0..width, 0..height) to the
// output canvas's pixels; only `visible` of the image's pixels is drawn (what a crop leaves), the
// whole image when it is empty.
struct OnAirLayer {
	QString imageFile;
	QTransform box;
	QRectF visible;
};

// How OBS draws the item's source on its scene's canvas, from the item's draw transform, its crop
// and the crop OBS adds to fit the bounds. The item must sit directly in the scene on program (not
// in a group, whose items are placed relative to the group). UI thread.
QTransform sceneItemBox(obs_sceneitem_t *item);
// The part of the source's pixels the item draws.
QRectF sceneItemVisible(obs_sceneitem_t *item);
// The layer of imageFile shown by the item: its box and visible part.
OnAirLayer sceneItemLayer(obs_sceneitem_t *item, const QString &imageFile);

class PrivacyOnAirCheck {
public:
	// One comparison of a program frame with the expected picture. Differences are in levels of
	// 255, averaged over the colour channels.
	struct Finding {
		double meanDifference = 0; // over every judged pixel
		QRect worstCell;           // canvas pixels
		double worstCellDifference = 0;
		double badCellFraction = 0; // of the judged cells, those that differ strongly
		qint64 timestampMs = 0;     // when the frame was read, on the plug-in's clock
		QString text;               // all of the above in one line
	};
	struct Stats {
		uint64_t samplesCompared = 0;
		uint64_t mismatchedSamples = 0;
		// Graphics thread: the steps that scale the program down, stage it and copy it out.
		uint64_t framesRead = 0;
		uint64_t readbackNs = 0;
		uint64_t compareNs = 0;
		std::optional<Finding> last; // the latest comparison, mismatched or not
	};

	PrivacyOnAirCheck();
	// Destroyed before libobs shuts down: it removes its graphics callback.
	~PrivacyOnAirCheck();
	PrivacyOnAirCheck(const PrivacyOnAirCheck &) = delete;
	PrivacyOnAirCheck &operator=(const PrivacyOnAirCheck &) = delete;

	// Starts checking that the program shows the layers (later ones on top) wherever they are
	// opaque. Nothing inside `excluded` (canvas pixels) is judged, e.g. other legitimate overlays.
	// `grayscale`: a grayscale filter is on, so the expectation is compared in gray. The image files
	// are read by the check's own thread right after: the program is held to what they hold then,
	// and a file changed later shows as a difference once OBS shows the change. An expectation
	// that judges less than `minimumJudgedShare` of the canvas is a finding. `operatorLook`: the
	// program scene has a look of the operator's (colour correction, a LUT) that recolours the
	// curtain too; a program that differs from the expectation only by one consistent recolouring,
	// which keeps the curtain's contrast, then matches. UI thread.
	void expect(QVector<OnAirLayer> layers, QVector<QRect> excluded = {}, bool grayscale = false,
		    double minimumJudgedShare = 0, bool operatorLook = false);
	// No more readbacks or findings from now on; a finding not yet taken stays. UI thread.
	void disarm();
	bool armed() const { return active.load(); }

	// A mismatch episode's finding: one when the program starts to differ and stays so, the next
	// only after it has shown the expected picture again (or after the next expect()). An expected
	// picture that cannot be read is a finding of its own, with only a text. Any thread.
	std::optional<Finding> takeFinding();
	Stats stats() const;

private:
	struct Sample {
		std::vector<uint32_t> pixels; // BGRA, rows packed
		QSize size;
		uint64_t generation = 0;
		uint64_t timeNs = 0;
	};
	struct Job {
		uint64_t generation = 0;
		QVector<OnAirLayer> layers;
		QVector<QRect> excluded;
		bool grayscale = false;
		double minimumJudgedShare = 0;
		bool operatorLook = false;
		QSize canvas;
		qint64 anchorMs = 0; // the plug-in's clock and the monotonic clock at one moment
		uint64_t anchorNs = 0;
	};
	struct Expectation {
		uint64_t generation = 0;
		QSize size;                   // sample pixels
		std::vector<uint32_t> colour; // expected RGB, as sample pixels are read
		std::vector<uint8_t> judged;  // 1 where the pixel counts
		int cellPixels = 0;           // a cell's side in sample pixels
		double canvasPerSampleX = 1;
		double canvasPerSampleY = 1;
		bool operatorLook = false;
		qint64 anchorMs = 0;
		uint64_t anchorNs = 0;
	};

	static void onRendered(void *param);
	void readBack();
	void drawHalf(uint64_t nowNs);
	void drawQuarter();
	void stageQuarter();
	static bool drawHalved(gs_texrender_t *target, gs_texture_t *texture, uint32_t width, uint32_t height);
	void collectFrame();
	void releaseGraphics();

	void work();
	static std::shared_ptr<const Expectation> composeExpectation(const Job &job, QString *problem);
	// Each judged pixel's difference from the expectation, the sum of its three channels' (0 where
	// not judged).
	static std::vector<uint16_t> differences(const Expectation &expected, const Sample &sample);
	// The same after the one recolouring that best explains the program: each expected colour's
	// pixels shifted by what the program shows of that colour on average. Empty when no recolouring
	// explains most of the canvas; `contrast` the share of the curtain's contrast it keeps.
	static std::vector<uint16_t> differencesUnderLook(const Expectation &expected, const Sample &sample,
							  double *contrast);
	static Finding judge(const Expectation &expected, const Sample &sample,
			     const std::vector<uint16_t> &difference);
	static bool mismatched(const Finding &finding, double strongCellDifference);
	// The comparison, and whether the program differs.
	static std::pair<Finding, bool> compare(const Expectation &expected, const Sample &sample);
	void record(const Finding &measured, bool mismatch);

	bool callbackAdded = false;      // UI thread
	std::atomic<bool> active{false}; // armed; the graphics thread reads it

	// Graphics thread while armed (and the UI thread once the callback is removed).
	gs_texrender_t *half = nullptr;
	gs_texrender_t *quarter = nullptr;
	gs_stagesurf_t *stage = nullptr;
	// A sample takes four frames, one step in each: the program halved, halved again, copied to the
	// staging surface and read from there. Each step uses only what the step before made a frame
	// earlier, which the GPU has finished by then, so the graphics thread does not wait for it.
	enum class Step { Idle, HalfDrawn, QuarterDrawn, Staged };
	Step step = Step::Idle;
	QSize canvasSize;
	uint64_t sampleGeneration = 0;
	uint64_t sampleNs = 0;
	uint64_t nextSampleNs = 0;
	std::vector<uint32_t> readBuffer;

	// Raised by every expect() and disarm(); samples of an older generation are dropped.
	std::atomic<uint64_t> generation{0};

	mutable std::mutex lock;
	std::condition_variable wake;
	bool stopping = false;
	std::optional<Job> job;
	Sample incoming;
	bool sampleReady = false;
	std::shared_ptr<const Expectation> expected;
	int mismatchRun = 0;
	int matchRun = 0;
	bool inEpisode = false;
	std::optional<Finding> finding;
	Stats counters;
	std::thread worker;
};

} // namespace vt
