// The driver socket: one JSON request per connection, one reply line, then the connection closes.
#include "controller/controller.h"
#include "controller/driver_socket.h"
#include "controller_probe.h"
#include "plugin_fixture.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace vt;

// Each test starts a fresh Controller on a root directory shared across tests. native.jsonl is
// deleted first, so event counts cover only the current test.
class DriverCommandsTest : public QObject {
	Q_OBJECT

	QTemporaryDir root;
	std::unique_ptr<Controller> controller;
	int startEpoch = 0; // the helper launch at start may already have held (no helper is installed)
	// The number of "hold" events written during start; tests compare against it rather than
	// against zero.
	int startHolds = 0;

	// Sends raw bytes on a fresh connection; returns the reply line and whether the server closed.
	QByteArray exchange(const QByteArray &bytes, bool *closed = nullptr)
	{
		// A failed step returns text that is not JSON, so callers parse it to an empty object and
		// their checks fail there.
		QLocalSocket socket;
		socket.connectToServer(controller->driverServerName());
		if (!socket.waitForConnected(2000))
			return "no connection";
		socket.write(bytes);
		socket.flush();
		if (!QTest::qWaitFor([&] { return socket.canReadLine(); }, 5000))
			return "no reply";
		const QByteArray line = socket.readLine();
		// The wait for the server to close does not fail the exchange here; callers that care pass
		// closed and check it.
		const bool disconnected =
		    QTest::qWaitFor([&] { return socket.state() == QLocalSocket::UnconnectedState; }, 5000);
		if (closed)
			*closed = disconnected;
		return line;
	}

	QJsonObject command(const QJsonObject &request)
	{
		// Compact JSON followed by one newline forms exactly one request line.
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
		// The name depends only on the root: the same root gives the same name, different roots
		// differ, and the name is a fixed prefix plus 20 lowercase hex digits.
		QCOMPARE(driverSocketName("/pilot/root"), driverSocketName("/pilot/root"));
		QVERIFY(driverSocketName("/pilot/a") != driverSocketName("/pilot/b"));
		QVERIFY(QRegularExpression("^Vantorra-Broadcast-[0-9a-f]{20}$")
			    .match(driverSocketName("/pilot/root"))
			    .hasMatch());
	}

	void pairingCodeRepliesWithStatusOnly()
	{
		// The reply carries only the code, here the status text shown before pairing, and no
		// driver event is written.
		QCOMPARE(command({{"op", "pairing-code"}}), QJsonObject({{"code", QStringLiteral("Подключение…")}}));
		QVERIFY(test::eventsNamed(root.path(), "driver").isEmpty());
	}

	void unknownRequestsGetDriverEventAndSnapshot_data()
	{
		QTest::addColumn<QByteArray>("line");
		QTest::addColumn<QString>("loggedOp");
		// Matching on op is case-sensitive, so "HOLD" is unknown. The over-long row asks for hold,
		// yet it is logged with an empty op and holds nothing.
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

		// Every row gets the status snapshot (still held, at the starting epoch), exactly one
		// driver event and no new hold.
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
		// Twenty thousand bytes with no newline: the server stops reading at its limit and answers
		// instead of waiting for a line end.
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
		// The hold event is written before the driver event of the request that caused it.
		QCOMPARE(names.mid(names.size() - 2), QStringList({"hold", "driver"}));
		QCOMPARE(test::eventsNamed(root.path(), "hold").back().value("reason").toString(),
			 QString("operator-HOLD"));
	}

	void idleConnectionsCannotPileUp()
	{
		// Clients that connect and never send: the oldest are dropped, the newest still get an
		// answer, and so does a client that comes after them.
		std::vector<std::unique_ptr<QLocalSocket>> idle;
		// Forty silent clients; the wait passes once at most 16 remain connected. The first one
		// must be among those dropped.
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
		// A client that arrives after the flood is still served.
		QVERIFY(QJsonDocument::fromJson(exchange("{\"op\":\"status\"}\n")).object().contains("epoch"));
	}

	void onlyTheFirstLineOfAConnectionIsCarriedOut()
	{
		// Both lines arrive in one write, but the epoch rises by one and only one hold event is
		// logged.
		exchange("{\"op\":\"hold\"}\n{\"op\":\"hold\"}\n");
		QCOMPARE(controller->currentEpoch(), startEpoch + 1);
		QCOMPARE(test::eventsNamed(root.path(), "hold").size(), startHolds + 1);
	}

	void recordStartsAndStopsObsRecording()
	{
		command({{"op", "record"}});
		// The recording state is polled because it may change only after the reply has been sent.
		QVERIFY(QTest::qWaitFor([] { return obs_frontend_recording_active(); }, 2000));
		QVERIFY(command({{"op", "status"}}).value("recording").toBool());
		command({{"op", "stop-record"}});
		QVERIFY(QTest::qWaitFor([] { return !obs_frontend_recording_active(); }, 2000));
	}

