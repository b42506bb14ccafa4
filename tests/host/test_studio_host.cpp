/* studio-host launching the real OBS Studio: what it refuses before starting OBS, how OBS comes up
 * with a module installed by studio-host, operator actions through the operator-control socket,
 * the ways a session ends, and what the next start finds. What happened is read back from the
 * socket's "state" and from OBS's own log, where the test module writes what it sees
 * ("studio-test-module: ...").
 *
 * Each OBS start costs about a second, so the operator actions share one OBS and each table row
 * works in a new scene collection of its own. */
#include "obs_configuration.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <csignal>
#include <memory>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#ifndef STUDIO_HOST_PATH
#error "STUDIO_HOST_PATH must name the studio-host binary"
#endif

using studio::obsLog;

namespace {

constexpr int StartTimeoutMs = 60000;
constexpr int ReplyTimeoutMs = 30000;
constexpr int ExitTimeoutMs = 60000;
constexpr int ChangeTimeoutMs = 15000;
constexpr int CrashExitCode = 86;

const QString TestDockId = "studio-test-dock";
/* What the test module writes in front of every line it logs. */
const QString ModulePrefix = ": studio-test-module: ";

QJsonValue parseJsonValue(const QByteArray &text)
{
	/* Wrapped in an array so that plain values parse too. */
	return QJsonDocument::fromJson("[" + text + "]").array().at(0);
}

QString compact(const QJsonValue &value)
{
	return QString::fromUtf8(QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact));
}

/* ---- reading the operator-control "state" ------------------------------------------------------- */

QJsonObject findNamed(const QJsonArray &list, const QString &name)
{
	for (const QJsonValue &entry : list) {
		if (entry.toObject().value("name").toString() == name)
			return entry.toObject();
	}
	return {};
}

QJsonObject sourceNamed(const QJsonObject &state, const QString &name)
{
	return findNamed(state.value("sources").toArray(), name);
}

QJsonObject sceneNamed(const QJsonObject &state, const QString &name)
{
	return findNamed(state.value("scenes").toArray(), name);
}

QJsonObject itemNamed(const QJsonObject &state, const QString &scene, const QString &source)
{
	for (const QJsonValue &item : sceneNamed(state, scene).value("items").toArray()) {
		if (item.toObject().value("source_name").toString() == source)
			return item.toObject();
	}
	return {};
}

QJsonArray namesOf(const QJsonArray &list, const QString &key)
{
	QJsonArray result;
	for (const QJsonValue &entry : list)
		result.append(entry.toObject().value(key));
	return result;
}

QJsonValue followPath(QJsonValue value, const QStringList &path)
{
	for (const QString &key : path)
		value = value.toObject().value(key);
	return value;
}

/* Selectors name one value of the state:
 *   source:<name>/<key>...            an input's field
 *   filter:<source>/<filter>/<key>... a filter's field
 *   item:<scene>/<source>/<key>...    a scene item's field
 *   order:<scene>                     the scene's item sources, bottom first
 *   order:<scene>/<group>             the group's item sources, bottom first
 *   filters:<source>                  the source's filter names, in order
 *   inputs                            the names of all inputs, sorted
 *   scenes                            the names of all scenes, in order
 *   <key>/<key>...                    a field of the state itself */
QJsonValue select(const QJsonObject &state, const QString &selector)
{
	const int colon = selector.indexOf(':');
	const QString kind = colon < 0 ? QString() : selector.left(colon);
	QStringList path = (colon < 0 ? selector : selector.mid(colon + 1)).split('/');
	if (kind == "source") {
		const QJsonObject source = sourceNamed(state, path.takeFirst());
		return followPath(source, path);
	}
	if (kind == "filter") {
		const QJsonObject source = sourceNamed(state, path.takeFirst());
		return followPath(findNamed(source.value("filters").toArray(), path.takeFirst()), path);
	}
	if (kind == "item") {
		const QString scene = path.takeFirst();
		return followPath(itemNamed(state, scene, path.takeFirst()), path);
	}
	if (kind == "order") {
		QJsonArray items = sceneNamed(state, path.first()).value("items").toArray();
		if (path.size() > 1)
			items = itemNamed(state, path.first(), path.at(1)).value("items").toArray();
		return namesOf(items, "source_name");
	}
	if (kind == "filters")
		return namesOf(sourceNamed(state, path.first()).value("filters").toArray(), "name");
	if (selector == "inputs") {
		QStringList names;
		for (const QJsonValue &name : namesOf(state.value("sources").toArray(), "name"))
			names.append(name.toString());
		names.sort();
		return QJsonArray::fromStringList(names);
	}
	if (selector == "scenes")
		return namesOf(state.value("scenes").toArray(), "name");
	return followPath(state, path);
}

/* A scene's settings are OBS's copy of its items as of the last save; the items themselves are
 * compared. */
QJsonObject withoutSceneSettings(QJsonObject state)
{
	QJsonArray scenes;
	for (const QJsonValue &scene : state.value("scenes").toArray()) {
		QJsonObject entry = scene.toObject();
		entry.remove("settings");
		scenes.append(entry);
	}
	state["scenes"] = scenes;
	return state;
}

/* ---- OBS's log ---------------------------------------------------------------------------------- */

/* The test module's lines in OBS's log of the latest run, without time and prefix. */
QStringList moduleLines(const QString &dataDir)
{
	QStringList lines;
	for (const QString &line : obsLog(dataDir).split('\n')) {
		const qsizetype at = line.indexOf(ModulePrefix);
		if (at >= 0)
			lines.append(line.mid(at + ModulePrefix.size()).trimmed());
	}
	return lines;
}

/* The frontend events among the module's lines, by name. */
QStringList eventsIn(const QStringList &lines)
{
	QStringList events;
	for (const QString &line : lines) {
		if (line.startsWith("event "))
			events.append(line.mid(6));
	}
	return events;
}

QStringList linesStartingWith(const QStringList &lines, const QString &start)
{
	QStringList matching;
	for (const QString &line : lines) {
		if (line.startsWith(start))
			matching.append(line);
	}
	return matching;
}

/* The value the module logged after "<label> ", from its last such line. */
QString loggedValue(const QStringList &lines, const QString &label)
{
	const QStringList matching = linesStartingWith(lines, label + ' ');
	return matching.isEmpty() ? QString() : matching.last().mid(label.size() + 1);
}

/* ---- one studio-host process --------------------------------------------------------------------- */

