// How many 50 ms ticks a proposal takes from the queue to OBS (propose-to-applied) and from OBS to
// the helper (applied-to-ack), over many proposals against a real journal, with the length of the
// ticks that did the work. Expected: applied on the tick after the write-ahead save settles, acked
// on the next tick.
#include "armed_controller.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QThread>

#include <algorithm>

namespace {

constexpr int kTickMs = 50;

double percentile(std::vector<double> values, double p)
{
	std::sort(values.begin(), values.end());
	return values.empty() ? 0 : values[size_t(p * double(values.size() - 1))];
}

void BM_ProposalDelaysInTicks(benchmark::State &state)
{
	vt::test::ArmedController armed;
	armed.resume();
	std::vector<double> toApplied, toAck, tickUs;
	int serial = 0;
	for (auto _ : state) {
		const QString id = QString("bench-%1").arg(++serial);
		vt::ControllerProbe::pendingProposals(armed.c()).append(
		    {{"id", id},
		     {"epoch", armed.c().currentEpoch()},
		     {"volume", (serial % 10) / 10.0},
		     {"expires", double(armed.clock.now() + 60000)}});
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

BENCHMARK(BM_ProposalDelaysInTicks)->Iterations(40)->Unit(benchmark::kMillisecond);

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