	// Qt closes a local server for good, and removes its name, when an accept fails, as it does once
	// the process has used up its descriptors. The driver is listened for again from the tick, after
	// a delay that starts at 100 ms and doubles, up to 5 s, while listening fails.
	void driverSocketComesBackAfterAFailedAccept()
	{
		test::ManualClock clock;
		// Without the timer, only the test's tick() calls run, against the manual clock.
		ControllerProbe::stopTimer(*controller);
		// Qt places a local server with a plain name under the temporary directory on Unix, so
		// this is the socket file's path.
		const QString path = QDir::tempPath() + "/" + controller->driverServerName();

		// The client takes the last descriptor there is, and the server has none to accept it with.
		struct rlimit saved {};
		QCOMPARE(::getrlimit(RLIMIT_NOFILE, &saved), 0);
		// Opening /dev/null finds the lowest free descriptor, and the limit becomes that number
		// plus one. If it is 9, descriptors 0 to 9 are allowed; the client's socket takes 9,
		// leaving accept nothing.
		const int lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
		QVERIFY(lowestFree >= 0);
		::close(lowestFree);
		const struct rlimit tight = {rlim_t(lowestFree) + 1, saved.rlim_max};
		QCOMPARE(::setrlimit(RLIMIT_NOFILE, &tight), 0);
		const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
		struct sockaddr_un address {};
		address.sun_family = AF_UNIX;
		const QByteArray encoded = QFile::encodeName(path);
		std::memcpy(address.sun_path, encoded.constData(), size_t(encoded.size()));
		const bool connected =
		    client >= 0 && ::connect(client, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
		const bool closed = connected && QTest::qWaitFor([&] { return !controller->isListening(); }, 5000);
		::setrlimit(RLIMIT_NOFILE, &saved);
		if (client >= 0)
			::close(client);
		QVERIFY(connected);
		QVERIFY(closed);

		// The loss is noticed on the tick and logged once, with a reason.
		controller->tick();
		const QList<QJsonObject> lost = test::eventsNamed(root.path(), "driver-listen-lost");
		QCOMPARE(lost.size(), 1);
		QVERIFY(!lost.front().value("reason").toString().isEmpty());

		// Something stands in the socket's place for a while: every attempt fails, and the next one
		// comes later.
		const qint64 lostAt = clock.now();
		// A directory at the socket's path makes every listen attempt fail.
		QVERIFY(QDir().mkpath(path + "/blocker"));
		// 170 ticks of 100 ms cover 17 s after the loss.
		for (int i = 0; i < 170; ++i) {
			clock.advance(100);
			controller->tick();
		}
		QVERIFY(!controller->isListening());
		QJsonArray attempts, delays;
		for (const QJsonObject &failed : test::eventsNamed(root.path(), "driver-listen-failed")) {
			attempts.append(failed.value("at").toDouble() - double(lostAt));
			delays.append(failed.value("retryInMs"));
		}
		// The first attempt comes 100 ms after the loss, then the delay doubles up to 5000:
		// 100+200=300, +400=700, +800=1500, +1600=3100, +3200=6300, +5000=11300, +5000=16300. The
		// next attempt would fall at 21300, beyond 17 s.
		QCOMPARE(attempts, (QJsonArray{100, 300, 700, 1500, 3100, 6300, 11300, 16300}));
		QCOMPARE(delays, (QJsonArray{200, 400, 800, 1600, 3200, 5000, 5000, 5000}));

		QVERIFY(QDir(path).removeRecursively());
		// Once the blocker is gone, the attempt due at 21300 succeeds; the loop gives up at 30 s.
		while (!controller->isListening() && clock.now() - lostAt < 30000) {
			clock.advance(100);
			controller->tick();
		}
		// 16300 plus the capped 5000 ms delay gives 21300.
		QCOMPARE(clock.now() - lostAt, qint64(21300));
		QCOMPARE(test::eventsNamed(root.path(), "driver-listening").size(), 1);
		QVERIFY(command({{"op", "status"}}).contains("epoch"));
	}

	void nothingActsAfterShutdown()
	{
		controller->shutdown();
		const int linesBefore = readEventLog(root.path()).size();
		// After shutdown, a command writes no line, and a second shutdown does not log
		// controller-shutdown again.
		controller->handleCommand({{"op", "hold"}});
		QCOMPARE(readEventLog(root.path()).size(), linesBefore);
		QCOMPARE(test::eventsNamed(root.path(), "controller-shutdown").size(), 1);
		controller->shutdown();
		QCOMPARE(test::eventsNamed(root.path(), "controller-shutdown").size(), 1);
	}

	// Last: the queued quit fires after the reply, when no further test needs the event loop.
	void quitRepliesBeforeTheApplicationQuits()
	{
		// Quit still gets its snapshot reply and the connection is closed, before the queued quit
		// takes effect.
		bool closed = false;
		const QJsonObject reply = QJsonDocument::fromJson(exchange("{\"op\":\"quit\"}\n", &closed)).object();
		QVERIFY(closed);
		QVERIFY(reply.contains("hold"));
		QCOMPARE(test::eventsNamed(root.path(), "driver").front().value("op").toString(), QString("quit"));
	}
};

QTEST_MAIN(DriverCommandsTest)
#include "test_driver_commands.moc"
