// The operator's commands on an armed Controller: the preconditions of "resume", the value reading
// of the fault-injection commands, the commands that play the operator's hand, and the operator's
// changes reported once the Controller has shut down.
#include "armed_controller.h"

#include <QCoreApplication>

#include <thread>

using namespace vt;

// Each test gets a fresh armed Controller from init and drops it in cleanup. The cases drive it
// through handleCommand and hold, and set fields such as the epoch or helperOnline directly
// through ControllerProbe. They then check the command's reply, the journal record and the event
// log.
class OperatorCommandsTest : public QObject {
	Q_OBJECT

	std::unique_ptr<test::ArmedController> armed;

	Controller &c() { return armed->c(); }

private slots:
	void init()
	{
		armed = std::make_unique<test::ArmedController>();
		// Waits until the first journal write settles, so each case starts with the journal idle.
		// The "busy" row below depends on that, because it makes the journal busy on purpose.
		QVERIFY(armed->waitForJournal());
	}

	void cleanup() { armed.reset(); }

	// Each row puts in place at most one condition that blocks resume. The reason column is
	// checked only when it is non-empty, against the ownership reason in the reply. The two epoch
	// rows bound the range: at kMaxEpoch resume cannot add its +1 and is refused, while at
	// kMaxEpoch - 1 there is still room.
	void resumePreconditions_data()
	{
		QTest::addColumn<QString>("state");
		QTest::addColumn<bool>("accepted");
		QTest::addColumn<QString>("reason");
		QTest::newRow("all conditions hold") << "" << true << QString();
		QTest::newRow("helper not online") << "offline" << false << QString();
		QTest::newRow("heartbeat fault") << "heartbeat-fault" << false << QString();
		QTest::newRow("ownership failure latched") << "latched" << false << QString();
		QTest::newRow("ownership blocked") << "blocked" << false << QString();
		QTest::newRow("journal write pending") << "busy" << false << QString();
		// Not armed, nothing could run: every proposal would wait for a write-ahead record.
		QTest::newRow("ownership not armed") << "unarmed" << false << "not-armed";
		QTest::newRow("epoch at the top of its range") << "top-epoch" << false << "epoch-exhausted";
		QTest::newRow("epoch one below the top") << "below-top-epoch" << true << QString();
	}

	void resumePreconditions()
	{
		QFETCH(QString, state);
		QFETCH(bool, accepted);
		QFETCH(QString, reason);
		if (state == "unarmed")
			armed->ownership().armed = false;
		if (state == "top-epoch")
			ControllerProbe::epoch(c()) = kMaxEpoch;
		if (state == "below-top-epoch")
			ControllerProbe::epoch(c()) = kMaxEpoch - 1;
		if (state == "offline")
			ControllerProbe::helperOnline(c()) = false;
		if (state == "heartbeat-fault")
			ControllerProbe::heartbeatFault(c()) = true;
		if (state == "latched")
			ControllerProbe::ownershipFailureLatched(c()) = true;
		if (state == "blocked")
			armed->ownership().failed = true;
		// A 2000 ms journal delay followed by a hold leaves a record still being saved when resume
		// arrives.
		if (state == "busy") {
			c().handleCommand({{"op", "journal-delay"}, {"milliseconds", 2000}});
			c().hold("operator-HOLD");
			QVERIFY(armed->ownership().journal().isBusy());
		}
		// A curtain override and one waiting proposal are set before resume, so the reply shows
		// whether resume cleared them. Accepted gives curtainOverride false and pending 0; refused
		// leaves them at true and 1.
		ControllerProbe::curtainOverride(c()) = true;
		ControllerProbe::pendingProposals(c()) = {QJsonObject{{"id", "waiting"}}};
		const int epoch = c().currentEpoch();

		const QJsonObject reply = c().handleCommand({{"op", "resume"}});

		QCOMPARE(reply.value("hold").toBool(), !accepted);
		QCOMPARE(c().currentEpoch(), accepted ? epoch + 1 : epoch);
		QCOMPARE(reply.value("curtainOverride").toBool(), !accepted);
		QCOMPARE(reply.value("pending").toInt(), accepted ? 0 : 1);
		QCOMPARE(test::eventsNamed(armed->path(), "operator-resume").size(), accepted ? 1 : 0);
		// The command is logged as a driver event whether or not it was accepted.
		QCOMPARE(test::eventsNamed(armed->path(), "driver").back().value("op").toString(), QString("resume"));
		if (accepted) {
			QVERIFY(armed->waitForJournal());
			QCOMPARE(armed->journalRecord().value("epoch").toInt(), epoch + 1);
		}
		if (!reason.isEmpty())
			QCOMPARE(reply.value("ownership").toObject().value("reason").toString(), reason);
	}

