/* The frontend of the OBS stand-in: event order and timing, queued saves, recording, the current
 * scene, docks, OBS's close order, and module paths and loading. */
#include "signal_recorder.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

// Registers the enum with the meta-type system so it can be a QFETCH column type.
Q_DECLARE_METATYPE(obs_frontend_event)

class TestStandinFrontend : public QObject {
	Q_OBJECT

private slots:
	void init();
	void cleanupTestCase();

	void callbacksRunNewestFirst();
	void saveIsQueuedAndMerged();
	void nothingIsSavedWhileSavingIsDisabled();
	void eventsWhileSavingIsDisabled_data();
	void eventsWhileSavingIsDisabled();
	void recordingStartAndStop();
	void currentSceneSwitchesAtOnceAndReportsLater();
	void sceneListHoldsNewReferences();
	void docksAreRecordedOnce();
	void shutdownRemovesEverythingBeforeExit();
	void callsAfterShutdownHaveNoCallbacks();
	void moduleConfigPath_data();
	void moduleConfigPath();
	void moduleDataFiles();
	void openModule_data();
	void openModule();
	void versionString();

private:
	QTemporaryDir m_dir;
};

namespace {

// One log shared by several listeners, so the order in which callbacks ran can be read from the
// ids. When timeline is set, events are also written to it as "event <number>" strings,
// interleaved with other entries such as source removals.
struct EventLog {
	std::vector<std::pair<int, obs_frontend_event>> events; /* (callback id, event) */
	std::vector<std::string> *timeline = nullptr;
};

// Each Listener's address is the callback data, so separate Listeners make separate (callback,
// data) pairs, while the same Listener passed twice makes a duplicate.
struct Listener {
	EventLog *log;
	int id;
};

void onEvent(obs_frontend_event event, void *data)
{
	auto *listener = static_cast<Listener *>(data);
	listener->log->events.emplace_back(listener->id, event);
	if (listener->log->timeline)
		listener->log->timeline->push_back("event " + std::to_string(int(event)));
}

std::vector<obs_frontend_event> eventsOf(const EventLog &log)
{
	std::vector<obs_frontend_event> events;
	for (const auto &entry : log.events)
		events.push_back(entry.second);
	return events;
}

// Matches a substring anywhere in any captured log message.
bool hasLogLine(const std::string &text)
{
	for (const standin::LogLine &line : standin::logLines()) {
		if (line.message.find(text) != std::string::npos)
			return true;
	}
	return false;
}

} // namespace

void TestStandinFrontend::init()
{
	QVERIFY(m_dir.isValid());
	// Queued work such as a pending save runs here, before reset, so it cannot change the state
	// this test starts from.
	QCoreApplication::processEvents(); /* nothing queued by an earlier test may leak in */
	standin::reset();
	standin::setCollectionDirectory(m_dir.path().toStdString());
	QFile::remove(QString::fromStdString(standin::collectionPath()));
}

void TestStandinFrontend::cleanupTestCase()
{
	standin::reset();
}

void TestStandinFrontend::callbacksRunNewestFirst()
{
	EventLog log;
	Listener first{&log, 1}, second{&log, 2}, third{&log, 3};
	obs_frontend_add_event_callback(onEvent, &first);
	obs_frontend_add_event_callback(onEvent, &second);
	// The duplicate adds nothing, leaving three registrations: first, second, third. Firing then
	// reaches 3, 2, 1, newest first.
	obs_frontend_add_event_callback(onEvent, &first); /* same pair: ignored */
	obs_frontend_add_event_callback(onEvent, &third);

	standin::fireFrontendEvent(OBS_FRONTEND_EVENT_FINISHED_LOADING);
	QCOMPARE(log.events.size(), size_t(3));
	QCOMPARE(log.events[0].first, 3);
	QCOMPARE(log.events[1].first, 2);
	QCOMPARE(log.events[2].first, 1);

	obs_frontend_remove_event_callback(onEvent, &second);
	log.events.clear();
	standin::fireFrontendEvent(OBS_FRONTEND_EVENT_FINISHED_LOADING);
	// After second is removed only third and first are left.
	QCOMPARE(log.events.size(), size_t(2));
}

