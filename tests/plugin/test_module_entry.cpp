// The module's life in OBS: the version gate, FINISHED_LOADING, recordings and the single shutdown.
#include "controller/controller.h"
#include "controller/driver_socket.h"
#include "plugin/module_entry.h"
#include "plugin/pilot_config.h"
#include "plugin_fixture.h"

#include <QDir>
#include <QLocalSocket>
#include <QJsonDocument>
#include <QTest>
#include <QWidget>

#include <pthread.h>

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

using namespace vt;

namespace {

// While one exists, no thread can start in this process: every new thread asks by default for a
// stack larger than any address space. The journal's worker is one, so a Controller cannot be made.
class NoThreadCanStart {
public:
	NoThreadCanStart()
	{
		pthread_getattr_default_np(&saved);
		pthread_attr_t huge;
		pthread_attr_init(&huge);
		pthread_attr_setstacksize(&huge, size_t(1) << 60);
		pthread_setattr_default_np(&huge);
		pthread_attr_destroy(&huge);
	}
	~NoThreadCanStart()
	{
		pthread_setattr_default_np(&saved);
		pthread_attr_destroy(&saved);
	}
	NoThreadCanStart(const NoThreadCanStart &) = delete;
	NoThreadCanStart &operator=(const NoThreadCanStart &) = delete;

private:
	pthread_attr_t saved;
};

// What a clear of the scene data looks like from around the module's own event handler: whether
// every scene was still held when SCENE_COLLECTION_CLEANUP came (seen just before the module's
// handler, which lets go), and whether the Controller had stopped once that event was handled.
struct ClearProbe {
	std::vector<WeakSourceRef> scenes;
	bool scenesHeldAtCleanup = false;
	bool closingAfterCleanup = false;

	bool scenesAlive() const
	{
		return std::all_of(scenes.begin(), scenes.end(),
				   [](const WeakSourceRef &scene) { return bool(strongRef(scene.get())); });
	}
	bool scenesGone() const
	{
		return std::none_of(scenes.begin(), scenes.end(),
				    [](const WeakSourceRef &scene) { return bool(strongRef(scene.get())); });
	}

	// Callbacks run newest first: this one, added after the module's, runs before it.
	static void beforeModule(enum obs_frontend_event event, void *data)
	{
		auto *probe = static_cast<ClearProbe *>(data);
		if (event == OBS_FRONTEND_EVENT_SCENE_COLLECTION_CLEANUP && !probe->scenesHeldAtCleanup)
			probe->scenesHeldAtCleanup = probe->scenesAlive();
	}
	static void afterModule(enum obs_frontend_event event, void *data)
	{
		auto *probe = static_cast<ClearProbe *>(data);
		if (event == OBS_FRONTEND_EVENT_SCENE_COLLECTION_CLEANUP && controllerInstance() &&
		    !probe->closingAfterCleanup)
			probe->closingAfterCleanup = controllerInstance()->isClosing();
	}
};

} // namespace

class ModuleEntryTest : public QObject {
	Q_OBJECT

	static QString pilot() { return test::moduleConfigRoot() + "/vantorra-broadcast/pilot"; }

	// What was logged on the UI thread, where moduleLoad runs; OBS's own threads log too.
	static QList<test::LogLine> uiLogLines()
	{
		QList<test::LogLine> lines;
		for (const test::LogLine &line : test::logLines()) {
			if (line.uiThread)
				lines.append(line);
		}
		return lines;
	}

private slots:
	void init() { test::resetObs(); }

	void cleanup()
	{
		setObsVersionForTesting(nullptr);
		moduleUnload();
		QVERIFY(!controllerInstance());
		// OBS deletes docks with its main window, after the module is unloaded.
		for (const test::frontend::Dock &dock : test::frontend::docks())
			delete dock.widget;
	}

	void runningObsVersionIsAccepted()
	{
		QCOMPARE(QString(obs_get_version_string()), QString(kRequiredObsVersion));
		QVERIFY(moduleLoad());
		QVERIFY(!controllerInstance());
	}

	void otherObsVersionsAreRefused_data()
	{
		QTest::addColumn<QString>("version");
		QTest::newRow("newer patch") << "32.1.3";
		QTest::newRow("no patch") << "32.1";
		QTest::newRow("release candidate") << "32.1.2-rc1";
		QTest::newRow("empty") << "";
	}

	void otherObsVersionsAreRefused()
	{
		QFETCH(QString, version);
		const QByteArray text = version.toUtf8();
		setObsVersionForTesting(text.constData());

		QVERIFY(!moduleLoad());

		const auto lines = uiLogLines();
		QCOMPARE(lines.size(), 1);
		QCOMPARE(lines.front().level, int(LOG_WARNING));
		QCOMPARE(lines.front().message, QString("Vantorra pilot requires OBS 32.1.2"));
		// Inert: no callback, so FINISHED_LOADING creates nothing, and no pilot files exist.
		test::frontend::fireEvent(OBS_FRONTEND_EVENT_FINISHED_LOADING);
		QVERIFY(!controllerInstance());
		QVERIFY(!QDir(pilot()).exists());
		QVERIFY(qEnvironmentVariable(kPilotRootVariable).isEmpty());
	}

