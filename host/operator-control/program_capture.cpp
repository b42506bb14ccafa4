#include "program_capture.h"

#include <util/platform.h>

#include <QJsonArray>
#include <QtGlobal>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace studio {

namespace {

/* Frames waiting for the workers may hold this much memory (120 frames of 1920x1080 RGBA fit);
 * a grab that would need more fails rather than let OBS's process grow without bound. */
constexpr int64_t MaxBytesWithWriters = int64_t(1) << 30;
/* Qt's PNG quality 80 is zlib level 1: half the encoding time of the default for files a third
 * larger, which lets two workers keep up with 30 frames a second. */
constexpr int PngQuality = 80;

/* The main texture is BGRA in memory; QImage::Format_ARGB32 is that layout on little-endian
 * machines, which are all OBS runs on. */
static_assert(Q_BYTE_ORDER == Q_LITTLE_ENDIAN, "program frames are read as little-endian ARGB32");

double rounded(double value)
{
	return std::round(value * 100.0) / 100.0;
}

/* Mean colour and mean chroma (max - min of R, G and B, 0 for any gray) over the area. */
QJsonObject measure(const QImage &rgb, const QRect &area)
{
	uint64_t sums[3] = {0, 0, 0};
	uint64_t chroma = 0;
	for (int y = area.top(); y <= area.bottom(); ++y) {
		const auto *line = reinterpret_cast<const QRgb *>(rgb.constScanLine(y));
		for (int x = area.left(); x <= area.right(); ++x) {
			const int r = qRed(line[x]), g = qGreen(line[x]), b = qBlue(line[x]);
			sums[0] += uint64_t(r);
			sums[1] += uint64_t(g);
			sums[2] += uint64_t(b);
			chroma += uint64_t(std::max({r, g, b}) - std::min({r, g, b}));
		}
	}
	const double pixels = double(area.width()) * double(area.height());
	return {{"mean", QJsonArray{rounded(double(sums[0]) / pixels), rounded(double(sums[1]) / pixels),
				    rounded(double(sums[2]) / pixels)}},
		{"chroma", rounded(double(chroma) / pixels)}};
}

void writeFrame(GrabJob &job, int index, const QImage &image, int64_t frame, int64_t timestamp)
{
	/* The outputs take the colour only (the encoders drop alpha), so that is what is kept. */
	const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
	const GrabRequest &wanted = job.request();
	const QRect area = wanted.rect.isEmpty() ? rgb.rect() : wanted.rect;
	if (!rgb.rect().contains(area)) {
		job.fail(QString("\"rect\" lies outside the %1x%2 frame").arg(rgb.width()).arg(rgb.height()));
		return;
	}
	QJsonObject result = measure(rgb, area);
	result.insert("frame", qint64(frame));
	result.insert("timestampNs", qint64(timestamp));
	if (!wanted.files.isEmpty()) {
		const QString &file = wanted.files.at(index);
		if (!rgb.save(file, "PNG", PngQuality)) {
			job.fail(QString("could not write %1").arg(file));
			return;
		}
		result.insert("file", file);
	}
	job.frameDone(index, rgb.size(), result);
}

} // namespace

QJsonObject GrabJob::reply() const
{
	std::lock_guard<std::mutex> guard(lock);
	if (!error.isEmpty())
		return {{"ok", false}, {"error", error}};
	QJsonObject body = frames.front();
	body.insert("ok", true);
	body.insert("width", size.width());
	body.insert("height", size.height());
	if (wanted.listFrames) {
		QJsonArray list;
		for (const QJsonObject &frame : frames)
			list.append(frame);
		body.insert("frames", list);
	}
	return body;
}

void GrabJob::frameDone(int index, const QSize &frameSize, QJsonObject frame)
{
	std::lock_guard<std::mutex> guard(lock);
	if (done.load())
		return;
	frames[size_t(index)] = std::move(frame);
	if (framesDone++ == 0)
		size = frameSize;
	if (framesDone == wanted.count)
		done = true;
}

void GrabJob::fail(const QString &message)
{
	std::lock_guard<std::mutex> guard(lock);
	if (done.load())
		return;
	error = message;
	done = true;
}

ProgramCapture::ProgramCapture(const FrameCounter &counter) : frames(counter)
{
	writers.setMaxThreadCount(2);
	obs_add_tick_callback(&ProgramCapture::onTick, this);
	obs_add_main_rendered_callback(&ProgramCapture::onRendered, this);
}