	// Epochs are signed 32-bit numbers for the helper and in every record: at the top the epoch
	// stays, the HOLD lasts, and the record still carries a readable epoch.
	void epochStopsAtTheTopOfItsRange()
	{
		// Starting from kMaxEpoch - 1, the first hold raises the epoch to the top. The next two
		// holds cannot raise it, so it stays there and the exhaustion is logged once. Each of the
		// three holds still logs its own reason.
		ControllerProbe::epoch(c()) = kMaxEpoch - 1;
		c().hold("operator-HOLD");
		QCOMPARE(c().currentEpoch(), kMaxEpoch);
		QVERIFY(!c().isEpochExhausted());
		c().hold("operator-HOLD");
		c().hold("operator-HOLD");
		QCOMPARE(c().currentEpoch(), kMaxEpoch);
		QVERIFY(c().isEpochExhausted());
		QVERIFY(c().isHeld());
		QCOMPARE(test::eventsNamed(armed->path(), "epoch-exhausted").size(), 1);
		QCOMPARE(armed->holdReasons().count("operator-HOLD"), 3);
		QVERIFY(armed->waitForJournal());
		QCOMPARE(armed->journalRecord().value("epoch").toDouble(), double(kMaxEpoch));
		QVERIFY(c().handleCommand({{"op", "resume"}}).value("hold").toBool());

		// Also across a restart, for the same reason: the record carries that epoch, which recovery
		// cannot raise.
		armed->restartController();
		// The restarted Controller reads the record left at kMaxEpoch and blocks ownership once,
		// with reason epoch-exhausted, so resume stays refused.
		c().tick();
		const QList<QJsonObject> blocked = test::eventsNamed(armed->path(), "ownership-blocked");
		QCOMPARE(blocked.size(), 1);
		QCOMPARE(blocked.front().value("reason").toString(), QString("epoch-exhausted"));
		const QJsonObject reply = c().handleCommand({{"op", "resume"}});
		QVERIFY(reply.value("hold").toBool());
		QCOMPARE(reply.value("ownership").toObject().value("reason").toString(), QString("epoch-exhausted"));
		QCOMPARE(armed->journalRecord().value("epoch").toDouble(), double(kMaxEpoch));
	}

	// Whole numbers are clamped to the range 0 to 4000 ms, while a fractional or text value reads
	// as 0. For example, 10000 gives 4000, -5 gives 0, 1500.5 gives 0 and "1500" gives 0.
	void pauseApplyIsClamped_data()
	{
		QTest::addColumn<QJsonValue>("milliseconds");
		QTest::addColumn<int>("pause");
		QTest::newRow("10000 gives 4000") << QJsonValue(10000) << 4000;
		QTest::newRow("1500") << QJsonValue(1500) << 1500;
		QTest::newRow("-5 gives 0") << QJsonValue(-5) << 0;
		QTest::newRow("1500.5 is not whole: 0") << QJsonValue(1500.5) << 0;
		QTest::newRow("text reads as 0") << QJsonValue("1500") << 0;
		// Whole numbers beyond 32 bits are clamped like any other.
		QTest::newRow("3000000000 gives 4000") << QJsonValue(3000000000.0) << 4000;
		QTest::newRow("1e10 gives 4000") << QJsonValue(1e10) << 4000;
		QTest::newRow("-3000000000 gives 0") << QJsonValue(-3000000000.0) << 0;
	}

	void pauseApplyIsClamped()
	{
		QFETCH(QJsonValue, milliseconds);
		QFETCH(int, pause);
		c().handleCommand({{"op", "pause-apply"}, {"milliseconds", milliseconds}});
		// The pause ends at the test clock's now plus the clamped value, for example now + 4000
		// for an input of 10000.
		QCOMPARE(ControllerProbe::applyPauseUntilMs(c()), armed->clock.now() + pause);
	}

	void journalDelayReadsWholeMillisecondsOnly()
	{
		// 1500.5 reads as 0: the next record settles at once rather than after 1.5 s.
		c().handleCommand({{"op", "journal-delay"}, {"milliseconds", 1500.5}});
		c().hold("operator-HOLD");
		// The journal goes idle within 1000 ms only if the delay read as 0; a 1500 ms delay would
		// still be saving.
		QVERIFY(QTest::qWaitFor([&] { return !armed->ownership().journal().isBusy(); }, 1000));
	}

	void journalDelayBeyond32BitsIsClamped()
	{
		// Read as 0 the record would settle at once; clamped to 4000 ms it is still being saved a
		// second later.
		c().handleCommand({{"op", "journal-delay"}, {"milliseconds", 1e10}});
		c().hold("operator-HOLD");
		// The wait is negated, so the test passes only if the journal stayed busy for the whole
		// second.
		QVERIFY(!QTest::qWaitFor([&] { return !armed->ownership().journal().isBusy(); }, 1000));
	}