	void finishedLoadingStartsTheController()
	{
		test::ManualClock clock(1765000000123);
		QVERIFY(moduleLoad());
		QVERIFY(!controllerInstance());

		test::frontend::fireEvent(OBS_FRONTEND_EVENT_FINISHED_LOADING);

		QVERIFY(controllerInstance());
		QVERIFY(controllerInstance()->isListening());
		QVERIFY(controllerInstance()->isTicking());
		const auto docks = test::frontend::docks();
		QCOMPARE(docks.size(), size_t(1));
		QCOMPARE(docks.front().id, QString("vantorra-broadcast-probe"));
		QCOMPARE(docks.front().title, QString("Vantorra Broadcast"));
		const auto starts = test::eventsNamed(pilot(), "controller-start");
		QCOMPARE(starts.size(), 1);
		QCOMPARE(starts.front(),
			 QJsonObject({{"at", 1765000000123.0}, {"epoch", 0}, {"event", "controller-start"}}));

		QLocalSocket socket;
		socket.connectToServer(controllerInstance()->driverServerName());
		QVERIFY(socket.waitForConnected(2000));
		socket.write("{\"op\":\"pairing-code\"}\n");
		QVERIFY(QTest::qWaitFor([&] { return socket.canReadLine(); }, 5000));
		QCOMPARE(QJsonDocument::fromJson(socket.readLine()).object(),
			 QJsonObject({{"code", QStringLiteral("Подключение…")}}));
	}

	void recordingBeforeLoadingIsReportedAfterStart()
	{
		test::ManualClock clock(1765000000000);
		QVERIFY(moduleLoad());
		test::frontend::fireEvent(OBS_FRONTEND_EVENT_RECORDING_STARTED);
		QCOMPARE(recordStartMs(), qint64(1765000000000));
		QVERIFY(!QFile::exists(pilot() + "/native.jsonl"));

		clock.advance(500);
		test::frontend::fireEvent(OBS_FRONTEND_EVENT_FINISHED_LOADING);

		const QStringList names = test::eventNames(pilot());
		QCOMPARE(names.count("recording-started"), 1);
		QVERIFY(names.indexOf("controller-start") < names.indexOf("recording-started"));
		QCOMPARE(test::eventsNamed(pilot(), "recording-started").front().value("recordStartMs").toDouble(),
			 1765000000000.0);
	}

	void everyRecordingStartIsLogged()
	{
		test::ManualClock clock(1765000000000);
		QVERIFY(moduleLoad());
		test::frontend::fireEvent(OBS_FRONTEND_EVENT_FINISHED_LOADING);
		// A recording of an earlier test in this process counts as one of this OBS session.
		const int before = test::eventsNamed(pilot(), "recording-started").size();
		test::frontend::fireEvent(OBS_FRONTEND_EVENT_RECORDING_STARTED);
		clock.advance(60000);
		test::frontend::fireEvent(OBS_FRONTEND_EVENT_RECORDING_STARTED);

		const auto recordings = test::eventsNamed(pilot(), "recording-started");
		QCOMPARE(recordings.size(), before + 2);
		QCOMPARE(recordings[before].value("recordStartMs").toDouble(), 1765000000000.0);
		QCOMPARE(recordings[before + 1].value("recordStartMs").toDouble(), 1765000060000.0);
		QCOMPARE(recordStartMs(), qint64(1765000060000));
	}

	void controllerThatCannotBeMadeLeavesTheModuleInert()
	{
		QVERIFY(moduleLoad());
		QCOMPARE(test::frontend::docks().size(), size_t(1));
		const qsizetype linesBefore = uiLogLines().size();
		{
			NoThreadCanStart noThreads;
			QVERIFY_THROWS_EXCEPTION(std::system_error, std::thread([] {}).join());
			test::frontend::fireEvent(OBS_FRONTEND_EVENT_FINISHED_LOADING);
		}

		QVERIFY(!controllerInstance());
		QVERIFY(test::frontend::docks().empty());
		const auto lines = uiLogLines().mid(linesBefore);
		QCOMPARE(lines.size(), 1);
		QCOMPARE(lines.front().level, int(LOG_WARNING));
		QVERIFY2(lines.front().message.startsWith("[VT Probe] controller could not be created: ownership "
							  "journal: cannot start the worker thread"),
			 qPrintable(lines.front().message));
		QVERIFY(!QFile::exists(pilot() + "/native.jsonl"));
		// Inert for the rest of the session: the frontend's later events find nothing to act on.
		test::frontend::fireEvent(OBS_FRONTEND_EVENT_RECORDING_STARTED);
		test::frontend::fireEvent(OBS_FRONTEND_EVENT_EXIT);
		QVERIFY(!QFile::exists(pilot() + "/native.jsonl"));
	}