void TestStandinFrontend::saveIsQueuedAndMerged()
{
	SourceRef input(obs_source_create("image_source", "Picture", nullptr, nullptr));
	QString path = QString::fromStdString(standin::collectionPath());

	// Three requests before the event loop runs merge into one queued save. The count stays 0
	// until processEvents, then becomes 1.
	obs_frontend_save();
	obs_frontend_save();
	obs_frontend_save();
	QCOMPARE(standin::completedSaveCount(), 0);
	QVERIFY(!QFile::exists(path));

	QCoreApplication::processEvents();
	QCOMPARE(standin::completedSaveCount(), 1);
	QVERIFY(QFile::exists(path));

	// A request made after the earlier save has finished queues a new one, giving a count of 2.
	obs_frontend_save();
	QCoreApplication::processEvents();
	QCOMPARE(standin::completedSaveCount(), 2);
}

void TestStandinFrontend::nothingIsSavedWhileSavingIsDisabled()
{
	obs_frontend_save();
	// Saving is checked when the queued save runs, not when it was requested, so neither request
	// writes a file.
	standin::setSavingEnabled(false); /* disabled before the queued save runs */
	obs_frontend_save();
	QCoreApplication::processEvents();
	QCOMPARE(standin::completedSaveCount(), 0);
	QVERIFY(!QFile::exists(QString::fromStdString(standin::collectionPath())));
}

void TestStandinFrontend::eventsWhileSavingIsDisabled_data()
{
	QTest::addColumn<obs_frontend_event>("event");
	QTest::addColumn<bool>("delivered");

	// Rows marked false are dropped while saving is disabled; collection cleanup and exit are
	// still delivered.
	QTest::newRow("scene changed") << OBS_FRONTEND_EVENT_SCENE_CHANGED << false;
	QTest::newRow("finished loading") << OBS_FRONTEND_EVENT_FINISHED_LOADING << false;
	QTest::newRow("scripting shutdown") << OBS_FRONTEND_EVENT_SCRIPTING_SHUTDOWN << false;
	QTest::newRow("collection cleanup") << OBS_FRONTEND_EVENT_SCENE_COLLECTION_CLEANUP << true;
	QTest::newRow("exit") << OBS_FRONTEND_EVENT_EXIT << true;
}

void TestStandinFrontend::eventsWhileSavingIsDisabled()
{
	QFETCH(obs_frontend_event, event);
	QFETCH(bool, delivered);

	EventLog log;
	Listener listener{&log, 1};
	obs_frontend_add_event_callback(onEvent, &listener);
	standin::setSavingEnabled(false);
	standin::fireFrontendEvent(event);
	QCOMPARE(log.events.size(), size_t(delivered ? 1 : 0));
}

void TestStandinFrontend::recordingStartAndStop()
{
	EventLog log;
	Listener listener{&log, 1};
	obs_frontend_add_event_callback(onEvent, &listener);

	// STARTING is delivered synchronously, while STARTED waits for the event loop.
	obs_frontend_recording_start();
	QCOMPARE(eventsOf(log), std::vector<obs_frontend_event>({OBS_FRONTEND_EVENT_RECORDING_STARTING}));
	QVERIFY(obs_frontend_recording_active());
	obs_frontend_recording_start(); /* already recording: nothing */
	QCoreApplication::processEvents();
	QCOMPARE(eventsOf(log), std::vector<obs_frontend_event>(
				    {OBS_FRONTEND_EVENT_RECORDING_STARTING, OBS_FRONTEND_EVENT_RECORDING_STARTED}));
	// The queued save ran together with the STARTED event during processEvents.
	QCOMPARE(standin::completedSaveCount(), 1); /* starting asks for a save */

	log.events.clear();
	// Stopping delivers nothing synchronously. Both STOPPING and STOPPED appear only after the
	// event loop has run, and the test runs it twice before checking.
	obs_frontend_recording_stop();
	QVERIFY(log.events.empty());
	QCoreApplication::processEvents();
	QCoreApplication::processEvents();
	QCOMPARE(eventsOf(log), std::vector<obs_frontend_event>(
				    {OBS_FRONTEND_EVENT_RECORDING_STOPPING, OBS_FRONTEND_EVENT_RECORDING_STOPPED}));
	QVERIFY(!obs_frontend_recording_active());
	QVERIFY(!standin::recordingActive());
}

