// The ownership journal with its real worker thread and real files: loading, the newest record
// winning, the write delay, failures (injected, oversize, of the disk) and their reasons, the order
// in which a failure becomes visible, the clean-up of temporary files left by killed saves, and
// destruction while the worker delays, while it saves, and while a save is stuck.

#include "journal/ownership_journal.h"
#include "journal_files.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

using vt::OwnershipJournal;
using vt::test::directoryEntries;
using vt::test::readBytes;
using vt::test::writeBytes;

namespace {

constexpr int kSettleTimeoutMs = 10000;
const char *const kFileName = "native-ownership.json";

QByteArray compact(const QJsonObject &record)
{
	return QJsonDocument(record).toJson(QJsonDocument::Compact);
}

// A small checkpoint-like record that differs with n.
QJsonObject record(int n)
{
	return QJsonObject{{"schema", 1},
			   {"epoch", n},
			   {"baseline", 0.5},
			   {"curtainOverride", false},
			   {"completed", QJsonArray{QString("p-%1").arg(n)}}};
}

// {"pad":"xxx…"} whose compact text is exactly size bytes long.
QJsonObject recordOfCompactSize(qint64 size)
{
	const qint64 overhead = compact(QJsonObject{{"pad", QString()}}).size();
	return QJsonObject{{"pad", QString(int(size - overhead), QChar(u'x'))}};
}

bool waitUntilIdle(const OwnershipJournal &journal)
{
	return QTest::qWaitFor([&] { return !journal.isBusy(); }, kSettleTimeoutMs);
}

QSet<QString> threadIds()
{
	const QStringList ids = QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot);
	return QSet<QString>(ids.begin(), ids.end());
}

// A journal on path, and the id of the one thread it started, to see when that thread has ended
// (empty when it did not start exactly one).
std::unique_ptr<OwnershipJournal> startWatched(const QString &path, QString &worker)
{
	const QSet<QString> before = threadIds();
	auto journal = std::make_unique<OwnershipJournal>(path);
	const QSet<QString> workers = threadIds() - before;
	worker = workers.size() == 1 ? *workers.begin() : QString();
	return journal;
}

} // namespace

class TestOwnershipJournal : public QObject {
	Q_OBJECT

private slots:
	void loading_data();
	void loading();
	void constructionRemovesStaleTemporaryFiles();
	void firstWriteCreatesCompactFile();
	void newestRecordWinsDuringDelayedSave();
	void writeDelayKeepsJournalBusy();
	void writeDelayIsClamped_data();
	void writeDelayIsClamped();
	void failedWriteKeepsFileAndLatches();
	void failureIsVisibleOnceIdle_data();
	void failureIsVisibleOnceIdle();
	void failureReasonNamesTheFirstFailure_data();
	void failureReasonNamesTheFirstFailure();
	void recordSizeLimit_data();
	void recordSizeLimit();
	void destructionSavesWhatIsNotSavedYet_data();
	void destructionSavesWhatIsNotSavedYet();
	void destructionWaitsForSaveUnderWay();
	void destructionAbandonsSaveStuckPastBound();
};

void TestOwnershipJournal::loading_data()
{
	QTest::addColumn<QString>("place");
	QTest::addColumn<QByteArray>("content");
	QTest::addColumn<bool>("corrupt");

	const QByteArray object = R"({"schema":1,"epoch":7,"completed":["a","b"],"baseline":-1})";
	QTest::newRow("no file") << "absent" << QByteArray() << false;
	QTest::newRow("valid object") << "file" << object << false;
	QTest::newRow("object with white space")
	    << "file" << QByteArray("{\n  \"schema\": 1,\n  \"epoch\": 2\n}\n") << false;
	QTest::newRow("exactly 1 MiB") << "file" << compact(recordOfCompactSize(OwnershipJournal::kMaxFileBytes))
				       << false;
	QTest::newRow("1 MiB and one byte")
	    << "file" << compact(recordOfCompactSize(OwnershipJournal::kMaxFileBytes + 1)) << true;
	QTest::newRow("array") << "file" << QByteArray("[]") << true;
	QTest::newRow("number") << "file" << QByteArray("42") << true;
	QTest::newRow("empty file") << "file" << QByteArray() << true;
	QTest::newRow("broken JSON") << "file" << QByteArray(R"({"schema":1,"epoch":)") << true;
	QTest::newRow("object then garbage") << "file" << QByteArray(R"({"schema":1}x)") << true;
	QTest::newRow("unreadable file") << "unreadable" << object << true;
	QTest::newRow("directory in its place") << "directory" << QByteArray() << true;
}

