// On air: from the helper sending a proposal to the first program frame that shows it, in the real
// OBS Studio started by studio-host with the real helper. For privacy (the curtain closes), an open
// night (the picture turns gray) and artwork (the picture over the closed curtain), each run:
//   - the time from the helper's send ("due") to that frame, as the benchmark's manual time;
//   - "frames": program frames OBS finished from the send until that one, that one included;
//   - "frames_after_applied": the same from the plug-in's "executed" event; goal: at most 2, the
//     change in the first frame rendered after the tick that applied it;
//   - "propose_to_applied_ms" and "applied_to_on_air_ms".
// A statistics-only grab of consecutive frames is under way before each proposal goes out; the
// first frame whose picture differs from the last one before the send is the one that shows it
// (on_air.h). Each run starts from day (curtain open, colour) and a day proposal puts it back;
// artwork shows only over the closed curtain, so privacy goes first there.
//
// Runs on its own (it starts and quits OBS): build/bench/on_air/bench_on_air
#include "on_air.h"
#include "studio_session.h"

#include <benchmark/benchmark.h>

#include <QBuffer>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QJsonDocument>
#include <QLinearGradient>
#include <QPainter>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr int kRuns = 10;
// Frames taken per run, from before the send: 2 s at OBS's 30 fps.
constexpr int kBurstFrames = 60;
constexpr int kAckTimeoutMs = 10000;

struct Sample {
	double proposeToOnAirMs = 0;
	double proposeToAppliedMs = 0;
	double appliedToOnAirMs = 0;
	int frames = 0;
	int framesAfterApplied = 0;
	double frameMs = 0;
};

std::unique_ptr<QTemporaryDir> workDir;
std::unique_ptr<vt::test::StudioSession> session;
QString artworkHash;
// By effect, in the order they ran.
std::vector<std::pair<std::string, std::vector<Sample>>> samples;

const QJsonObject kDay{{"action", "phase"}, {"night", false}, {"mode", "open"}, {"standby", false}};
const QJsonObject kPrivacy{{"action", "privacy"}};
const QJsonObject kOpenNight{{"action", "phase"}, {"night", true}, {"mode", "open"}, {"standby", false}};

// The probe scene's colour picture (at the curtain's size, which the probe scene also keeps it at):
// a gray night and the curtain each change it plainly.
bool writeColourCard(const QString &path)
{
	QImage card(1280, 720, QImage::Format_RGB32);
	QPainter painter(&card);
	const QColor bars[] = {{235, 235, 16}, {16, 235, 235}, {16, 235, 16}, {235, 16, 235}, {235, 16, 16}};
	for (int i = 0; i < 5; ++i)
		painter.fillRect(i * 256, 0, 256, 720, bars[i]);
	painter.end();
	return card.save(path, "PNG");
}

// A picture in the pilot root's artwork cache under its own digest, as the helper leaves one.
QString storeArtwork(const QString &root)
{
	QImage image(640, 360, QImage::Format_RGB32);
	QPainter painter(&image);
	QLinearGradient sky(0, 0, 0, 360);
	sky.setColorAt(0.0, QColor(20, 30, 90));
	sky.setColorAt(1.0, QColor(200, 120, 40));
	painter.fillRect(image.rect(), sky);
	painter.end();
	QByteArray jpeg;
	QBuffer buffer(&jpeg);
	buffer.open(QIODevice::WriteOnly);
	if (!image.save(&buffer, "JPEG", 90))
		return {};
	const QString hash = QString::fromLatin1(QCryptographicHash::hash(jpeg, QCryptographicHash::Sha256).toHex());
	QDir().mkpath(root + "/artwork-cache");
	QFile file(root + "/artwork-cache/" + hash + ".jpg");
	return file.open(QIODevice::WriteOnly) && file.write(jpeg) == jpeg.size() ? hash : QString();
}

// Has the helper send the proposal; the id it went out under, once the helper has reported it.
QString propose(const QJsonObject &proposal, QJsonObject *sent)
{
	const QMap<QString, QJsonObject> before = vt::onair::helperProposals(session->pilotRoot());
	session->propose(proposal);
	QString id;
	const bool reported = QTest::qWaitFor(
	    [&] {
		    const QMap<QString, QJsonObject> now = vt::onair::helperProposals(session->pilotRoot());
		    for (auto it = now.begin(); it != now.end(); ++it) {
			    if (!before.contains(it.key())) {
				    id = it.key();
				    *sent = it.value();
				    return true;
			    }
		    }
		    return false;
	    },
	    kAckTimeoutMs);
	return reported ? id : QString();
}

