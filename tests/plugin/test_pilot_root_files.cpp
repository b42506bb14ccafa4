// The pilot root's files are opened only as regular files, and never by an open that waits: a FIFO
// in the place of one (mkfifo native.jsonl, to follow the events live) used to block OBS's UI
// thread at start or at the next event.
#include "controller/controller.h"
#include "controller_probe.h"
#include "fixtures/bindings.h"
#include "journal/ownership_journal.h"
#include "plugin/pilot_config.h"
#include "base/regular_file.h"
#include "plugin_fixture.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace vt;

namespace {

// Plays whatever would one day appear at the FIFO's other end: when the code under test is still
// inside open() after the wait, the watchdog opens that end itself (again and again, in case the
// open had not begun), so a blocked open ends as a failed test rather than a hung one.
class FifoWatchdog {
public:
	explicit FifoWatchdog(const QString &path) : path(QFile::encodeName(path))
	{
		watcher = std::thread([this] {
			std::unique_lock lock(mutex);
			if (changed.wait_for(lock, std::chrono::seconds(10), [this] { return done; }))
				return;
			fired = true;
			while (!changed.wait_for(lock, std::chrono::milliseconds(100), [this] { return done; })) {
				const int fd = ::open(this->path.constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
				if (fd >= 0)
					::close(fd);
			}
		});
	}
	~FifoWatchdog() { finish(); }

	// True when the code under test got through without the watchdog's help.
	bool finish()
	{
		{
			std::lock_guard lock(mutex);
			done = true;
		}
		changed.notify_all();
		if (watcher.joinable())
			watcher.join();
		return !fired;
	}

private:
	const QByteArray path;
	std::mutex mutex;
	std::condition_variable changed;
	bool done = false;
	bool fired = false;
	std::thread watcher;
};

enum class PilotFile { EventLog, HelperStderrLog, OwnershipJournal, IntegrationConfig };

} // namespace

Q_DECLARE_METATYPE(PilotFile)

class PilotRootFilesTest : public QObject {
	Q_OBJECT

private slots:
	void initTestCase()
	{
		// A writer that the watchdog woke up finds no reader left: EPIPE, not a killed test.
		std::signal(SIGPIPE, SIG_IGN);
	}
	void init() { test::resetObs(); }

	void fifoInPlaceOfAFileIsPassedOver_data()
	{
		QTest::addColumn<PilotFile>("which");
		QTest::addColumn<QString>("name");
		QTest::newRow("event log") << PilotFile::EventLog << "native.jsonl";
		QTest::newRow("helper's stderr log") << PilotFile::HelperStderrLog << "helper-stderr.log";
		QTest::newRow("ownership journal") << PilotFile::OwnershipJournal << "native-ownership.json";
		QTest::newRow("integration config") << PilotFile::IntegrationConfig << "integration-config.json";
	}

	void fifoInPlaceOfAFileIsPassedOver()
	{
		QFETCH(PilotFile, which);
		QFETCH(QString, name);
		QTemporaryDir root;
		const QString path = root.filePath(name);
		QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);

		FifoWatchdog watchdog(path);
		switch (which) {
		case PilotFile::EventLog: {
			Controller controller(root.path());
			controller.logEvent("line-for-a-fifo", {});
			QCOMPARE(test::logLines().back().message, QString("[VT Probe] line-for-a-fifo"));
			break;
		}
		case PilotFile::HelperStderrLog: {
			Controller controller(root.path());
			ControllerProbe::appendHelperStderr(controller, "last words\n");
			break;
		}
		case PilotFile::OwnershipJournal: {
			const OwnershipJournal journal(path);
			// No record can come from it, and recovery must not take it for an empty pilot.
			QVERIFY(journal.isCorrupt());
			break;
		}
		case PilotFile::IntegrationConfig:
			setIntegrationConfig(root.path(), true, {{"sceneUUID", "left over"}});
			loadIntegrationConfig(root.path());
			QVERIFY(!hasBindings());
			break;
		}
		QVERIFY2(watchdog.finish(), "the open waited for the FIFO's other end");
	}

	void onlyRegularFilesOpen_data()
	{
		QTest::addColumn<QString>("kind");
		QTest::addColumn<int>("mode");
		QTest::addColumn<bool>("opens");
		const int read = QIODevice::ReadOnly;
		const int append = QIODevice::WriteOnly | QIODevice::Append;
		QTest::newRow("regular file, read") << "file" << read << true;
		QTest::newRow("regular file, append") << "file" << append << true;
		QTest::newRow("missing, append creates it") << "missing" << append << true;
		QTest::newRow("missing, read") << "missing" << read << false;
		QTest::newRow("link to a regular file") << "link" << read << true;
		QTest::newRow("directory, read") << "directory" << read << false;
		QTest::newRow("character device, read") << "device" << read << false;
		QTest::newRow("fifo, read") << "fifo" << read << false;
		QTest::newRow("fifo, append") << "fifo" << append << false;
	}

	void onlyRegularFilesOpen()
	{
		QFETCH(QString, kind);
		QFETCH(int, mode);
		QFETCH(bool, opens);
		QTemporaryDir dir;
		const QString path = dir.filePath("target");
		QFile regular(dir.filePath("regular"));
		QVERIFY(regular.open(QIODevice::WriteOnly));
		regular.write("before\n");
		regular.close();
		if (kind == "file")
			QVERIFY(QFile::copy(regular.fileName(), path));
		else if (kind == "link")
			QVERIFY(QFile::link(regular.fileName(), path));
		else if (kind == "directory")
			QVERIFY(QDir(dir.path()).mkdir("target"));
		else if (kind == "device")
			QVERIFY(QFile::link("/dev/null", path));
		else if (kind == "fifo")
			QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);

		FifoWatchdog watchdog(path);
		QFile file(path);
		QCOMPARE(openRegularFile(file, QIODevice::OpenMode(mode)), opens);
		QVERIFY2(watchdog.finish(), "the open waited for the FIFO's other end");
		QCOMPARE(file.isOpen(), opens);
		if (!opens)
			return;
		if (mode & QIODevice::ReadOnly) {
			QCOMPARE(file.readAll(), QByteArray("before\n"));
		} else {
			QVERIFY(file.write("after\n") == 6);
			file.close();
			QFile written(path);
			QVERIFY(written.open(QIODevice::ReadOnly));
			QCOMPARE(written.readAll(),
				 kind == "missing" ? QByteArray("after\n") : QByteArray("before\nafter\n"));
		}
	}
};

QTEST_MAIN(PilotRootFilesTest)
#include "test_pilot_root_files.moc"