class StudioHost {
public:
	explicit StudioHost(const QString &dataDir, const QStringList &extraArguments = {})
	    : dataDir(QDir(dataDir).absolutePath())
	{
		static int runs = 0;
		controlName = QString("vt-studio-host-test-%1-%2").arg(QCoreApplication::applicationPid()).arg(++runs);
		arguments = QStringList{"--headless", "--module", STUDIO_TEST_MODULE_PATH, "--data", dataDir,
					"--control",  controlName} +
			    extraArguments;
		/* OBS writes its whole log to stdout as well; the log file is what the tests read. */
		process.setStandardOutputFile(QProcess::nullDevice());
		process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
	}
	~StudioHost()
	{
		if (process.state() != QProcess::NotRunning) {
			process.kill();
			process.waitForFinished(ExitTimeoutMs);
		}
	}
	StudioHost(const StudioHost &) = delete;
	StudioHost &operator=(const StudioHost &) = delete;

	/* Starts studio-host and waits until the control socket answers, which OBS's operator-control
	 * module opens at FINISHED_LOADING. */
	bool start()
	{
		process.start(STUDIO_HOST_PATH, arguments);
		if (!process.waitForStarted(StartTimeoutMs))
			return false;
		const bool listening = QTest::qWaitFor(
		    [this] {
			    if (process.state() != QProcess::Running)
				    return true;
			    QLocalSocket probe;
			    probe.connectToServer(controlName);
			    return probe.waitForConnected(1000);
		    },
		    StartTimeoutMs);
		return listening && process.state() == QProcess::Running &&
		       request({{"op", "state"}}).value("ok").toBool();
	}

	bool running() const { return process.state() == QProcess::Running; }

	/* Sends raw bytes as one request and returns the reply line (empty when none came). The bytes
	 * go out through the descriptor itself: a server that refuses an over-long request may close
	 * while the rest is still being written, and its reply must still be read. */
	QByteArray send(const QByteArray &bytes)
	{
		QLocalSocket socket;
		socket.connectToServer(controlName);
		if (!socket.waitForConnected(ReplyTimeoutMs))
			return {};
		const int fd = int(socket.socketDescriptor());
		const QDeadlineTimer deadline(ReplyTimeoutMs);

		qsizetype sent = 0;
		while (sent < bytes.size()) {
			pollfd writable{fd, POLLOUT, 0};
			if (::poll(&writable, 1, int(deadline.remainingTime())) <= 0)
				break;
			const ssize_t n =
			    ::send(fd, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
			if (n < 0 && (errno == EAGAIN || errno == EINTR))
				continue;
			if (n < 0)
				break;
			sent += n;
		}

		QByteArray reply;
		while (!reply.contains('\n')) {
			pollfd readable{fd, POLLIN, 0};
			if (::poll(&readable, 1, int(deadline.remainingTime())) <= 0)
				break;
			char buffer[65536];
			const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
			if (n < 0 && (errno == EAGAIN || errno == EINTR))
				continue;
			if (n <= 0)
				break;
			reply.append(buffer, n);
		}
		return reply;
	}

	QJsonObject request(const QJsonObject &request)
	{
		return QJsonDocument::fromJson(send(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n'))
		    .object();
	}

	QJsonObject state() { return request({{"op", "state"}}).value("state").toObject(); }

	/* Polls the state until the selected value is as expected: some changes arrive an event-loop
	 * turn or a frame later. */
	bool waitForState(const QString &selector, const QJsonValue &expected)
	{
		return QTest::qWaitFor([&] { return select(state(), selector) == expected; }, ChangeTimeoutMs);
	}

	QStringList log() const { return moduleLines(dataDir); }

	/* Waits until the module has logged the line, at or after position from of its lines. */
	bool waitForLog(const QString &line, qsizetype from = 0) const
	{
		return QTest::qWaitFor([&] { return log().indexOf(line, from) >= 0; }, ChangeTimeoutMs);
	}

	/* Waits for studio-host to end; its exit code, or -1 when it did not end normally in time. */
	int waitForExit()
	{
		if (!process.waitForFinished(ExitTimeoutMs) || process.exitStatus() != QProcess::NormalExit)
			return -1;
		return process.exitCode();
	}

	QProcess process;
	QString dataDir;
	QString controlName;

private:
	QStringList arguments;
};

QString joined(const QStringList &lines)
{
	return lines.join('\n');
}

/* OBS's events while it loads a collection it has saved before, up to the module's FINISHED_LOADING
 * (OBSBasic::OBSInit): only the collection cleanup gets through while OBS loads, then OBS announces
 * the loaded collection and its scene. */
const QStringList SavedCollectionStart = {"SCENE_COLLECTION_CLEANUP", "SCENE_COLLECTION_LIST_CHANGED",
					  "SCENE_COLLECTION_CHANGED", "SCENE_CHANGED",
					  "PREVIEW_SCENE_CHANGED",    "FINISHED_LOADING"};
/* ... and while it creates a collection that does not exist yet, as OBS does from its menu. */
const QStringList NewCollectionStart = {"SCENE_COLLECTION_CHANGING", "SCENE_COLLECTION_CLEANUP",
					"SCENE_COLLECTION_LIST_CHANGED", "SCENE_COLLECTION_CHANGED",
					"FINISHED_LOADING"};

/* The events up to and including the first FINISHED_LOADING. */
QStringList startEvents(const QStringList &lines)
{
	QStringList events = eventsIn(lines);
	const qsizetype loaded = events.indexOf("FINISHED_LOADING");
	return loaded < 0 ? events : events.mid(0, loaded + 1);
}

} // namespace

class TestStudioHost : public QObject {
	Q_OBJECT

private slots:
	void initTestCase();
	void cleanup();
	void cleanupTestCase();

	void commandLineIsRefusedBeforeObsStarts_data();
	void commandLineIsRefusedBeforeObsStarts();

	void obsStartsWithoutDialog();
	void moduleSeesLoadedCollectionAtFinishedLoading();
	void modulePathsLieInsideDataDir_data();
	void modulePathsLieInsideDataDir();

	void operatorActionChangesState_data();
	void operatorActionChangesState();
	void transformChangesOnlyGivenKeys();
	void propertiesCancelKeepsSettings_data();
	void propertiesCancelKeepsSettings();
	void badRequestIsRefused_data();
	void badRequestIsRefused();
	void longestRequestIsAccepted();
	void closeDockDeliversEvent();
	void frameAnswersAfterFramesRendered_data();
	void frameAnswersAfterFramesRendered();
	void recordingLandsInsideDataDir();
	void switchCollectionEmitsObsSequence_data();
	void switchCollectionEmitsObsSequence();

	void endingRunsObsShutdown_data();
	void endingRunsObsShutdown();
	void restartFindsSavedCollection_data();
	void restartFindsSavedCollection();

private:
	/* The OBS the operator-action tests share, started on first use. */
	StudioHost *session();
	/* Switches the shared OBS to a new, empty collection of its own. */
	void useNewCollection(StudioHost &host);
	/* One audio source, one image with a filter, one browser source (bottom to top in "Scene") and
	 * an empty second scene, "Backstage". */
	void seed(StudioHost &host);
	void expectOk(StudioHost &host, const QJsonObject &request);

	QTemporaryDir runtimeDir;
	QTemporaryDir sharedData;
	std::unique_ptr<StudioHost> shared;
	int collections = 0;
};

void TestStudioHost::initTestCase()
{
	QVERIFY2(QFile::exists(STUDIO_HOST_PATH), STUDIO_HOST_PATH);
	QVERIFY2(QFile::exists(STUDIO_TEST_MODULE_PATH), STUDIO_TEST_MODULE_PATH);
	QVERIFY(sharedData.isValid());
	/* Qt warns on every start without a runtime directory; studio-host and OBS inherit this one. */
	QVERIFY(runtimeDir.isValid());
	if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR"))
		qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtimeDir.path()));
}