bool proposeAndWait(const QJsonObject &proposal, QString *error)
{
	QJsonObject sent;
	const QString id = propose(proposal, &sent);
	if (id.isEmpty() || !session->waitForEventFor("ack-durable", id, kAckTimeoutMs)) {
		*error = QString("no ack for %1").arg(QString::fromUtf8(QJsonDocument(proposal).toJson()));
		return false;
	}
	if (!session->eventFor("ack-durable", id).value("success").toBool()) {
		*error = "the plug-in could not apply " + QString::fromUtf8(QJsonDocument(proposal).toJson());
		return false;
	}
	return true;
}

std::vector<Sample> &samplesOf(const std::string &name)
{
	for (auto &[effect, runs] : samples) {
		if (effect == name)
			return runs;
	}
	return samples.emplace_back(name, std::vector<Sample>()).second;
}

double medianFrameMs(const QList<vt::onair::FrameStats> &frames)
{
	std::vector<double> gaps;
	for (qsizetype i = 1; i < frames.size(); ++i)
		gaps.push_back(double(frames.at(i).timestampNs - frames.at(i - 1).timestampNs) / 1e6);
	if (gaps.empty())
		return 0;
	std::nth_element(gaps.begin(), gaps.begin() + qsizetype(gaps.size() / 2), gaps.end());
	return gaps.at(gaps.size() / 2);
}

std::optional<Sample> measure(const QJsonObject &proposal, QString *error)
{
	const vt::onair::ClockBridge clock;
	vt::onair::ProgramWatch watch(session->controlSocket(), kBurstFrames);
	// One burst, with none to follow: two seconds of frames cover the change.
	watch.start();
	watch.stop();
	// Answers only once the burst above is taking frames too.
	session->grab();
	QJsonObject sent;
	const QString id = propose(proposal, &sent);
	const bool acked = !id.isEmpty() && session->waitForEventFor("ack-durable", id, kAckTimeoutMs);
	watch.waitForReplies(kAckTimeoutMs);
	if (!acked) {
		*error = "no ack";
		return std::nullopt;
	}
	if (!watch.errors().isEmpty()) {
		*error = "grab: " + watch.errors().join("; ");
		return std::nullopt;
	}
	const double proposedMs = sent.value("due").toDouble();
	const double appliedMs = session->eventFor("executed", id).value("at").toDouble();
	const QList<vt::onair::FrameStats> frames = watch.frames();
	const vt::onair::OnAir onAir =
	    vt::onair::findOnAir(frames, clock, proposedMs, appliedMs, std::numeric_limits<double>::infinity());
	if (!onAir.problem.isEmpty() || !onAir.changed) {
		*error =
		    onAir.problem.isEmpty() ? QString("not on air within %1 frames").arg(kBurstFrames) : onAir.problem;
		return std::nullopt;
	}
	Sample sample;
	sample.proposeToOnAirMs = onAir.shownAtMs - proposedMs;
	sample.proposeToAppliedMs = appliedMs - proposedMs;
	sample.appliedToOnAirMs = onAir.shownAtMs - appliedMs;
	sample.frames = onAir.framesAfterPropose;
	sample.framesAfterApplied = onAir.framesAfterApplied;
	sample.frameMs = medianFrameMs(frames);
	return sample;
}

void onAir(benchmark::State &state, const std::string &name, const QJsonObject &setUp, const QJsonObject &proposal)
{
	for (auto _ : state) {
		QString error;
		if (!setUp.isEmpty() && !proposeAndWait(setUp, &error)) {
			state.SkipWithError(error.toUtf8().constData());
			break;
		}
		const std::optional<Sample> sample = measure(proposal, &error);
		if (!sample) {
			state.SkipWithError(error.toUtf8().constData());
			break;
		}
		state.SetIterationTime(sample->proposeToOnAirMs / 1000.0);
		state.counters["frames"] = sample->frames;
		state.counters["frames_after_applied"] = sample->framesAfterApplied;
		state.counters["propose_to_applied_ms"] = sample->proposeToAppliedMs;
		state.counters["applied_to_on_air_ms"] = sample->appliedToOnAirMs;
		samplesOf(name).push_back(*sample);
		if (!proposeAndWait(kDay, &error)) {
			state.SkipWithError(error.toUtf8().constData());
			break;
		}
	}
}

