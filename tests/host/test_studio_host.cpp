/* studio-host as a real process: start order, operator actions through the control socket, refusals,
 * the ways a session ends, and what survives a restart. What the host does is read back from the
 * control socket's "state" and from studio.log, where the test module writes what it sees. */
#include <QDeadlineTimer>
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
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#ifndef STUDIO_HOST_PATH
#error "STUDIO_HOST_PATH must name the studio-host binary"
#endif

namespace {

constexpr int StartTimeoutMs = 30000;
constexpr int ReplyTimeoutMs = 30000;
constexpr int ExitTimeoutMs = 30000;
constexpr int ChangeTimeoutMs = 10000;
constexpr int CrashExitCode = 86;

const QString TestModuleName = "studio-test-module";
const QString TestDockId = "studio-test-dock";

QJsonValue parseJsonValue(const QByteArray &text)
{
	/* Wrapped in an array so that plain values parse too. */
	return QJsonDocument::fromJson("[" + text + "]").array().at(0);
}

/* ---- reading standin::collectionState() ------------------------------------------------------- */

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

QString itemSourceName(const QJsonObject &item)
{
	return item.value("source_name").toString();
}

QJsonObject itemNamed(const QJsonObject &state, const QString &scene, const QString &source)
{
	for (const QJsonValue &item : sceneNamed(state, scene).value("items").toArray()) {
		if (itemSourceName(item.toObject()) == source)
			return item.toObject();
	}
	return {};
}

QJsonArray names(const QJsonArray &list, QString (*nameOf)(const QJsonObject &))
{
	QJsonArray result;
	for (const QJsonValue &entry : list)
		result.append(nameOf(entry.toObject()));
	return result;
}

QString plainName(const QJsonObject &entry)
{
	return entry.value("name").toString();
}

QJsonValue followPath(QJsonValue value, const QStringList &path)
{
	for (const QString &key : path)
		value = value.toObject().value(key);
	return value;
}

/* Selectors name one value of the state:
 *   source:<name>/<key>...           a source's field
 *   filter:<source>/<filter>/<key>... a filter's field
 *   item:<scene>/<source>/<key>...    a scene item's field
 *   order:<scene>                     the scene's item sources, bottom first
 *   filters:<source>                  the source's filter names, in order
 *   sources                           the names of all sources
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
	if (kind == "order")
		return names(sceneNamed(state, path.first()).value("items").toArray(), itemSourceName);
	if (kind == "filters")
		return names(sourceNamed(state, path.first()).value("filters").toArray(), plainName);
	if (selector == "sources")
		return names(state.value("sources").toArray(), plainName);
	return followPath(state, path);
}

/* ---- one studio-host process --------------------------------------------------------------------- */

class StudioHost {
public:
	enum class Display { Headless, Window };

	explicit StudioHost(const QString &dataDir, const QStringList &extraArguments = {},
			    Display display = Display::Headless)
	{
		static int runs = 0;
		controlName = QString("vt-studio-host-test-%1-%2").arg(QCoreApplication::applicationPid()).arg(++runs);
		arguments =
		    QStringList{"--module", STUDIO_TEST_MODULE_PATH, "--data", dataDir, "--control", controlName} +
		    extraArguments;
		if (display == Display::Headless) {
			arguments.prepend("--headless");
		} else {
			/* A shown window, drawn offscreen. */
			QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
			environment.insert("QT_QPA_PLATFORM", "offscreen");
			process.setProcessEnvironment(environment);
		}
		logPath = dataDir + "/studio.log";
		process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
	}
	~StudioHost()
	{
		if (process.state() != QProcess::NotRunning) {
			process.kill();
			process.waitForFinished(ExitTimeoutMs);
		}
	}

	/* Starts the host and waits until its control socket answers, which is after FINISHED_LOADING. */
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

	/* Sends raw bytes as one request and returns the reply line (empty when none came). The bytes
	 * go out through the descriptor itself: a host that refuses an over-long request may close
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

	/* Polls the state until the selected value is as expected: some changes arrive a frame or an
	 * event-loop turn later. */
	bool waitForState(const QString &selector, const QJsonValue &expected)
	{
		return QTest::qWaitFor([&] { return select(state(), selector) == expected; }, ChangeTimeoutMs);
	}

