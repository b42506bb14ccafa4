// The driver socket: one JSON request per connection, one reply line, then the connection closes.
#include "controller/controller.h"
#include "controller/driver_socket.h"
#include "plugin_fixture.h"

#include <QJsonDocument>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <memory>
#include <vector>

using namespace vt;

class DriverCommandsTest : public QObject {
	Q_OBJECT

	QTemporaryDir root;
	std::unique_ptr<Controller> controller;
	int startEpoch = 0; // the helper launch at start may already have held (no helper is installed)
	int startHolds = 0;

	// Sends raw bytes on a fresh connection; returns the reply line and whether the server closed.
	QByteArray exchange(const QByteArray &bytes, bool *closed = nullptr)
	{
		QLocalSocket socket;
		socket.connectToServer(controller->driverServerName());
		if (!socket.waitForConnected(2000))
			return "no connection";
		socket.write(bytes);
		socket.flush();
		if (!QTest::qWaitFor([&] { return socket.canReadLine(); }, 5000))
			return "no reply";
		const QByteArray line = socket.readLine();
		const bool disconnected =
		    QTest::qWaitFor([&] { return socket.state() == QLocalSocket::UnconnectedState; }, 5000);
		if (closed)
			*closed = disconnected;
		return line;
	}

	QJsonObject command(const QJsonObject &request)
	{
		return QJsonDocument::fromJson(exchange(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n'))
		    .object();
	}

private slots:
	void init()
	{
		test::resetObs();
		QVERIFY(root.isValid());
		QFile::remove(root.path() + "/native.jsonl");
		controller = std::make_unique<Controller>(root.path());
		controller->start();
		QVERIFY(controller->isListening());
		startEpoch = controller->currentEpoch();
		startHolds = test::eventsNamed(root.path(), "hold").size();
	}

	void cleanup()
	{
		controller->shutdown();
		controller.reset();
	}

	void serverNameComesFromTheRoot()
	{
		QCOMPARE(driverSocketName("/pilot/root"), driverSocketName("/pilot/root"));
		QVERIFY(driverSocketName("/pilot/a") != driverSocketName("/pilot/b"));
		QVERIFY(QRegularExpression("^Vantorra-Broadcast-[0-9a-f]{20}$")
			    .match(driverSocketName("/pilot/root"))
			    .hasMatch());
	}

	void pairingCodeRepliesWithStatusOnly()
	{
		QCOMPARE(command({{"op", "pairing-code"}}), QJsonObject({{"code", QStringLiteral("Подключение…")}}));
		QVERIFY(test::eventsNamed(root.path(), "driver").isEmpty());
	}

	void unknownRequestsGetDriverEventAndSnapshot_data()
	{
		QTest::addColumn<QByteArray>("line");
		QTest::addColumn<QString>("loggedOp");
		QTest::newRow("unknown op") << QByteArray(R"({"op":"dance"})") << "dance";
		QTest::newRow("mis-cased op") << QByteArray(R"({"op":"HOLD"})") << "HOLD";
		QTest::newRow("empty op") << QByteArray(R"({"op":""})") << "";
		QTest::newRow("op not a string") << QByteArray(R"({"op":5})") << "";
		QTest::newRow("no op") << QByteArray(R"({"value":true})") << "";
		QTest::newRow("not json") << QByteArray("hold please") << "";
		QTest::newRow("array") << QByteArray(R"(["hold"])") << "";
		QTest::newRow("empty line") << QByteArray() << "";
		QTest::newRow("over-long line") << QByteArray(R"({"op":"hold","pad":")") + QByteArray(9000, 'x') + "\"}"
						<< "";
	}

	void unknownRequestsGetDriverEventAndSnapshot()
	{
		QFETCH(QByteArray, line);
		QFETCH(QString, loggedOp);

		bool closed = false;
		const QJsonObject reply = QJsonDocument::fromJson(exchange(line + '\n', &closed)).object();

		QVERIFY(closed);
		QCOMPARE(reply.value("hold").toBool(), true);
		QCOMPARE(reply.value("epoch").toInt(), startEpoch);
		const auto driver = test::eventsNamed(root.path(), "driver");
		QCOMPARE(driver.size(), 1);
		QCOMPARE(driver.front().value("op").toString(), loggedOp);
		QCOMPARE(test::eventsNamed(root.path(), "hold").size(), startHolds);
	}

	void unterminatedFloodIsCutAtTheLimit()
	{
		const QJsonObject reply = QJsonDocument::fromJson(exchange(QByteArray(20000, '{'))).object();
		QVERIFY(reply.contains("epoch"));
		QCOMPARE(test::eventsNamed(root.path(), "driver").size(), 1);
	}

	void holdRaisesEpochAndTellsWhy()
	{
		const QJsonObject reply = command({{"op", "hold"}});
		QCOMPARE(reply.value("epoch").toInt(), startEpoch + 1);
		QCOMPARE(reply.value("hold").toBool(), true);
		const QStringList names = test::eventNames(root.path());
		QCOMPARE(names.mid(names.size() - 2), QStringList({"hold", "driver"}));
		QCOMPARE(test::eventsNamed(root.path(), "hold").back().value("reason").toString(),
			 QString("operator-HOLD"));
	}

	void idleConnectionsCannotPileUp()
	{
		// Clients that connect and never send: the oldest are dropped, the newest still get an
		// answer, and so does a client that comes after them.
		std::vector<std::unique_ptr<QLocalSocket>> idle;
		for (int i = 0; i < 40; ++i) {
			idle.push_back(std::make_unique<QLocalSocket>());
			idle.back()->connectToServer(controller->driverServerName());
			QVERIFY(idle.back()->waitForConnected(2000));
		}
		const auto connected = [&] {
			return std::count_if(idle.begin(), idle.end(), [](const auto &socket) {
				return socket->state() == QLocalSocket::ConnectedState;
			});
		};
		QVERIFY(QTest::qWaitFor([&] { return connected() <= 16; }, 5000));
		QCOMPARE(idle.front()->state(), QLocalSocket::UnconnectedState);

		QLocalSocket &newest = *idle.back();
		QCOMPARE(newest.state(), QLocalSocket::ConnectedState);
		newest.write("{\"op\":\"pairing-code\"}\n");
		newest.flush();
		QVERIFY(QTest::qWaitFor([&] { return newest.canReadLine(); }, 5000));
		QVERIFY(QJsonDocument::fromJson(newest.readLine()).object().contains("code"));
		QVERIFY(QJsonDocument::fromJson(exchange("{\"op\":\"status\"}\n")).object().contains("epoch"));
	}

	void onlyTheFirstLineOfAConnectionIsCarriedOut()
	{
		exchange("{\"op\":\"hold\"}\n{\"op\":\"hold\"}\n");
		QCOMPARE(controller->currentEpoch(), startEpoch + 1);
		QCOMPARE(test::eventsNamed(root.path(), "hold").size(), startHolds + 1);
	}

	void recordStartsAndStopsObsRecording()
	{
		command({{"op", "record"}});
		QVERIFY(QTest::qWaitFor([] { return obs_frontend_recording_active(); }, 2000));
		QVERIFY(command({{"op", "status"}}).value("recording").toBool());
		command({{"op", "stop-record"}});
		QVERIFY(QTest::qWaitFor([] { return !obs_frontend_recording_active(); }, 2000));
	}

	void nothingActsAfterShutdown()
	{
		controller->shutdown();
		const int linesBefore = readEventLog(root.path()).size();
		controller->handleCommand({{"op", "hold"}});
		QCOMPARE(readEventLog(root.path()).size(), linesBefore);
		QCOMPARE(test::eventsNamed(root.path(), "controller-shutdown").size(), 1);
		controller->shutdown();
		QCOMPARE(test::eventsNamed(root.path(), "controller-shutdown").size(), 1);
	}

	// Last: the queued quit fires after the reply, when no further test needs the event loop.
	void quitRepliesBeforeTheApplicationQuits()
	{
		bool closed = false;
		const QJsonObject reply = QJsonDocument::fromJson(exchange("{\"op\":\"quit\"}\n", &closed)).object();
		QVERIFY(closed);
		QVERIFY(reply.contains("hold"));
		QCOMPARE(test::eventsNamed(root.path(), "driver").front().value("op").toString(), QString("quit"));
	}
};

QTEST_MAIN(DriverCommandsTest)
#include "test_driver_commands.moc"
