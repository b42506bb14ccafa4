// How many 50 ms ticks a proposal takes from the queue to OBS (propose-to-applied) and from OBS to
// the helper (applied-to-ack), over many proposals against a real journal and real libobs, with the
// length of the ticks that did the work. Expected: applied on the tick after the write-ahead save
// settles, acked on the next tick; no tick longer than 5 ms.
#include "armed_controller.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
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

// Runs proposals made by next(serial) one after another and reports the delays in ticks and the
// length of the ticks, the worst one being what the OBS UI thread is held up by at most.
void runProposals(benchmark::State &state, const std::function<QJsonObject(int serial)> &next)
{
	vt::test::ArmedController armed;
	armed.resume();
	std::vector<double> toApplied, toAck, tickUs;
	int serial = 0;
	for (auto _ : state) {
		QJsonObject proposal = next(++serial);
		proposal.insert("id", QString("bench-%1").arg(serial));
		proposal.insert("epoch", armed.c().currentEpoch());
		proposal.insert("expires", double(armed.clock.now() + 60000));
		vt::ControllerProbe::pendingProposals(armed.c()).append(proposal);
		int ticks = 0, appliedAt = -1;
		while (vt::test::eventsNamed(armed.path(), "ack-durable").size() < serial && ticks < 200) {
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
	}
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

BENCHMARK(BM_ProposalDelaysInTicks)->Iterations(40)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PhaseProposalTicks)->Iterations(40)->Unit(benchmark::kMillisecond);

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
