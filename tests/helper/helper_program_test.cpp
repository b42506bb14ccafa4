// The shipped helper program, started as a real process with the arguments and pipes the plug-in
// gives it: its messages, its page server, its fixtures and its demo game.

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImageReader>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkInterface>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUuid>
#include <QtTest>

#include <memory>

#include "helper_run.h"

namespace {

using namespace helper_test;

// An HTTP/1.1 exchange on a fresh connection; returns the status code and fills body and headers.
int httpExchange(quint16 port, const QByteArray &request, QByteArray *body = nullptr, QByteArray *head = nullptr)
{
	// Uses a fresh connection and reads until the server closes it. It returns -1 if the
	// connection fails, -2 if the answer has no end of head, and -3 if the status line has fewer
	// than two parts.
	QTcpSocket socket;
	socket.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
	if (!socket.waitForConnected(kWaitMs))
		return -1;
	socket.write(request);
	QByteArray response;
	(void)QTest::qWaitFor(
	    [&] {
		    // Data is collected on each poll, so the bytes arriving before the close are kept.
		    response += socket.readAll();
		    return socket.state() == QAbstractSocket::UnconnectedState;
	    },
	    kWaitMs);
	// Picks up anything still buffered, also when the wait timed out without a close; that result
	// is ignored on purpose.
	response += socket.readAll();
	const qsizetype split = response.indexOf("\r\n\r\n");
	if (split < 0)
		return -2;
	if (head)
		*head = response.left(split);
	if (body)
		*body = response.mid(split + 4);
	// For "HTTP/1.1 404 Not Found" the parts are the version, "404" and the rest, so at(1) gives
	// 404.
	const QList<QByteArray> statusLine = response.left(response.indexOf("\r\n")).split(' ');
	return statusLine.size() >= 2 ? statusLine.at(1).toInt() : -3;
}

QByteArray getRequest(const QByteArray &target)
{
	// A minimal request with only a Host header. Rows that need other shapes write the request
	// themselves.
	return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

QByteArray readFile(const QString &path)
{
	QFile file(path);
	// An unreadable file gives an empty array, so a comparison with it fails unless the served
	// body is empty too.
	return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
	QFile file(path);
	// True only if the file opens and every byte is written.
	return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

} // namespace

// Each test starts its own helper process through HelperRun and checks what appears on its stdout,
// its stderr, its page server or its exit.
class HelperProgramTest : public QObject {
	Q_OBJECT

private slots:
	void announcesItselfAndKeepsHeartbeat();
	void commandLine_data();
	void commandLine();
	void servesPlayerRowUnderCapabilityOnly_data();
	void servesPlayerRowUnderCapabilityOnly();
	void playersWithoutGameService();
	void layoutSetting_data();
	void layoutSetting();
	void servesShippedPage_data();
	void servesShippedPage();
	void listensOnLoopbackOnly();
	void fixtures_data();
	void fixtures();
	void proposeFixtureStampsLastEpoch_data();
	void proposeFixtureStampsLastEpoch();
	void demoGamePlaysToTheEnd_data();
	void demoGamePlaysToTheEnd();
	void endOfInputEndsTheHelper();
};

void HelperProgramTest::announcesItselfAndKeepsHeartbeat()
{
	HelperRun run;
	run.start(run.standardArguments());
	// next() waits for the first heartbeat; the test then needs at least four to measure gaps
	// between them.
	QVERIFY(run.next(QStringLiteral("heartbeat")).size() > 0);
	QVERIFY(QTest::qWaitFor([&] { return run.countOf(QStringLiteral("heartbeat")) >= 4; }, kWaitMs));

	// "ready" comes first, then the pairing code, then heartbeats only.
	QVERIFY(run.messages.size() >= 6);
	const QJsonObject ready = run.messages.at(0).object;
	// QJsonObject keeps its keys sorted, so this compares the exact key set with nothing extra.
	QCOMPARE(ready.keys(), (QStringList{"capability", "port", "session", "type"}));
	QCOMPARE(ready.value("type").toString(), QStringLiteral("ready"));
	QCOMPARE(ready.value("session").toString(), run.session);
	QVERIFY(ready.value("port").isDouble());
	QVERIFY(ready.value("port").toInt() > 0);
	// The capability is 32 lowercase hex characters. The page server rows build paths from it.
	QVERIFY(QRegularExpression("^[0-9a-f]{32}$").match(ready.value("capability").toString()).hasMatch());

	const QJsonObject pairing = run.messages.at(1).object;
	QCOMPARE(pairing.value("type").toString(), QStringLiteral("pairing"));
	QVERIFY(!pairing.value("code").toString().isEmpty());

	// Timing starts at the pairing message, so the gap before the first heartbeat is held to the
	// limit too.
	qint64 previousHeartbeat = run.messages.at(1).receivedMs;
	for (qsizetype i = 2; i < run.messages.size(); ++i) {
		QCOMPARE(run.messages.at(i).object.value("type").toString(), QStringLiteral("heartbeat"));
		// The plug-in's limit is 1.5 s between heartbeats.
		QVERIFY2(run.messages.at(i).receivedMs - previousHeartbeat < 1500,
			 qPrintable(QString::number(run.messages.at(i).receivedMs - previousHeartbeat)));
		previousHeartbeat = run.messages.at(i).receivedMs;
	}
	// Every line is one compact object carrying the session, well under the plug-in's limit.
	for (const QByteArray &line : run.lines) {
		// 65536 bytes is the line limit the existing comment above refers to.
		QVERIFY(line.size() < 65536);
		const QJsonObject object = parseObject(line);
		// Re-serialising must give back the very same bytes, so each line is already compact.
		QCOMPARE(compact(object), line);
		QCOMPARE(object.value("session").toString(), run.session);
	}
}

void HelperProgramTest::commandLine_data()
{
	// The placeholders are replaced with this run's root directory and session before starting.
	QTest::addColumn<QStringList>("arguments"); // ROOT and SESSION are replaced
	QTest::addColumn<bool>("rootInEnvironment");
	// With -1 the helper must run and send ready. Otherwise the number is its expected exit code.
	QTest::addColumn<int>("exitCode"); // -1: runs and announces itself
	QTest::addColumn<QString>("stderrText");

	QTest::newRow("plug-in's command line") << QStringList{"--root", "ROOT", "--session", "SESSION", "--assets", ""}
						<< false << -1 << "session SESSION";
	QTest::newRow("name=value form") << QStringList{"--root=ROOT", "--session=SESSION"} << false << -1
					 << "root ROOT";
	QTest::newRow("root from the environment") << QStringList{"--session", "SESSION"} << true << -1 << "root ROOT";
	// An unknown argument does not stop the helper but is named on stderr.
	QTest::newRow("unknown argument is ignored")
	    << QStringList{"--root", "ROOT", "--session", "SESSION", "--later"} << false << -1 << "--later";
	QTest::newRow("no session") << QStringList{"--root", "ROOT"} << false << 2 << "--session is required";
	QTest::newRow("no root") << QStringList{"--session", "SESSION"} << false << 2 << "--root is required";
	// --root comes last without a value, so the helper must refuse with exit code 2.
	QTest::newRow("value missing") << QStringList{"--session", "SESSION", "--root"} << false << 2
				       << "--root needs a value";
}

void HelperProgramTest::commandLine()
{
	QFETCH(QStringList, arguments);
	QFETCH(bool, rootInEnvironment);
	QFETCH(int, exitCode);
	QFETCH(QString, stderrText);

	HelperRun run;
	// replace() changes the strings in place, so the arguments passed on carry the real values.
	for (QString &argument : arguments)
		argument.replace("ROOT", run.root.path()).replace("SESSION", run.session);
	stderrText.replace("ROOT", run.root.path()).replace("SESSION", run.session);
	QProcessEnvironment environment = HelperRun::defaultEnvironment();
	if (rootInEnvironment)
		environment.insert("VT_BROADCAST_PROBE_ROOT", run.root.path());
	else
		environment.remove("VT_BROADCAST_PROBE_ROOT");
	run.start(arguments, environment);

	if (exitCode < 0) {
		const QJsonObject ready = run.next("ready");
		QCOMPARE(ready.value("session").toString(), run.session);
		QVERIFY(ready.value("port").toInt() > 0);
	} else {
		QVERIFY(run.waitForExit());
		QCOMPARE(run.process.exitStatus(), QProcess::NormalExit);
		QCOMPARE(run.process.exitCode(), exitCode);
		// A refused command line must write nothing to stdout, so the plug-in never sees a
		// half-started helper.
		QVERIFY(run.stdoutBytes.isEmpty());
	}
	// Checked in both branches, so even a helper that starts must print the expected line.
	QVERIFY2(run.waitForStderr(stderrText), run.stderrText.constData());
}

void HelperProgramTest::servesPlayerRowUnderCapabilityOnly_data()
{
	// CAP is replaced in the whole request, which also turns "/CAPx" into the real capability
	// followed by x.
	QTest::addColumn<QByteArray>("request"); // CAP is replaced by the capability
	QTest::addColumn<int>("status");
	QTest::addColumn<QString>("servedFile"); // under player-row, for a 200

	QTest::newRow("page") << getRequest("/CAP/index.html") << 200 << "index.html";
	QTest::newRow("page by its directory") << getRequest("/CAP/") << 200 << "index.html";
	QTest::newRow("stylesheet") << getRequest("/CAP/style.css") << 200 << "style.css";
	QTest::newRow("query is not part of the name") << getRequest("/CAP/index.html?v=2") << 200 << "index.html";
	// HEAD returns no body, so no file is named and the body is not compared.
	QTest::newRow("head") << QByteArray("HEAD /CAP/index.html HTTP/1.1\r\n\r\n") << 200 << "";
	QTest::newRow("players") << getRequest("/CAP/players.json") << 200 << "";
	QTest::newRow("players with a query") << getRequest("/CAP/players.json?t=1") << 200 << "";

	// A well-formed capability that is not this run's.
	QTest::newRow("wrong capability") << getRequest("/0123456789abcdef0123456789abcdef/index.html") << 404 << "";
	QTest::newRow("capability with more") << getRequest("/CAPx/index.html") << 404 << "";
	QTest::newRow("players, wrong capability")
	    << getRequest("/0123456789abcdef0123456789abcdef/players.json") << 404 << "";
	QTest::newRow("players, no capability") << getRequest("/players.json") << 404 << "";
	QTest::newRow("players, capability with more") << getRequest("/CAPx/players.json") << 404 << "";
	// players.json is served only directly under the capability, not under a subdirectory.
	QTest::newRow("players, below the page") << getRequest("/CAP/sub/players.json") << 404 << "";
	QTest::newRow("no capability") << getRequest("/index.html") << 404 << "";
	QTest::newRow("root") << getRequest("/") << 404 << "";
	// The capability without a slash after it is not the page's directory.
	QTest::newRow("capability alone") << getRequest("/CAP") << 404 << "";
	QTest::newRow("missing file") << getRequest("/CAP/nothing.html") << 404 << "";
	// The traversal rows differ only in how they try to leave player-row: plain, encoded, with a
	// backslash, an empty segment, or a dot segment. Every one must give 404.
	QTest::newRow("parent") << getRequest("/CAP/../secret.txt") << 404 << "";
	QTest::newRow("parent from a subdirectory") << getRequest("/CAP/sub/../../secret.txt") << 404 << "";
	QTest::newRow("dot segment") << getRequest("/CAP/./index.html") << 404 << "";
	QTest::newRow("encoded dots") << getRequest("/CAP/%2e%2e/secret.txt") << 404 << "";
	QTest::newRow("encoded slash") << getRequest("/CAP/..%2fsecret.txt") << 404 << "";
	QTest::newRow("encoded slash after capability") << getRequest("/CAP%2findex.html") << 404 << "";
	QTest::newRow("backslash") << getRequest("/CAP/..\\secret.txt") << 404 << "";
	QTest::newRow("empty segment") << getRequest("/CAP//index.html") << 404 << "";
	QTest::newRow("hidden file") << getRequest("/CAP/.hidden") << 404 << "";
	// escape.html is a link made below that points at secret.txt outside the page's directory.
	QTest::newRow("link out of the directory") << getRequest("/CAP/escape.html") << 404 << "";
	// A prefix check on "player-row" alone would accept this directory.
	QTest::newRow("sibling directory") << getRequest("/CAP/../player-row-old/index.html") << 404 << "";

	QTest::newRow("other method") << QByteArray("POST /CAP/index.html HTTP/1.1\r\nContent-Length: 0\r\n\r\n") << 405
				      << "";
	QTest::newRow("not a request line") << QByteArray("hello\r\n\r\n") << 400 << "";
	// A 20000-byte header line makes the head too large, so the answer is 431.
	QTest::newRow("oversized head") << "GET /CAP/index.html HTTP/1.1\r\nX-Pad: " + QByteArray(20000, 'a') +
					       "\r\n\r\n"
					<< 431 << "";
}

void HelperProgramTest::servesPlayerRowUnderCapabilityOnly()
{
	QFETCH(QByteArray, request);
	QFETCH(int, status);
	QFETCH(QString, servedFile);

	// An assets directory with bait next to the page: a secret beside it, a hidden file, a link
	// that leads out, and a sibling directory whose name starts like the page's.
	QTemporaryDir assets;
	const QDir base(assets.path());
	QVERIFY(base.mkpath("player-row/sub") && base.mkpath("player-row-old"));
	QVERIFY(writeFile(base.filePath("player-row/index.html"), "<!DOCTYPE html><p>row</p>\n"));
	QVERIFY(writeFile(base.filePath("player-row/style.css"), "p { color: white; }\n"));
	QVERIFY(writeFile(base.filePath("player-row/.hidden"), "hidden\n"));
	QVERIFY(writeFile(base.filePath("player-row-old/index.html"), "old\n"));
	QVERIFY(writeFile(base.filePath("secret.txt"), "secret\n"));
	// QFile::link makes a symbolic link on Unix, so the file exists inside player-row but leads
	// outside it.
	QVERIFY(QFile::link(base.filePath("secret.txt"), base.filePath("player-row/escape.html")));

	HelperRun run;
	run.start(run.standardArguments(assets.path()));
	QVERIFY(run.announce());
	// The capability is known only after announce(), so the request is completed here.
	request.replace("CAP", run.capability.toLatin1());

	QByteArray body;
	QByteArray head;
	QCOMPARE(httpExchange(run.port, request, &body, &head), status);
	// secret.txt holds "secret", so any row that leaked it would fail here, whatever its status.
	QVERIFY(!body.contains("secret"));
	if (!servedFile.isEmpty()) {
		QCOMPARE(body, readFile(base.filePath("player-row/" + servedFile)));
		// The content type follows the file's extension: text/css for the stylesheet, text/html
		// for the rest.
		const QByteArray type = servedFile.endsWith(".css") ? "text/css" : "text/html";
		QVERIFY2(head.contains("Content-Type: " + type), head.constData());
	}
	// The server stays up after any request.
	QCOMPARE(httpExchange(run.port, getRequest("/" + run.capability.toLatin1() + "/index.html")), 200);
}

void HelperProgramTest::playersWithoutGameService()
{
	// No game service: the page gets an empty row to show, never names made up for it.
	HelperRun run;
	QVERIFY(run.startStandard());
	QByteArray body;
	QByteArray head;
	QCOMPARE(httpExchange(run.port, getRequest("/" + run.capability.toLatin1() + "/players.json"), &body, &head),
		 200);
	QVERIFY2(head.contains("Content-Type: application/json"), head.constData());
	QVERIFY2(head.contains("Cache-Control: no-store"), head.constData());
	// The comparison is exact: the layout and an empty array, with no other keys.
	QCOMPARE(parseObject(body), (QJsonObject{{"layout", "player-row-v1"}, {"players", QJsonArray()}}));

	// Nor does the shipped page carry any.
	QByteArray page;
	QCOMPARE(httpExchange(run.port, getRequest("/" + run.capability.toLatin1() + "/index.html"), &page), 200);
	// The shipped page may not contain a name element of its own.
	QVERIFY2(!page.contains("class=\"name\""), page.constData());
}

void HelperProgramTest::layoutSetting_data()
{
	// An undefined value stands for a config without the layout key.
	QTest::addColumn<QJsonValue>("layout"); // undefined: the setting is absent
	QTest::addColumn<bool>("accepted");

	QTest::newRow("absent: today's layout") << QJsonValue(QJsonValue::Undefined) << true;
	QTest::newRow("today's layout") << QJsonValue("player-row-v1") << true;
	QTest::newRow("unknown layout") << QJsonValue("player-row-v9") << false;
	QTest::newRow("empty") << QJsonValue("") << false;
	QTest::newRow("markup") << QJsonValue("<script>") << false;
}

void HelperProgramTest::layoutSetting()
{
	QFETCH(QJsonValue, layout);
	QFETCH(bool, accepted);

	HelperRun run;
	// The config always has bindings, so the layout key is the only thing that varies between
	// rows.
	QJsonObject config{{"bindings", QJsonObject()}};
	if (!layout.isUndefined())
		config.insert("layout", layout);
	QVERIFY(writeFile(QDir(run.root.path()).filePath("integration-config.json"), QJsonDocument(config).toJson()));
	run.start(run.standardArguments());

	if (accepted) {
		QVERIFY(run.announce());
		QByteArray body;
		QCOMPARE(httpExchange(run.port, getRequest("/" + run.capability.toLatin1() + "/players.json"), &body),
			 200);
		QCOMPARE(parseObject(body).value("layout").toString(), QStringLiteral("player-row-v1"));
		// The helper states on stderr which layout it serves.
		QVERIFY2(run.waitForStderr("layout player-row-v1"), run.stderrText.constData());
	} else {
		QVERIFY(run.waitForExit());
		QCOMPARE(run.process.exitStatus(), QProcess::NormalExit);
		// An unknown layout is refused with exit code 2, the same code as a bad command line.
		QCOMPARE(run.process.exitCode(), 2);
		// Refused before anything is offered to the plug-in, with the reason in the log.
		QVERIFY(run.stdoutBytes.isEmpty());
		// For the empty row the quotes in the message enclose nothing.
		const QString expected =
		    QStringLiteral("unknown layout \"%1\" in integration-config.json: this helper serves only "
				   "player-row-v1")
			.arg(layout.toString());
		QVERIFY2(run.waitForStderr(expected), run.stderrText.constData());
	}
}

void HelperProgramTest::servesShippedPage_data()
{
	QTest::addColumn<bool>("emptyAssetsValue");
	QTest::newRow("assets given") << false;
	// The plug-in passes an empty value when it cannot find the page; the helper then looks
	// beside its own directory, where the module data layout puts it.
	QTest::newRow("assets empty") << true;
}

void HelperProgramTest::servesShippedPage()
{
	QFETCH(bool, emptyAssetsValue);
	// The module data directory is fixed at build time; the shipped page must exist there for the
	// test to mean anything.
	const QString shipped = QStringLiteral(VT_HELPER_MODULE_DATA_DIR "/player-row");
	QVERIFY(QFileInfo::exists(shipped + "/index.html"));

	HelperRun run;
	// An empty value makes the helper find the page on its own; otherwise it gets the directory
	// directly.
	run.start(run.standardArguments(emptyAssetsValue ? QString() : QStringLiteral(VT_HELPER_MODULE_DATA_DIR)));
	QVERIFY(run.announce());
	const QByteArray prefix = "/" + run.capability.toLatin1() + "/";

	// Every shipped file is fetched and compared byte for byte with the file on disk.
	const QStringList files = QDir(shipped).entryList(QDir::Files);
	QVERIFY(files.contains("index.html"));
	for (const QString &name : files) {
		QByteArray body;
		QCOMPARE(httpExchange(run.port, getRequest(prefix + name.toLatin1()), &body), 200);
		QCOMPARE(body, readFile(shipped + "/" + name));
		// The overlay must render without any network beyond the helper itself.
		QVERIFY2(!body.contains("http://") && !body.contains("https://") && !body.contains("url(//"),
			 qPrintable(name));
	}
}

void HelperProgramTest::listensOnLoopbackOnly()
{
	QHostAddress outside;
	// The last non-loopback IPv4 address found is used.
	for (const QHostAddress &address : QNetworkInterface::allAddresses()) {
		if (address.protocol() == QAbstractSocket::IPv4Protocol && !address.isLoopback())
			outside = address;
	}
	if (outside.isNull())
		QSKIP("this machine has no non-loopback IPv4 address to try");

	HelperRun run;
	QVERIFY(run.startStandard());
	QTcpSocket socket;
	socket.connectToHost(outside, run.port);
	// The helper's port must refuse connections on that address, so it is bound to loopback only.
	QVERIFY(!socket.waitForConnected(kWaitMs));
	QCOMPARE(socket.error(), QAbstractSocket::ConnectionRefusedError);
}

// Selects how a fixture row is checked. Line, Bytes and Stderr look at output, Exit and Crash at
// how the process ended, and the last two at what the helper stops doing.
enum class Outcome { Line, Bytes, Stderr, Exit, Crash, NoHeartbeat, InputIgnored };
// Needed for Outcome to serve as a QTest data column.
Q_DECLARE_METATYPE(Outcome)

void HelperProgramTest::fixtures_data()
{
	QTest::addColumn<QByteArray>("fixture");
	QTest::addColumn<Outcome>("outcome");
	// For Line rows SESSION becomes the run's session; for Exit rows the bytes are parsed as the
	// exit code.
	QTest::addColumn<QByteArray>("expected"); // SESSION is replaced; for Exit the code
	using namespace Qt::StringLiterals;

	// The raw fixture writes its line unchanged, even when it is not JSON.
	QTest::newRow("raw") << R"({"fixture":"raw","line":"not json {"})"_ba << Outcome::Line << "not json {"_ba;
	QTest::newRow("raw unicode") << R"({"fixture":"raw","line":"{\"type\":\"ночь\"}"})"_ba << Outcome::Line
				     << R"({"type":"ночь"})"_ba;
	// 70000 bytes is more than the 65536-byte line limit.
	QTest::newRow("flood") << R"({"fixture":"flood","bytes":70000})"_ba << Outcome::Bytes << "70000"_ba;
	QTest::newRow("stderr") << R"({"fixture":"stderr","text":"последние слова"})"_ba << Outcome::Stderr
				<< "последние слова\n"_ba;
	// The helper adds the session to the fixture's message.
	QTest::newRow("backend-hold") << R"({"fixture":"backend-hold"})"_ba << Outcome::Line
				      << R"({"session":"SESSION","type":"backend-hold"})"_ba;
	QTest::newRow("pairing") << R"({"fixture":"pairing","code":"Код: 1234"})"_ba << Outcome::Line
				 << R"({"code":"Код: 1234","session":"SESSION","type":"pairing"})"_ba;
	QTest::newRow("exit with a code") << R"({"fixture":"exit","code":7})"_ba << Outcome::Exit << "7"_ba;
	// Without a code the exit code is 0.
	QTest::newRow("exit without a code") << R"({"fixture":"exit"})"_ba << Outcome::Exit << "0"_ba;
	QTest::newRow("crash") << R"({"fixture":"crash"})"_ba << Outcome::Crash << ""_ba;
	QTest::newRow("silence") << R"({"fixture":"silence"})"_ba << Outcome::NoHeartbeat << ""_ba;
	QTest::newRow("stop-reading") << R"({"fixture":"stop-reading"})"_ba << Outcome::InputIgnored << ""_ba;
	// A game or fixture name the helper does not know is reported on stderr.
	QTest::newRow("unknown game") << R"({"fixture":"game","name":"chess"})"_ba << Outcome::Stderr
				      << "unknown game \"chess\""_ba;
	QTest::newRow("unknown fixture") << R"({"fixture":"teleport"})"_ba << Outcome::Stderr
					 << "unknown fixture \"teleport\""_ba;
}

void HelperProgramTest::fixtures()
{
	QFETCH(QByteArray, fixture);
	QFETCH(Outcome, outcome);
	QFETCH(QByteArray, expected);

	HelperRun run;
	QVERIFY(run.startStandard());
	expected.replace("SESSION", run.session.toLatin1());
	run.sendFixture(parseObject(fixture));
	// A raw line the helper echoes, used to prove that earlier input was handled.
	const QJsonObject marker{{"fixture", "raw"}, {"line", "marker"}};

	switch (outcome) {
	case Outcome::Line:
		// On failure only the last 400 bytes of stdout are shown, since the flood could make it
		// long.
		QVERIFY2(run.waitForLine(expected), run.stdoutBytes.right(400).constData());
		break;
	case Outcome::Bytes: {
		// Exactly that many bytes and no line feed after them: the next heartbeat runs on.
		const QByteArray flood(expected.toInt(), 'x');
		// The flood is followed straight by "{", the start of the next message, with no line feed
		// between them.
		QVERIFY(QTest::qWaitFor([&] { return run.stdoutBytes.contains(flood + "{"); }, kWaitMs));
		// One more x would mean more than the requested number of bytes.
		QVERIFY(!run.stdoutBytes.contains(flood + "x"));
		break;
	}
	case Outcome::Stderr:
		QVERIFY2(run.waitForStderr(QString::fromUtf8(expected)), run.stderrText.constData());
		break;
	case Outcome::Exit:
		QVERIFY(run.waitForExit());
		QCOMPARE(run.process.exitStatus(), QProcess::NormalExit);
		QCOMPARE(run.process.exitCode(), expected.toInt());
		break;
	case Outcome::Crash:
		QVERIFY(run.waitForExit());
		QCOMPARE(run.process.exitStatus(), QProcess::CrashExit);
		break;
	case Outcome::NoHeartbeat: {
		// The marker proves the fixture was handled; three heartbeat intervals then pass quietly.
		run.sendFixture(marker);
		// The marker proves that the silence fixture has already been processed.
		QVERIFY(run.waitForLine("marker"));
		const qsizetype after = run.messages.size();
		// 1500 ms is the plug-in's limit between heartbeats, so none arriving in that time is a
		// real silence.
		QVERIFY(!QTest::qWaitFor([&] { return run.countOf("heartbeat", after) > 0; }, 1500));
		QCOMPARE(run.process.state(), QProcess::Running);
		break;
	}
	case Outcome::InputIgnored: {
		// The helper announces on stderr that it stopped reading.
		QVERIFY(run.waitForStderr("no longer reading stdin"));
		run.sendFixture(marker);
		// Far more than a pipe holds: what the helper does not read stays with the writer.
		run.process.write(QByteArray(256 * 1024, ' ') + '\n');
		const qsizetype after = run.messages.size();
		QVERIFY(QTest::qWaitFor([&] { return run.countOf("heartbeat", after) >= 3; }, kWaitMs));
		// The marker must not be echoed, since the helper reads no more input.
		QVERIFY(!run.lines.contains("marker"));
		// Bytes still waiting in QProcess show the pipe filled up because nobody read it.
		QVERIFY(run.process.bytesToWrite() > 0);
		break;
	}
	}
}

void HelperProgramTest::proposeFixtureStampsLastEpoch_data()
{
	QTest::addColumn<QList<qint64>>("epochsTold");
	QTest::addColumn<QByteArray>("proposal");
	// Only these keys are compared. Others such as id, due and expires are checked through the
	// flags or absentKeys.
	QTest::addColumn<QByteArray>("expectedKeys"); // keys whose values must match exactly
	QTest::addColumn<QStringList>("absentKeys");
	QTest::addColumn<bool>("stampedId");    // a fresh "p-..." id
	QTest::addColumn<bool>("stampedTimes"); // "due" now, "expires" ten seconds later
	using namespace Qt::StringLiterals;

	// Epochs 3 and then 5 are told, so the proposal must carry 5, the last one.
	QTest::newRow("last epoch told") << QList<qint64>{3, 5} << R"({"action":"privacy"})"_ba
					 << R"({"action":"privacy","epoch":5,"type":"propose"})"_ba << QStringList{}
					 << true << true;
	QTest::newRow("proposal keys travel")
	    << QList<qint64>{2} << R"({"action":"phase","night":true,"mode":"closed","standby":false})"_ba
	    << R"({"action":"phase","epoch":2,"mode":"closed","night":true,"standby":false})"_ba << QStringList{}
	    << true << true;
	// With no authority yet there is no epoch to stamp, so the key must be missing.
	QTest::newRow("nothing told yet") << QList<qint64>{} << R"({"volume":0.8})"_ba
					  << R"({"volume":0.8})"_ba << QStringList{"epoch"} << true << true;
	// Values the fixture gives itself win over the stamps, so nothing fresh is checked.
	QTest::newRow("fixture sets the stamps")
	    << QList<qint64>{2} << R"({"id":"custom-1","epoch":9,"due":1000,"expires":2000.5})"_ba
	    << R"({"due":1000,"epoch":9,"expires":2000.5,"id":"custom-1"})"_ba << QStringList{} << false << false;
	// A null value removes the stamp instead of sending null.
	QTest::newRow("null removes a stamp")
	    << QList<qint64>{2} << R"({"id":null,"epoch":null,"expires":null,"action":"privacy"})"_ba
	    << R"({"action":"privacy"})"_ba << QStringList{"id", "epoch", "expires"} << false << false;
	// Even the session can be overridden by the proposal, while the epoch is still stamped.
	QTest::newRow("another session") << QList<qint64>{4} << R"({"session":"other"})"_ba
					 << R"({"epoch":4,"session":"other"})"_ba << QStringList{} << true << true;
}

void HelperProgramTest::proposeFixtureStampsLastEpoch()
{
	QFETCH(QList<qint64>, epochsTold);
	QFETCH(QByteArray, proposal);
	QFETCH(QByteArray, expectedKeys);
	QFETCH(QStringList, absentKeys);
	QFETCH(bool, stampedId);
	QFETCH(bool, stampedTimes);

	HelperRun run;
	QVERIFY(run.startStandard());
	// Each epoch is told as a non-HOLD authority, in the row's order.
	for (qint64 epoch : epochsTold)
		run.sendAuthority(epoch, false);
	// before and after bracket the moment the due time must fall within.
	const qint64 before = QDateTime::currentMSecsSinceEpoch();
	// Two identical proposals, so the stamped ids can be shown to differ.
	for (int i = 0; i < 2; ++i)
		run.sendFixture(QJsonObject{{"fixture", "propose"}, {"proposal", parseObject(proposal)}});
	const QJsonObject first = run.next("propose");
	const QJsonObject second = run.next("propose");
	const qint64 after = QDateTime::currentMSecsSinceEpoch();
	QVERIFY(!first.isEmpty() && !second.isEmpty());

	const QJsonObject expected = parseObject(expectedKeys);
	for (auto it = expected.begin(); it != expected.end(); ++it)
		QCOMPARE(first.value(it.key()), it.value());
	for (const QString &key : absentKeys)
		QVERIFY2(!first.contains(key), qPrintable(key));
	// Unless a row overrides it, the session is the run's own.
	if (!expected.contains("session"))
		QCOMPARE(first.value("session").toString(), run.session);
	if (stampedId) {
		// The id has the form "p-", digits, "-" and lowercase hex.
		QVERIFY(QRegularExpression("^p-[0-9]+-[0-9a-f]+$").match(first.value("id").toString()).hasMatch());
		QVERIFY(first.value("id") != second.value("id"));
	}
	if (stampedTimes) {
		const double due = first.value("due").toDouble();
		QVERIFY(due >= double(before) && due <= double(after));
		// The expiry is exactly ten seconds after the due time.
		QCOMPARE(first.value("expires").toDouble(), due + 10000.0);
	}
}

// What the test does in place of acknowledging the second step.
enum class Interruption { None, Hold, NewEpoch };
Q_DECLARE_METATYPE(Interruption)

void HelperProgramTest::demoGamePlaysToTheEnd_data()
{
	QTest::addColumn<bool>("autoplay");
	QTest::addColumn<Interruption>("interruption"); // instead of the ack of the second step

	QTest::newRow("game fixture") << false << Interruption::None;
	QTest::newRow("autoplay") << true << Interruption::None;
	QTest::newRow("HOLD mid-game") << false << Interruption::Hold;
	QTest::newRow("new epoch mid-game") << true << Interruption::NewEpoch;
}

void HelperProgramTest::demoGamePlaysToTheEnd()
{
	QFETCH(bool, autoplay);
	QFETCH(Interruption, interruption);

	QProcessEnvironment environment = HelperRun::defaultEnvironment();
	if (autoplay)
		environment.insert("VT_HELPER_AUTOPLAY", "demo");
	HelperRun run;
	QVERIFY(run.startStandard(environment));

	qint64 epoch = 4;
	if (autoplay) {
		// Autoplay waits for the first authority that is not HOLD.
		run.sendAuthority(epoch - 1, true);
		run.sendAuthority(epoch, false);
	} else {
		run.sendFixture(QJsonObject{{"fixture", "game"}, {"name", "demo"}});
		run.sendAuthority(epoch, false);
	}

	// epoch is captured by reference, so acks sent after an interruption carry the new epoch.
	const auto acknowledge = [&](const QJsonObject &proposal) {
		run.send(QJsonObject{{"type", "ack"},
				     {"id", proposal.value("id")},
				     {"actual", 0.8},
				     {"epoch", epoch},
				     {"success", true},
				     {"effects", QJsonObject{}}});
	};
	QStringList steps;
	QString artworkHash;
	// Eight steps, one for each entry of the expected list below.
	for (int i = 0; i < 8; ++i) {
		const QJsonObject proposal = run.next("propose");
		QVERIFY2(!proposal.isEmpty(), run.stderrText.constData());
		QCOMPARE(proposal.value("epoch").toInteger(), epoch);
		QCOMPARE(proposal.value("expires").toDouble(), proposal.value("due").toDouble() + 10000.0);
		const QString action = proposal.value("action").toString();
		// A proposal without an action is taken as music, and its step is named by volume or gain.
		QString step = action.isEmpty() ? QStringLiteral("music") : action;
		if (action == "phase") {
			step += proposal.value("night").toBool() ? " night " : " day ";
			step += proposal.value("mode").toString();
			QCOMPARE(proposal.value("standby"), QJsonValue(false));
		} else if (action == "artwork") {
			artworkHash = proposal.value("hash").toString();
		} else if (action.isEmpty()) {
			step += proposal.contains("volume")
				    ? " volume " + QString::number(proposal.value("volume").toDouble())
				    : " gain " + QString::number(proposal.value("gain").toDouble());
		}
		steps.append(step);

		// Only the second step (index 1) is interrupted, and only in rows that ask for it.
		if (i != 1 || interruption == Interruption::None) {
			acknowledge(proposal);
			continue;
		}
		// Instead of an ack the plug-in moves on to a new epoch: the step comes again under a
		// new id and the new epoch, and not before the plug-in has left HOLD.
		if (interruption == Interruption::Hold) {
			// HOLD at epoch 5: two heartbeats pass without a proposal. Then epoch 6 brings the
			// step back.
			run.sendAuthority(epoch + 1, true);
			const qsizetype after = run.messages.size();
			QVERIFY(QTest::qWaitFor([&] { return run.countOf("heartbeat", after) >= 2; }, kWaitMs));
			QCOMPARE(run.countOf("propose", after), 0);
			epoch += 2;
		} else {
			// Without HOLD the step comes back at epoch 5, the next epoch.
			epoch += 1;
		}
		run.sendAuthority(epoch, false);
		const QJsonObject again = run.next("propose");
		QCOMPARE(again.value("epoch").toInteger(), epoch);
		QCOMPARE(again.value("action"), proposal.value("action"));
		QCOMPARE(again.value("night"), proposal.value("night"));
		// The repeated step must carry a new id, so an ack for the old one cannot settle it.
		QVERIFY(again.value("id") != proposal.value("id"));
		acknowledge(again);
	}
	// The helper reports on stderr when the demo game has ended.
	QVERIFY2(run.waitForStderr("demo-finished"), run.stderrText.constData());

	QCOMPARE(steps, (QStringList{"music volume 0.8", "phase night open", "phase night closed", "privacy", "artwork",
				     "music gain 0.5", "phase day open", "music gain 1"}));

	// The artwork went into the cache under its own hash, as a JPEG, before it was proposed.
	const QDir cache(run.root.filePath("artwork-cache"));
	// Exactly one file, named after the proposal's hash with a .jpg ending.
	QCOMPARE(cache.entryList(QDir::Files | QDir::Hidden), QStringList{artworkHash + ".jpg"});
	const QByteArray picture = readFile(cache.filePath(artworkHash + ".jpg"));
	// The first bytes are the JPEG start-of-image marker.
	QVERIFY(picture.startsWith("\xFF\xD8\xFF"));
	// The file name equals the SHA-256 of the file's own bytes.
	QCOMPARE(QString::fromLatin1(QCryptographicHash::hash(picture, QCryptographicHash::Sha256).toHex()),
		 artworkHash);
	QImageReader reader(cache.filePath(artworkHash + ".jpg"), "jpeg");
	// The cached picture is 640x360 and decodes as a JPEG.
	QCOMPARE(reader.size(), QSize(640, 360));
	QVERIFY(!reader.read().isNull());

	// Once finished, only heartbeats follow.
	const qsizetype after = run.messages.size();
	// After the demo finishes, two more heartbeats come and no proposal comes between them.
	QVERIFY(QTest::qWaitFor([&] { return run.countOf("heartbeat", after) >= 2; }, kWaitMs));
	QCOMPARE(run.countOf("propose", after), 0);
}

void HelperProgramTest::endOfInputEndsTheHelper()
{
	HelperRun run;
	QVERIFY(run.startStandard());
	run.sendAuthority(1, false);
	// Closing the helper's input is how the plug-in stops it.
	run.process.closeWriteChannel();
	QVERIFY(run.waitForExit());
	QCOMPARE(run.process.exitStatus(), QProcess::NormalExit);
	QCOMPARE(run.process.exitCode(), 0);
	// The authority sent just before closing must still have been handled before the helper
	// exited.
	QVERIFY(run.stderrText.contains("authority: epoch 1, hold false"));
}

QTEST_GUILESS_MAIN(HelperProgramTest)
#include "helper_program_test.moc"
