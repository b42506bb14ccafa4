// Supervising a real helper process with the tick driven by hand and an injected clock: the launch
// budget, heartbeat limits, the kill, the channel's size limits and the helper's stderr log.
#include "controller/command_line.h"
#include "controller/helper_launch.h"
#include "controller_probe.h"
#include "plugin_fixture.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include <sys/wait.h>

using namespace vt;

namespace {

// Shell scripts stand in for the helper: $2 is the pilot root and $4 the session.
const QByteArray kReadyLine = R"(printf '{"session":"%s","type":"ready","port":4321,"capability":"cap"}\r\n' "$4")";

// Prepends a /bin/sh shebang and appends a newline, so the installed file runs as a shell script
// when executed directly.
QByteArray script(const QByteArray &body)
{
	return "#!/bin/sh\n" + body + "\n";
}

} // namespace

class HelperSupervisionTest : public QObject {
	Q_OBJECT

	std::unique_ptr<QTemporaryDir> root;
	// Holds the helper directory and the player-row page; init hands its path to test::resetObs,
	// and the shipped helper path is read from under it (see commandLineArguments).
	std::unique_ptr<QTemporaryDir> moduleData;
	// Made fresh in init before any Controller exists, so time moves only when a test calls
	// advance.
	std::unique_ptr<test::ManualClock> clock;
	// Reset in cleanup only after shutdown(), so a running helper is taken down before the object
	// goes.
	std::unique_ptr<Controller> controller;

