// What the OBS UI thread pays to hand a record to the journal, against what one durable save of the
// same record costs the worker, and how many durable saves per second the disk allows.
//
// The figures depend on the file system under TMPDIR (fsync on tmpfs costs nothing).

#include "journal/durable_file.h"
#include "journal/ownership_journal.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

QString uuid(int n)
{
	return QString("6f1c2a9e-%1-4b7d-9c3e-2d5f8a1b%2").arg(n, 4, 16, QChar(u'0')).arg(n * 7919, 4, 16, QChar(u'0'));
}

// A write-ahead record as the plug-in makes it on a busy evening: a dozen audio sources, the
// artwork, the restore baseline, forty executed proposals and the proposal about to run.
QJsonObject realisticRecord()
{
	QJsonArray audioIds;
	QJsonArray audio;
	QJsonObject mutes;
	for (int i = 0; i < 12; ++i) {
		audioIds.append(uuid(100 + i));
		audio.append(QJsonObject{{"uuid", uuid(100 + i)},
					 {"name", QString("Room microphone %1").arg(i)},
					 {"muted", i % 3 == 0},
					 {"volume", 0.25 + i * 0.05}});
		mutes.insert(uuid(100 + i), i % 2 == 0);
	}
	const QJsonObject binding{
	    {"VT Probe", uuid(1)}, {"VT Probe Music", uuid(2)}, {"VT Broadcast Night Cover", uuid(3)},
	    {"audio", audioIds},   {"filter", uuid(4)},         {"collection", "Evening show"}};
	QJsonArray completed;
	for (int i = 0; i < 40; ++i)
		completed.append(QString("proposal-%1-%2").arg(1765000000 + i * 37).arg(i));
	return QJsonObject{
	    {"schema", 1},
	    {"binding", binding},
	    {"observed", QJsonObject{{"audio", audio},
				     {"filterPresent", true},
				     {"cover", false},
				     {"artwork", QJsonObject{{"hash", QString(64, QChar(u'e'))},
							     {"file", "/home/operator/pilot/artwork/round-12.png"},
							     {"visible", true}}},
				     {"grayscale", false},
				     {"saturation", 0.0},
				     {"binding", binding},
				     {"musicUUID", uuid(2)}}},
	    {"restore", QJsonObject{{"mutes", mutes}, {"filter", false}, {"curtain", false}}},
	    {"baseline", 0.8},
	    {"curtainOverride", false},
	    {"manualRevision", 3},
	    {"epoch", 17},
	    {"completed", completed},
	    {"prepared", QJsonObject{{"id", "proposal-1765009999-41"},
				     {"action", "night"},
				     {"night", true},
				     {"mode", "cover"},
				     {"gain", 0.5},
				     {"hash", QString(64, QChar(u'a'))}}}};
}

std::string compactText(const QJsonObject &record)
{
	return QJsonDocument(record).toJson(QJsonDocument::Compact).toStdString();
}

void waitUntilIdle(const vt::OwnershipJournal &journal)
{
	while (journal.isBusy())
		std::this_thread::sleep_for(std::chrono::microseconds(200));
}

// write() with the worker saving for real beside it: the caller's cost includes any contention for
// the lock with the worker taking records.
void BM_JournalWrite(benchmark::State &state)
{
	QTemporaryDir dir;
	vt::OwnershipJournal journal(dir.filePath("native-ownership.json"));
	const QJsonObject record = realisticRecord();
	for (auto _ : state)
		journal.write(record);
	waitUntilIdle(journal);
	state.counters["record_bytes"] = double(compactText(record).size());
	state.counters["failed"] = journal.hasFailed() ? 1 : 0;
}
BENCHMARK(BM_JournalWrite);

// One durable save of the serialized record per iteration.
void BM_DurableSave(benchmark::State &state)
{
	QTemporaryDir dir;
	const std::string path = dir.filePath("native-ownership.json").toStdString();
	const std::string text = compactText(realisticRecord());
	int failures = 0;
	for (auto _ : state) {
		if (!vt::durableReplaceFile(path, text))
			++failures;
	}
	state.SetItemsProcessed(state.iterations());
	state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
	state.counters["saves_per_second"] =
	    benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
	state.counters["failures"] = failures;
}
BENCHMARK(BM_DurableSave)->UseRealTime();

// Both costs measured side by side in one run: write() as the UI thread meets it, with the worker
// waiting for a record (so the call includes waking it), and then, once the journal has settled that
// record, one durable save of the same record on this thread.
void BM_WriteVersusDurableSave(benchmark::State &state)
{
	using Clock = std::chrono::steady_clock;
	QTemporaryDir dir;
	vt::OwnershipJournal journal(dir.filePath("journal.json"));
	const std::string savePath = dir.filePath("saved.json").toStdString();
	const QJsonObject record = realisticRecord();
	const std::string text = compactText(record);

	Clock::duration writeTime{};
	Clock::duration saveTime{};
	for (auto _ : state) {
		const auto start = Clock::now();
		journal.write(record);
		writeTime += Clock::now() - start;
		waitUntilIdle(journal);
		const auto saveStart = Clock::now();
		benchmark::DoNotOptimize(vt::durableReplaceFile(savePath, text));
		saveTime += Clock::now() - saveStart;
	}
	const double iterations = double(state.iterations());
	const double writeNs = std::chrono::duration<double, std::nano>(writeTime).count() / iterations;
	const double saveNs = std::chrono::duration<double, std::nano>(saveTime).count() / iterations;
	state.counters["write_ns"] = writeNs;
	state.counters["save_ns"] = saveNs;
	state.counters["save_per_write"] = writeNs > 0 ? saveNs / writeNs : 0;
	state.counters["record_bytes"] = double(text.size());
	state.counters["failed"] = journal.hasFailed() ? 1 : 0;
}
BENCHMARK(BM_WriteVersusDurableSave)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
