// How many 50 ms ticks a proposal takes from the queue to OBS (propose-to-applied) and from OBS to
// the helper (applied-to-ack), over many proposals against a real journal and real libobs, with the
// length of the ticks that did the work. Expected: applied on the tick after the write-ahead save
// settles, acked on the next tick; no tick longer than 5 ms. Also how the executed ids a pilot has
// collected weigh on execution: the record's size, the worst tick and the checkpoint's cost stay flat.
#include "armed_controller.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QUuid>
#include <QThread>

#include <algorithm>
#include <functional>

namespace {

constexpr int kTickMs = 50;

double percentile(std::vector<double> values, double p)
{
	std::sort(values.begin(), values.end());
	return values.empty() ? 0 : values[size_t(p * double(values.size() - 1))];
}

// Acknowledgements settled so far: no helper runs here, so each is logged as not delivered.
qsizetype acknowledged(const vt::test::ArmedController &armed)
{
	return vt::test::eventsNamed(armed.path(), "ack-durable").size() +
	       vt::test::eventsNamed(armed.path(), "ack-undelivered").size();
}

// Runs proposals made by next(serial) one after another and reports the delays in ticks and the
// length of the ticks, the worst one being what the OBS UI thread is held up by at most.
void runProposals(benchmark::State &state, const std::function<QJsonObject(int serial)> &next,
		  const std::function<void(vt::test::ArmedController &)> &history = {})
{
	vt::test::ArmedController armed;
	armed.resume();
	if (history)
		history(armed);
	std::vector<double> checkpointUs;
	std::vector<double> toApplied, toAck, tickUs;
	int serial = 0;
	for (auto _ : state) {
		QJsonObject proposal = next(++serial);
		proposal.insert("id", QString("bench-%1").arg(serial));
		proposal.insert("epoch", armed.c().currentEpoch());
		proposal.insert("expires", double(armed.clock.now() + 60000));
		vt::ControllerProbe::pendingProposals(armed.c()).append(proposal);
		int ticks = 0, appliedAt = -1;
		while (acknowledged(armed) < serial && ticks < 200) {
			QElapsedTimer timer;
			timer.start();
			armed.c().tick();
			tickUs.push_back(double(timer.nsecsElapsed()) / 1000.0);
			++ticks;
			if (appliedAt < 0 && !vt::ControllerProbe::pendingDurableAck(armed.c()).isEmpty())
				appliedAt = ticks;
			armed.clock.advance(kTickMs);
			QThread::msleep(kTickMs); // the journal's worker runs on real time
		}
		toApplied.push_back(appliedAt);
		toAck.push_back(ticks - appliedAt);
		// The UI thread's share of a checkpoint: the record built and made text.
		QElapsedTimer timer;
		timer.start();
		const QJsonObject record = armed.ownership().buildCheckpoint(
		    vt::readBack(vt::ControllerProbe::effects(armed.c())), armed.c().currentEpoch(), false);
		benchmark::DoNotOptimize(QJsonDocument(record).toJson(QJsonDocument::Compact));
		checkpointUs.push_back(double(timer.nsecsElapsed()) / 1000.0);
	}
	state.counters["record_bytes"] = double(QFileInfo(armed.path() + "/native-ownership.json").size());
	state.counters["checkpoint_us_median"] = percentile(checkpointUs, 0.5);
	state.counters["checkpoint_us_worst"] = percentile(checkpointUs, 1.0);
	state.counters["applied_ticks_median"] = percentile(toApplied, 0.5);
	state.counters["applied_ticks_worst"] = percentile(toApplied, 1.0);
	state.counters["ack_ticks_median"] = percentile(toAck, 0.5);
	state.counters["ack_ticks_worst"] = percentile(toAck, 1.0);
	state.counters["tick_us_median"] = percentile(tickUs, 0.5);
	state.counters["tick_us_worst"] = percentile(tickUs, 1.0);
}

void BM_ProposalDelaysInTicks(benchmark::State &state)
{
	runProposals(state, [](int serial) { return QJsonObject{{"volume", (serial % 10) / 10.0}}; });
}

// Night and day in turn: the curtain, the mutes and the grayscale filter change in real libobs
// on the tick that applies each one.
void BM_PhaseProposalTicks(benchmark::State &state)
{
	runProposals(state, [](int serial) {
		const bool night = serial % 2 == 1;
		return QJsonObject{
		    {"action", "phase"}, {"night", night}, {"mode", night ? "closed" : "open"}, {"standby", false}};
	});
}

QJsonObject volumeProposal(int serial)
{
	return QJsonObject{{"volume", (serial % 10) / 10.0}};
}

// The executed ids a pilot has collected over its life, one proposal every 10 s with the helper's
// 10 s expiry, passed through the same set operations as an execution. Flat in the history's
// length: an id is dropped once its proposal has expired.
void BM_ExecutionAfterHistory(benchmark::State &state)
{
	const int64_t executed = state.range(0);
	runProposals(state, volumeProposal, [executed](vt::test::ArmedController &armed) {
		vt::CompletedProposals &completed = armed.ownership().completed;
		const double start = double(armed.clock.now()) - double(executed) * 10000.0;
		for (int64_t i = 0; i < executed; ++i) {
			const double at = start + double(i) * 10000.0;
			completed.dropExpired(at);
			completed.insert(QUuid::createUuid().toString(QUuid::WithoutBraces), at + 10000.0);
		}
	});
}

// A record written before expiries were recorded, with every id since the ownership began: taken
// over at the cap, for the grace period.
void BM_ExecutionAfterRecordWithoutExpiries(benchmark::State &state)
{
	const int64_t executed = state.range(0);
	runProposals(state, volumeProposal, [executed](vt::test::ArmedController &armed) {
		QJsonArray ids;
		for (int64_t i = 0; i < executed; ++i)
			ids.append(QUuid::createUuid().toString(QUuid::WithoutBraces));
		armed.ownership().completed.readFrom(QJsonObject{{"completed", ids}}, double(armed.clock.now()));
	});
}

// The comparison of the owned state that every tick makes: everything the plug-in owns read back
// from libobs and compared by value, with the curtain closed (the most there is to read).
void BM_OwnedStateCheck(benchmark::State &state)
{
	vt::test::ArmedController armed;
	armed.resume();
	vt::ControllerProbe::pendingProposals(armed.c()).append(
	    QJsonObject{{"id", "privacy"},
			{"action", "privacy"},
			{"epoch", armed.c().currentEpoch()},
			{"expires", double(armed.clock.now() + 60000)}});
	for (int ticks = 0; ticks < 100 && acknowledged(armed) < 1; ++ticks) {
		armed.c().tick();
		armed.clock.advance(kTickMs);
		QThread::msleep(kTickMs);
	}
	vt::BroadcastEffects &effects = vt::ControllerProbe::effects(armed.c());
	for (auto _ : state)
		benchmark::DoNotOptimize(effects.compareOwnedState());
	state.counters["held"] = armed.c().isHeld() ? 1 : 0;
}

BENCHMARK(BM_ProposalDelaysInTicks)->Iterations(40)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExecutionAfterHistory)->Arg(0)->Arg(10000)->Arg(100000)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExecutionAfterRecordWithoutExpiries)
    ->Arg(0)
    ->Arg(10000)
    ->Arg(100000)
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PhaseProposalTicks)->Iterations(40)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OwnedStateCheck)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
	qputenv("QT_QPA_PLATFORM", "offscreen");
	QApplication app(argc, argv);
	benchmark::Initialize(&argc, argv);
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	return 0;
}
