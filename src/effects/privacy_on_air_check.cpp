#include "effects/privacy_on_air_check.h"

#include "base/clock.h"
#include "base/obs_ref.h"

#include <QFile>
#include <QFileInfo>
#include <QPainter>
#include <QtGlobal>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

namespace vt {

namespace {

constexpr uint64_t kSampleIntervalNs = 100'000'000;
// The program is read at a quarter of the canvas's width and height: 480 x 270 (half a megabyte) for
// 1920 x 1080, where a 40 px cell is still 10 x 10 pixels.
constexpr int kSampleDivisor = 4;
constexpr int kCellCanvasPixels = 40;
// Tolerances, in levels of 255. The program is scaled down on the GPU in linear light and the
// expectation by Qt in sRGB, and OBS's and Qt's JPEG decoders round differently: the night curtain
// shown as expected differs by 0.1 on average and by 13.5 in its worst cell (the edges of its text),
// moved, cropped or rotated pictures by at most about 2 and 8. A changed picture, or something drawn
// over it, differs by tens of levels over whole cells: one such cell is enough (a 64 x 64 patch of the
// room anywhere fills most of at least one 40 px cell), and a mean of 5 finds the room shown at 10 %
// opacity over the curtain.
constexpr double kMeanDifferenceLimit = 5;
constexpr double kStrongCellDifference = 40;
// A cell at the edge of what is judged counts only when most of it is judged: a few pixels are not
// enough to average away the resampling differences of an edge.
constexpr double kJudgedCellShare = 0.5;
// An episode opens after two mismatched samples in a row: the one frame read while a change made
// just before expect() was still being drawn does not count. It closes after two matched ones, so a
// difference hovering at a limit is not reported at every other sample.
constexpr int kSamplesToOpenEpisode = 2;
constexpr int kSamplesToCloseEpisode = 2;
// An operator's look is learnt from the frame itself: expected colours in bins of 8 levels per
// channel, each bin's shift measured over its pixels. A bin counts only when it has many more pixels
// than a 64 x 64 patch of the room leaves in a 1080p sample (256), so no patch can teach it its own
// colours; pixels far from their bin's first mean are left out of its second. A look that leaves
// less than a quarter of the curtain's contrast shows no curtain, and one that explains less than
// half of the canvas explains nothing.
constexpr int kLookBinBits = 5;
constexpr uint32_t kLookBinMinimumPixels = 768;
constexpr int kLookTrimLevels = 120;
constexpr double kLookMinimumContrast = 0.25;
constexpr double kLookMinimumExplained = 0.5;
// A look learnt from the frame is only near at fine detail (text, the moon's edge), whose colours
// are too rare to learn: up to about 42 there, where a 64 x 64 patch of the room shows 68 and more.
constexpr double kLookStrongCellDifference = 56;

QSize sampleSize(const QSize &canvas)
{
	return QSize(std::max(1, (canvas.width() + kSampleDivisor - 1) / kSampleDivisor),
		     std::max(1, (canvas.height() + kSampleDivisor - 1) / kSampleDivisor));
}

uint64_t monotonicNs()
{
	return uint64_t(
	    std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
		.count());
}

// An item's draw transform. <obs-module.h> declares libobs's matrix4 without defining it; its layout
// is part of libobs's ABI: four rows (x, y, z, t) of four floats, 16-byte aligned.
QTransform drawTransform(obs_sceneitem_t *item)
{
	struct alignas(16) Rows {
		float x[4], y[4], z[4], t[4];
	} rows{};
	obs_sceneitem_get_draw_transform(item, reinterpret_cast<matrix4 *>(&rows));
	// libobs transforms row vectors (v * M); so does QTransform.
	return QTransform(rows.x[0], rows.x[1], rows.y[0], rows.y[1], rows.t[0], rows.t[1]);
}

struct Crop {
	int left = 0, top = 0, right = 0, bottom = 0;
};

// The crop libobs adds when "crop to bounds" keeps a bounds-filling item inside its box. libobs
// computes it when it updates the transform and keeps it to itself, so it is worked out here the same
// way, in the same single-precision arithmetic, from the item's public transform.
Crop boundsCrop(const obs_transform_info &info, uint32_t cx, uint32_t cy)
{
	Crop crop;
	const bool cropping = info.crop_to_bounds && (info.bounds_type == OBS_BOUNDS_SCALE_OUTER ||
						      info.bounds_type == OBS_BOUNDS_SCALE_TO_HEIGHT ||
						      info.bounds_type == OBS_BOUNDS_SCALE_TO_WIDTH);
	if (!cropping || !cx || !cy)
		return crop;

	float scaleX = info.scale.x;
	float scaleY = info.scale.y;
	float width = float(cx) * std::fabs(scaleX);
	float height = float(cy) * std::fabs(scaleY);
	const float itemAspect = width / height;
	const float boundsAspect = info.bounds.x / info.bounds.y;
	float multiplier = 1.0f;
	if (info.bounds_type == OBS_BOUNDS_SCALE_OUTER)
		multiplier = !(boundsAspect < itemAspect) ? info.bounds.x / width : info.bounds.y / height;
	else if (info.bounds_type == OBS_BOUNDS_SCALE_TO_WIDTH)
		multiplier = info.bounds.x / width;
	else
		multiplier = info.bounds.y / height;
	scaleX *= multiplier;
	scaleY *= multiplier;
	width = float(cx) * scaleX;
	height = float(cy) * scaleY;

	const float widthDiff = info.bounds.x - std::fabs(width);
	const float heightDiff = info.bounds.y - std::fabs(height);
	if (!(widthDiff < -0.1f || heightDiff < -0.1f))
		return crop;
	const bool cropWidth = widthDiff < -0.1f;
	const bool flipped = cropWidth ? width < 0.0f : height < 0.0f;
	const float overdraw = std::fabs((cropWidth ? widthDiff : heightDiff) / (cropWidth ? scaleX : scaleY));
	const uint32_t align = info.bounds_alignment &
			       (cropWidth ? (OBS_ALIGN_LEFT | OBS_ALIGN_RIGHT) : (OBS_ALIGN_TOP | OBS_ALIGN_BOTTOM));
	float overdrawTopLeft = overdraw / 2;
	if (align & (OBS_ALIGN_TOP | OBS_ALIGN_LEFT))
		overdrawTopLeft = 0;
	else if (align & (OBS_ALIGN_BOTTOM | OBS_ALIGN_RIGHT))
		overdrawTopLeft = overdraw;
	const float overdrawBottomRight = overdraw - overdrawTopLeft;
	// A flipped axis crops the other side of the source.
	const int topLeft = int(std::round(flipped ? overdrawBottomRight : overdrawTopLeft));
	const int bottomRight = int(std::round(flipped ? overdrawTopLeft : overdrawBottomRight));
	if (cropWidth) {
		crop.left = topLeft;
		crop.right = bottomRight;
	} else {
		crop.top = topLeft;
		crop.bottom = bottomRight;
	}
	return crop;
}

// The item's whole crop, its own and the bounds', and the size of what is left, as libobs reckons
// them (a crop larger than the source leaves 2 pixels).
struct ItemCrop {
	int left = 0, top = 0;
	int width = 0, height = 0;
};

ItemCrop itemCrop(obs_sceneitem_t *item)
{
	ItemCrop result;
	obs_source_t *source = item ? obs_sceneitem_get_source(item) : nullptr;
	if (!source)
		return result;
	const uint32_t width = obs_source_get_width(source);
	const uint32_t height = obs_source_get_height(source);
	obs_sceneitem_crop crop{};
	obs_sceneitem_get_crop(item, &crop);
	const auto remaining = [](uint32_t size, uint32_t cut) { return cut > size ? 2u : size - cut; };
	const uint32_t cx = remaining(width, uint32_t(crop.left + crop.right));
	const uint32_t cy = remaining(height, uint32_t(crop.top + crop.bottom));
	obs_transform_info info{};
	obs_sceneitem_get_info2(item, &info);
	const Crop bounds = boundsCrop(info, cx, cy);
	result.left = crop.left + bounds.left;
	result.top = crop.top + bounds.top;
	result.width = int(remaining(width, uint32_t(crop.left + crop.right + bounds.left + bounds.right)));
	result.height = int(remaining(height, uint32_t(crop.top + crop.bottom + bounds.top + bounds.bottom)));
	return result;
}

double linear(int encoded)
{
	const double value = encoded / 255.0;
	return value <= 0.04045 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
}

int encoded(double linear)
{
	const double value = linear <= 0.0031308 ? linear * 12.92 : 1.055 * std::pow(linear, 1.0 / 2.4) - 0.055;
	return qBound(0, int(std::lround(value * 255.0)), 255);
}

// What OBS's colour correction filter makes of the picture at saturation -1: it mixes the channels
// with these weights in linear light, as a filter that draws in sRGB does.
void toGray(QImage &image)
{
	double table[256];
	for (int i = 0; i < 256; ++i)
		table[i] = linear(i);
	for (int y = 0; y < image.height(); ++y) {
		auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
		for (int x = 0; x < image.width(); ++x) {
			const QRgb pixel = line[x];
			if (qAlpha(pixel) != 255)
				continue; // edges, not judged
			const int gray = encoded(0.299 * table[qRed(pixel)] + 0.587 * table[qGreen(pixel)] +
						 0.114 * table[qBlue(pixel)]);
			line[x] = qRgb(gray, gray, gray);
		}
	}
}

QString levels(double value)
{
	return QString::number(value, 'f', 1) + QStringLiteral("/255");
}

} // namespace

QTransform sceneItemBox(obs_sceneitem_t *item)
{
	if (!item)
		return QTransform();
	// The draw transform places the cropped picture, whose origin is the crop's top left corner.
	const ItemCrop crop = itemCrop(item);
	return QTransform::fromTranslate(-crop.left, -crop.top) * drawTransform(item);
}

QRectF sceneItemVisible(obs_sceneitem_t *item)
{
	const ItemCrop crop = itemCrop(item);
	return QRectF(crop.left, crop.top, crop.width, crop.height);
}

OnAirLayer sceneItemLayer(obs_sceneitem_t *item, const QString &imageFile)
{
	return OnAirLayer{imageFile, sceneItemBox(item), sceneItemVisible(item)};
}

PrivacyOnAirCheck::PrivacyOnAirCheck() : worker([this] { work(); }) {}

PrivacyOnAirCheck::~PrivacyOnAirCheck()
{
	disarm();
	if (callbackAdded) {
		// Removal takes the mutex OBS holds while it calls the callbacks: none runs after this.
		obs_remove_main_rendered_callback(&PrivacyOnAirCheck::onRendered, this);
		releaseGraphics();
	}
	{
		std::lock_guard<std::mutex> guard(lock);
		stopping = true;
	}
	wake.notify_all();
	worker.join();
}

void PrivacyOnAirCheck::expect(QVector<OnAirLayer> layers, QVector<QRect> excluded, bool grayscale,
			       double minimumJudgedShare, bool operatorLook)
{
	Job next;
	obs_video_info video{};
	if (obs_get_video_info(&video))
		next.canvas = QSize(int(video.base_width), int(video.base_height));
	next.layers = std::move(layers);
	next.excluded = std::move(excluded);
	next.grayscale = grayscale;
	next.minimumJudgedShare = minimumJudgedShare;
	next.operatorLook = operatorLook;
	next.anchorMs = nowMs();
	next.anchorNs = monotonicNs();
	{
		std::lock_guard<std::mutex> guard(lock);
		next.generation = ++generation;
		job = std::move(next);
		expected.reset();
		sampleReady = false;
		mismatchRun = 0;
		matchRun = 0;
		inEpisode = false;
	}
	wake.notify_all();
	active.store(true);
	// Added once and kept until the check goes: adding or removing waits for the frame OBS is
	// drawing, which the UI thread must not do each time the curtain closes or opens.
	if (!callbackAdded) {
		obs_add_main_rendered_callback(&PrivacyOnAirCheck::onRendered, this);
		callbackAdded = true;
	}
}

void PrivacyOnAirCheck::disarm()
{
	if (!active.exchange(false))
		return;
	{
		std::lock_guard<std::mutex> guard(lock);
		++generation;
		job.reset();
		expected.reset();
		sampleReady = false;
		mismatchRun = 0;
		matchRun = 0;
		inEpisode = false;
	}
}

std::optional<PrivacyOnAirCheck::Finding> PrivacyOnAirCheck::takeFinding()
{
	std::lock_guard<std::mutex> guard(lock);
	return std::exchange(finding, std::nullopt);
}

PrivacyOnAirCheck::Stats PrivacyOnAirCheck::stats() const
{
	std::lock_guard<std::mutex> guard(lock);
	return counters;
}

void PrivacyOnAirCheck::releaseGraphics()
{
	step = Step::Idle;
	nextSampleNs = 0;
	if (!stage && !half && !quarter)
		return;
	obs_enter_graphics();
	gs_stagesurface_destroy(stage);
	gs_texrender_destroy(half);
	gs_texrender_destroy(quarter);
	obs_leave_graphics();
	stage = nullptr;
	half = nullptr;
	quarter = nullptr;
}

void PrivacyOnAirCheck::onRendered(void *param)
{
	static_cast<PrivacyOnAirCheck *>(param)->readBack();
}

void PrivacyOnAirCheck::readBack()
{
	// OBS calls back after each video mix it draws. Only the main canvas's counts, whose texture is
	// still the render target then: with a second mix (a virtual camera on a scene) the steps would
	// otherwise run twice a frame, and the staging surface be mapped in the frame that filled it.
	gs_texture_t *program = obs_get_main_texture();
	if (!program || gs_get_render_target() != program)
		return;
	// Disarmed: whatever step was under way is dropped, and the next arming samples at once.
	if (!active.load()) {
		step = Step::Idle;
		nextSampleNs = 0;
		return;
	}
	const uint64_t start = monotonicNs();
	switch (step) {
	case Step::Idle:
		if (start < nextSampleNs)
			return;
		drawHalf(start);
		break;
	case Step::HalfDrawn:
		drawQuarter();
		break;
	case Step::QuarterDrawn:
		stageQuarter();
		break;
	case Step::Staged:
		collectFrame();
		break;
	}
	const uint64_t spent = monotonicNs() - start;
	std::lock_guard<std::mutex> guard(lock);
	counters.readbackNs += spent;
}

void PrivacyOnAirCheck::drawHalf(uint64_t nowNs)
{
	gs_texture_t *texture = obs_get_main_texture();
	canvasSize = QSize(int(gs_texture_get_width(texture)), int(gs_texture_get_height(texture)));
	if (!half)
		half = gs_texrender_create(GS_BGRA, GS_ZS_NONE);
	// Halved twice, a quarter-size pixel is the mean of its 4 x 4 canvas pixels, every one of them
	// counted, as Qt's smooth scaling averages the expectation.
	if (!half ||
	    !drawHalved(half, texture, uint32_t((canvasSize.width() + 1) / 2), uint32_t((canvasSize.height() + 1) / 2)))
		return;
	step = Step::HalfDrawn;
	sampleGeneration = generation.load();
	sampleNs = nowNs;
}

void PrivacyOnAirCheck::drawQuarter()
{
	step = Step::Idle;
	const QSize size = sampleSize(canvasSize);
	if (!quarter)
		quarter = gs_texrender_create(GS_BGRA, GS_ZS_NONE);
	if (quarter &&
	    drawHalved(quarter, gs_texrender_get_texture(half), uint32_t(size.width()), uint32_t(size.height())))
		step = Step::QuarterDrawn;
}

void PrivacyOnAirCheck::stageQuarter()
{
	step = Step::Idle;
	const QSize size = sampleSize(canvasSize);
	const auto width = uint32_t(size.width());
	const auto height = uint32_t(size.height());
	if (stage && (gs_stagesurface_get_width(stage) != width || gs_stagesurface_get_height(stage) != height)) {
		gs_stagesurface_destroy(stage);
		stage = nullptr;
	}
	if (!stage)
		stage = gs_stagesurface_create(width, height, GS_BGRA);
	if (!stage)
		return;
	gs_stage_texture(stage, gs_texrender_get_texture(quarter));
	step = Step::Staged;
}

bool PrivacyOnAirCheck::drawHalved(gs_texrender_t *target, gs_texture_t *texture, uint32_t width, uint32_t height)
{
	gs_texrender_reset(target);
	if (!gs_texrender_begin(target, width, height))
		return false;
	gs_ortho(0.0f, float(width), 0.0f, float(height), -100.0f, 100.0f);
	gs_blend_state_push();
	gs_enable_blending(false);
	// Averaged in linear light, as OBS mixes; the target holds sRGB again.
	const bool previousSrgb = gs_framebuffer_srgb_enabled();
	gs_enable_framebuffer_srgb(true);
	// Each target pixel's centre falls on the corner of a 2 x 2 block of the texture, where bilinear
	// sampling weighs the four alike. The sprite covers the whole target with blending off, so
	// nothing of an earlier sample remains.
	gs_effect_t *effect = obs_get_base_effect(OBS_EFFECT_DEFAULT);
	gs_effect_set_texture_srgb(gs_effect_get_param_by_name(effect, "image"), texture);
	while (gs_effect_loop(effect, "Draw"))
		gs_draw_sprite(texture, 0, width, height);
	gs_enable_framebuffer_srgb(previousSrgb);
	gs_blend_state_pop();
	gs_texrender_end(target);
	return true;
}

void PrivacyOnAirCheck::collectFrame()
{
	step = Step::Idle;
	nextSampleNs = sampleNs + kSampleIntervalNs;
	uint8_t *data = nullptr;
	uint32_t linesize = 0;
	if (!gs_stagesurface_map(stage, &data, &linesize))
		return;
	const uint32_t width = gs_stagesurface_get_width(stage);
	const uint32_t height = gs_stagesurface_get_height(stage);
	readBuffer.resize(size_t(width) * height);
	for (uint32_t y = 0; y < height; ++y)
		std::memcpy(readBuffer.data() + size_t(y) * width, data + size_t(y) * linesize, size_t(width) * 4);
	gs_stagesurface_unmap(stage);
	{
		std::lock_guard<std::mutex> guard(lock);
		std::swap(incoming.pixels, readBuffer);
		incoming.size = QSize(int(width), int(height));
		incoming.generation = sampleGeneration;
		incoming.timeNs = sampleNs;
		sampleReady = true;
		counters.framesRead++;
	}
	wake.notify_all();
}

void PrivacyOnAirCheck::work()
{
	Sample current;
	std::unique_lock<std::mutex> guard(lock);
	for (;;) {
		wake.wait(guard, [&] { return stopping || job || (sampleReady && expected); });
		if (stopping)
			return;
		if (job) {
			const Job next = std::move(*job);
			job.reset();
			guard.unlock();
			QString problem;
			std::shared_ptr<const Expectation> made = composeExpectation(next, &problem);
			guard.lock();
			if (next.generation != generation.load())
				continue;
			if (made) {
				expected = std::move(made);
			} else {
				Finding unreadable;
				unreadable.timestampMs = next.anchorMs;
				unreadable.text = problem;
				finding = unreadable;
			}
			continue;
		}
		std::swap(current.pixels, incoming.pixels);
		current.size = incoming.size;
		current.generation = incoming.generation;
		current.timeNs = incoming.timeNs;
		sampleReady = false;
		if (current.generation != expected->generation)
			continue;
		// The canvas changed under the expectation: nothing can be compared, and that is itself
		// a finding until the expectation is made for the new size.
		if (current.size != expected->size) {
			Finding resized;
			resized.timestampMs = expected->anchorMs;
			resized.text =
			    QStringLiteral("the program is %1 x %2 samples, the curtain was expected on %3 x %4")
				.arg(current.size.width())
				.arg(current.size.height())
				.arg(expected->size.width())
				.arg(expected->size.height());
			record(resized, true);
			continue;
		}
		// Held while compared: expect() and disarm() may let go of it meanwhile.
		const std::shared_ptr<const Expectation> against = expected;
		guard.unlock();
		const uint64_t start = monotonicNs();
		const auto [measured, mismatch] = compare(*against, current);
		const uint64_t spent = monotonicNs() - start;
		guard.lock();
		counters.compareNs += spent;
		// Disarmed or expecting something else meanwhile: the sample says nothing any more.
		if (current.generation != generation.load())
			continue;
		record(measured, mismatch);
	}
}

void PrivacyOnAirCheck::record(const Finding &measured, bool mismatch)
{
	counters.samplesCompared++;
	counters.last = measured;
	if (mismatch) {
		counters.mismatchedSamples++;
		matchRun = 0;
		if (++mismatchRun >= kSamplesToOpenEpisode && !inEpisode) {
			inEpisode = true;
			finding = measured;
		}
	} else {
		mismatchRun = 0;
		if (++matchRun >= kSamplesToCloseEpisode)
			inEpisode = false;
	}
}

std::shared_ptr<const PrivacyOnAirCheck::Expectation> PrivacyOnAirCheck::composeExpectation(const Job &job,
											    QString *problem)
{
	if (job.canvas.isEmpty()) {
		*problem = QStringLiteral("no video canvas to compare with");
		return nullptr;
	}
	QImage canvas(job.canvas, QImage::Format_ARGB32_Premultiplied);
	canvas.fill(Qt::transparent);
	{
		QPainter painter(&canvas);
		painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
		for (int i = 0; i < job.layers.size(); ++i) {
			const OnAirLayer &layer = job.layers.at(i);
			// Read here, on the check's own thread: a picture may be megabytes, and the UI thread
			// arms the check while the operator drags.
			QImage image;
			QFile file(layer.imageFile);
			if (!file.open(QIODevice::ReadOnly) || !image.loadFromData(file.readAll())) {
				*problem = QStringLiteral("expected picture unreadable: %1")
					       .arg(QFileInfo(layer.imageFile).fileName());
				return nullptr;
			}
			const QRectF whole(image.rect());
			const QRectF visible = layer.visible.isEmpty() ? whole : layer.visible & whole;
			painter.setTransform(layer.box);
			painter.drawImage(visible, image, visible);
		}
	}

	auto made = std::make_shared<Expectation>();
	Expectation &result = *made;
	result.generation = job.generation;
	result.size = sampleSize(job.canvas);
	result.cellPixels = kCellCanvasPixels / kSampleDivisor;
	result.canvasPerSampleX = double(job.canvas.width()) / result.size.width();
	result.canvasPerSampleY = double(job.canvas.height()) / result.size.height();
	result.anchorMs = job.anchorMs;
	result.anchorNs = job.anchorNs;
	result.operatorLook = job.operatorLook;

	if (job.grayscale)
		toGray(canvas);
	// Area averaging like the program's readback; partly covered pixels come out translucent and are
	// not judged, as what shows through them is unknown.
	const QImage small = canvas.scaled(result.size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
				 .convertToFormat(QImage::Format_ARGB32_Premultiplied);
	const auto count = size_t(result.size.width()) * size_t(result.size.height());
	result.colour.resize(count);
	result.judged.assign(count, 0);
	for (int y = 0; y < result.size.height(); ++y) {
		const auto *line = reinterpret_cast<const QRgb *>(small.constScanLine(y));
		for (int x = 0; x < result.size.width(); ++x) {
			const size_t index = size_t(y) * size_t(result.size.width()) + size_t(x);
			result.colour[index] = line[x];
			result.judged[index] = qAlpha(line[x]) == 255 ? 1 : 0;
		}
	}
	// Any sample pixel an excluded rectangle touches is left out.
	for (const QRect &rect : job.excluded) {
		const QRectF scaled(rect.x() / result.canvasPerSampleX, rect.y() / result.canvasPerSampleY,
				    rect.width() / result.canvasPerSampleX, rect.height() / result.canvasPerSampleY);
		const QRect cover = scaled.toAlignedRect() & QRect(QPoint(0, 0), result.size);
		for (int y = cover.top(); y <= cover.bottom(); ++y)
			std::fill_n(result.judged.begin() + y * result.size.width() + cover.left(), cover.width(), 0);
	}
	const double share = double(std::count(result.judged.begin(), result.judged.end(), uint8_t(1))) / double(count);
	if (share < job.minimumJudgedShare) {
		*problem = QStringLiteral("only %1 % of the canvas can be judged").arg(int(share * 100));
		return nullptr;
	}
	return made;
}

std::vector<uint16_t> PrivacyOnAirCheck::differences(const Expectation &expected, const Sample &sample)
{
	std::vector<uint16_t> difference(expected.colour.size(), 0);
	for (size_t i = 0; i < difference.size(); ++i) {
		if (!expected.judged[i])
			continue;
		const QRgb want = expected.colour[i];
		const QRgb got = sample.pixels[i];
		difference[i] = uint16_t(std::abs(qRed(want) - qRed(got)) + std::abs(qGreen(want) - qGreen(got)) +
					 std::abs(qBlue(want) - qBlue(got)));
	}
	return difference;
}

std::vector<uint16_t> PrivacyOnAirCheck::differencesUnderLook(const Expectation &expected, const Sample &sample,
							      double *contrast)
{
	struct Bin {
		int64_t shift[3] = {0, 0, 0};
		int64_t want = 0; // the sum of the expected pixels' channel means, for the contrast
		uint32_t count = 0;
	};
	constexpr int drop = 8 - kLookBinBits;
	const auto binOf = [](QRgb colour) {
		return (size_t(qRed(colour) >> drop) << (2 * kLookBinBits)) |
		       (size_t(qGreen(colour) >> drop) << kLookBinBits) | size_t(qBlue(colour) >> drop);
	};
	const auto shiftOf = [](QRgb want, QRgb got) {
		return std::array<int, 3>{qRed(got) - qRed(want), qGreen(got) - qGreen(want), qBlue(got) - qBlue(want)};
	};
	std::vector<Bin> first(size_t(1) << (3 * kLookBinBits));
	for (size_t i = 0; i < expected.colour.size(); ++i) {
		if (!expected.judged[i])
			continue;
		Bin &bin = first[binOf(expected.colour[i])];
		const auto shift = shiftOf(expected.colour[i], sample.pixels[i]);
		for (int c = 0; c < 3; ++c)
			bin.shift[c] += shift[size_t(c)];
		bin.count++;
	}
	// Again without the pixels far from their bin's mean shift: a patch of the room in a bin of the
	// sky does not move the sky's shift.
	std::vector<Bin> second(first.size());
	uint64_t judged = 0;
	for (size_t i = 0; i < expected.colour.size(); ++i) {
		if (!expected.judged[i])
			continue;
		++judged;
		const size_t index = binOf(expected.colour[i]);
		const Bin &rough = first[index];
		const auto shift = shiftOf(expected.colour[i], sample.pixels[i]);
		int64_t away = 0;
		for (int c = 0; c < 3; ++c)
			away += std::llabs(int64_t(shift[size_t(c)]) * rough.count - rough.shift[c]);
		if (away > int64_t(kLookTrimLevels) * rough.count)
			continue;
		Bin &bin = second[index];
		for (int c = 0; c < 3; ++c)
			bin.shift[c] += shift[size_t(c)];
		const QRgb want = expected.colour[i];
		bin.want += (qRed(want) + qGreen(want) + qBlue(want)) / 3;
		bin.count++;
	}

	// Explained: the pixels of bins with enough of them. Contrast: the spread of the bins' mean
	// brightness, as expected and as shown.
	uint64_t explained = 0;
	double sumWant = 0, sumGot = 0;
	for (const Bin &bin : second) {
		if (bin.count < kLookBinMinimumPixels)
			continue;
		explained += bin.count;
		const double shift = double(bin.shift[0] + bin.shift[1] + bin.shift[2]) / 3.0;
		sumWant += double(bin.want);
		sumGot += double(bin.want) + shift;
	}
	*contrast = 0;
	if (judged == 0 || double(explained) < kLookMinimumExplained * double(judged))
		return {};
	const double meanWant = sumWant / double(explained);
	const double meanGot = sumGot / double(explained);
	double spreadWant = 0, spreadGot = 0;
	for (const Bin &bin : second) {
		if (bin.count < kLookBinMinimumPixels)
			continue;
		const double want = double(bin.want) / bin.count;
		const double got = want + double(bin.shift[0] + bin.shift[1] + bin.shift[2]) / (3.0 * bin.count);
		spreadWant += bin.count * (want - meanWant) * (want - meanWant);
		spreadGot += bin.count * (got - meanGot) * (got - meanGot);
	}
	*contrast = spreadWant > 0 ? std::sqrt(spreadGot / spreadWant) : 1.0;

	// A look is a smooth function of colour: the pixels of a bin too small to learn from (edges,
	// small details) take the shift of the nearest bin that was learnt.
	std::vector<size_t> learnt;
	for (size_t index = 0; index < second.size(); ++index) {
		if (second[index].count >= kLookBinMinimumPixels)
			learnt.push_back(index);
	}
	constexpr size_t kNotYet = std::numeric_limits<size_t>::max();
	std::vector<size_t> takenFrom(second.size(), kNotYet);
	const auto coordinate = [](size_t bin, int channel) {
		return int(bin >> (kLookBinBits * (2 - channel))) & ((1 << kLookBinBits) - 1);
	};
	const auto nearestLearnt = [&](size_t index) {
		if (takenFrom[index] != kNotYet)
			return takenFrom[index];
		int best = std::numeric_limits<int>::max();
		for (const size_t candidate : learnt) {
			int distance = 0;
			for (int c = 0; c < 3; ++c) {
				const int step = coordinate(index, c) - coordinate(candidate, c);
				distance += step * step;
			}
			if (distance < best) {
				best = distance;
				takenFrom[index] = candidate;
			}
		}
		return takenFrom[index];
	};
	std::vector<uint16_t> difference(expected.colour.size(), 0);
	for (size_t i = 0; i < expected.colour.size(); ++i) {
		if (!expected.judged[i])
			continue;
		const Bin &bin = second[nearestLearnt(binOf(expected.colour[i]))];
		const auto shift = shiftOf(expected.colour[i], sample.pixels[i]);
		double sum = 0;
		for (int c = 0; c < 3; ++c)
			sum += std::fabs(shift[size_t(c)] - double(bin.shift[c]) / bin.count);
		difference[i] = uint16_t(std::lround(sum));
	}
	return difference;
}

bool PrivacyOnAirCheck::mismatched(const Finding &finding, double strongCellDifference)
{
	return finding.meanDifference > kMeanDifferenceLimit || finding.worstCellDifference > strongCellDifference;
}

std::pair<PrivacyOnAirCheck::Finding, bool> PrivacyOnAirCheck::compare(const Expectation &expected,
								       const Sample &sample)
{
	Finding plain = judge(expected, sample, differences(expected, sample));
	if (!mismatched(plain, kStrongCellDifference) || !expected.operatorLook)
		return {plain, mismatched(plain, kStrongCellDifference)};
	double contrast = 0;
	const std::vector<uint16_t> recoloured = differencesUnderLook(expected, sample, &contrast);
	if (recoloured.empty())
		return {plain, true};
	Finding underLook = judge(expected, sample, recoloured);
	const QString kept = QStringLiteral("; under the operator's look, %1 % of the curtain's contrast kept")
				 .arg(int(std::lround(contrast * 100)));
	if (contrast < kLookMinimumContrast) {
		plain.text += kept;
		return {plain, true};
	}
	underLook.text += kept;
	return {underLook, mismatched(underLook, kLookStrongCellDifference)};
}

PrivacyOnAirCheck::Finding PrivacyOnAirCheck::judge(const Expectation &expected, const Sample &sample,
						    const std::vector<uint16_t> &difference)
{
	const int width = expected.size.width();
	const int height = expected.size.height();
	const int side = expected.cellPixels;
	const int columns = (width + side - 1) / side;
	const int rows = (height + side - 1) / side;
	// Sums of the three channels' absolute differences, per cell and in all.
	std::vector<uint64_t> cellSum(size_t(columns) * size_t(rows), 0);
	std::vector<uint32_t> cellJudged(cellSum.size(), 0);
	uint64_t total = 0;
	uint64_t judged = 0;
	for (int y = 0; y < height; ++y) {
		const size_t rowStart = size_t(y) * size_t(width);
		const size_t cellRow = size_t(y / side) * size_t(columns);
		for (int x = 0; x < width; ++x) {
			const size_t index = rowStart + size_t(x);
			if (!expected.judged[index])
				continue;
			const size_t cell = cellRow + size_t(x / side);
			cellSum[cell] += difference[index];
			cellJudged[cell]++;
			total += difference[index];
			++judged;
		}
	}

	Finding result;
	result.meanDifference = judged ? double(total) / (3.0 * double(judged)) : 0.0;
	int judgedCells = 0;
	int badCells = 0;
	for (int row = 0; row < rows; ++row) {
		for (int column = 0; column < columns; ++column) {
			const size_t cell = size_t(row) * size_t(columns) + size_t(column);
			const int cellWidth = std::min(side, width - column * side);
			const int cellHeight = std::min(side, height - row * side);
			if (cellJudged[cell] == 0 ||
			    double(cellJudged[cell]) < kJudgedCellShare * cellWidth * cellHeight)
				continue;
			++judgedCells;
			const double difference = double(cellSum[cell]) / (3.0 * double(cellJudged[cell]));
			if (difference > kStrongCellDifference)
				++badCells;
			if (difference > result.worstCellDifference || result.worstCell.isNull()) {
				result.worstCellDifference = difference;
				result.worstCell = QRectF(column * side * expected.canvasPerSampleX,
							  row * side * expected.canvasPerSampleY,
							  cellWidth * expected.canvasPerSampleX,
							  cellHeight * expected.canvasPerSampleY)
						       .toRect();
			}
		}
	}
	result.badCellFraction = judgedCells ? double(badCells) / judgedCells : 0.0;
	result.timestampMs = expected.anchorMs + (int64_t(sample.timeNs) - int64_t(expected.anchorNs)) / 1'000'000;
	const QRect &cell = result.worstCell;
	result.text = QStringLiteral("mean difference %1, worst cell %2x%3+%4+%5 at %6, %7 of %8 cells differ "
				     "strongly (%9%)")
			  .arg(levels(result.meanDifference))
			  .arg(cell.width())
			  .arg(cell.height())
			  .arg(cell.x())
			  .arg(cell.y())
			  .arg(levels(result.worstCellDifference))
			  .arg(badCells)
			  .arg(judgedCells)
			  .arg(QString::number(100.0 * result.badCellFraction, 'f', 1));
	return result;
}

} // namespace vt