	// Writes the script at the path helperProgram() returns for the shipped helper; the owner-only
	// read, write and execute bits are what let it be spawned. A failed QVERIFY returns early from
	// this void helper.
	void installHelper(const QByteArray &body)
	{
		const QString path = moduleData->path() + "/helper/vantorra-broadcast-helper";
		QFile::remove(path);
		QFile file(path);
		QVERIFY(file.open(QIODevice::WriteOnly));
		file.write(script(body));
		file.close();
		QVERIFY(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
	}

	void startController()
	{
		controller = std::make_unique<Controller>(root->path());
		// The tests expect start() itself to record the first helper launch, before any tick.
		controller->start();
		// The test ticks by hand, at the moments the injected clock says.
		ControllerProbe::stopTimer(*controller);
	}

	HelperProcess &helper() { return ControllerProbe::helper(*controller); }

	// Ticks (at the current injected time) until the helper's exit has been noticed.
	bool tickUntilExited()
	{
		// qWaitFor keeps the event loop running between polls, so pipe reads and the exit notice
		// can arrive; the injected clock does not move here, so only a real process exit ends the
		// wait, or the 10 s limit returns false.
		return QTest::qWaitFor(
		    [&] {
			    controller->tick();
			    return !helper().exists();
		    },
		    10000);
	}

	bool tickUntilOnline()
	{
		return QTest::qWaitFor(
		    [&] {
			    controller->tick();
			    return ControllerProbe::helperOnline(*controller);
		    },
		    10000);
	}

	QList<QJsonObject> events(const QString &name) { return test::eventsNamed(root->path(), name); }

	// Counts "hold" events whose reason matches; the bool comparison adds 0 or 1 per event.
	int holds(const QString &reason)
	{
		int count = 0;
		for (const QJsonObject &hold : events("hold"))
			count += hold.value("reason").toString() == reason;
		return count;
	}

private slots:
	// Runs before each test: fresh directories, the helper and player-row folders, and the python
	// variable cleared so helperProgram() names the shipped helper.
	void init()
	{
		root = std::make_unique<QTemporaryDir>();
		moduleData = std::make_unique<QTemporaryDir>();
		QVERIFY(QDir().mkpath(moduleData->path() + "/helper"));
		QVERIFY(QDir().mkpath(moduleData->path() + "/player-row"));
		// Opening for writing creates an empty index.html; its existence alone decides the
		// --assets value in commandLineArguments.
		QFile page(moduleData->path() + "/player-row/index.html");
		QVERIFY(page.open(QIODevice::WriteOnly));
		test::resetObs(moduleData->path());
		qunsetenv(kProbePythonVariable);
		clock = std::make_unique<test::ManualClock>();
	}

	void cleanup()
	{
		if (controller)
			controller->shutdown();
		controller.reset();
		clock.reset();
	}

	// Trace of the budget: launch 1 exits, relaunch exactly 1000 ms later; launch 2 exits,
	// relaunch exactly 2000 ms later; launch 3 exits and the budget is exhausted, so even 60 s on
	// nothing launches.
	void launchBudgetBacksOffOneThenTwoSeconds()
	{
		installHelper("exit 3");
		startController();
		QCOMPARE(events("helper-launch").size(), 1);

		QVERIFY(tickUntilExited());
		QCOMPARE(events("helper-exit").front().value("code").toInt(), 3);
		QCOMPARE(events("helper-exit").front().value("closing").toBool(), false);
		QCOMPARE(holds("helper-exit"), 1);
		// No helper runs, but a relaunch is on its way: not stopped.
		QVERIFY(!controller->statusSnapshot().value("helperStopped").toBool());
		// Measured from the moment the exit was noticed: 999 ms is one short of the 1000 ms
		// backoff, the next 1 ms reaches it.
		clock->advance(999);
		controller->tick();
		QCOMPARE(events("helper-launch").size(), 1);
		clock->advance(1);
		controller->tick();
		QCOMPARE(events("helper-launch").size(), 2);

		QVERIFY(tickUntilExited());
		clock->advance(1999);
		controller->tick();
		QCOMPARE(events("helper-launch").size(), 2);
		clock->advance(1);
		controller->tick();
		QCOMPARE(events("helper-launch").size(), 3);
		QCOMPARE(events("helper-launch").back().value("attempt").toInt(), 3);

		QVERIFY(tickUntilExited());
		QCOMPARE(events("restart-budget-exhausted").size(), 1);
		clock->advance(60000);
		controller->tick();
		QCOMPARE(events("helper-launch").size(), 3);
		// Nothing relaunches it now, and the dock and the snapshot say so rather than «Подключение…».
		const QJsonObject stopped = controller->statusSnapshot();
		QVERIFY(stopped.value("helperStopped").toBool());
		QCOMPARE(stopped.value("statusLine").toString(),
			 QStringLiteral("Автоперезапуски помощника прекращены: нажмите «Перезапустить помощника»"));
		QCOMPARE(stopped.value("holdReason").toString(), QString("helper-exit"));

		// Only the operator's restart resets the budget.
		const QJsonObject reply = controller->handleCommand({{"op", "restart"}});
		QCOMPARE(reply.value("attempts").toInt(), 1);
		QCOMPARE(holds("operator-retry"), 1);
		QCOMPARE(events("helper-launch").size(), 4);
		QVERIFY(!reply.value("helperStopped").toBool());
	}

	// Each launch gets a new session id, and every helper-launch event carries the id in force for
	// it.
	void everyLaunchHasItsOwnSession()
	{
		installHelper("exit 0");
		startController();
		const QString first = ControllerProbe::sessionId(*controller);
		QVERIFY(tickUntilExited());
		clock->advance(1000);
		controller->tick();
		const QString second = ControllerProbe::sessionId(*controller);
		QVERIFY(first != second);
		const auto launches = events("helper-launch");
		QCOMPARE(launches[0].value("session").toString(), first);
		QCOMPARE(launches[1].value("session").toString(), second);
	}

	// No helper is installed here, so the spawn fails; the test expects that to be logged as a
	// launch with spawned false and retried after the same first 1000 ms backoff as an exit.
	void missingHelperIsSpawnFailed()
	{
		startController();
		const auto launches = events("helper-launch");
		QCOMPARE(launches.size(), 1);
		QCOMPARE(launches.front().value("spawned").toBool(), false);
		QCOMPARE(holds("spawn-failed"), 1);
		QCOMPARE(ControllerProbe::restartAtMs(*controller), clock->now() + 1000);
	}

	void silentHelperIsHeldAfterTenSecondsAndKilled()
	{
		// The helper never prints a ready line, so the pre-ready limit applies: at exactly 10000
		// ms there is no hold, at 10001 ms there is.
		installHelper("exec sleep 60");
		startController();
		clock->advance(10000);
		controller->tick();
		QCOMPARE(holds("heartbeat-timeout"), 0);
		clock->advance(1);
		controller->tick();
		QCOMPARE(holds("heartbeat-timeout"), 1);
		QVERIFY(ControllerProbe::heartbeatFault(*controller));
		// The kill is scheduled 800 ms after the fault rather than sent at once; 799 ms leaves the
		// helper alive, 800 ms kills it, and the exit is expected with code 1.
		QCOMPARE(ControllerProbe::killAtMs(*controller), clock->now() + 800);

		clock->advance(799);
		controller->tick();
		QVERIFY(helper().exists());
		clock->advance(1);
		controller->tick();
		QVERIFY(tickUntilExited());
		QCOMPARE(events("helper-exit").front().value("code").toInt(), 1);
	}

	void onlineHelperIsHeldAfterOneAndAHalfSeconds()
	{
		installHelper(kReadyLine + "\nexec sleep 60");
		startController();
		// The ready line ends in CR LF, which still parses.
		QVERIFY(tickUntilOnline());
		QCOMPARE(events("helper-ready").front().value("port").toInt(), 4321);

		// Once online the limit is 1500 ms: 1500 ms is no timeout, 1501 ms is.
		clock->advance(1500);
		controller->tick();
		QCOMPARE(holds("heartbeat-timeout"), 0);
		clock->advance(1);
		controller->tick();
		QCOMPARE(holds("heartbeat-timeout"), 1);
		QVERIFY(!ControllerProbe::helperOnline(*controller));

		// After the fault only heartbeats are taken, and they do not stop the kill.
		const QString session = ControllerProbe::sessionId(*controller);
		controller->handleHelperMessage({{"session", session}, {"type", "heartbeat"}});
		QCOMPARE(ControllerProbe::lastHeartbeatMs(*controller), clock->now());
		QVERIFY(events("ipc-rejected-after-fault").isEmpty());
		controller->handleHelperMessage({{"session", session}, {"type", "ready"}, {"port", 1}});
		QCOMPARE(events("ipc-rejected-after-fault").size(), 1);
		QVERIFY(!ControllerProbe::helperOnline(*controller));
		clock->advance(800);
		controller->tick();
		QVERIFY(tickUntilExited());
	}

	// lastHeartbeatMs is written through the probe's reference to 5 ms after now, so now minus
	// last is −5; a negative age must not count as a timeout.
	void heartbeatNewerThanTheTickIsNoTimeout()
	{
		installHelper("exec sleep 60");
		startController();
		// A heartbeat handled in this tick after its clock reading: the difference is negative.
		ControllerProbe::lastHeartbeatMs(*controller) = clock->now() + 5;
		controller->tick();
		QVERIFY(!ControllerProbe::heartbeatFault(*controller));
	}

	void unsplitBytesAreCappedAt64KiB_data()
	{
		QTest::addColumn<int>("bufferBytes");
		QTest::addColumn<bool>("oversize");
		QTest::newRow("65,536 bytes ending in a line feed") << 65536 << false;
		QTest::newRow("65,537 bytes ending in a line feed") << 65537 << true;
	}

	void unsplitBytesAreCappedAt64KiB()
	{
		QFETCH(int, bufferBytes);
		QFETCH(bool, oversize);
		installHelper("exec sleep 60");
		startController();
		// What earlier reads left unsplit, plus a complete ready line at the end.
		const QByteArray ready =
		    QJsonDocument(QJsonObject{{"session", ControllerProbe::sessionId(*controller)}, {"type", "ready"}})
			.toJson(QJsonDocument::Compact);
		QByteArray &buffer = ControllerProbe::helperReadBuffer(*controller);
		// With a compact ready line of R bytes, the filler is bufferBytes − R − 2 x's, so filler,
		// line feed, ready line and line feed total exactly bufferBytes: 65536 is accepted and the
		// ready line parses, 65537 is an oversize hold followed by a kill.
		buffer = QByteArray(bufferBytes - ready.size() - 2, 'x') + '\n' + ready + '\n';

		controller->tick();

		QCOMPARE(holds("oversize-ipc"), oversize ? 1 : 0);
		QCOMPARE(ControllerProbe::helperOnline(*controller), !oversize);
		// In both cases the buffer ends empty: after the split on acceptance, or by being
		// discarded on oversize.
		QVERIFY(buffer.isEmpty());
		if (oversize) {
			QVERIFY(tickUntilExited());
			QCOMPARE(events("helper-exit").front().value("code").toInt(), 1);
		}
	}

	void floodWithoutLineFeedIsDroppedWithinTwoTicks()
	{
		// head and tr write 70000 'x' bytes with no line feed, more than the 65536-byte cap, then
		// sleep keeps the process alive until it is killed.
		installHelper("head -c 70000 /dev/zero | tr '\\000' x; exec sleep 60");
		startController();
		QVERIFY(QTest::qWaitFor(
		    [&] {
			    controller->tick();
			    return holds("oversize-ipc") > 0;
		    },
		    10000));
		QVERIFY(tickUntilExited());
	}

	void linesUpTo64KiBAreWrittenWhole_data()
	{
		QTest::addColumn<int>("lineBytes");
		QTest::addColumn<bool>("written");
		QTest::newRow("65,536 with the line feed") << 65536 << true;
		QTest::newRow("65,537 with the line feed") << 65537 << false;
	}

	void linesUpTo64KiBAreWrittenWhole()
	{
		QFETCH(int, lineBytes);
		QFETCH(bool, written);
		// cat copies everything the helper receives on stdin into received.txt under the pilot
		// root, $2.
		installHelper(R"(exec cat > "$2/received.txt")");
		startController();
		const QByteArray frame = R"({"pad":"","type":"x"})";
		// The compact frame with an empty pad is 21 bytes, so the pad is lineBytes − 22
		// characters; for 65536 that is 65514, giving 65535 bytes of JSON plus the line feed.
		// QJsonObject orders keys, so "pad" comes before "type" as in the frame.
		const QJsonObject message{{"pad", QString(lineBytes - 1 - frame.size(), 'a')}, {"type", "x"}};
		QCOMPARE(QJsonDocument(message).toJson(QJsonDocument::Compact).size() + 1, lineBytes);

		controller->sendToHelper(message);

		if (written) {
			QVERIFY(events("ipc-write-failed").isEmpty());
			QVERIFY(QTest::qWaitFor(
			    [&] { return QFileInfo(root->path() + "/received.txt").size() == lineBytes; }, 10000));
		} else {
			QCOMPARE(events("ipc-write-failed").size(), 1);
			// The test expects an oversize write to record ipc-write-failed and to advance the
			// epoch to 1, with the hold left to the helper's exit.
			QCOMPARE(ControllerProbe::epoch(*controller), 1);
			// No "hold" line: the broken channel is recorded by the exit.
			QVERIFY(events("hold").isEmpty());
			QVERIFY(tickUntilExited());
			QCOMPARE(holds("helper-exit"), 1);
		}
	}

	void helperThatStopsReadingFailsTheNextWrite()
	{
		installHelper(kReadyLine + "\nexec sleep 60");
		startController();
		QVERIFY(tickUntilOnline());
		// sleep never reads stdin, so the channel fills; up to eight sends of about 30 KB each,
		// about 240 KB, stop at the first failure, which is why exactly one ipc-write-failed is
		// expected.
		const QJsonObject message{{"pad", QString(30000, 'b')}, {"type", "x"}};
		for (int i = 0; i < 8 && events("ipc-write-failed").isEmpty(); ++i)
			controller->sendToHelper(message);
		QCOMPARE(events("ipc-write-failed").size(), 1);
		QVERIFY(!ControllerProbe::helperOnline(*controller));
		QVERIFY(tickUntilExited());
		QCOMPARE(events("helper-exit").front().value("code").toInt(), 1);
	}

	void partialLineIsDiscardedAtExit()
	{
		// printf writes the ready object without a line feed before exiting, so it is never a
		// complete line and must not mark the helper ready.
		installHelper(R"(printf '{"session":"%s","type":"ready"}' "$4"; exit 0)");
		startController();
		QVERIFY(tickUntilExited());
		QVERIFY(events("helper-ready").isEmpty());
		QVERIFY(ControllerProbe::helperReadBuffer(*controller).isEmpty());
	}

	void stderrIsAppendedToTheLogWithTheLastWords()
	{
		// The 0.2 s pause puts the two writes at different times; the log is expected to hold them
		// byte for byte, with no separator added and no line feed appended.
		installHelper("printf 'first words\\n' >&2; sleep 0.2; printf 'last words' >&2; exit 2");
		startController();
		QVERIFY(tickUntilExited());
		QFile log(root->path() + "/helper-stderr.log");
		QVERIFY(log.open(QIODevice::ReadOnly));
		QCOMPARE(log.readAll(), QByteArray("first words\nlast words"));
	}

	void lastWordsBeyondOneReadReachTheLog()
	{
		// 70,000 bytes and then the last words wait in the pipe when the tick comes: its read takes
		// 64 KiB, and only the drain at the exit can take the rest.
		installHelper("exec '" VT_TEST_CHILD
			      "' stderr-pipe 262144 flood-stderr 70000 stderr 'last words' exit 2");
		startController();
		// Captured before the exit, since helper() no longer has a process once the tick reaps it.
		const auto pid = id_t(helper().pid());
		// Exited; left unreaped for the tick to see.
		QVERIFY(QTest::qWaitFor(
		    [&] {
			    siginfo_t info{};
			    // WNOWAIT reports the exit without reaping the child, so the controller's tick can
			    // still collect the status; WNOHANG returns 0 with si_pid left 0 while no child
			    // has exited.
			    return ::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
		    },
		    10000));

		// A single tick must both read what is in the pipe and drain the remainder at the exit.
		controller->tick();

		QVERIFY(!helper().exists());
		QCOMPARE(events("helper-exit").front().value("code").toInt(), 2);
		QFile log(root->path() + "/helper-stderr.log");
		QVERIFY(log.open(QIODevice::ReadOnly));
		const QByteArray written = log.readAll();
		// Checking the last 16 bytes, five x's and "last words\n", first gives a short failure
		// message before the full 70011-byte comparison.
		QCOMPARE(written.right(16), QByteArray("xxxxxlast words\n"));
		QCOMPARE(written, QByteArray(70000, 'x') + "last words\n");
	}

	void hangThenKillIsObserved()
	{
		// The loop keeps the shell alive after the ready line, so it can be suspended and then
		// killed.
		installHelper(kReadyLine + "\nwhile :; do sleep 0.05; done");
		startController();
		QVERIFY(tickUntilOnline());
		controller->handleCommand({{"op", "hang"}});
		// The hang suspends the helper; the kill that follows is expected to end it with code 1
		// and to count as an exit, relaunched after the first 1000 ms backoff.
		QVERIFY(helper().suspended());
		// A second hang changes nothing.
		controller->handleCommand({{"op", "hang"}});
		controller->handleCommand({{"op", "kill"}});
		QVERIFY(tickUntilExited());
		QCOMPARE(events("helper-exit").front().value("code").toInt(), 1);
		clock->advance(1000);
		controller->tick();
		QCOMPARE(events("helper-launch").size(), 2);
	}

	void helperReceivesAuthorityAndFixtures()
	{
		installHelper(kReadyLine + "\nexec cat > \"$2/received.txt\"");
		startController();
		QVERIFY(tickUntilOnline());
		// The "type" given in the command does not reach the helper: the forwarded line carries op
		// and fixture with type "fixture".
		controller->handleCommand({{"op", "fixture"}, {"fixture", "silence"}, {"type", "spoofed"}});

		// "ready": the authority state, the HOLD of a preparation that cannot succeed here (no
		// room sound, so fewer than two audio sources), then the state after recovery.
		const QByteArray expected = R"({"epoch":0,"hold":true,"type":"authority"})"
					    "\n"
					    R"({"epoch":1,"hold":true,"type":"authority"})"
					    "\n"
					    R"({"epoch":1,"hold":true,"type":"authority"})"
					    "\n"
					    R"({"fixture":"silence","op":"fixture","type":"fixture"})"
					    "\n";
		const QString path = root->path() + "/received.txt";
		// Waits until at least the expected bytes are written; the exact comparison then also
		// fails on any extra line.
		QVERIFY(QTest::qWaitFor([&] { return QFileInfo(path).size() >= expected.size(); }, 10000));
		QFile received(path);
		QVERIFY(received.open(QIODevice::ReadOnly));
		QCOMPARE(received.readAll(), expected);
	}

	void restartOnlyWithoutAHelper()
	{
		installHelper("exec sleep 60");
		startController();
		// With the helper still running, restart answers attempts 1 but records no operator-retry
		// hold and launches nothing.
		const QJsonObject reply = controller->handleCommand({{"op", "restart"}});
		QCOMPARE(reply.value("attempts").toInt(), 1);
		QCOMPARE(holds("operator-retry"), 0);
		QCOMPARE(events("helper-launch").size(), 1);
	}

	void commandLineArguments_data()
	{
		QTest::addColumn<bool>("python");
		QTest::addColumn<bool>("page");
		QTest::newRow("shipped helper") << false << true;
		QTest::newRow("shipped helper without page") << false << false;
		QTest::newRow("python script") << true << true;
	}

	void commandLineArguments()
	{
		QFETCH(bool, python);
		QFETCH(bool, page);
		installHelper("exit 0");
		if (!page)
			QFile::remove(moduleData->path() + "/player-row/index.html");
		if (python)
			qputenv(kProbePythonVariable, "/usr/bin/python3");
		// The spaces and the trailing backslash exercise the Windows quoting: backslashes stay
		// literal unless they come before a quote, so only the trailing one is doubled ("C:\pilot
		// root\\") and the interior ones are left as they are.
		const QString rootPath = "C:\\pilot root\\";

		const QStringList arguments = helperArguments(rootPath, "s-1");

		QStringList expected;
		if (python)
			expected << rootPath + "/package/helper.py";
		expected << "--root" << rootPath << "--session"
			 << "s-1";
		// The shipped helper gets --assets as the canonical module data path, or an empty string
		// when index.html is absent.
		if (!python)
			expected << "--assets" << (page ? QDir(moduleData->path()).canonicalPath() : QString());
		QCOMPARE(arguments, expected);
		if (python) {
			QCOMPARE(helperProgram(), QString("/usr/bin/python3"));
			std::vector<std::string> args;
			for (const QString &argument : arguments)
				args.push_back(argument.toStdString());
			QCOMPARE(QString::fromStdString(buildCommandLine(helperProgram().toStdString(), args)),
				 QString(R"("/usr/bin/python3" "C:\pilot root\/package/helper.py" "--root" )"
					 R"("C:\pilot root\\" "--session" "s-1")"));
		} else {
			QCOMPARE(helperProgram(), moduleData->path() + "/helper/vantorra-broadcast-helper");
		}
		// Cleared here as well as in init, so the python program does not outlive this row.
		qunsetenv(kProbePythonVariable);
	}
};

QTEST_MAIN(HelperSupervisionTest)
#include "test_helper_supervision.moc"