	void closeThenUnloadShutsDownOnce_data()
	{
		QTest::addColumn<bool>("closeWindow");
		QTest::newRow("EXIT alone") << false;
		QTest::newRow("OBS's main window closed") << true;
	}

	void closeThenUnloadShutsDownOnce()
	{
		QFETCH(bool, closeWindow);
		QVERIFY(moduleLoad());
		test::frontend::fireEvent(OBS_FRONTEND_EVENT_FINISHED_LOADING);
		const QString server = controllerInstance()->driverServerName();

		if (closeWindow)
			test::frontend::closeMainWindow();
		else
			test::frontend::fireEvent(OBS_FRONTEND_EVENT_EXIT);
		QVERIFY(controllerInstance()->isClosing());
		QVERIFY(!controllerInstance()->isTicking());
		QVERIFY(!controllerInstance()->isListening());
		moduleUnload();

		QVERIFY(!controllerInstance());
		QCOMPARE(test::eventsNamed(pilot(), "controller-shutdown").size(), 1);
		QLocalSocket socket;
		socket.connectToServer(server);
		QVERIFY(!socket.waitForConnected(500));
	}

	// OBS's frontend drops SCRIPTING_SHUTDOWN and SCENE_COLLECTION_CHANGING while its saving is
	// disabled (a plug-in deferring saves, or a clear that failed before); SCENE_COLLECTION_CLEANUP
	// and EXIT still come. Either way the scenes are held across the clear's walk, and a clear that
	// was not announced stops the Controller before what the removals prompted is delivered.
	void clearOfTheSceneData_data()
	{
		QTest::addColumn<bool>("close");
		QTest::addColumn<bool>("savingDisabled");
		QTest::addColumn<bool>("closingAfterCleanup");

		QTest::newRow("close") << true << false << true;
		QTest::newRow("close, saving disabled") << true << true << true;
		QTest::newRow("collection switch") << false << false << false;
		QTest::newRow("collection switch, saving disabled") << false << true << true;
	}

	void clearOfTheSceneData()
	{
		QFETCH(bool, close);
		QFETCH(bool, savingDisabled);
		QFETCH(bool, closingAfterCleanup);
		ClearProbe probe;
		obs_frontend_add_event_callback(ClearProbe::afterModule, &probe);
		QVERIFY(moduleLoad());
		obs_frontend_add_event_callback(ClearProbe::beforeModule, &probe);
		test::frontend::fireEvent(OBS_FRONTEND_EVENT_FINISHED_LOADING);
		QVERIFY(controllerInstance());
		for (const char *name : {"Stage", "Break", "Credits"}) {
			// The canvas keeps the scene.
			SourceRef scene(obs_scene_get_source(obs_scene_create(name)));
			probe.scenes.push_back(weakRef(scene.get()));
		}

		if (savingDisabled)
			obs_frontend_defer_save_begin();
		if (close)
			test::frontend::closeMainWindow();
		else
			test::frontend::switchCollection("Other");

		QVERIFY(probe.scenesHeldAtCleanup);
		QCOMPARE(probe.closingAfterCleanup, closingAfterCleanup);
		// Held no longer than the clear: OBS destroys them, and finds none left over.
		QVERIFY(QTest::qWaitFor([&] { return probe.scenesGone(); }, 5000));
		if (!close) {
			obs_frontend_remove_event_callback(ClearProbe::beforeModule, &probe);
			obs_frontend_remove_event_callback(ClearProbe::afterModule, &probe);
			if (savingDisabled)
				obs_frontend_defer_save_end();
		}
	}

	void unloadBeforeLoadingFinishedDoesNothing()
	{
		QVERIFY(moduleLoad());
		moduleUnload();
		QVERIFY(!controllerInstance());
		QVERIFY(!QFile::exists(pilot() + "/native.jsonl"));
	}

	void occupiedDriverSocketLeavesControllerIdle()
	{
		QVERIFY(moduleLoad());
		const QString name = driverSocketName(pilot());
		// A directory in the socket's place cannot be removed or bound over.
		const QString socketPath = QDir::tempPath() + "/" + name;
		QVERIFY(QDir().mkpath(socketPath + "/blocker"));

		test::frontend::fireEvent(OBS_FRONTEND_EVENT_FINISHED_LOADING);
		QDir(socketPath).removeRecursively();

		QVERIFY(controllerInstance());
		QVERIFY(!controllerInstance()->isListening());
		QVERIFY(!controllerInstance()->isTicking());
		// Idle: no start, no tick, no helper.
		const QStringList names = test::eventNames(pilot());
		QCOMPARE(names.value(0), QString("driver-listen-failed"));
		QVERIFY(!names.contains("controller-start"));
		QVERIFY(!names.contains("helper-launch"));
		QCOMPARE(controllerInstance()->status(), QStringLiteral("Подключение…"));
	}
};

QTEST_MAIN(ModuleEntryTest)
#include "test_module_entry.moc"