/* A test that ended the shared OBS fails here; the next test starts another. */
void TestStudioHost::cleanup()
{
	if (shared && !shared->running()) {
		const int code = shared->waitForExit();
		shared.reset();
		QFAIL(qPrintable(QString("the shared OBS ended during this test (exit code %1)").arg(code)));
	}
}

void TestStudioHost::cleanupTestCase()
{
	if (!shared)
		return;
	QVERIFY(shared->request({{"op", "quit"}}).value("ok").toBool());
	QCOMPARE(shared->waitForExit(), 0);
	const QStringList log = shared->log();
	QVERIFY2(linesStartingWith(log, "dialog ").isEmpty(), qPrintable(joined(log)));
}

StudioHost *TestStudioHost::session()
{
	if (!shared) {
		shared = std::make_unique<StudioHost>(sharedData.path(), QStringList{"--collection", "Show"});
		if (!shared->start()) {
			shared.reset();
			return nullptr;
		}
	}
	return shared.get();
}

void TestStudioHost::expectOk(StudioHost &host, const QJsonObject &request)
{
	const QJsonObject reply = host.request(request);
	QVERIFY2(reply.value("ok").toBool(), qPrintable(QJsonDocument(request).toJson(QJsonDocument::Compact) + " -> " +
							QJsonDocument(reply).toJson(QJsonDocument::Compact)));
}

void TestStudioHost::useNewCollection(StudioHost &host)
{
	/* Studio mode is OBS's, not the collection's: each row starts without it. */
	expectOk(host, {{"op", "set-studio-mode"}, {"enabled", false}});
	QVERIFY(host.waitForState("studio_mode", false));
	const QString name = QString("row-%1").arg(++collections);
	expectOk(host, {{"op", "switch-collection"}, {"name", name}});
	QVERIFY(host.waitForState("name", name));
	QCOMPARE(select(host.state(), "scenes"), QJsonValue(QJsonArray{"Scene"}));
}

void TestStudioHost::seed(StudioHost &host)
{
	const QList<QJsonObject> requests = {
	    {{"op", "add-scene"}, {"name", "Backstage"}},
	    {{"op", "add-source"}, {"id", "ffmpeg_source"}, {"name", "Music"}, {"scene", "Scene"}},
	    {{"op", "add-source"}, {"id", "image_source"}, {"name", "Artwork"}, {"scene", "Scene"}},
	    {{"op", "add-source"},
	     {"id", "browser_source"},
	     {"name", "Overlay"},
	     {"scene", "Scene"},
	     {"settings", QJsonObject{{"url", "about:blank"}, {"width", 800}}}},
	    {{"op", "add-filter"}, {"source", "Artwork"}, {"id", "color_filter_v2"}, {"name", "Tint"}},
	};
	for (const QJsonObject &request : requests) {
		expectOk(host, request);
		if (QTest::currentTestFailed())
			return;
	}
	QCOMPARE(select(host.state(), "order:Scene"), QJsonValue(QJsonArray{"Music", "Artwork", "Overlay"}));
}

/* ---- the command line ---------------------------------------------------------------------------- */

void TestStudioHost::commandLineIsRefusedBeforeObsStarts_data()
{
	QTest::addColumn<QStringList>("arguments");
	QTest::addColumn<QString>("obsPrefix");
	QTest::addColumn<int>("exitCode");
	QTest::addColumn<QString>("message");

	/* %data% stands for the data directory of the row. */
	QTest::newRow("missing module") << QStringList{"--module", "%data%/obs-plugins/absent.so"} << QString() << 1
					<< "studio-host: module %data%/obs-plugins/absent.so not found";
	QTest::newRow("collection with a slash") << QStringList{"--collection", "shows/late"} << QString() << 2
						 << "studio-host: --collection must be a plain file name";
	QTest::newRow("collection naming the parent") << QStringList{"--collection", ".."} << QString() << 2
						      << "studio-host: --collection must be a plain file name";
	QTest::newRow("empty collection") << QStringList{"--collection", ""} << QString() << 2
					  << "studio-host: --collection must be a plain file name";
	QTest::newRow("unknown option") << QStringList{"--version"} << QString() << 1 << "Unknown option 'version'.";
	QTest::newRow("no OBS installed")
	    << QStringList{} << "%data%/no-obs" << 1 << "studio-host: OBS Studio not found at %data%/no-obs/bin/obs";
}

void TestStudioHost::commandLineIsRefusedBeforeObsStarts()
{
	QFETCH(QStringList, arguments);
	QFETCH(QString, obsPrefix);
	QFETCH(int, exitCode);
	QFETCH(QString, message);

	QTemporaryDir data;
	QVERIFY(data.isValid());
	const QString dataDir = QDir(data.path()).absolutePath();
	for (QString &argument : arguments)
		argument.replace("%data%", dataDir);
	message.replace("%data%", dataDir);

	QProcess host;
	QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
	if (!obsPrefix.isEmpty())
		environment.insert("VT_OBS_PREFIX", obsPrefix.replace("%data%", dataDir));
	host.setProcessEnvironment(environment);
	host.start(STUDIO_HOST_PATH,
		   QStringList{"--headless", "--module", STUDIO_TEST_MODULE_PATH, "--data", dataDir} + arguments);
	QVERIFY(host.waitForFinished(ExitTimeoutMs));
	QCOMPARE(host.exitStatus(), QProcess::NormalExit);
	const QString errors = QString::fromLocal8Bit(host.readAllStandardError());
	QCOMPARE(host.exitCode(), exitCode);
	QVERIFY2(errors.contains(message), qPrintable(errors));
	/* OBS never ran: it would have started a log. */
	QVERIFY(!QFileInfo::exists(dataDir + "/config/obs-studio/logs"));
}