double worst(const std::vector<double> &values)
{
	return *std::max_element(values.begin(), values.end());
}

double median(std::vector<double> values)
{
	std::sort(values.begin(), values.end());
	const size_t middle = values.size() / 2;
	return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

void registerEffect(const std::string &name, const QJsonObject &setUp, const QJsonObject &proposal)
{
	benchmark::RegisterBenchmark(("BM_OnAir/" + name).c_str(),
				     [=](benchmark::State &state) { onAir(state, name, setUp, proposal); })
	    ->Iterations(1)
	    ->Repetitions(kRuns)
	    ->UseManualTime()
	    ->Unit(benchmark::kMillisecond)
	    ->ComputeStatistics("max", [](const std::vector<double> &values) { return worst(values); })
	    ->ReportAggregatesOnly(true);
}

void printSummary()
{
	std::printf("\nOn air: the first program frame that shows the change, from the helper's send and from the "
		    "plug-in's \"executed\"\n");
	std::printf("%-8s %4s  %-19s %-17s %-19s %-17s %-13s %s\n", "effect", "runs", "send->on air ms", "frames",
		    "executed->on air ms", "frames", "send->exec ms", "frame ms");
	std::printf("%-8s %4s  %-19s %-17s %-19s %-17s %-13s %s\n", "", "", "median / worst", "median / worst",
		    "median / worst", "median / worst", "median", "median");
	int met = 0, total = 0;
	for (const auto &[name, runs] : samples) {
		std::vector<double> ms, frames, appliedMs, afterApplied, sendToApplied, frameMs;
		for (const Sample &sample : runs) {
			ms.push_back(sample.proposeToOnAirMs);
			frames.push_back(sample.frames);
			appliedMs.push_back(sample.appliedToOnAirMs);
			afterApplied.push_back(sample.framesAfterApplied);
			sendToApplied.push_back(sample.proposeToAppliedMs);
			frameMs.push_back(sample.frameMs);
			met += sample.framesAfterApplied <= 2;
			++total;
		}
		std::printf("%-8s %4zu  %7.0f / %-9.0f %6.1f / %-8.0f %7.0f / %-9.0f %6.1f / %-8.0f %-13.0f %.1f\n",
			    name.c_str(), runs.size(), median(ms), worst(ms), median(frames), worst(frames),
			    median(appliedMs), worst(appliedMs), median(afterApplied), worst(afterApplied),
			    median(sendToApplied), median(frameMs));
	}
	if (total > 0)
		std::printf("on air at most 2 frames after \"executed\": %d of %d runs\n", met, total);
}

bool startSession()
{
	workDir = std::make_unique<QTemporaryDir>(QDir::tempPath() + "/vantorra-bench-on-air-XXXXXX");
	const QString root = workDir->path() + "/pilot";
	session = std::make_unique<vt::test::StudioSession>(workDir->path() + "/obs-data", root);
	if (!QDir().mkpath(root) || !writeColourCard(root + "/color-fixture.png"))
		return false;
	artworkHash = storeArtwork(root);
	return !artworkHash.isEmpty() && session->startResumed();
}

} // namespace

int main(int argc, char **argv)
{
	if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
		qputenv("QT_QPA_PLATFORM", "offscreen");
	// studio-host and the module's data are where this build put them, unless the caller says.
	if (qEnvironmentVariableIsEmpty("VT_RUNDIR"))
		qputenv("VT_RUNDIR", VT_BENCH_RUNDIR);
	if (qEnvironmentVariableIsEmpty("VT_MODULE_DATA_DIR"))
		qputenv("VT_MODULE_DATA_DIR", VT_BENCH_MODULE_DATA_DIR);
	QGuiApplication app(argc, argv);
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	if (!startSession()) {
		std::fprintf(stderr, "bench_on_air: studio-host with the plug-in and helper did not come up\n");
		return 1;
	}
	registerEffect("privacy", {}, kPrivacy);
	registerEffect("night", {}, kOpenNight);
	registerEffect("artwork", kPrivacy, QJsonObject{{"action", "artwork"}, {"hash", artworkHash}});
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	printSummary();
	session->driver({{"op", "quit"}});
	const int exitCode = session->waitForExit();
	session.reset();
	return exitCode == 0 ? 0 : 1;
}
