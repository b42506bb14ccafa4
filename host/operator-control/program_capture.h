/* Reads the program as OBS composes it: the main canvas's texture, copied off the GPU on the
 * graphics thread right after OBS has drawn it, then measured and written as PNG by worker threads,
 * so that neither the graphics thread nor the UI thread waits for the encoder. */
#pragma once

#include "frame_counter.h"

#include <obs.h>

#include <QImage>
#include <QJsonObject>
#include <QRect>
#include <QSize>
#include <QStringList>
#include <QThreadPool>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace studio {

/* What one grab asks for, checked before it is queued. */
struct GrabRequest {
	/* Consecutive frames to capture. */
	int count = 1;
	/* The reply lists every frame in "frames" (the request named a count). */
	bool listFrames = false;
	/* One PNG per frame, or none: statistics only. */
	QStringList files;
	/* Where "mean" and "chroma" are measured; the whole frame when empty. */
	QRect rect;
};

/* One grab on its way: frames come off the graphics thread, are measured and written by the
 * workers, and the reply is put together on the UI thread once all of them are done. */
class GrabJob {
public:
	explicit GrabJob(GrabRequest request) : wanted(std::move(request)), frames(size_t(wanted.count)) {}

	const GrabRequest &request() const { return wanted; }
	bool finished() const { return done.load(); }
	/* The whole reply, for the UI thread once finished() holds. */
	QJsonObject reply() const;

	/* Workers: frame `index` of this grab is measured (and written). */
	void frameDone(int index, const QSize &size, QJsonObject frame);
	/* Any thread: the grab fails with this error; the first one counts. */
	void fail(const QString &error);

	/* Frames taken so far; touched by the graphics thread only. */
	int captured = 0;

private:
	const GrabRequest wanted;
	mutable std::mutex lock;
	std::vector<QJsonObject> frames;
	int framesDone = 0;
	QSize size;
	QString error;
	std::atomic<bool> done{false};
};

class ProgramCapture {
public:
	explicit ProgramCapture(const FrameCounter &frames);
	/* Removes the graphics callbacks and waits for the frames already with the workers. */
	~ProgramCapture();
	ProgramCapture(const ProgramCapture &) = delete;
	ProgramCapture &operator=(const ProgramCapture &) = delete;

	/* UI thread: the grab takes the frames of the graphics loop's iterations that begin after
	 * this call, so whatever was changed before it (including a source's deferred update, applied
	 * as its iteration ticks) is in them. The job is held weakly: a grab whose reply is gone is
	 * dropped. */
	void add(const std::shared_ptr<GrabJob> &job);

private:
	static void onTick(void *self, float seconds);
	static void onRendered(void *self);
	void captureFrame();
	/* Copies the composed frame into memory; a null image with *error set when it cannot. */
	QImage copyTexture(gs_texture_t *texture, QString *error);
	void releaseStage();

	const FrameCounter &frames;

	std::mutex lock;
	/* Grabs queued since the last tick (UI thread in, graphics thread out). */
	std::vector<std::weak_ptr<GrabJob>> waiting;

	/* Graphics thread only: the grabs that take this and the next frames, and the surface the
	 * frames are copied through while any is under way. */
	std::vector<std::weak_ptr<GrabJob>> armed;
	gs_stagesurf_t *stage = nullptr;

	/* Bytes of frames handed to the workers and not yet written. */
	std::atomic<int64_t> bytesWithWriters{0};
	QThreadPool writers;
};

} // namespace studio