/* ---- start-up ------------------------------------------------------------------------------------ */

void TestStudioHost::obsStartsWithoutDialog()
{
	StudioHost *host = session();
	QVERIFY(host);
	/* The control socket answers from the UI thread: OBS is up and nothing waits for a click. */
	expectOk(*host, {{"op", "frame"}});
	const QStringList log = host->log();
	QVERIFY2(linesStartingWith(log, "dialog ").isEmpty(), qPrintable(joined(log)));
}

void TestStudioHost::moduleSeesLoadedCollectionAtFinishedLoading()
{
	StudioHost *host = session();
	QVERIFY(host);
	const QStringList log = host->log();
	QVERIFY2(!log.isEmpty() && log.first() == "load", qPrintable(joined(log)));
	/* A first start: OBS creates the collection named on the command line, then says it has
	 * finished loading. */
	QCOMPARE(startEvents(log), NewCollectionStart);
	const qsizetype loaded = log.indexOf("event FINISHED_LOADING");
	QVERIFY(loaded > 0);
	QCOMPARE(log.value(loaded + 1), QString(R"(loaded collection "Show", scene "Scene", 1 scenes)"));
}

void TestStudioHost::modulePathsLieInsideDataDir_data()
{
	QTest::addColumn<QString>("label");
	QTest::addColumn<QString>("expected");

	/* obs_module_get_config_path: OBS's per-plug-in configuration directory. */
	QTest::newRow("config path") << "config path"
				     << "%data%/config/obs-studio/plugin_config/studio-test-module/settings.json";
	/* obs_module_file: the data directory studio-host linked in for the user plug-in. */
	QTest::newRow("data file") << "data file"
				   << "%data%/config/obs-studio/plugins/studio-test-module/data/marker.txt";
}

void TestStudioHost::modulePathsLieInsideDataDir()
{
	QFETCH(QString, label);
	QFETCH(QString, expected);

	StudioHost *host = session();
	QVERIFY(host);
	expected.replace("%data%", host->dataDir);
	const QString path = loggedValue(host->log(), label);
	QCOMPARE(path, expected);
	if (label == "data file") {
		QFile marker(path);
		QVERIFY(marker.open(QIODevice::ReadOnly));
		QCOMPARE(marker.readAll().trimmed(), QByteArray(STUDIO_TEST_MARKER));
	}
}

/* ---- operator actions ---------------------------------------------------------------------------- */