	void manualWithoutVolumeSilencesTheMusicAsTheOperator()
	{
		// "manual" without a volume sets the music volume to 0. It counts as the operator's volume
		// change, so it holds with operator-volume and brings manualRevision to 1.
		c().handleCommand({{"op", "manual"}});
		QCoreApplication::processEvents();
		QCOMPARE(c().statusSnapshot().value("volume").toDouble(), 0.0);
		QVERIFY(armed->holdReasons().contains("operator-volume"));
		QCOMPARE(c().statusSnapshot().value("ownership").toObject().value("manualRevision").toInt(), 1);
	}

	void manualEffectOnMusicChangesOnlyWhatIsGiven()
	{
		const double volume = c().statusSnapshot().value("volume").toDouble();
		// Only "muted" is given, so the volume read before the command must come back unchanged.
		c().handleCommand({{"op", "manual-effect"}, {"target", "music"}, {"muted", true}});
		QCoreApplication::processEvents();
		QCOMPARE(c().statusSnapshot().value("volume").toDouble(), volume);
		QVERIFY(armed->holdReasons().contains("operator-mute"));
	}

	void manualEffectOnTheCoverTakesTheCurtainOver()
	{
		c().handleCommand({{"op", "manual-effect"}, {"target", "cover"}, {"visible", true}});
		QCoreApplication::processEvents();
		const QJsonObject status = c().statusSnapshot();
		QVERIFY(status.value("effects").toObject().value("cover").toBool());
		QVERIFY(status.value("curtainOverride").toBool());
		QVERIFY(armed->holdReasons().contains("operator-cover"));
	}

	// The rows cover the three paths a late report takes: cover handled at once on the UI thread,
	// volume queued on the UI thread, and mute queued from another thread. Every path must leave
	// all state as it was.
	void manualEffectReportedAfterShutdownChangesNothing_data()
	{
		QTest::addColumn<QString>("field");
		QTest::addColumn<bool>("otherThread");
		QTest::newRow("cover, on the UI thread: handled at once") << "cover" << false;
		QTest::newRow("volume, on the UI thread: queued") << "volume" << false;
		QTest::newRow("mute, on another thread: queued") << "mute" << true;
	}

	void manualEffectReportedAfterShutdownChangesNothing()
	{
		QFETCH(QString, field);
		QFETCH(bool, otherThread);
		const QString uuid = sourceUuid(boundMusicSource().get());
		QVERIFY(armed->resume());
		// Everything is captured after shutdown, so the comparisons show only what the late report
		// itself changed.
		c().shutdown();
		const QJsonObject record = armed->journalRecord();
		const qsizetype lines = readEventLog(armed->path()).size();
		const int epoch = c().currentEpoch();
		OwnershipState &ownership = armed->ownership();
		const int32_t revision = ownership.manualRevision;

		if (otherThread)
			std::thread([&] { c().reportManualEffect(uuid, field); }).join();
		else
			c().reportManualEffect(uuid, field);
		// Runs any queued report before the checks, so a queued call has had its chance to change
		// something.
		QCoreApplication::processEvents();

		// Once the event loop has run, no report may still be counted as in flight.
		QCOMPARE(ControllerProbe::manualEffectsInFlight(c()).load(), 0u);
		QCOMPARE(c().currentEpoch(), epoch);
		QVERIFY(!c().isHeld());
		QCOMPARE(ownership.manualRevision, revision);
		QVERIFY(!ControllerProbe::curtainOverride(c()));
		QVERIFY(!ownership.journal().isBusy());
		QCOMPARE(armed->journalRecord(), record);
		QCOMPARE(readEventLog(armed->path()).size(), lines);
	}

	void reportQueuedForADestroyedControllerIsDropped()
	{
		const QString uuid = sourceUuid(boundMusicSource().get());
		// The report from another thread is queued. Resetting the Controller before processEvents
		// checks that the queued call is not run against the destroyed object.
		std::thread([&] { c().reportManualEffect(uuid, "mute"); }).join();
		c().shutdown();
		armed.reset();
		// The queued call went with its Controller: nothing left to run, nothing touched.
		QCoreApplication::processEvents();
	}

	void journalFailLatchesOneHold()
	{
		// journal-fail makes the next save fail. The two extra ticks check that the failure
		// latches a single ownership-journal-failed HOLD rather than one per tick.
		c().handleCommand({{"op", "journal-fail"}});
		c().hold("operator-HOLD");
		QVERIFY(armed->waitForJournal());
		c().tick();
		c().tick();
		QCOMPARE(armed->holdReasons().count("ownership-journal-failed"), 1);
		// Why the save failed is in the log with the HOLD.
		QCOMPARE(test::eventsNamed(armed->path(), "journal-write-failed").size(), 1);
		QCOMPARE(test::eventsNamed(armed->path(), "journal-write-failed").front().value("reason").toString(),
			 QString("injected-failure"));
		QVERIFY(c().statusSnapshot().value("ownership").toObject().value("failed").toBool());
		QVERIFY(c().handleCommand({{"op", "resume"}}).value("hold").toBool());
	}
};

QTEST_MAIN(OperatorCommandsTest)
#include "test_operator_commands.moc"