void TestStandinFrontend::currentSceneSwitchesAtOnceAndReportsLater()
{
	obs_scene_t *first = obs_scene_create("First");
	obs_scene_t *second = obs_scene_create("Second");
	// The first scene created became current without being set explicitly.
	SourceRef current(obs_frontend_get_current_scene());
	QCOMPARE(current.get(), obs_scene_get_source(first));
	EventLog log;
	Listener listener{&log, 1};
	obs_frontend_add_event_callback(onEvent, &listener);

	// The current scene changes at once, but SCENE_CHANGED is queued until the event loop runs.
	obs_frontend_set_current_scene(obs_scene_get_source(second));
	SourceRef now(obs_frontend_get_current_scene());
	QCOMPARE(now.get(), obs_scene_get_source(second));
	QVERIFY(log.events.empty());
	QCoreApplication::processEvents();
	QCOMPARE(eventsOf(log), std::vector<obs_frontend_event>({OBS_FRONTEND_EVENT_SCENE_CHANGED}));

	// Setting the scene that is already current queues nothing, so the count stays at 1.
	obs_frontend_set_current_scene(obs_scene_get_source(second)); /* already current */
	QCoreApplication::processEvents();
	QCOMPARE(log.events.size(), size_t(1));

	// The returned name is a copy the caller frees with bfree.
	char *collection = obs_frontend_get_current_scene_collection();
	QCOMPARE(collection, "Untitled");
	bfree(collection);
	obs_scene_release(first);
	obs_scene_release(second);
}

void TestStandinFrontend::sceneListHoldsNewReferences()
{
	std::vector<obs_scene_t *> scenes;
	for (const char *name : {"A", "B", "C"})
		scenes.push_back(obs_scene_create(name));
	// B is removed and so is left out of the list, which keeps creation order A, C.
	obs_source_remove(obs_scene_get_source(scenes[1]));

	obs_frontend_source_list list{};
	obs_frontend_get_scenes(&list);
	QCOMPARE(list.sources.num, size_t(2));
	QCOMPARE(obs_source_get_name(list.sources.array[0]), "A");
	QCOMPARE(obs_source_get_name(list.sources.array[1]), "C");
	// Three references: the creation one held in scenes, the canvas's, and the list's. Freeing the
	// list drops its reference, bringing the count back to 2.
	QCOMPARE(standin::sourceRefCount(list.sources.array[0]), 3L); /* ours, the canvas's, the list's */
	obs_frontend_source_list_free(&list);
	QCOMPARE(standin::sourceRefCount(obs_scene_get_source(scenes[0])), 2L);
	for (obs_scene_t *scene : scenes)
		obs_scene_release(scene);
}

void TestStandinFrontend::docksAreRecordedOnce()
{
	std::vector<std::string> shown;
	// The handler runs only for a dock that is accepted, so the rejected duplicate never reaches
	// it.
	standin::setDockHandler([&](const standin::Dock &dock) { shown.push_back(dock.id); });
	int widget = 0;

	QVERIFY(obs_frontend_add_dock_by_id("vantorra", "Vantorra", &widget));
	// A repeated id is refused, and the first title and widget are kept.
	QVERIFY(!obs_frontend_add_dock_by_id("vantorra", "Again", &widget));

	QCOMPARE(shown, std::vector<std::string>({"vantorra"}));
	QCOMPARE(standin::docks().size(), size_t(1));
	QCOMPARE(standin::docks().front().title, std::string("Vantorra"));
	QCOMPARE(standin::docks().front().widget, static_cast<void *>(&widget));
	obs_frontend_remove_dock("vantorra");
	QVERIFY(standin::docks().empty());
}