	QStringList log() const
	{
		QFile file(logPath);
		if (!file.open(QIODevice::ReadOnly))
			return {};
		return QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
	}

	bool waitForLog(const QString &line)
	{
		return QTest::qWaitFor([&] { return log().contains(line); }, ChangeTimeoutMs);
	}

	bool waitForExit() { return process.waitForFinished(ExitTimeoutMs); }

	QProcess process;
	QString controlName;

private:
	QStringList arguments;
	QString logPath;
};

} // namespace

Q_DECLARE_METATYPE(StudioHost::Display)

namespace {

QString info(const QString &message)
{
	return "LOG_INFO: " + message;
}

/* Whether the lines appear in the log in this order (each exactly as given). */
bool inOrder(const QStringList &log, const QStringList &lines)
{
	qsizetype from = 0;
	for (const QString &line : lines) {
		from = log.indexOf(line, from);
		if (from < 0) {
			qWarning("missing or out of order: %s", qPrintable(line));
			return false;
		}
		++from;
	}
	return true;
}

} // namespace

class TestStudioHost : public QObject {
	Q_OBJECT

private slots:
	void initTestCase();

	void startsInObsOrder();
	void moduleSeesVersionAndPaths_data();
	void moduleSeesVersionAndPaths();
	void logLinesCarryTheirLevel_data();
	void logLinesCarryTheirLevel();
	void missingModuleIsLoggedAndHostRuns();

	void operatorActionChangesState_data();
	void operatorActionChangesState();
	void transformChangesOnlyGivenKeys();
	void longestRequestIsAccepted();
	void badRequestIsRefused_data();
	void badRequestIsRefused();
	void closeDockDeliversEvent_data();
	void closeDockDeliversEvent();

	void endingRunsShutdownInOrder_data();
	void endingRunsShutdownInOrder();
	void restartRestoresSavedCollection();
	void crashEndsWithoutSaving();

private:
	/* A fresh host with one audio source, one image with a filter, one browser source (bottom to
	 * top in "Scene") and an empty second scene. */
	void seed(StudioHost &host);
	void expectOk(StudioHost &host, const QJsonObject &request);

	QTemporaryDir runtimeDir;
};

void TestStudioHost::initTestCase()
{
	QVERIFY2(QFile::exists(STUDIO_HOST_PATH), STUDIO_HOST_PATH);
	QVERIFY2(QFile::exists(STUDIO_TEST_MODULE_PATH), STUDIO_TEST_MODULE_PATH);
	/* Qt warns on every start without a runtime directory; the hosts inherit this one. */
	QVERIFY(runtimeDir.isValid());
	if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR"))
		qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtimeDir.path()));
}

void TestStudioHost::expectOk(StudioHost &host, const QJsonObject &request)
{
	const QJsonObject reply = host.request(request);
	QVERIFY2(reply.value("ok").toBool(), QJsonDocument(reply).toJson(QJsonDocument::Compact).constData());
}

void TestStudioHost::seed(StudioHost &host)
{
	const QList<QJsonObject> requests = {
	    {{"op", "add-source"}, {"id", "ffmpeg_source"}, {"name", "Music"}, {"scene", "Scene"}},
	    {{"op", "add-source"}, {"id", "image_source"}, {"name", "Artwork"}, {"scene", "Scene"}},
	    {{"op", "add-source"},
	     {"id", "browser_source"},
	     {"name", "Overlay"},
	     {"scene", "Scene"},
	     {"settings", QJsonObject{{"url", "about:blank"}, {"width", 800}}}},
	    {{"op", "add-filter"},
	     {"source", "Artwork"},
	     {"id", "color_filter_v2"},
	     {"name", "Tint"},
	     {"settings", QJsonObject{{"saturation", -1.0}}}},
	    {{"op", "add-scene"}, {"name", "Backstage"}},
	};
	for (const QJsonObject &request : requests) {
		expectOk(host, request);
		if (QTest::currentTestFailed())
			return;
	}
}