void TestOwnershipJournal::loading()
{
	QFETCH(QString, place);
	QFETCH(QByteArray, content);
	QFETCH(bool, corrupt);

	QTemporaryDir dir;
	QVERIFY(dir.isValid());
	const QString path = dir.filePath(kFileName);
	if (place == "file" || place == "unreadable")
		QVERIFY(writeBytes(path, content));
	if (place == "unreadable") {
		QVERIFY(QFile::setPermissions(path, QFileDevice::Permissions()));
		if (QFile(path).open(QIODevice::ReadOnly))
			QSKIP("this user reads a file of mode 000 (root)");
	}
	if (place == "directory")
		QVERIFY(QDir(dir.path()).mkdir(kFileName));

	{
		OwnershipJournal journal(path);
		QCOMPARE(journal.isCorrupt(), corrupt);
		const QJsonObject expected =
		    corrupt || place == "absent" ? QJsonObject() : QJsonDocument::fromJson(content).object();
		QCOMPARE(journal.document(), expected);
		QVERIFY(!journal.isBusy());
		QVERIFY(!journal.hasFailed());
	}

	// Loading never changes what it found: a corrupt file stays for the operator to inspect.
	QCOMPARE(QFileInfo::exists(path), place != "absent");
	if (place == "unreadable")
		QVERIFY(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
	if (place == "file" || place == "unreadable")
		QCOMPARE(readBytes(path), content);
}

void TestOwnershipJournal::constructionRemovesStaleTemporaryFiles()
{
	QTemporaryDir dir;
	QVERIFY(dir.isValid());
	const QString path = dir.filePath(kFileName);
	QVERIFY(writeBytes(path, compact(record(0))));
	// What saves killed mid-way leave behind, beside files that are not the journal's.
	const QStringList stale{".native-ownership.json.tmp-4242-0-1234567890",
				".native-ownership.json.tmp-17-3-98765432109876"};
	const QStringList unrelated{"notes.txt", "native-ownership.json.bak", ".native-ownership.json.tmp-old",
				    ".other.json.tmp-4242-0-1234567890"};
	for (const QString &name : stale + unrelated)
		QVERIFY(writeBytes(dir.filePath(name), R"({"schema":1,"ep)"));

	OwnershipJournal journal(path);
	QVERIFY(!journal.isCorrupt());
	QCOMPARE(journal.document(), record(0));
	QStringList expected = unrelated + QStringList{kFileName};
	expected.sort();
	QCOMPARE(directoryEntries(dir.path()), expected);
	QCOMPARE(readBytes(path), compact(record(0)));
	for (const QString &name : unrelated)
		QCOMPARE(readBytes(dir.filePath(name)), QByteArray(R"({"schema":1,"ep)"));
}

void TestOwnershipJournal::firstWriteCreatesCompactFile()
{
	QTemporaryDir dir;
	QVERIFY(dir.isValid());
	const QString path = dir.filePath(kFileName);

	OwnershipJournal journal(path);
	QVERIFY(!QFileInfo::exists(path));
	journal.write(record(1));
	QVERIFY(journal.isBusy());
	QVERIFY(waitUntilIdle(journal));

	QVERIFY(!journal.hasFailed());
	QCOMPARE(journal.failureReason(), QString());
	// Compact: no spaces, no line breaks, no trailing newline.
	QCOMPARE(readBytes(path), compact(record(1)));
	QCOMPARE(directoryEntries(dir.path()), QStringList{kFileName});
	// The document stays the record of the previous run.
	QCOMPARE(journal.document(), QJsonObject());
}

void TestOwnershipJournal::newestRecordWinsDuringDelayedSave()
{
	const QJsonObject initial = record(0);
	const QJsonObject first = record(1);
	const QJsonObject second = record(2);
	const QJsonObject third = record(3);
	const QJsonObject fourth = record(4);

	// Every commit is preceded by the 200 ms delay, so each state of the file lasts at least that
	// long and the polling below sees all of them. The short pause after the first write lets the
	// worker take that record before the next three arrive; whether it did is read from the file
	// afterwards, and an attempt in which it took another one first is repeated.
	for (int attempt = 0; attempt < 10; ++attempt) {
		QTemporaryDir dir;
		QVERIFY(dir.isValid());
		const QString path = dir.filePath(kFileName);
		QVERIFY(writeBytes(path, compact(initial)));

		OwnershipJournal journal(path);
		journal.setWriteDelay(200);
		journal.write(first);
		QTest::qSleep(20);
		journal.write(second);
		journal.write(third);
		journal.write(fourth);

		QList<QByteArray> states{readBytes(path)};
		QVERIFY(QTest::qWaitFor(
		    [&] {
			    const bool busy = journal.isBusy();
			    const QByteArray now = readBytes(path);
			    if (now != states.constLast())
				    states.append(now);
			    return !busy;
		    },
		    kSettleTimeoutMs));
		QVERIFY(!journal.hasFailed());
		QCOMPARE(readBytes(path), compact(fourth));

		if (states.size() >= 2 && states.at(1) == compact(first)) {
			// The three writes came while the first record was being saved: only the newest of
			// them reached the file after it.
			QCOMPARE(states, (QList<QByteArray>{compact(initial), compact(first), compact(fourth)}));
			return;
		}
		qInfo("attempt %d: the worker had not taken the first record in time; repeating", attempt);
	}
	QFAIL("the worker never took the first record before the next writes");
}

void TestOwnershipJournal::writeDelayKeepsJournalBusy()
{
	QTemporaryDir dir;
	QVERIFY(dir.isValid());
	const QString path = dir.filePath(kFileName);
	const QByteArray initial = compact(record(0));
	QVERIFY(writeBytes(path, initial));

	OwnershipJournal journal(path);
	journal.setWriteDelay(250);
	QElapsedTimer timer;
	timer.start();
	journal.write(record(1));
	QVERIFY(journal.isBusy());

	qint64 changedAt = -1;
	qint64 idleAt = -1;
	QVERIFY(QTest::qWaitFor(
	    [&] {
		    const bool busy = journal.isBusy();
		    const bool changed = readBytes(path) != initial;
		    // Read after both looks, so it is an upper bound for the moment each was taken.
		    const qint64 now = timer.elapsed();
		    if (changed && changedAt < 0)
			    changedAt = now;
		    if (!busy)
			    idleAt = now;
		    return !busy;
	    },
	    kSettleTimeoutMs));

	QVERIFY2(idleAt >= 250, qPrintable(QString("idle after %1 ms").arg(idleAt)));
	QVERIFY2(changedAt >= 250, qPrintable(QString("file changed after %1 ms").arg(changedAt)));
	QCOMPARE(readBytes(path), compact(record(1)));
	QVERIFY(!journal.hasFailed());
}

void TestOwnershipJournal::writeDelayIsClamped_data()
{
	QTest::addColumn<int>("requested");
	QTest::addColumn<int>("effective");

	QTest::newRow("10000 gives 4000") << 10000 << 4000;
	QTest::newRow("-5 gives 0") << -5 << 0;
	QTest::newRow("4000 stays") << 4000 << 4000;
	QTest::newRow("0 stays") << 0 << 0;
}

void TestOwnershipJournal::writeDelayIsClamped()
{
	QFETCH(int, requested);
	QFETCH(int, effective);

	QTemporaryDir dir;
	QVERIFY(dir.isValid());
	OwnershipJournal journal(dir.filePath(kFileName));
	journal.setWriteDelay(requested);

	QElapsedTimer timer;
	timer.start();
	journal.write(record(1));
	// The delay is not readable; it shows as the time the record stays busy. The generous upper
	// bound only has to tell the clamped delay from the requested one.
	QVERIFY2(QTest::qWaitFor([&] { return !journal.isBusy(); }, effective + 5000),
		 qPrintable(QString("still busy after %1 ms").arg(timer.elapsed())));
	QVERIFY2(timer.elapsed() >= effective, qPrintable(QString("idle after %1 ms").arg(timer.elapsed())));
	QCOMPARE(readBytes(dir.filePath(kFileName)), compact(record(1)));
}

void TestOwnershipJournal::failedWriteKeepsFileAndLatches()
{
	QTemporaryDir dir;
	QVERIFY(dir.isValid());
	const QString path = dir.filePath(kFileName);
	const QByteArray initial = compact(record(0));
	QVERIFY(writeBytes(path, initial));

	OwnershipJournal journal(path);
	journal.failNextWrite();
	journal.write(record(1));
	QVERIFY(waitUntilIdle(journal));
	QVERIFY(journal.hasFailed());
	QCOMPARE(readBytes(path), initial);
	QCOMPARE(directoryEntries(dir.path()), QStringList{kFileName});

	// The fault was consumed by that write: the worker goes on saving, the failure stays latched.
	journal.write(record(2));
	QVERIFY(waitUntilIdle(journal));
	QCOMPARE(readBytes(path), compact(record(2)));
	QVERIFY(journal.hasFailed());
	journal.write(record(3));
	QVERIFY(waitUntilIdle(journal));
	QCOMPARE(readBytes(path), compact(record(3)));
	QVERIFY(journal.hasFailed());
}

void TestOwnershipJournal::failureIsVisibleOnceIdle_data()
{
	QTest::addColumn<bool>("oversize");
	QTest::addColumn<int>("rounds");
	QTest::addColumn<QString>("reason");

	QTest::newRow("injected fault") << false << 300 << "injected-failure";
	QTest::newRow("record over the size limit") << true << 40 << "record-too-large";
}

void TestOwnershipJournal::failureIsVisibleOnceIdle()
{
	QFETCH(bool, oversize);
	QFETCH(int, rounds);
	QFETCH(QString, reason);

	QTemporaryDir dir;
	QVERIFY(dir.isValid());
	const QString path = dir.filePath(kFileName);
	const QJsonObject failing = oversize ? recordOfCompactSize(OwnershipJournal::kMaxFileBytes + 1) : record(1);

	for (int round = 0; round < rounds; ++round) {
		OwnershipJournal journal(path);
		if (!oversize)
			journal.failNextWrite();
		journal.write(failing);
		// Polled without pausing, to give a failure published after the record stops being busy
		// every chance to be caught between the two reads.
		QElapsedTimer timer;
		timer.start();
		while (journal.isBusy())
			QVERIFY2(timer.elapsed() < kSettleTimeoutMs, "the journal stays busy");
		QVERIFY2(journal.hasFailed(), qPrintable(QString("round %1").arg(round)));
		QCOMPARE(journal.failureReason(), reason);
	}
	QVERIFY(!QFileInfo::exists(path));
}

void TestOwnershipJournal::failureReasonNamesTheFirstFailure_data()
{
	QTest::addColumn<QString>("situation");
	QTest::addColumn<QString>("reason");

	QTest::newRow("injected fault") << "inject"
					<< "injected-failure";
	QTest::newRow("record over the size limit") << "oversize"
						    << "record-too-large";
	// Failures of the disk itself carry the step that failed and the system's words for it; these
	// two fail for root as well.
	QTest::newRow("directory in the file's place") << "directory"
						       << "target is a directory: Is a directory (errno 21)";
	QTest::newRow("parent directory missing") << "missing parent"
						  << "create temporary file: No such file or directory (errno 2)";
}

void TestOwnershipJournal::failureReasonNamesTheFirstFailure()
{
	QFETCH(QString, situation);
	QFETCH(QString, reason);

	QTemporaryDir dir;
	QVERIFY(dir.isValid());
	QString path = dir.filePath(kFileName);
	if (situation == "directory")
		QVERIFY(QDir(dir.path()).mkdir(kFileName));
	if (situation == "missing parent")
		path = dir.filePath("missing/") + kFileName;

	OwnershipJournal journal(path);
	QCOMPARE(journal.failureReason(), QString());
	if (situation == "inject")
		journal.failNextWrite();
	journal.write(situation == "oversize" ? recordOfCompactSize(OwnershipJournal::kMaxFileBytes + 1) : record(1));
	QVERIFY(waitUntilIdle(journal));
	QVERIFY(journal.hasFailed());
	QCOMPARE(journal.failureReason(), reason);

	// Latched like the failure itself: a later failure of another kind does not replace it, and a
	// later successful save does not clear it.
	journal.failNextWrite();
	journal.write(record(2));
	QVERIFY(waitUntilIdle(journal));
	journal.write(recordOfCompactSize(OwnershipJournal::kMaxFileBytes + 1));
	QVERIFY(waitUntilIdle(journal));
	QCOMPARE(journal.failureReason(), reason);
	if (situation == "inject" || situation == "oversize") {
		journal.write(record(3));
		QVERIFY(waitUntilIdle(journal));
		QCOMPARE(readBytes(path), compact(record(3)));
		QCOMPARE(journal.failureReason(), reason);
	}
}

void TestOwnershipJournal::recordSizeLimit_data()
{
	QTest::addColumn<qint64>("size");
	QTest::addColumn<bool>("saved");

	QTest::newRow("exactly 1 MiB") << OwnershipJournal::kMaxFileBytes << true;
	QTest::newRow("1 MiB and one byte") << OwnershipJournal::kMaxFileBytes + 1 << false;
}

void TestOwnershipJournal::recordSizeLimit()
{
	QFETCH(qint64, size);
	QFETCH(bool, saved);

	QTemporaryDir dir;
	QVERIFY(dir.isValid());
	const QString path = dir.filePath(kFileName);
	const QByteArray initial = compact(record(0));
	QVERIFY(writeBytes(path, initial));
	const QJsonObject big = recordOfCompactSize(size);
	QCOMPARE(compact(big).size(), size);

	{
		OwnershipJournal journal(path);
		journal.write(big);
		QVERIFY(waitUntilIdle(journal));
		QCOMPARE(journal.hasFailed(), !saved);
	}
	QCOMPARE(readBytes(path), saved ? compact(big) : initial);
	QCOMPARE(directoryEntries(dir.path()), QStringList{kFileName});

	// Whatever is on disk reads back at the next start.
	OwnershipJournal next(path);
	QVERIFY(!next.isCorrupt());
	QCOMPARE(next.document(), saved ? big : record(0));
}

void TestOwnershipJournal::destructionSavesWhatIsNotSavedYet_data()
{
	QTest::addColumn<int>("records");

	QTest::newRow("one record waiting out its write delay") << 1;
	QTest::newRow("a newer record handed over behind it") << 2;
}

void TestOwnershipJournal::destructionSavesWhatIsNotSavedYet()
{
	QFETCH(int, records);
	QTemporaryDir dir;
	QVERIFY(dir.isValid());
	const QString path = dir.filePath(kFileName);
	QVERIFY(writeBytes(path, compact(record(0))));

	QString worker;
	auto journal = startWatched(path, worker);
	QVERIFY(!worker.isEmpty());

	// A quit right after a checkpoint: the record is still on its way to the disk.
	journal->setWriteDelay(OwnershipJournal::kMaxWriteDelayMs);
	for (int n = 1; n <= records; ++n)
		journal->write(record(n));
	QVERIFY(journal->isBusy());
	journal.reset();

	// The newest record is on disk whole once the destructor has returned, long before the delay
	// would have passed, and the worker ends.
	QCOMPARE(readBytes(path), compact(record(records)));
	QCOMPARE(directoryEntries(dir.path()), QStringList{kFileName});
	QVERIFY(QTest::qWaitFor([&] { return !threadIds().contains(worker); }, OwnershipJournal::kMaxWriteDelayMs / 2));
}

void TestOwnershipJournal::destructionWaitsForSaveUnderWay()
{
	QTemporaryDir dir;
	QVERIFY(dir.isValid());
	const QString path = dir.filePath(kFileName);
	QVERIFY(writeBytes(path, compact(record(0))));

	QString worker;
	auto journal = startWatched(path, worker);
	QVERIFY(!worker.isEmpty());

	// A slow disk: the save stays under way well past the moment the journal is destroyed. The
	// flags live as long as the hook, whenever the worker leaves it.
	struct Flags {
		std::atomic<bool> inSave{false};
		std::atomic<bool> hookDone{false};
	};
	const auto flags = std::make_shared<Flags>();
	journal->setSaveHook([flags] {
		flags->inSave = true;
		QThread::msleep(300);
		flags->hookDone = true;
	});
	journal->write(record(1));
	QVERIFY(QTest::qWaitFor([&] { return flags->inSave.load(); }, kSettleTimeoutMs));
	journal.reset();

	// The destructor returned only once the save was over: the record is on disk whole, and the
	// worker no longer runs any of the journal's code (its thread ends a moment later).
	QVERIFY(flags->hookDone.load());
	QCOMPARE(readBytes(path), compact(record(1)));
	QCOMPARE(directoryEntries(dir.path()), QStringList{kFileName});
	QVERIFY(QTest::qWaitFor([&] { return !threadIds().contains(worker); }, kSettleTimeoutMs));
}

void TestOwnershipJournal::destructionAbandonsSaveStuckPastBound()
{
	QTemporaryDir dir;
	QVERIFY(dir.isValid());
	const QString path = dir.filePath(kFileName);
	const QByteArray initial = compact(record(0));
	QVERIFY(writeBytes(path, initial));

	QString worker;
	auto journal = startWatched(path, worker);
	QVERIFY(!worker.isEmpty());

	// A disk that does not answer until the test lets it.
	struct Disk {
		std::mutex mutex;
		std::condition_variable released;
		bool release = false;
		std::atomic<bool> inSave{false};
	};
	const auto disk = std::make_shared<Disk>();
	journal->setSaveHook([disk] {
		disk->inSave = true;
		std::unique_lock<std::mutex> lock(disk->mutex);
		disk->released.wait_for(lock, std::chrono::seconds(60), [&] { return disk->release; });
	});
	journal->write(record(1));
	QVERIFY(QTest::qWaitFor([&] { return disk->inSave.load(); }, kSettleTimeoutMs));

	// The destructor gives up after its bound, says so, and leaves the save to finish on its own.
	QTest::ignoreMessage(QtWarningMsg, QRegularExpression("ownership journal: .*abandon"));
	journal.reset();
	QCOMPARE(readBytes(path), initial);
	QVERIFY(threadIds().contains(worker));

	{
		std::lock_guard<std::mutex> lock(disk->mutex);
		disk->release = true;
	}
	disk->released.notify_all();
	QVERIFY(QTest::qWaitFor([&] { return !threadIds().contains(worker); }, kSettleTimeoutMs));
	QCOMPARE(readBytes(path), compact(record(1)));
	QCOMPARE(directoryEntries(dir.path()), QStringList{kFileName});
}

QTEST_GUILESS_MAIN(TestOwnershipJournal)
#include "test_ownership_journal.moc"