/* OBS's close order: by EXIT every scene and input has been removed and destroyed. */
void TestStandinFrontend::shutdownRemovesEverythingBeforeExit()
{
	obs_scene_t *scene = obs_scene_create("Scene");
	obs_source_t *input = obs_source_create("image_source", "Picture", nullptr, nullptr);
	obs_scene_add(scene, input);
	obs_source_release(input);
	// The weak references are taken before the scene is released, so the callback can check at
	// EXIT whether both sources were destroyed.
	obs_weak_source_t *weakScene = obs_source_get_weak_source(obs_scene_get_source(scene));
	obs_weak_source_t *weakInput = obs_source_get_weak_source(input);
	obs_scene_release(scene);

	std::vector<std::string> timeline;
	struct Watch {
		std::vector<std::string> *timeline;
		std::string name;
	} sceneWatch{&timeline, "scene"}, inputWatch{&timeline, "input"};
	auto onRemove = [](void *data, calldata_t *) {
		auto *w = static_cast<Watch *>(data);
		w->timeline->push_back("remove " + w->name);
	};
	signal_handler_connect(obs_source_get_signal_handler(input), "remove", onRemove, &inputWatch);
	signal_handler_connect(obs_source_get_signal_handler(obs_scene_get_source(scene)), "remove", onRemove,
			       &sceneWatch);
	EventLog log;
	log.timeline = &timeline;
	Listener listener{&log, 1};
	obs_frontend_add_event_callback(onEvent, &listener);
	struct AtExit {
		obs_weak_source_t *scene, *input;
		bool bothGone = false;
	} atExit{weakScene, weakInput};
	// Registered after listener, so it runs before listener for each event. It only checks expiry
	// when EXIT arrives.
	obs_frontend_add_event_callback(
	    [](obs_frontend_event event, void *data) {
		    auto *a = static_cast<AtExit *>(data);
		    if (event == OBS_FRONTEND_EVENT_EXIT)
			    a->bothGone = obs_weak_source_expired(a->scene) && obs_weak_source_expired(a->input);
	    },
	    &atExit);

	standin::shutdown();

	auto event = [](obs_frontend_event e) { return "event " + std::to_string(int(e)); };
	// Expected order: scripting shutdown, then the scene's remove, then the input's, then
	// collection cleanup and exit.
	QCOMPARE(timeline, std::vector<std::string>({event(OBS_FRONTEND_EVENT_SCRIPTING_SHUTDOWN), "remove scene",
						     "remove input", event(OBS_FRONTEND_EVENT_SCENE_COLLECTION_CLEANUP),
						     event(OBS_FRONTEND_EVENT_EXIT)}));
	QVERIFY(atExit.bothGone);
	QVERIFY(QFile::exists(QString::fromStdString(standin::collectionPath()))); /* saved first */
	obs_weak_source_release(weakScene);
	obs_weak_source_release(weakInput);
}

void TestStandinFrontend::callsAfterShutdownHaveNoCallbacks()
{
	// Clearing the log after shutdown leaves only the lines written by the calls below.
	standin::shutdown();
	standin::clearLog();

	QVERIFY(!obs_frontend_get_current_scene());
	QVERIFY(!obs_frontend_get_current_scene_collection());
	// Any non-null widget pointer would do; the call is refused because the frontend callbacks are
	// gone.
	QVERIFY(!obs_frontend_add_dock_by_id("late", "Late", this));
	QVERIFY(!obs_frontend_recording_active());
	obs_frontend_save();
	QVERIFY(hasLogLine("Tried to call obs_frontend_get_current_scene with no callbacks!"));
	QVERIFY(hasLogLine("Tried to call obs_frontend_save with no callbacks!"));
	QCoreApplication::processEvents();
	// The save after shutdown queued nothing, so the event loop completes no save.
	QCOMPARE(standin::completedSaveCount(), 0);
}