void TestStudioHost::startsInObsOrder()
{
	QTemporaryDir data;
	StudioHost host(data.path());
	QVERIFY(host.start());
	/* A fresh collection gets one scene, "Scene", made current. */
	QCOMPARE(select(host.state(), "order:Scene"), QJsonValue(QJsonArray()));
	QCOMPARE(select(host.state(), "current_scene"), QJsonValue("Scene"));

	QVERIFY(inOrder(host.log(), {info("test-module: load version 32.1.2 sources 0"),
				     info("studio-host: collection loaded: Untitled"), info("test-module: event 26"),
				     info("test-module: sources at finished-loading 1")}));
	QCOMPARE(host.log().filter(QRegularExpression("test-module: event 26$")).size(), 1);
}

void TestStudioHost::moduleSeesVersionAndPaths_data()
{
	QTest::addColumn<QStringList>("arguments");
	QTest::addColumn<QString>("version");

	QTest::newRow("default") << QStringList() << "32.1.2";
	QTest::newRow("older") << QStringList{"--version", "31.0.0"} << "31.0.0";
	QTest::newRow("newer") << QStringList{"--version", "33.0.0-beta1"} << "33.0.0-beta1";
	QTest::newRow("custom build") << QStringList{"--version", "32.1.2-modified (vantorra)"}
				      << "32.1.2-modified (vantorra)";
}

void TestStudioHost::moduleSeesVersionAndPaths()
{
	QFETCH(QStringList, arguments);
	QFETCH(QString, version);

	QTemporaryDir data;
	StudioHost host(data.path(), arguments);
	QVERIFY(host.start());
	const QStringList log = host.log();
	/* The host refuses nothing by the version text: the module loads and is told it. */
	QVERIFY(log.contains(info(QString("test-module: load version %1 sources 0").arg(version))));
	QVERIFY(log.contains(
	    info(QString("test-module: config %1/plugin_config/%2/pilot").arg(data.path(), TestModuleName))));
	QVERIFY(log.contains(info(QString("test-module: data file %1/marker.txt").arg(STUDIO_TEST_MODULE_DATA_DIR))));
}

void TestStudioHost::logLinesCarryTheirLevel_data()
{
	QTest::addColumn<QString>("line");

	QTest::newRow("error") << "LOG_ERROR: test-module: level error";
	QTest::newRow("warning") << "LOG_WARNING: test-module: level warning";
	QTest::newRow("info") << "LOG_INFO: test-module: load version 32.1.2 sources 0";
	QTest::newRow("debug") << "LOG_DEBUG: test-module: level debug";
	QTest::newRow("other level") << "LOG_250: test-module: level between";
	QTest::newRow("line break") << "LOG_INFO: test-module: two lines";
}

void TestStudioHost::logLinesCarryTheirLevel()
{
	QFETCH(QString, line);

	QTemporaryDir data;
	StudioHost host(data.path());
	QVERIFY(host.start());
	QVERIFY(host.log().contains(line));
}

void TestStudioHost::missingModuleIsLoggedAndHostRuns()
{
	QTemporaryDir data;
	const QString missing = data.path() + "/obs-plugins/absent.so";
	StudioHost host(data.path(), {"--module", missing});
	QVERIFY(host.start());
	QVERIFY(host.log()
		    .filter(QRegularExpression("^LOG_ERROR: studio-host: cannot open module " +
					       QRegularExpression::escape(missing)))
		    .size() == 1);
	QCOMPARE(select(host.state(), "current_scene"), QJsonValue("Scene"));

	QVERIFY(host.request({{"op", "quit"}}).value("ok").toBool());
	QVERIFY(host.waitForExit());
	QCOMPARE(host.process.exitStatus(), QProcess::NormalExit);
	QCOMPARE(host.process.exitCode(), 0);
}

