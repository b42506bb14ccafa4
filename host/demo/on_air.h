// When a proposal is on air: the first program frame that shows it, found in the statistics of
// consecutive frames taken with studio-host's "grab", and put on the plug-in's clock.
//
// The plug-in's event log and the helper stamp wall-clock milliseconds; "grab" stamps each frame
// with os_gettime_ns(), which is CLOCK_MONOTONIC on Linux (libobs/util/platform-nix.c). Both
// clocks are read on the same machine, so one offset between them, measured here, puts the frames
// on the wall clock.
#pragma once

#include <QJsonObject>
#include <QList>
#include <QLocalSocket>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <memory>
#include <vector>

namespace vt::onair {

// One program frame as "grab" measured it.
struct FrameStats {
	qint64 frame = 0;
	// os_gettime_ns() on OBS's graphics thread right after the frame was drawn.
	qint64 timestampNs = 0;
	double mean[3] = {0, 0, 0};
	double chroma = 0;
};

// The frames of a "grab" reply with "count" (or the one frame without it); empty for a refusal.
QList<FrameStats> framesOf(const QJsonObject &grabReply);

// Whether two frames show different pictures: the statistics of one unchanged picture are the
// same from frame to frame (the rendering is deterministic), so any step beyond rounding counts.
bool looksDifferent(const FrameStats &a, const FrameStats &b);

// Wall clock minus CLOCK_MONOTONIC, read as one pair of the two clocks: of a few tries, the one
// whose monotonic reads lie closest around the wall-clock read.
class ClockBridge {
public:
	ClockBridge();
	// The wall-clock time of a monotonic stamp, in ms since the Unix epoch.
	double wallMs(qint64 monotonicNs) const;

private:
	qint64 offsetNs = 0;
};

// What the frames say about one proposal.
struct OnAir {
	// A frame after the proposal shows a different picture from the one before it.
	bool changed = false;
	// Why nothing can be said (the frames do not cover the proposal, or some are missing).
	QString problem;
	// The last frame drawn before the proposal was sent.
	FrameStats before;
	// The first frame whose picture differs from `before`, when changed.
	FrameStats shown;
	double shownAtMs = 0;
	// Frames drawn after the proposal was sent (and after it was applied) up to and including
	// `shown`: 1 when the first frame finished after that moment shows it.
	int framesAfterPropose = 0;
	int framesAfterApplied = 0;
};

// frames: consecutive program frames in order. Only frames finished before untilMs count (the next
// proposal's send time, so that its change is not taken for this one's).
OnAir findOnAir(const QList<FrameStats> &frames, const ClockBridge &clock, double proposedMs, double appliedMs,
		double untilMs);

// The proposals the helper reported on stderr ("propose {json}") in the pilot root's
// helper-stderr.log, by id.
QMap<QString, QJsonObject> helperProposals(const QString &pilotRoot);

// Keeps every program frame's statistics while it runs: "grab" replies only once its frames are
// all taken, so overlapping grabs, each started before the last one ends, leave no frame out.
// Needs a running event loop to collect the replies.
class ProgramWatch {
public:
	// framesPerGrab: each grab's frames; the next grab starts halfway through (at 30 fps).
	explicit ProgramWatch(QString controlSocket, int framesPerGrab = 90);
	~ProgramWatch();
	ProgramWatch(const ProgramWatch &) = delete;
	ProgramWatch &operator=(const ProgramWatch &) = delete;

	void start();
	// Starts no more grabs; the ones under way still answer.
	void stop();
	// Processes events until every grab has answered or the time is up.
	bool waitForReplies(int timeoutMs);

	// Every frame seen so far, in order.
	QList<FrameStats> frames() const { return seen.values(); }
	QStringList errors() const { return failures; }

private:
	void startGrab();

	QString control;
	int framesPerGrab;
	QTimer stagger;
	std::vector<std::unique_ptr<QLocalSocket>> grabs;
	QMap<qint64, FrameStats> seen;
	QStringList failures;
};

} // namespace vt::onair