void TestStudioHost::operatorActionChangesState_data()
{
	QTest::addColumn<QByteArray>("request");
	QTest::addColumn<QString>("selector");
	QTest::addColumn<QByteArray>("expected");
	QTest::addColumn<QByteArray>("setup");

	/* setup: a JSON array of requests made first, each of which must be accepted. */
	const auto row = [](const char *name, const char *request, const char *selector, const char *expected,
			    const char *setup = "[]") {
		QTest::newRow(name) << QByteArray(request) << QString(selector) << QByteArray(expected)
				    << QByteArray(setup);
	};
	row("mute", R"({"op":"set-muted","source":"Music","muted":true})", "source:Music/muted", "true");
	row("mute by uuid", R"({"op":"set-muted","source":"%uuid:Music%","muted":true})", "source:Music/muted", "true");
	row("volume", R"({"op":"set-volume","source":"Music","volume":0.25})", "source:Music/volume", "0.25");
	row("disable source", R"({"op":"set-enabled","source":"Overlay","enabled":false})", "source:Overlay/enabled",
	    "false");
	row("disable filter", R"({"op":"set-enabled","source":"Artwork","filter":"Tint","enabled":false})",
	    "filter:Artwork/Tint/enabled", "false");
	row("hide item", R"({"op":"set-visible","scene":"Scene","item":"Artwork","visible":false})",
	    "item:Scene/Artwork/visible", "false");
	row("hide item by uuid",
	    R"({"op":"set-visible","scene":"%uuid:Scene%","item":"%uuid:Artwork%","visible":false})",
	    "item:Scene/Artwork/visible", "false");
	row("move to bottom", R"({"op":"move-item","scene":"Scene","item":"Overlay","movement":"bottom"})",
	    "order:Scene", R"(["Overlay","Music","Artwork"])");
	row("move to top", R"({"op":"move-item","scene":"Scene","item":"Music","movement":"top"})", "order:Scene",
	    R"(["Artwork","Overlay","Music"])");
	row("move up", R"({"op":"move-item","scene":"Scene","item":"Music","movement":"up"})", "order:Scene",
	    R"(["Artwork","Music","Overlay"])");
	row("move down", R"({"op":"move-item","scene":"Scene","item":"Overlay","movement":"down"})", "order:Scene",
	    R"(["Music","Overlay","Artwork"])");
	row("position", R"({"op":"set-item-transform","scene":"Scene","item":"Artwork","transform":{"pos":[10,20]}})",
	    "item:Scene/Artwork/pos", "[10,20]");
	row("rotation", R"({"op":"set-item-transform","scene":"Scene","item":"Artwork","transform":{"rot":90}})",
	    "item:Scene/Artwork/rot", "90");
	row("bounds",
	    R"({"op":"set-item-transform","scene":"Scene","item":"Artwork","transform":{"boundsType":2,"bounds":[640,360]}})",
	    "item:Scene/Artwork/bounds", "[640,360]");
	row("crop", R"({"op":"set-item-transform","scene":"Scene","item":"Artwork","crop":{"left":4,"bottom":8}})",
	    "item:Scene/Artwork/crop", R"({"left":4,"top":0,"right":0,"bottom":8})");
	/* The first and the last of OBS's blending modes, and one between. */
	row("blend additive", R"({"op":"set-item-blend","scene":"Scene","item":"Artwork","mode":"additive"})",
	    "item:Scene/Artwork/blending_mode", R"("additive")");
	row("blend multiply", R"({"op":"set-item-blend","scene":"Scene","item":"Artwork","mode":"multiply"})",
	    "item:Scene/Artwork/blending_mode", R"("multiply")");
	row("blend darken", R"({"op":"set-item-blend","scene":"Scene","item":"Overlay","mode":"darken"})",
	    "item:Scene/Overlay/blending_mode", R"("darken")");
	row("blend back to normal", R"({"op":"set-item-blend","scene":"Scene","item":"Music","mode":"normal"})",
	    "item:Scene/Music/blending_mode", R"("normal")",
	    R"([{"op":"set-item-blend","scene":"Scene","item":"Music","mode":"screen"}])");
	/* The group takes the place of the top-most item it holds; its items keep their order,
	 * whatever order they were named in. */
	row("group takes the top item's place",
	    R"({"op":"group-items","scene":"Scene","items":["Music","Artwork"],"name":"Band"})", "order:Scene",
	    R"(["Band","Overlay"])");
	row("group holds items bottom first",
	    R"({"op":"group-items","scene":"Scene","items":["Overlay","Music"],"name":"Band"})", "order:Scene/Band",
	    R"(["Music","Overlay"])");
	row("group by uuid", R"({"op":"group-items","scene":"Scene","items":["%uuid:Artwork%"],"name":"Band"})",
	    "order:Scene", R"(["Music","Band","Overlay"])");
	row("group is a group", R"({"op":"group-items","scene":"Scene","items":["Artwork"],"name":"Band"})",
	    "item:Scene/Band/group", "true");
	row("studio mode on", R"({"op":"set-studio-mode","enabled":true})", "studio_mode", "true");
	row("studio mode previews the program", R"({"op":"set-studio-mode","enabled":true})", "preview_scene",
	    R"("Scene")");
	row("studio mode off", R"({"op":"set-studio-mode","enabled":false})", "studio_mode", "false",
	    R"([{"op":"set-studio-mode","enabled":true}])");
	row("preview scene", R"({"op":"set-preview-scene","scene":"Backstage"})", "preview_scene", R"("Backstage")",
	    R"([{"op":"set-studio-mode","enabled":true}])");
	row("transition", R"({"op":"transition"})", "current_scene", R"("Backstage")",
	    R"([{"op":"set-studio-mode","enabled":true},{"op":"set-preview-scene","scene":"Backstage"}])");
	row("setting", R"({"op":"set-setting","source":"Overlay","key":"url","value":"https://example.org/"})",
	    "source:Overlay/settings/url", R"("https://example.org/")");
	row("setting the source reads", R"({"op":"set-setting","source":"Overlay","key":"width","value":1024})",
	    "source:Overlay/width", "1024");
	row("add source to scene", R"({"op":"add-source","id":"ffmpeg_source","name":"Jingle","scene":"Backstage"})",
	    "order:Backstage", R"(["Jingle"])");
	row("add source without scene",
	    R"({"op":"add-source","id":"ffmpeg_source","name":"Loose","settings":{"local_file":"/tmp/a.mp3"}})",
	    "source:Loose/settings/local_file", R"("/tmp/a.mp3")");
	/* OBS lists a new scene right after the current one. */
	row("add scene", R"({"op":"add-scene","name":"Interval"})", "scenes", R"(["Scene","Interval","Backstage"])");
	row("add existing source", R"({"op":"add-item","scene":"Backstage","source":"Music"})", "order:Backstage",
	    R"(["Music"])");
	row("add filter",
	    R"({"op":"add-filter","source":"Overlay","id":"color_filter_v2","name":"Dim","settings":{"saturation":0.5}})",
	    "filter:Overlay/Dim/settings/saturation", "0.5");
	row("remove filter", R"({"op":"remove-filter","source":"Artwork","filter":"Tint"})", "filters:Artwork", "[]");
	row("remove source", R"({"op":"remove-source","source":"Overlay"})", "inputs", R"(["Artwork","Music"])");
	row("remove item", R"({"op":"remove-item","scene":"Scene","item":"Music"})", "order:Scene",
	    R"(["Artwork","Overlay"])");
	row("rename", R"({"op":"rename-source","source":"Music","name":"Tune"})", "order:Scene",
	    R"(["Tune","Artwork","Overlay"])");
	row("current scene", R"({"op":"set-current-scene","scene":"Backstage"})", "current_scene", R"("Backstage")");
	row("switch collection", R"({"op":"switch-collection","name":"Second"})", "name", R"("Second")");
}

void TestStudioHost::operatorActionChangesState()
{
	QFETCH(QByteArray, request);
	QFETCH(QString, selector);
	QFETCH(QByteArray, expected);
	QFETCH(QByteArray, setup);

	StudioHost *host = session();
	QVERIFY(host);
	useNewCollection(*host);
	seed(*host);
	if (QTest::currentTestFailed())
		return;
	for (const QJsonValue &step : parseJsonValue(setup).toArray()) {
		expectOk(*host, step.toObject());
		if (QTest::currentTestFailed())
			return;
	}

	/* "%uuid:<name>%" stands for the UUID OBS gave that source or scene. */
	const QJsonObject state = host->state();
	static const QRegularExpression uuidPlaceholder("%uuid:([^%]+)%");
	for (QRegularExpressionMatch match = uuidPlaceholder.match(QString::fromUtf8(request)); match.hasMatch();
	     match = uuidPlaceholder.match(QString::fromUtf8(request))) {
		QJsonObject source = sourceNamed(state, match.captured(1));
		if (source.isEmpty())
			source = sceneNamed(state, match.captured(1));
		QVERIFY2(!source.value("uuid").toString().isEmpty(), qPrintable(match.captured(1)));
		request.replace(match.captured(0).toUtf8(), source.value("uuid").toString().toUtf8());
	}
	QVERIFY2(select(state, selector) != parseJsonValue(expected), "the change is already there");

	const QByteArray reply = host->send(request + '\n');
	QVERIFY2(QJsonDocument::fromJson(reply).object().value("ok").toBool(), reply.constData());
	const bool changed = host->waitForState(selector, parseJsonValue(expected));
	QVERIFY2(changed, qPrintable(compact(select(host->state(), selector))));
}

void TestStudioHost::transformChangesOnlyGivenKeys()
{
	StudioHost *host = session();
	QVERIFY(host);
	useNewCollection(*host);
	seed(*host);
	expectOk(*host, {{"op", "set-item-transform"},
			 {"scene", "Scene"},
			 {"item", "Artwork"},
			 {"transform", QJsonObject{{"pos", QJsonArray{5, 6}}, {"scale", QJsonArray{2, 2}}}},
			 {"crop", QJsonObject{{"top", 3}}}});
	QJsonObject expected = itemNamed(host->state(), "Scene", "Artwork");
	QCOMPARE(expected.value("pos"), QJsonValue(QJsonArray{5, 6}));
	QCOMPARE(expected.value("scale"), QJsonValue(QJsonArray{2, 2}));
	QCOMPARE(expected.value("crop"), QJsonValue(QJsonObject{{"left", 0}, {"top", 3}, {"right", 0}, {"bottom", 0}}));

	expectOk(*host, {{"op", "set-item-transform"},
			 {"scene", "Scene"},
			 {"item", "Artwork"},
			 {"transform", QJsonObject{{"rot", 45}, {"alignment", 0}}}});
	expected["rot"] = 45;
	expected["alignment"] = 0;
	QCOMPARE(itemNamed(host->state(), "Scene", "Artwork"), expected);
}

void TestStudioHost::propertiesCancelKeepsSettings_data()
{
	QTest::addColumn<QString>("source");
	QTest::addColumn<QString>("key");
	QTest::addColumn<QJsonValue>("value");

	/* The Properties dialog updates an image source as it is edited, and a media source (whose
	 * properties defer updates) only on OK: Cancel puts the opening settings back either way. */
	QTest::newRow("image, updated as edited") << "Artwork"
						  << "file" << QJsonValue("/nonexistent/a.png");
	QTest::newRow("media, updated on OK") << "Music"
					      << "local_file" << QJsonValue("/nonexistent/a.mp3");
	QTest::newRow("browser") << "Overlay"
				 << "url" << QJsonValue("https://example.org/");
}

/* Opened and cancelled straight away, the dialog leaves the settings as they were: its copy of
 * them is not the source's own object, which Cancel empties before putting the copy back. */
void TestStudioHost::propertiesCancelKeepsSettings()
{
	QFETCH(QString, source);
	QFETCH(QString, key);
	QFETCH(QJsonValue, value);

	StudioHost *host = session();
	QVERIFY(host);
	useNewCollection(*host);
	seed(*host);
	if (QTest::currentTestFailed())
		return;
	expectOk(*host, {{"op", "set-setting"}, {"source", source}, {"key", key}, {"value", value}});
	QVERIFY(host->waitForState(QString("source:%1/settings/%2").arg(source, key), value));
	const QJsonObject before = host->state();

	expectOk(*host, {{"op", "properties-cancel"}, {"source", source}});
	const QJsonObject after = host->state();
	QCOMPARE(select(after, "source:" + source + "/settings"), select(before, "source:" + source + "/settings"));
	QCOMPARE(withoutSceneSettings(after), withoutSceneSettings(before));
}

void TestStudioHost::badRequestIsRefused_data()
{
	QTest::addColumn<QByteArray>("request");

	const auto line = [](const char *name, const QByteArray &text) { QTest::newRow(name) << text + '\n'; };
	line("not json", "hello");
	line("broken json", R"({"op":"state")");
	line("array", R"(["state"])");
	line("number", "42");
	line("no op", "{}");
	line("op not a string", R"({"op":7})");
	line("unknown op", R"({"op":"explode"})");
	line("unknown source", R"({"op":"set-muted","source":"Ghost","muted":true})");
	line("missing argument", R"({"op":"set-muted","source":"Music"})");
	line("mistyped argument", R"({"op":"set-volume","source":"Music","volume":"loud"})");
	line("negative volume", R"({"op":"set-volume","source":"Music","volume":-1})");
	line("not a scene", R"({"op":"set-visible","scene":"Music","item":"Music","visible":true})");
	line("unknown item", R"({"op":"set-visible","scene":"Scene","item":"Ghost","visible":true})");
	line("unknown filter", R"({"op":"set-enabled","source":"Artwork","filter":"Ghost","enabled":true})");
	line("bad movement", R"({"op":"move-item","scene":"Scene","item":"Music","movement":"sideways"})");
	line("no transform or crop", R"({"op":"set-item-transform","scene":"Scene","item":"Music"})");
	line("unknown transform key",
	     R"({"op":"set-item-transform","scene":"Scene","item":"Music","transform":{"position":[1,2]}})");
	line("short pos", R"({"op":"set-item-transform","scene":"Scene","item":"Music","transform":{"pos":[1]}})");
	line("alignment out of range",
	     R"({"op":"set-item-transform","scene":"Scene","item":"Music","transform":{"alignment":16}})");
	line("fractional crop", R"({"op":"set-item-transform","scene":"Scene","item":"Music","crop":{"left":1.5}})");
	line("bad crop with good transform",
	     R"({"op":"set-item-transform","scene":"Scene","item":"Music","transform":{"rot":9},"crop":{"top":"x"}})");
	line("unknown blending mode", R"({"op":"set-item-blend","scene":"Scene","item":"Music","mode":"overlay"})");
	line("blend of an unknown item", R"({"op":"set-item-blend","scene":"Scene","item":"Ghost","mode":"normal"})");
	line("group with an unknown item",
	     R"({"op":"group-items","scene":"Scene","items":["Music","Ghost"],"name":"Band"})");
	line("group with an item listed twice",
	     R"({"op":"group-items","scene":"Scene","items":["Music","Music"],"name":"Band"})");
	line("group of nothing", R"({"op":"group-items","scene":"Scene","items":[],"name":"Band"})");
	line("group named like a source", R"({"op":"group-items","scene":"Scene","items":["Music"],"name":"Artwork"})");
	line("group named like a scene",
	     R"({"op":"group-items","scene":"Scene","items":["Music"],"name":"Backstage"})");
	line("group without a name", R"({"op":"group-items","scene":"Scene","items":["Music"],"name":""})");
	line("preview scene outside studio mode", R"({"op":"set-preview-scene","scene":"Backstage"})");
	line("transition outside studio mode", R"({"op":"transition"})");
	line("properties of an unknown source", R"({"op":"properties-cancel","source":"Ghost"})");
	line("nested setting", R"({"op":"set-setting","source":"Music","key":"k","value":{"a":1}})");
	line("empty setting key", R"({"op":"set-setting","source":"Music","key":"","value":1})");
	line("scene through add-source", R"({"op":"add-source","id":"scene","name":"Sneaky"})");
	line("filter name taken", R"({"op":"add-filter","source":"Artwork","id":"color_filter_v2","name":"Tint"})");
	line("empty new name", R"({"op":"rename-source","source":"Music","name":""})");
	line("current scene not a scene", R"({"op":"set-current-scene","scene":"Music"})");
	line("empty collection name", R"({"op":"switch-collection","name":""})");
	line("no frames", R"({"op":"frame","count":0})");
	line("too many frames", R"({"op":"frame","count":601})");
	line("fractional frames", R"({"op":"frame","count":1.5})");
	line("unknown dock", R"({"op":"close-dock","id":"nope"})");
	line("over-long line", QByteArray(1024 * 1024 + 1, ' ') + R"({"op":"state"})");
	QTest::newRow("over-long, no line break") << QByteArray(1024 * 1024 + 16, 'x');
}

void TestStudioHost::badRequestIsRefused()
{
	QFETCH(QByteArray, request);

	StudioHost *host = session();
	QVERIFY(host);
	useNewCollection(*host);
	seed(*host);
	if (QTest::currentTestFailed())
		return;
	const QJsonObject before = host->state();

	const QByteArray reply = host->send(request);
	const QJsonObject answer = QJsonDocument::fromJson(reply).object();
	QVERIFY2(answer.value("ok") == QJsonValue(false), reply.constData());
	QVERIFY2(!answer.value("error").toString().isEmpty(), reply.constData());

	/* Nothing changed and OBS carries on (OBS may save its copy of the items meanwhile). */
	QCOMPARE(withoutSceneSettings(host->state()), withoutSceneSettings(before));
}

void TestStudioHost::longestRequestIsAccepted()
{
	StudioHost *host = session();
	QVERIFY(host);
	const QByteArray request = R"({"op":"state"})";
	const QByteArray reply = host->send(QByteArray(1024 * 1024 - request.size(), ' ') + request + '\n');
	QVERIFY2(QJsonDocument::fromJson(reply).object().value("ok").toBool(), reply.left(200).constData());
}

void TestStudioHost::closeDockDeliversEvent()
{
	StudioHost *host = session();
	QVERIFY(host);
	/* The test module shows its dock once OBS has finished loading. */
	const auto dock = [host] {
		for (const QJsonValue &entry : host->request({{"op", "docks"}}).value("docks").toArray()) {
			if (entry.toObject().value("id").toString() == TestDockId)
				return entry.toObject();
		}
		return QJsonObject();
	};
	QVERIFY(QTest::qWaitFor([&] { return dock().value("visible").toBool(); }, ChangeTimeoutMs));
	/* OBSDock's close event for its widget: QEvent::User + QEvent::Close. */
	const QString closed = QString("dock event %1").arg(int(QEvent::User) + int(QEvent::Close));
	QCOMPARE(closed, QString("dock event 1019"));
	const qsizetype before = host->log().count(closed);

	expectOk(*host, {{"op", "close-dock"}, {"id", TestDockId}});
	QVERIFY(host->waitForLog(closed));
	/* OBSDock sends it to the widget once per close, as the close happens. */
	QCOMPARE(host->log().count(closed), before + 1);
	QVERIFY(!dock().value("visible").toBool());
	QVERIFY2(linesStartingWith(host->log(), "dialog ").isEmpty(), qPrintable(joined(host->log())));
}

void TestStudioHost::frameAnswersAfterFramesRendered_data()
{
	QTest::addColumn<QJsonValue>("count");
	QTest::addColumn<int>("frames");

	QTest::newRow("default") << QJsonValue() << 2;
	QTest::newRow("one") << QJsonValue(1) << 1;
	QTest::newRow("a second's worth") << QJsonValue(30) << 30;
}

/* The test module logs its own count of rendered frames at every scene change; OBS calls its
 * counter before the one behind "frame" within a frame. */
void TestStudioHost::frameAnswersAfterFramesRendered()
{
	QFETCH(QJsonValue, count);
	QFETCH(int, frames);

	StudioHost *host = session();
	QVERIFY(host);
	useNewCollection(*host);
	expectOk(*host, {{"op", "add-scene"}, {"name", "Backstage"}});
	const auto framesAtSceneChange = [host](const QString &scene) {
		const qsizetype from = host->log().size();
		const QJsonObject reply = host->request({{"op", "set-current-scene"}, {"scene", scene}});
		QString frames;
		const bool logged = QTest::qWaitFor(
		    [&] {
			    frames = loggedValue(host->log().mid(from), "frames at scene change");
			    return !frames.isEmpty();
		    },
		    ChangeTimeoutMs);
		return reply.value("ok").toBool() && logged ? frames.toLongLong() : -1LL;
	};

	const long long before = framesAtSceneChange("Backstage");
	QVERIFY(before >= 0);
	QJsonObject request{{"op", "frame"}};
	if (!count.isNull())
		request["count"] = count;
	expectOk(*host, request);
	const long long after = framesAtSceneChange("Scene");
	QVERIFY2(after - before >= frames, qPrintable(QString("%1 -> %2").arg(before).arg(after)));
}

void TestStudioHost::recordingLandsInsideDataDir()
{
	StudioHost *host = session();
	QVERIFY(host);
	const QDir recordings(host->dataDir + "/recordings");
	const QStringList earlier = recordings.entryList(QDir::Files);

	expectOk(*host, {{"op", "record-start"}});
	QVERIFY(host->waitForState("recording", true));
	expectOk(*host, {{"op", "frame"}, {"count", 10}});
	expectOk(*host, {{"op", "record-stop"}});
	QVERIFY(host->waitForState("recording", false));
	QCOMPARE(recordings.entryList(QDir::Files).size(), earlier.size() + 1);
}

void TestStudioHost::switchCollectionEmitsObsSequence_data()
{
	QTest::addColumn<bool>("existing");
	QTest::addColumn<QStringList>("events");

	/* OBSBasic::SetupNewSceneCollection: CHANGING, then the old collection is cleared (CLEANUP) and
	 * the default scene created while events are held back, then the collection list and the
	 * collection are announced. */
	QTest::newRow("new collection") << false
					<< QStringList{"SCENE_COLLECTION_CHANGING", "SCENE_COLLECTION_CLEANUP",
						       "SCENE_COLLECTION_LIST_CHANGED", "SCENE_COLLECTION_CHANGED"};
	/* OBSBasic::ChangeSceneCollection: as above, but loading a saved collection ends by announcing
	 * its current scene (OBSBasic::LoadData) before the list and the collection. */
	QTest::newRow("existing collection")
	    << true
	    << QStringList{"SCENE_COLLECTION_CHANGING", "SCENE_COLLECTION_CLEANUP",      "SCENE_CHANGED",
			   "PREVIEW_SCENE_CHANGED",     "SCENE_COLLECTION_LIST_CHANGED", "SCENE_COLLECTION_CHANGED"};
}

void TestStudioHost::switchCollectionEmitsObsSequence()
{
	QFETCH(bool, existing);
	QFETCH(QStringList, events);

	StudioHost *host = session();
	QVERIFY(host);
	useNewCollection(*host);
	const QString original = select(host->state(), "name").toString();
	expectOk(*host, {{"op", "add-source"}, {"id", "ffmpeg_source"}, {"name", "Kept"}, {"scene", "Scene"}});
	QString target = QString("switched-%1").arg(++collections);
	if (existing) {
		useNewCollection(*host);
		target = original;
	}

	const qsizetype from = host->log().size();
	expectOk(*host, {{"op", "switch-collection"}, {"name", target}});
	QVERIFY(host->waitForLog("event SCENE_COLLECTION_CHANGED", from));
	QStringList seen = eventsIn(host->log().mid(from));
	seen = seen.mid(0, seen.indexOf("SCENE_COLLECTION_CHANGED") + 1);
	QCOMPARE(seen, events);

	/* OBS saved the collection it left and loads it back as it was. */
	const QJsonObject state = host->state();
	QCOMPARE(select(state, "name"), QJsonValue(target));
	QCOMPARE(select(state, "order:Scene"), existing ? QJsonValue(QJsonArray{"Kept"}) : QJsonValue(QJsonArray{}));
}

/* ---- endings and restarts ------------------------------------------------------------------------ */

void TestStudioHost::endingRunsObsShutdown_data()
{
	QTest::addColumn<QString>("ending");
	QTest::addColumn<int>("exitCode");
	QTest::addColumn<bool>("clean");

	QTest::newRow("quit request") << "quit" << 0 << true;
	QTest::newRow("SIGINT to studio-host") << "SIGINT" << 0 << true;
	QTest::newRow("SIGTERM to studio-host") << "SIGTERM" << 0 << true;
	QTest::newRow("crash request") << "crash" << CrashExitCode << false;
}

void TestStudioHost::endingRunsObsShutdown()
{
	QFETCH(QString, ending);
	QFETCH(int, exitCode);
	QFETCH(bool, clean);

	QTemporaryDir data;
	StudioHost host(data.path());
	QVERIFY(host.start());
	/* Something for OBS to clear and for the operator-control module to let go of. */
	expectOk(host, {{"op", "add-source"}, {"id", "ffmpeg_source"}, {"name", "Music"}, {"scene", "Scene"}});
	expectOk(host, {{"op", "add-source"}, {"id", "ffmpeg_source"}, {"name", "Loose"}});

	if (ending == "quit" || ending == "crash")
		QVERIFY(host.request({{"op", ending}}).value("ok").toBool());
	else
		QCOMPARE(::kill(pid_t(host.process.processId()), ending == "SIGINT" ? SIGINT : SIGTERM), 0);
	QCOMPARE(host.waitForExit(), exitCode);

	const QStringList log = host.log();
	const QStringList shutdown = {"event SCRIPTING_SHUTDOWN", "event SCENE_COLLECTION_CLEANUP", "event EXIT",
				      "unload"};
	const qsizetype begin = log.indexOf(shutdown.first());
	if (clean) {
		/* OBSBasic::closeEvent: scripting shutdown, the collection cleared, EXIT, and the modules
		 * unloaded as OBS shuts libobs down; nothing else reaches the module on the way. */
		QVERIFY2(begin >= 0, qPrintable(joined(log)));
		QStringList tail;
		for (const QString &line : log.mid(begin)) {
			if (line.startsWith("event ") || line == "unload")
				tail.append(line);
		}
		QCOMPARE(tail, shutdown);
		QVERIFY(QFileInfo::exists(host.dataDir + "/config/obs-studio/basic/scenes/Untitled.json"));
		/* The operator-control module let go of the source it held for the operator. */
		QVERIFY(obsLog(host.dataDir).contains("Number of memory leaks: 0"));
	} else {
		/* OBS clears a collection at start-up as well; nothing of the shutdown came after it. */
		const QStringList afterStart = log.mid(log.indexOf("event FINISHED_LOADING"));
		QVERIFY2(afterStart.size() < log.size(), qPrintable(joined(log)));
		for (const QString &line : shutdown)
			QVERIFY2(!afterStart.contains(line), qPrintable(line));
	}
}

void TestStudioHost::restartFindsSavedCollection_data()
{
	QTest::addColumn<QString>("ending");

	QTest::newRow("after quit") << "quit";
	/* What was saved before a crash is what the next start finds, and no crash dialog stops it. */
	QTest::newRow("after a save and a crash") << "crash";
}

void TestStudioHost::restartFindsSavedCollection()
{
	QFETCH(QString, ending);

	QTemporaryDir data;
	QJsonObject saved;
	{
		StudioHost host(data.path(), {"--collection", "Show"});
		QVERIFY(host.start());
		seed(host);
		expectOk(host, {{"op", "set-volume"}, {"source", "Music"}, {"volume", 0.5}});
		expectOk(host, {{"op", "set-muted"}, {"source", "Music"}, {"muted", true}});
		expectOk(
		    host,
		    {{"op", "set-setting"}, {"source", "Overlay"}, {"key", "url"}, {"value", "https://a.example/"}});
		expectOk(host, {{"op", "set-item-transform"},
				{"scene", "Scene"},
				{"item", "Artwork"},
				{"transform", QJsonObject{{"pos", QJsonArray{30, 40}}}}});
		expectOk(host, {{"op", "set-current-scene"}, {"scene", "Backstage"}});
		QVERIFY(host.waitForState("current_scene", "Backstage"));
		if (ending == "crash")
			expectOk(host, {{"op", "save"}});
		saved = host.state();
		QVERIFY(host.request({{"op", ending}}).value("ok").toBool());
		QCOMPARE(host.waitForExit(), ending == "crash" ? CrashExitCode : 0);
	}

	StudioHost host(data.path(), {"--collection", "Show"});
	QVERIFY(host.start());
	/* The same sources with the same UUIDs, settings, audio, items and current scene. */
	QCOMPARE(withoutSceneSettings(host.state()), withoutSceneSettings(saved));
	const QStringList log = host.log();
	QCOMPARE(startEvents(log), SavedCollectionStart);
	const qsizetype loaded = log.indexOf("event FINISHED_LOADING");
	QCOMPARE(log.value(loaded + 1), QString(R"(loaded collection "Show", scene "Backstage", 2 scenes)"));
	QVERIFY2(linesStartingWith(log, "dialog ").isEmpty(), qPrintable(joined(log)));
	QVERIFY(host.request({{"op", "quit"}}).value("ok").toBool());
	QCOMPARE(host.waitForExit(), 0);
}

QTEST_GUILESS_MAIN(TestStudioHost)
#include "test_studio_host.moc"