void TestStudioHost::operatorActionChangesState_data()
{
	QTest::addColumn<QByteArray>("request");
	QTest::addColumn<QString>("selector");
	QTest::addColumn<QByteArray>("expected");

	const auto row = [](const char *name, const char *request, const char *selector, const char *expected) {
		QTest::newRow(name) << QByteArray(request) << QString(selector) << QByteArray(expected);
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
	row("move up", R"({"op":"move-item","scene":"Scene","item":"Music","movement":"up"})", "order:Scene",
	    R"(["Artwork","Music","Overlay"])");
	row("position", R"({"op":"set-item-transform","scene":"Scene","item":"Artwork","transform":{"pos":[10,20]}})",
	    "item:Scene/Artwork/pos", R"({"x":10,"y":20})");
	row("rotation", R"({"op":"set-item-transform","scene":"Scene","item":"Artwork","transform":{"rot":90}})",
	    "item:Scene/Artwork/rot", "90");
	row("bounds",
	    R"({"op":"set-item-transform","scene":"Scene","item":"Artwork","transform":{"boundsType":2,"bounds":[640,360]}})",
	    "item:Scene/Artwork/bounds", R"({"x":640,"y":360})");
	row("crop", R"({"op":"set-item-transform","scene":"Scene","item":"Artwork","crop":{"left":4,"bottom":8}})",
	    "item:Scene/Artwork/crop", R"({"left":4,"top":0,"right":0,"bottom":8})");
	row("setting", R"({"op":"set-setting","source":"Overlay","key":"url","value":"https://example.org/"})",
	    "source:Overlay/settings/url", R"("https://example.org/")");
	row("add source to scene", R"({"op":"add-source","id":"ffmpeg_source","name":"Jingle","scene":"Backstage"})",
	    "order:Backstage", R"(["Jingle"])");
	row("add source without scene",
	    R"({"op":"add-source","id":"ffmpeg_source","name":"Loose","settings":{"local_file":"/tmp/a.mp3"}})",
	    "source:Loose/settings/local_file", R"("/tmp/a.mp3")");
	row("add existing source", R"({"op":"add-item","scene":"Backstage","source":"Music"})", "order:Backstage",
	    R"(["Music"])");
	row("add filter",
	    R"({"op":"add-filter","source":"Overlay","id":"color_filter_v2","name":"Dim","settings":{"saturation":0.5}})",
	    "filter:Overlay/Dim/settings/saturation", "0.5");
	row("remove filter", R"({"op":"remove-filter","source":"Artwork","filter":"Tint"})", "filters:Artwork", "[]");
	row("remove source", R"({"op":"remove-source","source":"Overlay"})", "sources", R"(["Music","Artwork"])");
	row("remove item", R"({"op":"remove-item","scene":"Scene","item":"Music"})", "order:Scene",
	    R"(["Artwork","Overlay"])");
	row("rename", R"({"op":"rename-source","source":"Music","name":"Tune"})", "order:Scene",
	    R"(["Tune","Artwork","Overlay"])");
	row("current scene", R"({"op":"set-current-scene","scene":"Backstage"})", "current_scene", R"("Backstage")");
	row("switch collection", R"({"op":"switch-collection","name":"Second"})", "name", R"("Second")");
	row("record", R"({"op":"record-start"})", "recording", "true");
}

void TestStudioHost::operatorActionChangesState()
{
	QFETCH(QByteArray, request);
	QFETCH(QString, selector);
	QFETCH(QByteArray, expected);

	QTemporaryDir data;
	StudioHost host(data.path());
	QVERIFY(host.start());
	seed(host);
	if (QTest::currentTestFailed())
		return;

	/* "%uuid:<name>%" stands for the UUID the host gave that source. */
	const QJsonObject state = host.state();
	static const QRegularExpression uuidPlaceholder("%uuid:([^%]+)%");
	for (QRegularExpressionMatch match = uuidPlaceholder.match(request); match.hasMatch();
	     match = uuidPlaceholder.match(request)) {
		QJsonObject source = sourceNamed(state, match.captured(1));
		if (source.isEmpty())
			source = sceneNamed(state, match.captured(1));
		QVERIFY2(!source.value("uuid").toString().isEmpty(), qPrintable(match.captured(1)));
		request.replace(match.captured(0).toUtf8(), source.value("uuid").toString().toUtf8());
	}
	QVERIFY2(select(state, selector) != parseJsonValue(expected), "the change is already there");

	const QByteArray reply = host.send(request + '\n');
	QVERIFY2(QJsonDocument::fromJson(reply).object().value("ok").toBool(), reply.constData());
	const bool changed = host.waitForState(selector, parseJsonValue(expected));
	QVERIFY2(changed, QJsonDocument(QJsonArray{select(host.state(), selector)}).toJson(QJsonDocument::Compact));
}

void TestStudioHost::transformChangesOnlyGivenKeys()
{
	QTemporaryDir data;
	StudioHost host(data.path());
	QVERIFY(host.start());
	seed(host);
	expectOk(host, {{"op", "set-item-transform"},
			{"scene", "Scene"},
			{"item", "Artwork"},
			{"transform", QJsonObject{{"pos", QJsonArray{5, 6}}, {"scale", QJsonArray{2, 2}}}},
			{"crop", QJsonObject{{"top", 3}}}});
	QJsonObject expected = itemNamed(host.state(), "Scene", "Artwork");
	QCOMPARE(expected.value("scale"), QJsonValue(QJsonObject{{"x", 2}, {"y", 2}}));

	expectOk(host, {{"op", "set-item-transform"},
			{"scene", "Scene"},
			{"item", "Artwork"},
			{"transform", QJsonObject{{"rot", 45}, {"alignment", 0}}}});
	expected["rot"] = 45;
	expected["alignment"] = 0;
	QCOMPARE(itemNamed(host.state(), "Scene", "Artwork"), expected);
}

void TestStudioHost::longestRequestIsAccepted()
{
	QTemporaryDir data;
	StudioHost host(data.path());
	QVERIFY(host.start());
	const QByteArray request = R"({"op":"state"})";
	const QByteArray reply = host.send(QByteArray(1024 * 1024 - request.size(), ' ') + request + '\n');
	QVERIFY2(QJsonDocument::fromJson(reply).object().value("ok").toBool(), reply.constData());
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
	line("unknown filter", R"({"op":"set-enabled","source":"Music","filter":"Ghost","enabled":true})");
	line("bad movement", R"({"op":"move-item","scene":"Scene","item":"Music","movement":"sideways"})");
	line("unknown transform key",
	     R"({"op":"set-item-transform","scene":"Scene","item":"Music","transform":{"position":[1,2]}})");
	line("short pos", R"({"op":"set-item-transform","scene":"Scene","item":"Music","transform":{"pos":[1]}})");
	line("fractional crop", R"({"op":"set-item-transform","scene":"Scene","item":"Music","crop":{"left":1.5}})");
	line("nested setting", R"({"op":"set-setting","source":"Music","key":"k","value":{"a":1}})");
	line("event out of range", R"({"op":"event","event":99})");
	line("unknown dock", R"({"op":"close-dock","id":"nope"})");
	line("bad collection name", R"({"op":"switch-collection","name":"../escape"})");
	line("over-long line", QByteArray(1024 * 1024 + 1, ' ') + R"({"op":"state"})");
	QTest::newRow("over-long, no line break") << QByteArray(1024 * 1024 + 16, 'x');
}

void TestStudioHost::badRequestIsRefused()
{
	QFETCH(QByteArray, request);

	QTemporaryDir data;
	StudioHost host(data.path());
	QVERIFY(host.start());
	expectOk(host, {{"op", "add-source"}, {"id", "ffmpeg_source"}, {"name", "Music"}, {"scene", "Scene"}});
	const QJsonObject before = host.state();

	const QByteArray reply = host.send(request);
	const QJsonObject answer = QJsonDocument::fromJson(reply).object();
	QVERIFY2(answer.value("ok") == QJsonValue(false), reply.constData());
	QVERIFY(!answer.value("error").toString().isEmpty());

	/* Nothing changed and the host carries on. */
	QCOMPARE(host.state(), before);
	QVERIFY(host.request({{"op", "quit"}}).value("ok").toBool());
	QVERIFY(host.waitForExit());
	QCOMPARE(host.process.exitCode(), 0);
}

void TestStudioHost::closeDockDeliversEvent_data()
{
	QTest::addColumn<StudioHost::Display>("display");

	QTest::newRow("headless") << StudioHost::Display::Headless;
	QTest::newRow("shown window") << StudioHost::Display::Window;
}

void TestStudioHost::closeDockDeliversEvent()
{
	QFETCH(StudioHost::Display, display);

	QTemporaryDir data;
	StudioHost host(data.path(), {}, display);
	QVERIFY(host.start());
	const QString closed = info("test-module: dock event 1019");
	QVERIFY(!host.log().contains(closed));

	expectOk(host, {{"op", "close-dock"}, {"id", TestDockId}});
	QVERIFY(host.waitForLog(closed));
	/* Once per close; the next request is answered after any further posted event. */
	expectOk(host, {{"op", "frame"}});
	QCOMPARE(host.log().count(closed), 1);
}

void TestStudioHost::endingRunsShutdownInOrder_data()
{
	QTest::addColumn<QString>("ending");

	QTest::newRow("quit request") << "quit";
	QTest::newRow("plug-in quits") << "plug-in";
	QTest::newRow("SIGTERM") << "SIGTERM";
	QTest::newRow("SIGINT") << "SIGINT";
}

void TestStudioHost::endingRunsShutdownInOrder()
{
	QFETCH(QString, ending);

	QTemporaryDir data;
	StudioHost host(data.path());
	QVERIFY(host.start());
	if (ending == "quit")
		QVERIFY(host.request({{"op", "quit"}}).value("ok").toBool());
	else if (ending == "plug-in") /* the test module quits the application on SCREENSHOT_TAKEN */
		QVERIFY(host.request({{"op", "event"}, {"event", 40}}).value("ok").toBool());
	else if (ending == "SIGTERM")
		host.process.terminate();
	else
		QCOMPARE(::kill(pid_t(host.process.processId()), SIGINT), 0);

	QVERIFY(host.waitForExit());
	QCOMPARE(host.process.exitStatus(), QProcess::NormalExit);
	QCOMPARE(host.process.exitCode(), 0);
	/* OBS's order: scripting shutdown, every source removed, collection cleanup, EXIT, then the
	 * module unloads, and only then are its docks deleted. */
	QVERIFY(inOrder(host.log(), {info("test-module: event 36"), info("test-module: remove Scene"),
				     info("test-module: event 25"), info("test-module: event 17"),
				     info("test-module: unload"), info("test-module: dock destroyed")}));
	QVERIFY(QFile::exists(data.path() + "/scenes/Untitled.json"));
}

void TestStudioHost::restartRestoresSavedCollection()
{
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
		QVERIFY(host.log().contains(info("test-module: mark set")));
		saved = host.state();
		QVERIFY(host.request({{"op", "quit"}}).value("ok").toBool());
		QVERIFY(host.waitForExit());
		QCOMPARE(host.process.exitCode(), 0);
	}

	StudioHost host(data.path(), {"--collection", "Show"});
	QVERIFY(host.start());
	/* The same sources with the same UUIDs, settings and private settings... */
	QCOMPARE(host.state(), saved);
	const QString sceneUuid = sceneNamed(saved, "Scene").value("uuid").toString();
	QVERIFY(!sceneUuid.isEmpty());
	/* ...and the module still loaded before the collection and saw it at FINISHED_LOADING. studio.log
	 * is appended to, so the second run starts at the second "starting" line. */
	const QStringList log = host.log();
	const QString starting = info("studio-host: starting (OBS 32.1.2)");
	QCOMPARE(log.count(starting), 2);
	QVERIFY(
	    inOrder(log.mid(log.lastIndexOf(starting)),
		    {info("test-module: load version 32.1.2 sources 0"), info("studio-host: collection loaded: Show"),
		     info("test-module: sources at finished-loading 5"), info("test-module: mark " + sceneUuid)}));
}

void TestStudioHost::crashEndsWithoutSaving()
{
	QTemporaryDir data;
	{
		StudioHost host(data.path());
		QVERIFY(host.start());
		expectOk(host, {{"op", "add-source"}, {"id", "ffmpeg_source"}, {"name", "Kept"}, {"scene", "Scene"}});
		expectOk(host, {{"op", "save"}});
		expectOk(host, {{"op", "add-source"}, {"id", "ffmpeg_source"}, {"name", "Lost"}, {"scene", "Scene"}});
		QVERIFY(host.request({{"op", "crash"}}).value("ok").toBool());
		QVERIFY(host.waitForExit());
		QCOMPARE(host.process.exitStatus(), QProcess::NormalExit);
		QCOMPARE(host.process.exitCode(), CrashExitCode);
		const QStringList log = host.log();
		for (const QString &line : {info("test-module: event 36"), info("test-module: event 17"),
					    info("test-module: unload"), info("studio-host: shutting down")})
			QVERIFY2(!log.contains(line), qPrintable(line));
	}

	StudioHost host(data.path());
	QVERIFY(host.start());
	QCOMPARE(select(host.state(), "order:Scene"), QJsonValue(QJsonArray{"Kept"}));
}

QTEST_GUILESS_MAIN(TestStudioHost)
#include "test_studio_host.moc"
