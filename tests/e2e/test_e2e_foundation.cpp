// The plug-in inside studio-host: the version gate, the first start of a pilot, the driver socket
// and a clean quit, all seen from outside the process.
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
	void otherObsVersionLeavesThePluginInert_data()
	{
		QTest::addColumn<QString>("version");
		QTest::newRow("32.1.3") << "32.1.3";
		QTest::newRow("32.1") << "32.1";
		QTest::newRow("32.1.2-rc1") << "32.1.2-rc1";
	}

	void otherObsVersionLeavesThePluginInert()
	{
		QFETCH(QString, version);
		QTemporaryDir data;
		StudioSession session(data.path(), QString());
		QVERIFY(session.start({"--version", version}));
		QVERIFY(QTest::qWaitFor(
		    [&] {
			    return session.control({{"op", "state"}}, 1000).value("ok").toBool();
		    },
		    30000));

		QVERIFY(session.studioLog().contains("LOG_WARNING: Vantorra pilot requires OBS 32.1.2"));
		QVERIFY(session.driver({{"op", "pairing-code"}}, 500).isEmpty());
		QVERIFY(!QDir(session.pilotRoot()).exists());

		QVERIFY(session.control({{"op", "quit"}}).value("ok").toBool());
		QCOMPARE(session.waitForExit(), 0);
		QVERIFY(!QFile::exists(session.pilotRoot() + "/native.jsonl"));
	}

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
		QVERIFY(session.studioLog().contains("LOG_INFO: [VT Probe] controller-start"));

		// The reply comes before OBS quits; the shutdown is logged once.
		const QJsonObject reply = session.driver({{"op", "quit"}});
		QVERIFY(reply.contains("hold"));
		QCOMPARE(session.waitForExit(), 0);
		QCOMPARE(session.events("controller-shutdown").size(), 1);
		QCOMPARE(session.events().back().value("event").toString(), QString("controller-shutdown"));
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
