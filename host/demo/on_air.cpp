/*
 * Turns grab replies into per-frame statistics and finds among them the first frame whose picture
 * changed after a proposal. ProgramWatch opens one local socket per grab and starts a new grab on
 * a timer every half grab, so the bursts overlap. Every reply's frames go into a map keyed by
 * frame number, which drops duplicates and keeps the frames in order. findOnAir then walks those
 * frames, placing each stamp on the wall clock through a ClockBridge offset. Replies are collected
 * only while an event loop runs, which waitForReplies supplies.
 */
#include "on_air.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>
#include <cmath>
#include <ctime>

namespace vt::onair {

namespace {

// Statistics are rounded to 1/100 by "grab"; a change of picture moves them by far more.
constexpr double kSameTolerance = 0.05;
// The next grab starts when half of the last one's frames are in (at 30 fps): every frame is in
// two grabs, so a grab started late (the event loop was busy) still leaves no gap.
constexpr int kFrameMsAt30Fps = 33;
// A change is looked for this long after the apply before the frames are said to end too soon.
constexpr double kCoverAfterApplyMs = 200;

qint64 readNs(clockid_t clock)
{
	timespec now{};
	clock_gettime(clock, &now);
	// tv_sec is widened to qint64 before the multiply, so the nanosecond count does not overflow.
	return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

FrameStats statsOf(const QJsonObject &frame)
{
	FrameStats stats;
	// A frame without a number reads as -1.
	stats.frame = frame.value("frame").toInteger(-1);
	stats.timestampNs = frame.value("timestampNs").toInteger();
	const QJsonArray mean = frame.value("mean").toArray();
	// A missing channel reads as 0, since an out-of-range array element is undefined.
	for (int channel = 0; channel < 3; ++channel)
		stats.mean[channel] = mean.at(channel).toDouble();
	stats.chroma = frame.value("chroma").toDouble();
	return stats;
}

} // namespace

QList<FrameStats> framesOf(const QJsonObject &grabReply)
{
	QList<FrameStats> frames;
	if (!grabReply.value("ok").toBool())
		return frames;
	// A reply without a frames array is itself the statistics of one frame.
	if (!grabReply.contains("frames")) {
		frames.append(statsOf(grabReply));
		return frames;
	}
	for (const QJsonValue &frame : grabReply.value("frames").toArray())
		frames.append(statsOf(frame.toObject()));
	return frames;
}

bool looksDifferent(const FrameStats &a, const FrameStats &b)
{
	for (int channel = 0; channel < 3; ++channel) {
		// Any one channel, or the chroma, moving by more than 0.05 counts as a change: means of
		// 0.41 and 0.47 differ, while 0.41 and 0.45 do not.
		if (std::fabs(a.mean[channel] - b.mean[channel]) > kSameTolerance)
			return true;
	}
	return std::fabs(a.chroma - b.chroma) > kSameTolerance;
}

ClockBridge::ClockBridge()
{
	qint64 narrowest = -1;
	// Each try reads the wall clock between two monotonic reads, and the try whose two reads lie
	// closest is kept, with their midpoint taken as the moment of the wall read. For example,
	// reads of 1000 and 1400 ns around wall time W give an offset of W - 1200.
	for (int attempt = 0; attempt < 16; ++attempt) {
		const qint64 monotonicBefore = readNs(CLOCK_MONOTONIC);
		const qint64 wall = readNs(CLOCK_REALTIME);
		const qint64 monotonicAfter = readNs(CLOCK_MONOTONIC);
		const qint64 width = monotonicAfter - monotonicBefore;
		if (narrowest < 0 || width < narrowest) {
			narrowest = width;
			offsetNs = wall - (monotonicBefore + width / 2);
		}
	}
}

double ClockBridge::wallMs(qint64 monotonicNs) const
{
	// The offset is added in integer nanoseconds; only the final millisecond value is a double.
	return double(monotonicNs + offsetNs) / 1e6;
}

OnAir findOnAir(const QList<FrameStats> &frames, const ClockBridge &clock, double proposedMs, double appliedMs,
		double untilMs)
{
	OnAir result;
	qsizetype beforeIndex = -1;
	// The loop stops at the first frame stamped at or after the proposal, so beforeIndex is the
	// last frame before it; this relies on the frames being in time order.
	for (qsizetype i = 0; i < frames.size() && clock.wallMs(frames.at(i).timestampNs) < proposedMs; ++i)
		beforeIndex = i;
	if (beforeIndex < 0) {
		result.problem = frames.isEmpty() ? "no frames" : "the frames begin after the proposal";
		return result;
	}
	result.before = frames.at(beforeIndex);
	// This starts at the before frame, so when no frame finished between the proposal and the
	// apply, framesAfterApplied equals framesAfterPropose.
	qint64 lastBeforeApplied = result.before.frame;
	double lastSeenMs = clock.wallMs(result.before.timestampNs);
	bool stopped = false;
	for (qsizetype i = beforeIndex + 1; i < frames.size(); ++i) {
		const FrameStats &frame = frames.at(i);
		const double atMs = clock.wallMs(frame.timestampNs);
		// Reaching untilMs is a normal end, because later frames belong to the next proposal; no
		// problem is reported.
		if (atMs >= untilMs) {
			stopped = true;
			break;
		}
		// A gap in frame numbers means the first change might lie in a frame never seen, so the
		// search gives up. For example, 41 followed by 44 reports frames 42 to 43 missing.
		if (frame.frame != frames.at(i - 1).frame + 1) {
			result.problem =
			    QString("frames %1 to %2 are missing").arg(frames.at(i - 1).frame + 1).arg(frame.frame - 1);
			return result;
		}
		lastSeenMs = atMs;
		if (atMs < appliedMs)
			lastBeforeApplied = frame.frame;
		// Each frame is compared with the frame before the proposal, not with its neighbour.
		if (looksDifferent(frame, result.before)) {
			result.changed = true;
			result.shown = frame;
			result.shownAtMs = atMs;
			// For example, a before frame of 100, the last frame before the apply at 103 and a
			// change in frame 105 give 5 frames after the proposal and 2 after the apply.
			result.framesAfterPropose = int(frame.frame - result.before.frame);
			result.framesAfterApplied = int(frame.frame - lastBeforeApplied);
			return result;
		}
	}
	// Frames that run out before untilMs, and less than 200 ms after the apply, cannot rule out a
	// later change, so this is reported as a problem rather than as unchanged.
	if (!stopped && lastSeenMs < appliedMs + kCoverAfterApplyMs)
		result.problem = "the frames end too soon after the apply";
	return result;
}

QMap<QString, QJsonObject> helperProposals(const QString &pilotRoot)
{
	QMap<QString, QJsonObject> proposals;
	QFile file(pilotRoot + "/helper-stderr.log");
	// A log that cannot be opened gives an empty map.
	if (!file.open(QIODevice::ReadOnly))
		return proposals;
	static const QByteArray prefix = "propose ";
	while (!file.atEnd()) {
		const QByteArray line = file.readLine().trimmed();
		if (!line.startsWith(prefix))
			continue;
		const QJsonObject proposal = QJsonDocument::fromJson(line.mid(prefix.size())).object();
		// Lines without an id are dropped, including unparsable JSON, which yields an empty
		// object; a later line with the same id replaces an earlier one.
		if (proposal.contains("id"))
			proposals.insert(proposal.value("id").toString(), proposal);
	}
	return proposals;
}

ProgramWatch::ProgramWatch(QString controlSocket, int frames) : control(std::move(controlSocket)), framesPerGrab(frames)
{
	// With the default of 90 frames, grabs start 90 * 33 / 2 = 1485 ms apart, about half of a
	// three-second grab at 30 fps.
	stagger.setInterval(framesPerGrab * kFrameMsAt30Fps / 2);
	QObject::connect(&stagger, &QTimer::timeout, [this] { startGrab(); });
}

ProgramWatch::~ProgramWatch() = default;

void ProgramWatch::start()
{
	// The first grab starts at once, because the timer only fires after its first interval.
	startGrab();
	stagger.start();
}

void ProgramWatch::stop()
{
	stagger.stop();
}

bool ProgramWatch::waitForReplies(int timeoutMs)
{
	QElapsedTimer waited;
	waited.start();
	const auto pending = [this] {
		// A grab counts as pending while its socket stays connected; the readyRead handler
		// disconnects once the reply line is in.
		return std::any_of(grabs.begin(), grabs.end(), [](const std::unique_ptr<QLocalSocket> &socket) {
			return socket->state() == QLocalSocket::ConnectedState;
		});
	};
	while (pending() && waited.elapsed() < timeoutMs) {
		QEventLoop loop;
		QTimer::singleShot(20, &loop, &QEventLoop::quit);
		loop.exec();
	}
	return !pending();
}

void ProgramWatch::startGrab()
{
	// Disconnected sockets are dropped before each new grab, so the vector holds only grabs still
	// under way.
	grabs.erase(std::remove_if(grabs.begin(), grabs.end(),
				   [](const std::unique_ptr<QLocalSocket> &socket) {
					   return socket->state() == QLocalSocket::UnconnectedState;
				   }),
		    grabs.end());
	auto socket = std::make_unique<QLocalSocket>();
	QLocalSocket *grab = socket.get();
	QObject::connect(grab, &QLocalSocket::readyRead, [this, grab] {
		// The handler waits for a whole line; a partial reply stays buffered until the next
		// readyRead.
		if (!grab->canReadLine())
			return;
		const QJsonObject reply = QJsonDocument::fromJson(grab->readLine()).object();
		if (!reply.value("ok").toBool())
			failures.append(reply.value("error").toString("no reply"));
		// Inserting by frame number merges overlapping grabs, so a frame seen in two grabs is
		// stored once.
		for (const FrameStats &frame : framesOf(reply))
			seen.insert(frame.frame, frame);
		grab->disconnectFromServer();
	});
	grab->connectToServer(control);
	// A failed connect is recorded, and the socket is destroyed on return because it was never
	// added to grabs.
	if (!grab->waitForConnected(2000)) {
		failures.append("cannot reach " + control + ": " + grab->errorString());
		return;
	}
	grab->write(
	    QJsonDocument(QJsonObject{{"op", "grab"}, {"count", framesPerGrab}}).toJson(QJsonDocument::Compact) + '\n');
	grab->waitForBytesWritten(2000);
	// The socket is added only after the request is written, and pending() then sees it until its
	// reply arrives.
	grabs.push_back(std::move(socket));
}

} // namespace vt::onair