ProgramCapture::~ProgramCapture()
{
	/* Both callbacks run under OBS's draw-callback mutex, which removal takes: none runs after. */
	obs_remove_main_rendered_callback(&ProgramCapture::onRendered, this);
	obs_remove_tick_callback(&ProgramCapture::onTick, this);
	/* The workers run this module's code, which must not be unloaded under them: at most one PNG
	 * per worker is waited for. */
	writers.clear();
	writers.waitForDone();
	if (stage) {
		obs_enter_graphics();
		releaseStage();
		obs_leave_graphics();
	}
}

void ProgramCapture::add(const std::shared_ptr<GrabJob> &job)
{
	std::lock_guard<std::mutex> guard(lock);
	waiting.push_back(job);
}

void ProgramCapture::onTick(void *self, float)
{
	auto *capture = static_cast<ProgramCapture *>(self);
	/* Ticks run first in an iteration of the graphics loop, before the sources tick and the
	 * program is drawn. */
	std::lock_guard<std::mutex> guard(capture->lock);
	capture->armed.insert(capture->armed.end(), capture->waiting.begin(), capture->waiting.end());
	capture->waiting.clear();
}

void ProgramCapture::onRendered(void *self)
{
	static_cast<ProgramCapture *>(self)->captureFrame();
}

void ProgramCapture::captureFrame()
{
	const auto gone = [](const std::weak_ptr<GrabJob> &weak) {
		const std::shared_ptr<GrabJob> job = weak.lock();
		return !job || job->finished() || job->captured >= job->request().count;
	};
	armed.erase(std::remove_if(armed.begin(), armed.end(), gone), armed.end());
	if (armed.empty()) {
		releaseStage();
		return;
	}
	/* This runs after every canvas's mix is drawn; the program is the main canvas, whose texture
	 * is then still the render target. */
	gs_texture_t *texture = obs_get_main_texture();
	if (!texture || gs_get_render_target() != texture)
		return;

	const auto frame = int64_t(frames.rendered());
	const auto timestamp = int64_t(os_gettime_ns());
	QString error;
	const QImage image = copyTexture(texture, &error);
	const int64_t bytes = image.sizeInBytes();
	for (const std::weak_ptr<GrabJob> &weak : armed) {
		const std::shared_ptr<GrabJob> job = weak.lock();
		if (!job)
			continue;
		const int index = job->captured++;
		if (image.isNull()) {
			job->fail(error);
			continue;
		}
		if (bytesWithWriters.load() + bytes > MaxBytesWithWriters) {
			job->fail("frames came faster than they could be written: ask for fewer, or for "
				  "statistics only");
			continue;
		}
		bytesWithWriters += bytes;
		writers.start([this, job, index, image, frame, timestamp, bytes] {
			writeFrame(*job, index, image, frame, timestamp);
			bytesWithWriters -= bytes;
		});
	}
	armed.erase(std::remove_if(armed.begin(), armed.end(), gone), armed.end());
	if (armed.empty())
		releaseStage();
}

QImage ProgramCapture::copyTexture(gs_texture_t *texture, QString *error)
{
	const gs_color_format format = gs_texture_get_color_format(texture);
	QImage::Format imageFormat;
	switch (format) {
	case GS_BGRA:
	case GS_BGRX:
		imageFormat = QImage::Format_ARGB32;
		break;
	case GS_RGBA:
		imageFormat = QImage::Format_RGBA8888;
		break;
	default:
		*error = QString("the program is drawn in colour format %1, which grab does not read").arg(int(format));
		return {};
	}
	const uint32_t width = gs_texture_get_width(texture);
	const uint32_t height = gs_texture_get_height(texture);
	if (stage && (gs_stagesurface_get_width(stage) != width || gs_stagesurface_get_height(stage) != height ||
		      gs_stagesurface_get_color_format(stage) != format))
		releaseStage();
	if (!stage)
		stage = gs_stagesurface_create(width, height, format);
	if (!stage) {
		*error = "could not create a staging surface for the program";
		return {};
	}
	/* Copying and mapping in one frame makes the graphics thread wait for the GPU once per frame
	 * grabbed; frames that no grab asks for are not touched. */
	gs_stage_texture(stage, texture);
	uint8_t *data = nullptr;
	uint32_t linesize = 0;
	if (!gs_stagesurface_map(stage, &data, &linesize)) {
		*error = "could not read the program texture";
		return {};
	}
	QImage image(int(width), int(height), imageFormat);
	if (!image.isNull()) {
		for (uint32_t y = 0; y < height; ++y)
			std::memcpy(image.scanLine(int(y)), data + size_t(y) * linesize, size_t(width) * 4);
	}
	gs_stagesurface_unmap(stage);
	if (image.isNull())
		*error = "out of memory for the program frame";
	return image;
}

void ProgramCapture::releaseStage()
{
	if (!stage)
		return;
	gs_stagesurface_destroy(stage);
	stage = nullptr;
}

} // namespace studio
