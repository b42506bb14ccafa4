// The supervision tick on the UI thread: the cost of splitting and handling a full 64 KiB read of
// helper lines, as a ratio to bare JSON parsing of the same bytes (goal: at most 1.5), the handling
// alone, and the cost of an idle tick.
#include "controller/controller.h"
#include "plugin_fixture.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QJsonDocument>
#include <QTemporaryDir>

namespace vt {

struct ControllerProbe {
	static QString &sessionId(Controller &c) { return c.sessionId; }
	static QByteArray &helperReadBuffer(Controller &c) { return c.helperReadBuffer; }
};

} // namespace vt

namespace {

constexpr const char *kSession = "0b7c5a8e-4f0e-4a43-9d6f-3f2a1c9e7b21";

// As many heartbeat lines as fit in the 64 KiB a tick may keep unsplit.
QByteArray helperLines()
{
	const QByteArray line =
	    QJsonDocument(QJsonObject{{"session", kSession}, {"type", "heartbeat"}}).toJson(QJsonDocument::Compact) +
	    '\n';
	return line.repeated(65536 / line.size());
}

void BM_ParseLinesOnly(benchmark::State &state)
{
	const QByteArray bytes = helperLines();
	for (auto _ : state) {
		qsizetype start = 0;
		for (qsizetype end; (end = bytes.indexOf('\n', start)) >= 0; start = end + 1)
			benchmark::DoNotOptimize(QJsonDocument::fromJson(bytes.mid(start, end - start)).object());
	}
	state.SetBytesProcessed(int64_t(state.iterations()) * bytes.size());
}

void BM_TickFull64KiBRead(benchmark::State &state)
{
	QTemporaryDir root;
	vt::test::resetObs();
	vt::Controller controller(root.path());
	vt::ControllerProbe::sessionId(controller) = kSession;
	const QByteArray bytes = helperLines();
	for (auto _ : state) {
		state.PauseTiming();
		vt::ControllerProbe::helperReadBuffer(controller) = bytes;
		state.ResumeTiming();
		controller.tick();
	}
	state.SetBytesProcessed(int64_t(state.iterations()) * bytes.size());
}

// The tick's share beyond parsing: the messages handled, already parsed.
void BM_HandleParsedLines(benchmark::State &state)
{
	QTemporaryDir root;
	vt::test::resetObs();
	vt::Controller controller(root.path());
	vt::ControllerProbe::sessionId(controller) = kSession;
	const QByteArray bytes = helperLines();
	QList<QJsonObject> messages;
	qsizetype start = 0;
	for (qsizetype end; (end = bytes.indexOf('\n', start)) >= 0; start = end + 1)
		messages.append(QJsonDocument::fromJson(bytes.mid(start, end - start)).object());
	for (auto _ : state) {
		// As the tick does: one clock reading for the whole read.
		const int64_t now = QDateTime::currentMSecsSinceEpoch();
		for (const QJsonObject &message : messages)
			controller.handleHelperMessage(message, now);
	}
	state.SetBytesProcessed(int64_t(state.iterations()) * bytes.size());
}

void BM_TickIdle(benchmark::State &state)
{
	QTemporaryDir root;
	vt::test::resetObs();
	vt::Controller controller(root.path());
	for (auto _ : state)
		controller.tick();
}

BENCHMARK(BM_ParseLinesOnly);
BENCHMARK(BM_TickFull64KiBRead);
BENCHMARK(BM_HandleParsedLines);
BENCHMARK(BM_TickIdle);

} // namespace

int main(int argc, char **argv)
{
	QCoreApplication app(argc, argv);
	benchmark::Initialize(&argc, argv);
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	return 0;
}