void TestStandinFrontend::moduleConfigPath_data()
{
	QTest::addColumn<QString>("root");
	QTest::addColumn<QString>("expected");

	// The module path's file name, without directory or extension, becomes a folder under the
	// root, and the requested file name goes below it.
	QTest::newRow("root set") << "/cfg/plugin_config"
				  << "/cfg/plugin_config/vantorra-broadcast/state.json";
	// With no root set, the same folder and file form a relative path.
	QTest::newRow("no root") << QString() << "vantorra-broadcast/state.json";
}

void TestStandinFrontend::moduleConfigPath()
{
	QFETCH(QString, root);
	QFETCH(QString, expected);

	standin::setModuleConfigRoot(root.toStdString());
	// The data path is not used by the config-path lookup.
	obs_module_t *module = standin::createModule("/opt/obs-plugins/vantorra-broadcast.so", "/nowhere");
	char *path = obs_module_get_config_path(module, "state.json");
	QCOMPARE(QString::fromUtf8(path), expected);
	QVERIFY(!QFile::exists(path)); /* nothing is created */
	bfree(path);
}

void TestStandinFrontend::moduleDataFiles()
{
	// One empty file in a data directory is enough; lookups only need it to exist.
	QDir(m_dir.path()).mkpath("data");
	QFile file(m_dir.filePath("data/player-row.html"));
	QVERIFY(file.open(QIODevice::WriteOnly));
	file.close();
	obs_module_t *module =
	    standin::createModule("/opt/obs-plugins/vantorra-broadcast.so", m_dir.filePath("data").toStdString());

	char *found = obs_find_module_file(module, "player-row.html");
	QCOMPARE(QString::fromUtf8(found), m_dir.filePath("data/player-row.html"));
	bfree(found);
	QVERIFY(!obs_find_module_file(module, "missing.html"));
	// A null module gives a null result even for a file that exists.
	QVERIFY(!obs_find_module_file(nullptr, "player-row.html"));
}

void TestStandinFrontend::openModule_data()
{
	QTest::addColumn<QString>("path");
	QTest::addColumn<bool>("opens");

	// The paths come from build definitions. A newer patch release of libobs opens, while a newer
	// minor release is refused.
	QTest::newRow("same libobs") << QString(STANDIN_TEST_MODULE) << true;
	QTest::newRow("newer patch release") << QString(STANDIN_NEWER_PATCH_MODULE) << true;
	QTest::newRow("newer minor release") << QString(STANDIN_NEWER_MINOR_MODULE) << false;
	QTest::newRow("no such file") << m_dir.filePath("missing.so") << false;
}

void TestStandinFrontend::openModule()
{
	QFETCH(QString, path);
	QFETCH(bool, opens);

	std::string error;
	obs_module_t *module = standin::openModule(path.toStdString(), m_dir.path().toStdString(), &error);
	QCOMPARE(module != nullptr, opens);
	// The error text is filled exactly when opening fails.
	QCOMPARE(error.empty(), opens);
	if (!module)
		return;

	/* the module logs from its load and unload, and knows its own pointer */
	QVERIFY(standin::loadModule(module));
	QVERIFY(hasLogLine("test module loaded, pointer ok"));
	// A second unload does nothing, so the unload message is logged once.
	standin::unloadModule(module);
	standin::unloadModule(module);
	int unloads = 0;
	for (const standin::LogLine &line : standin::logLines())
		unloads += line.message == "test module unloaded";
	QCOMPARE(unloads, 1);
}

void TestStandinFrontend::versionString()
{
	QCOMPARE(obs_get_version_string(), "32.1.2");
	// The override replaces the reported string for the rest of this test.
	standin::setVersionString("32.1.2-modified");
	QCOMPARE(obs_get_version_string(), "32.1.2-modified");
}

QTEST_GUILESS_MAIN(TestStandinFrontend)
#include "test_standin_frontend.moc"
