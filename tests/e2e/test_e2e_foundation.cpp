// The plug-in inside OBS started by studio-host: the first start of a pilot, the driver socket and
// a clean quit, all seen from outside the process. (The version gate's refusal is a unit test: a
// real OBS 32.1.2 always reports 32.1.2.)
#include "studio_session.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <QtTest>

using namespace vt::test;

class E2eFoundationTest : public QObject {
	Q_OBJECT

	// No helper can start: the plug-in's own start is seen without a pairing code arriving.
	static void withoutHelper(StudioSession &session)
	{
		session.environment().insert("VT_PROBE_PYTHON", "/nonexistent/python");
	}

private slots:
	void firstStartCreatesThePilotAndAnswersTheDriver()
	{
		QTemporaryDir data;
		StudioSession session(data.path(), QString());
		withoutHelper(session);
		QVERIFY(session.start());
		QVERIFY(session.waitForDriver());

		QCOMPARE(session.driver({{"op", "pairing-code"}}),
			 QJsonObject({{"code", QStringLiteral("Подключение…")}}));
		QFile config(session.pilotRoot() + "/integration-config.json");
		QVERIFY(config.open(QIODevice::ReadOnly));
		const QJsonObject settings = QJsonDocument::fromJson(config.readAll()).object();
		QCOMPARE(settings.keys(), QStringList({"backendURL", "bindings", "keychainAccount", "layout"}));

		QFile log(session.pilotRoot() + "/native.jsonl");
		QVERIFY(log.open(QIODevice::ReadOnly));
		const QByteArray first = log.readLine();
		QVERIFY2(QRegularExpression(R"(^\{"at":\d+,"epoch":0,"event":"controller-start"\}\n$)")
			     .match(QString::fromUtf8(first))
			     .hasMatch(),
			 first.constData());
		QVERIFY(session.studioLog().contains(": [VT Probe] controller-start"));

		// The reply comes before OBS quits; the shutdown is logged once.
		const QJsonObject reply = session.driver({{"op", "quit"}});
		QVERIFY(reply.contains("hold"));
		QCOMPARE(session.waitForExit(), 0);
		QCOMPARE(session.events("controller-shutdown").size(), 1);
		QCOMPARE(session.events().back().value("event").toString(), QString("controller-shutdown"));
	}

	// OBS's default recording output starts on the UI thread: RECORDING_STARTED and the active
	// state are there before the driver's "record" returns, so its snapshot already shows it.
	void recordingStartsAtOnceAndIsLogged()
	{
		QTemporaryDir data;
		StudioSession session(data.path(), data.path() + "/pilot");
		QVERIFY(QDir().mkpath(session.pilotRoot()));
		withoutHelper(session);
		QVERIFY(session.start());
		QVERIFY(session.waitForDriver());

		QVERIFY(session.driver({{"op", "record"}}).value("recording").toBool());
		QCOMPARE(session.events("recording-started").size(), 1);
		QVERIFY(session.obsState().value("recording").toBool());
		session.driver({{"op", "stop-record"}});
		QVERIFY(QTest::qWaitFor([&] { return !session.obsState().value("recording").toBool(); }, 10000));
		QVERIFY(!QDir(data.path() + "/recordings").entryList(QDir::Files).isEmpty());

		session.driver({{"op", "quit"}});
		QCOMPARE(session.waitForExit(), 0);
	}

	void badDriverRequestsNeverCrashTheHost()
	{
		QTemporaryDir data;
		StudioSession session(data.path(), data.path() + "/pilot");
		QVERIFY(QDir().mkpath(session.pilotRoot()));
		withoutHelper(session);
		QVERIFY(session.start());
		QVERIFY(session.waitForDriver());

		const QList<QByteArray> lines{
		    "not json\n",          "[1,2]\n", "{\"op\":\"QUIT\"}\n", "\n", QByteArray(10000, '{') + "\n",
		    QByteArray(20000, 'x')};
		for (const QByteArray &line : lines) {
			QLocalSocket socket;
			socket.connectToServer(session.driverSocket());
			QVERIFY(socket.waitForConnected(5000));
			socket.write(line);
			QVERIFY(QTest::qWaitFor([&] { return socket.canReadLine(); }, 10000));
			QVERIFY(QJsonDocument::fromJson(socket.readLine()).object().contains("epoch"));
		}
		QCOMPARE(session.events("driver").size(), lines.size());
		QVERIFY(session.driver({{"op", "status"}}).contains("epoch"));
		session.driver({{"op", "quit"}});
		QCOMPARE(session.waitForExit(), 0);
	}
};

QTEST_MAIN(E2eFoundationTest)
#include "test_e2e_foundation.moc"
