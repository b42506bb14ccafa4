// The service's executable as the host starts it: on port 0 it prints the port it chose and the
// console's address with the host token; the token opens the console and nothing else does.

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Starts the service on a port of its choosing and reads its first two lines (port, console) into out.
bool startService(QProcess &service, const QStringList &arguments, const QString &dataDir, QByteArray &out)
{
	// Arguments from the caller come first, and --port 0 and --data are always appended, so every
	// start lets the system pick a free port and writes only into the test's own temporary
	// directory.
	service.start(
	    QStringLiteral(VT_GAME_SERVICE_PATH),
	    arguments + QStringList{QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--data"), dataDir});
	// Keeps appending standard output until two newline-terminated lines have arrived; false after
	// 10 s means fewer lines came or the process never started, and out keeps whatever did arrive
	// so the failure message can show it.
	return QTest::qWaitFor(
	    [&] {
		    out += service.readAllStandardOutput();
		    return out.count('\n') >= 2;
	    },
	    10000);
}

} // namespace

// Each test runs the built executable as a separate process, so these checks cover argument
// parsing, the two startup lines and shutdown on terminate rather than the service's routes.
class GameServiceProgramTest : public QObject {
	Q_OBJECT

private slots:
	void printsPortAndConsoleAddress();
	void commandLine_data();
	void commandLine();
	void pollInterval_data();
	void pollInterval();
};

void GameServiceProgramTest::printsPortAndConsoleAddress()
{
	QTemporaryDir data;
	QProcess service;
	QByteArray out;
	QVERIFY(startService(service, {}, data.path(), out));
	// The two lines must appear in this order and form: group 1 is the printed port, group 2 the
	// console address without its fragment, group 3 the port inside that address, and group 4 the
	// host token as 64 lower-case hex digits.
	const QRegularExpressionMatch match =
	    QRegularExpression(
		QStringLiteral("^port (\\d+)\nconsole (http://127\\.0\\.0\\.1:(\\d+)/console)#token=([0-9a-f]{64})\n"))
		.match(QString::fromLatin1(out));
	QVERIFY2(match.hasMatch(), out.constData());
	// The console address must name the same port the first line reports, so a client that reads
	// only one line still reaches the service.
	QCOMPARE(match.captured(1), match.captured(3));
	QVERIFY(match.captured(1).toInt() > 0);

	QNetworkAccessManager network;
	// Returns the HTTP status of a state request sent with the given token, or -1 if no reply
	// finished within 5 s, so a hang shows up as a failed comparison instead of a stuck test.
	const auto status = [&](const QByteArray &token) {
		QNetworkRequest request(QUrl(match.captured(2) + QStringLiteral("/api/state")));
		request.setRawHeader("X-Host-Token", token);
		QNetworkReply *reply = network.get(request);
		const bool done = QTest::qWaitFor([&] { return reply->isFinished(); }, 5000);
		const int code = done ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : -1;
		reply->deleteLater();
		return code;
	};
	QCOMPARE(status(match.captured(4).toLatin1()), 200);
	// A token with the right length and alphabet that is not the printed one must be refused with
	// 403.
	QCOMPARE(status(QByteArray(64, 'a')), 403);
	// The game store is created inside the directory given by --data.
	QVERIFY(QFile::exists(data.filePath(QStringLiteral("game.sqlite"))));

	// After terminate the checks require the process to end on its own, with a normal exit and
	// code 0, within 5 s.
	service.terminate();
	QVERIFY(service.waitForFinished(5000));
	QCOMPARE(service.exitStatus(), QProcess::NormalExit);
	QCOMPARE(service.exitCode(), 0);
}

void GameServiceProgramTest::commandLine_data()
{
	QTest::addColumn<QStringList>("arguments");
	QTest::addColumn<int>("exitCode");

	// Every row must fail with exit code 2 and print a usage line on standard error; "DATA" is
	// swapped for a real directory in commandLine, so only the named argument is wrong.
	QTest::newRow("no data directory") << QStringList{QStringLiteral("--port"), QStringLiteral("0")} << 2;
	// 70000 is above 65535, the largest TCP port.
	QTest::newRow("port out of range") << QStringList{QStringLiteral("--port"), QStringLiteral("70000"),
							  QStringLiteral("--data"), QStringLiteral("DATA")}
					   << 2;
	QTest::newRow("not an address") << QStringList{QStringLiteral("--listen"), QStringLiteral("nowhere"),
						       QStringLiteral("--data"), QStringLiteral("DATA")}
					<< 2;
	// Zero, 61 and "1s" are each refused, while pollInterval shows that 1 is accepted.
	QTest::newRow("poll interval zero") << QStringList{QStringLiteral("--poll-interval"), QStringLiteral("0"),
							   QStringLiteral("--data"), QStringLiteral("DATA")}
					    << 2;
	QTest::newRow("poll interval too long") << QStringList{QStringLiteral("--poll-interval"), QStringLiteral("61"),
							       QStringLiteral("--data"), QStringLiteral("DATA")}
						<< 2;
	QTest::newRow("poll interval not a number")
	    << QStringList{QStringLiteral("--poll-interval"), QStringLiteral("1s"), QStringLiteral("--data"),
			   QStringLiteral("DATA")}
	    << 2;
}

void GameServiceProgramTest::commandLine()
{
	QFETCH(QStringList, arguments);
	QFETCH(int, exitCode);

	QTemporaryDir data;
	// Swaps the placeholder for the temporary path so a row is refused only for the argument it
	// names.
	arguments.replaceInStrings(QStringLiteral("DATA"), data.path());
	QProcess service;
	service.start(QStringLiteral(VT_GAME_SERVICE_PATH), arguments);
	// On bad arguments the process must exit by itself; a timeout here means it went on to serve
	// instead.
	QVERIFY(service.waitForFinished(10000));
	QCOMPARE(service.exitCode(), exitCode);
	QVERIFY(service.readAllStandardError().contains("usage:"));
}

void GameServiceProgramTest::pollInterval_data()
{
	QTest::addColumn<QStringList>("arguments");
	QTest::addColumn<int>("interval");

	// Without --poll-interval the device code answer carries 5, the value pairingHappyPath also
	// expects.
	QTest::newRow("default") << QStringList() << 5;
	QTest::newRow("shortened") << QStringList{QStringLiteral("--poll-interval"), QStringLiteral("1")} << 1;
}

// The device code tells the helper the pace the command line set.
void GameServiceProgramTest::pollInterval()
{
	QFETCH(QStringList, arguments);
	QFETCH(int, interval);

	QTemporaryDir data;
	QProcess service;
	QByteArray out;
	// startService appends --port 0 and --data after the row's own arguments.
	QVERIFY(startService(service, arguments, data.path(), out));
	const QRegularExpressionMatch port =
	    QRegularExpression(QStringLiteral("^port (\\d+)\n")).match(QString::fromLatin1(out));
	QVERIFY2(port.hasMatch(), out.constData());

	QNetworkAccessManager network;
	// An empty JSON object is enough for a device code request; only the interval field of the
	// answer is checked.
	QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1/v1/device/code").arg(port.captured(1))));
	request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
	QNetworkReply *reply = network.post(request, QByteArray("{}"));
	QVERIFY(QTest::qWaitFor([&] { return reply->isFinished(); }, 5000));
	const QJsonObject answer = QJsonDocument::fromJson(reply->readAll()).object();
	reply->deleteLater();
	QCOMPARE(answer.value(QStringLiteral("interval")).toInt(), interval);

	service.terminate();
	QVERIFY(service.waitForFinished(5000));
	QCOMPARE(service.exitCode(), 0);
}

QTEST_MAIN(GameServiceProgramTest)
#include "game_service_program_test.moc"
