// Executing due proposals with the tick driven by hand and an injected clock, against real OBS
// sources in probe mode and a real journal: authority and action tests, the music level, deferral,
// readback, and the acknowledgement that waits for the journal.
#include "armed_controller.h"

#include <QJsonArray>

using namespace vt;

class ProposalExecutionTest : public QObject {
	Q_OBJECT

	std::unique_ptr<test::ArmedController> armed;
	int serial = 0;

	Controller &c() { return armed->c(); }
	OwnershipState &ownership() { return armed->ownership(); }
	bool waitForJournal() { return armed->waitForJournal(); }
	QJsonObject journalRecord() { return armed->journalRecord(); }
	QStringList holdReasons() { return armed->holdReasons(); }
	test::ManualClock *clock = nullptr;

	QJsonObject proposal(QJsonObject fields)
	{
		QJsonObject p{{"type", "propose"},
			      {"session", ControllerProbe::sessionId(c())},
			      {"id", QString("p%1").arg(++serial)},
			      {"epoch", c().currentEpoch()},
			      {"due", double(clock->now())},
			      {"expires", double(clock->now() + 10000)}};
		// null removes a key.
		for (auto it = fields.begin(); it != fields.end(); ++it) {
			if (it.value().isNull())
				p.remove(it.key());
			else
				p.insert(it.key(), it.value());
		}
		return p;
	}

	// Queues a proposal directly (as admission would) and ticks until it settled one way or another.
	QString run(const QJsonObject &p)
	{
		ControllerProbe::pendingProposals(c()).append(p);
		return settle(p.value("id").toString());
	}

	// Ticks until the proposal with this id settled one way or another.
	QString settle(const QString &id)
	{
		for (int i = 0; i < 20; ++i) {
			c().tick();
			if (!waitForJournal())
				return "journal stuck";
			for (const QJsonObject &event : readEventLog(armed->path())) {
				if (event.value("id").toString() != id)
					continue;
				const QString name = event.value("event").toString();
				// No helper runs here, so the durable ack is logged as not delivered.
				if (name == "ack-durable" || name == "ack-undelivered")
					return "acknowledged";
				if (name == "execution-rejected" || name == "invalid-action" ||
				    name == "source-missing")
					return name;
			}
			if (ControllerProbe::pendingProposals(c()).isEmpty() &&
			    ControllerProbe::pendingDurableAck(c()).isEmpty())
				return test::eventNames(armed->path()).back();
		}
		return "never settled";
	}

	QJsonObject ackOf(const QString &id)
	{
		for (const QJsonObject &event : test::eventsNamed(armed->path(), "ack-undelivered")) {
			if (event.value("id").toString() == id)
				return event;
		}
		return {};
	}

	float musicVolume() { return obs_source_get_volume(boundMusicSource().get()); }

private slots:
	void init()
	{
		armed = std::make_unique<test::ArmedController>();
		clock = &armed->clock;
		QVERIFY(ownership().armed);
		QVERIFY2(!ownership().failed, qPrintable(ownership().reason));
		QVERIFY(armed->resume());
	}

	void cleanup() { armed.reset(); }

	void volumeIsSetReadBackAndAcknowledgedWhenDurable()
	{
		const QJsonObject p = proposal({{"volume", 0.6}});
		ControllerProbe::pendingProposals(c()).append(p);
		c().tick(); // write-ahead record handed over; deferred
		QCOMPARE(ControllerProbe::pendingProposals(c()).size(), 1);
		QVERIFY(waitForJournal());
		QCOMPARE(journalRecord().value("prepared").toObject().value("id").toString(), p.value("id").toString());
		c().tick(); // applied, read back, checkpoint handed over
		QVERIFY(qAbs(musicVolume() - 0.6f) < 1e-6f);
		QCOMPARE(test::eventsNamed(armed->path(), "executed").size(), 1);
		QVERIFY(waitForJournal());
		c().tick(); // acknowledged
		const QJsonObject ack = ackOf(p.value("id").toString());
		QCOMPARE(ack.value("success").toBool(), true);
		QCOMPARE(ack.value("type").toString(), QString("ack"));
		QCOMPARE(ack.value("effects").toObject(), QJsonObject());
		QVERIFY(qAbs(ack.value("actual").toDouble() - 0.6) < 1e-6);
		QVERIFY(!journalRecord().contains("prepared"));
		QVERIFY(journalRecord().value("completed").toArray().contains(p.value("id")));
	}

	// An ack can only be logged as delivered when the helper got it.
	void ackWithoutHelperIsLoggedUndelivered()
	{
		const QJsonObject p = proposal({{"volume", 0.4}});
		QCOMPARE(run(p), QString("acknowledged"));
		QVERIFY(test::eventsNamed(armed->path(), "ack-durable").isEmpty());
		const QJsonObject undelivered = ackOf(p.value("id").toString());
		QCOMPARE(undelivered.value("reason").toString(), QString("helper-gone"));
		QCOMPARE(undelivered.value("success").toBool(), true);
		QVERIFY(ControllerProbe::pendingDurableAck(c()).isEmpty());
	}

	// The record lists an executed id only while its proposal could still arrive: however many
	// proposals run, the record stays small.
	void executedIdsAreKeptUntilTheyExpire()
	{
		const QJsonObject first = proposal({{"volume", 0.3}});
		QCOMPARE(run(first), QString("acknowledged"));
		const double expires = first.value("expires").toDouble();
		QCOMPARE(journalRecord().value("completed").toArray(), QJsonArray{first.value("id")});
		QCOMPARE(journalRecord().value("completedExpires").toArray(), QJsonArray{expires});

		// Until it expires, the same id is a duplicate.
		clock->set(qint64(expires));
		c().handleHelperMessage(first);
		QCOMPARE(test::eventNames(armed->path()).back(), QString("duplicate"));

		clock->set(qint64(expires) + 1);
		for (int i = 0; i < 20; ++i) {
			const QJsonObject next = proposal({{"volume", 0.2}});
			QCOMPARE(run(next), QString("acknowledged"));
			clock->advance(20000);
		}
		const QJsonArray ids = journalRecord().value("completed").toArray();
		QCOMPARE(ids.size(), 1);
		QVERIFY(!ids.contains(first.value("id")));
	}

	// A helper that sends proposals expiring in a year or never cannot fill the executed ids: each is
	// refused at once, and ordinary proposals after them still run.
	void farExpiriesCannotLockThePilot()
	{
		const double year = 365.0 * 24.0 * 60.0 * 60.0 * 1000.0;
		for (int i = 0; i < 2000; ++i) {
			const double expires = i % 2 == 0 ? double(clock->now()) + year : 1e300;
			const QJsonObject hostile = proposal({{"volume", 0.5}, {"expires", expires}});
			c().handleHelperMessage(hostile);
			// Whatever was admitted runs before the next one comes, as a patient helper would see.
			if (!ControllerProbe::pendingProposals(c()).isEmpty())
				QCOMPARE(settle(hostile.value("id").toString()), QString("acknowledged"));
		}
		for (int i = 1; i <= 3; ++i) {
			const QJsonObject ordinary = proposal({{"volume", 0.1 * i}});
			c().handleHelperMessage(ordinary);
			QCOMPARE(settle(ordinary.value("id").toString()), QString("acknowledged"));
		}
		QCOMPARE(test::eventsNamed(armed->path(), "executed").size(), 3);
		int tooFar = 0;
		for (const QJsonObject &event : test::eventsNamed(armed->path(), "proposal-rejected"))
			tooFar += event.value("reason").toString() == "expires-too-far" ? 1 : 0;
		QCOMPARE(tooFar, 2000);
		QCOMPARE(journalRecord().value("completed").toArray().size(), 3);
	}

	// A record written before admission knew the horizon may already hold enough such ids to fill
	// the set: restored, each counts for a day from the start at the most.
	void restoredFarExpiriesAreBroughtWithinADay()
	{
		const double year = 365.0 * 24.0 * 60.0 * 60.0 * 1000.0;
		for (int i = 0; i < int(CompletedProposals::kMaxEntries); ++i)
			ownership().completed.insert(QString("old-%1").arg(i),
						     i % 2 == 0 ? double(clock->now()) + year : 1e300);
		c().handleCommand({{"op", "hold"}});
		QVERIFY(waitForJournal());
		QCOMPARE(journalRecord().value("completed").toArray().size(), int(CompletedProposals::kMaxEntries));

		armed->restartController();
		QVERIFY(armed->resume());
		const double horizon = double(clock->now()) + CompletedProposals::kMaxExpiryHorizonMs;
		QCOMPARE(ownership().completed.size(), CompletedProposals::kMaxEntries);
		for (const QString &id : ownership().completed.ids())
			QVERIFY2(*ownership().completed.expiresOf(id) <= horizon, qPrintable(id));

		clock->set(qint64(horizon) + 1);
		const QJsonObject p = proposal({{"volume", 0.4}});
		c().handleHelperMessage(p);
		QCOMPARE(settle(p.value("id").toString()), QString("acknowledged"));
		QCOMPARE(journalRecord().value("completed").toArray(), QJsonArray{p.value("id")});
	}

	// A clean quit right after an execution: the checkpoint that settles it is still on its way to
	// the disk (here it waits out a write delay) when OBS unloads the plug-in. It reaches the disk
	// before the journal stops, so the next start finds the execution settled.
	void quitRightAfterAnExecutionRestartsSettled()
	{
		const QJsonObject p = proposal({{"volume", 0.6}});
		ControllerProbe::pendingProposals(c()).append(p);
		c().tick(); // write-ahead record handed over
		QVERIFY(waitForJournal());
		QCOMPARE(journalRecord().value("prepared").toObject().value("id"), p.value("id"));
		c().handleCommand({{"op", "journal-delay"}, {"milliseconds", OwnershipJournal::kMaxWriteDelayMs}});
		c().tick(); // applied; the checkpoint waits out the delay
		QCOMPARE(test::eventsNamed(armed->path(), "executed").size(), 1);
		QVERIFY(ownership().journal().isBusy());

		armed->restartController();
		QVERIFY(waitForJournal());
		QCOMPARE(ownership().reason, QString("settled-HOLD"));
		QVERIFY(ownership().completed.contains(p.value("id").toString()));
	}

	void authorityAndActionTests_data()
	{
		QTest::addColumn<QJsonObject>("fields");
		QTest::addColumn<QString>("outcome");
		QTest::newRow("expires now")
		    << QJsonObject{{"volume", 0.5}, {"expires", 1765000000000.0}} << "acknowledged";
		QTest::newRow("expired") << QJsonObject{{"volume", 0.5}, {"expires", 1764999999999.0}}
					 << "execution-rejected";
		QTest::newRow("no expires")
		    << QJsonObject{{"volume", 0.5}, {"expires", QJsonValue::Null}} << "execution-rejected";
		QTest::newRow("night as text")
		    << QJsonObject{{"action", "phase"}, {"night", "true"}, {"mode", "closed"}} << "invalid-action";
		QTest::newRow("unknown action") << QJsonObject{{"action", "dance"}} << "invalid-action";
		QTest::newRow("volume 1.0") << QJsonObject{{"volume", 1.0}} << "acknowledged";
		QTest::newRow("volume 0.0") << QJsonObject{{"volume", 0.0}} << "acknowledged";
		QTest::newRow("volume 1.0000001") << QJsonObject{{"volume", 1.0000001}} << "invalid-volume";
		QTest::newRow("volume -0.0001") << QJsonObject{{"volume", -0.0001}} << "invalid-volume";
		QTest::newRow("neither volume nor gain") << QJsonObject{} << "invalid-volume";
	}

	void authorityAndActionTests()
	{
		QFETCH(QJsonObject, fields);
		QFETCH(QString, outcome);
		QCOMPARE(run(proposal(fields)), outcome);
		// A refused proposal leaves no write-ahead record behind.
		if (outcome != "acknowledged")
			QVERIFY(!journalRecord().contains("prepared"));
	}

	// Each refusal of a due proposal says why.
	void executionRefusalSaysWhy_data()
	{
		QTest::addColumn<QJsonObject>("fields");
		QTest::addColumn<QString>("reason");
		QTest::newRow("expired") << QJsonObject{{"volume", 0.5}, {"expires", 1764999999999.0}} << "expired";
		QTest::newRow("no expires") << QJsonObject{{"volume", 0.5}, {"expires", QJsonValue::Null}} << "expired";
		QTest::newRow("another epoch") << QJsonObject{{"volume", 0.5}, {"epoch", 12345}} << "epoch";
	}

	void executionRefusalSaysWhy()
	{
		QFETCH(QJsonObject, fields);
		QFETCH(QString, reason);
		const QJsonObject p = proposal(fields);
		QCOMPARE(run(p), QString("execution-rejected"));
		const QList<QJsonObject> rejected = test::eventsNamed(armed->path(), "execution-rejected");
		QCOMPARE(rejected.size(), 1);
		QCOMPARE(rejected.front().value("id"), p.value("id"));
		QCOMPARE(rejected.front().value("reason").toString(), reason);
	}

	void proposalFromBeforeTheLastHoldIsRefused()
	{
		const QJsonObject stale = proposal({{"volume", 0.5}});
		c().hold("operator-HOLD");
		QVERIFY(waitForJournal());
		QVERIFY(!c().handleCommand({{"op", "resume"}}).value("hold").toBool());
		QCOMPARE(run(stale), QString("execution-rejected"));
	}

	void privacyPassesHoldUnlessTheOperatorTookTheCurtain_data()
	{
		QTest::addColumn<bool>("curtainOverride");
		QTest::addColumn<QString>("outcome");
		QTest::newRow("curtain not taken over") << false << "acknowledged";
		QTest::newRow("curtain taken over") << true << "execution-rejected";
	}

	void privacyPassesHoldUnlessTheOperatorTookTheCurtain()
	{
		QFETCH(bool, curtainOverride);
		QFETCH(QString, outcome);
		c().hold("operator-HOLD");
		QVERIFY(waitForJournal());
		ControllerProbe::curtainOverride(c()) = curtainOverride;
		QCOMPARE(run(proposal({{"action", "privacy"}})), outcome);
		if (curtainOverride)
			QCOMPARE(
			    test::eventsNamed(armed->path(), "execution-rejected").front().value("reason").toString(),
			    QString("curtain-override"));
		if (outcome == "acknowledged")
			QVERIFY(ControllerProbe::effects(c()).readEffects().value("cover").toBool());
	}

	void privacyWithoutMusicAcknowledgesNullActual()
	{
		// Probe music is found by name and tag: under another name none is bound any more. The
		// ownership would block on that binding change; taken as the bound state here, only the
		// missing music is left to show.
		obs_source_set_name(boundMusicSource().get(), "renamed");
		ownership().expectedBinding =
		    ownership().observe(ControllerProbe::effects(c()).readEffects()).value("binding").toObject();
		const QJsonObject p = proposal({{"action", "privacy"}});
		ControllerProbe::pendingProposals(c()).append(p);
		for (int i = 0; i < 4; ++i) {
			c().tick();
			QVERIFY(waitForJournal());
		}
		const QJsonObject executed = test::eventsNamed(armed->path(), "executed").value(0);
		QCOMPARE(executed.value("actual"), QJsonValue(QJsonValue::Null));
	}

	void unknownModeFailsReadbackAndHolds()
	{
		QCOMPARE(run(proposal({{"action", "phase"}, {"night", true}, {"mode", "dusk"}})),
			 QString("acknowledged"));
		QCOMPARE(test::eventsNamed(armed->path(), "executed").back().value("success").toBool(), false);
		QVERIFY(holdReasons().contains("effect-readback-failed"));
	}

	void gainUsesTheBaseline()
	{
		ownership().musicBaseline = 0.8f;
		QCOMPARE(run(proposal({{"gain", 0.5}})), QString("acknowledged"));
		QVERIFY(qAbs(musicVolume() - 0.4f) < 1e-6f);
	}

	void gainWithVolumeHolds()
	{
		run(proposal({{"gain", 0.5}, {"volume", 0.5}}));
		QVERIFY(holdReasons().contains("music-baseline-invalid"));
	}

	void holdWhileExecutingDropsTheRestOfTheQueue()
	{
		// A gain without a music baseline holds in the tick that executes it, before any write.
		ownership().musicBaseline.reset();
		const QJsonObject holding = proposal({{"gain", 0.5}});
		const QJsonObject next = proposal({{"volume", 0.3}});
		const QJsonObject later = proposal({{"volume", 0.2}, {"due", double(clock->now() + 60000)}});
		ControllerProbe::pendingProposals(c()) = {holding, next, later};
		const float volumeBefore = musicVolume();

		c().tick();

		QCOMPARE(holdReasons(), QStringList{"music-baseline-invalid"});
		// Neither tried under the new epoch (which would log a rejection) nor kept for later.
		QVERIFY(ControllerProbe::pendingProposals(c()).isEmpty());
		for (const QJsonObject &event : readEventLog(armed->path())) {
			const QString id = event.value("id").toString();
			QVERIFY2(id != next.value("id").toString() && id != later.value("id").toString(),
				 qPrintable(event.value("event").toString() + " " + id));
		}
		QCOMPARE(musicVolume(), volumeBefore);
	}

	void deletedBoundMusicSettlesItsWriteAheadRecord()
	{
		// Bindings present: the music is named by UUID, so when it is gone the binding still
		// matches and records go on being written.
		armed.reset();
		armed = std::make_unique<test::ArmedController>(test::ArmedController::Bound);
		clock = &armed->clock;
		QVERIFY2(ownership().armed && !ownership().failed, qPrintable(ownership().reason));
		QVERIFY(armed->resume());

		const QJsonObject volume = proposal({{"volume", 0.5}});
		ControllerProbe::pendingProposals(c()).append(volume);
		c().tick(); // write-ahead record handed over; deferred
		QVERIFY(waitForJournal());
		QCOMPARE(journalRecord().value("prepared").toObject().value("id"), volume.value("id"));

		// The operator deletes the music: the tick sees it before it runs anything, holds, and the
		// deferred proposal's write-ahead record is settled rather than left prepared.
		armed->dropMusic();
		QVERIFY(!boundMusicSource());
		c().tick();
		QVERIFY(waitForJournal());
		QVERIFY(c().isHeld());
		QCOMPARE(test::eventsNamed(armed->path(), "hold").last().value("reason"),
			 QJsonValue("operator-source-removed"));
		QVERIFY(test::eventsNamed(armed->path(), "executed").isEmpty());
		// The HOLD's checkpoint waits until the operator's change has come to rest.
		clock->advance(1000);
		c().tick();
		QVERIFY(waitForJournal());
		QVERIFY(!journalRecord().contains("prepared"));
		QVERIFY(armed->resume());

		// Runs at once, at the same moment, rather than waiting behind the settled record until
		// it expires.
		const QJsonObject privacy = proposal({{"action", "privacy"}});
		QCOMPARE(run(privacy), QString("acknowledged"));
		QCOMPARE(ackOf(privacy.value("id").toString()).value("actual"), QJsonValue(QJsonValue::Null));
	}

	// Recovery refused the record of a run that went down with a proposal of unknown outcome. The
	// record must stay as it is for a later start, so nothing is written; privacy, which HOLD
	// admits, still closes the cover and is acknowledged.
	void privacyRunsAfterARefusedRecord_data()
	{
		QTest::addColumn<QJsonObject>("prepared");
		QTest::addColumn<bool>("curtainOverride"); // the record's
		QTest::addColumn<bool>("closedByRecovery");
		QTest::addColumn<QString>("refusal"); // empty: acknowledged

		const QJsonObject preparedPrivacy{{"id", "crashed"}, {"action", "privacy"}};
		const QJsonObject preparedNight{
		    {"id", "crashed"}, {"action", "phase"}, {"night", true}, {"mode", "closed"}};
		const QJsonObject preparedGain{{"id", "crashed"}, {"gain", 0.5}};
		QTest::newRow("after privacy") << preparedPrivacy << false << true << QString();
		QTest::newRow("after a closed night") << preparedNight << false << true << QString();
		QTest::newRow("after a music gain") << preparedGain << false << false << QString();
		QTest::newRow("cover taken over") << preparedPrivacy << true << false << "curtain-override";
	}

	void privacyRunsAfterARefusedRecord()
	{
		QFETCH(QJsonObject, prepared);
		QFETCH(bool, curtainOverride);
		QFETCH(bool, closedByRecovery);
		QFETCH(QString, refusal);

		QVERIFY(waitForJournal());
		armed->restartController([&] {
			QJsonObject record = journalRecord();
			record.insert("prepared", prepared);
			record.insert("curtainOverride", curtainOverride);
			armed->setJournalRecord(record);
			// The operator changed the grayscale filter meanwhile: recovery cannot reconcile it.
			SourceRef scene = boundSceneSource();
			SourceRef filter(obs_source_get_filter_by_name(scene.get(), kGrayscaleFilterName));
			DataRef settings(obs_data_create());
			obs_data_set_double(settings.get(), "saturation", 0.3);
			obs_source_update(filter.get(), settings.get());
		});
		QCOMPARE(ownership().reason, QString("filter-settings-changed"));
		auto journalBytes = [this] {
			QFile file(armed->path() + "/native-ownership.json");
			return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
		};
		const QByteArray refused = journalBytes();
		auto cover = [this] { return ControllerProbe::effects(c()).readEffects().value("cover").toBool(); };
		c().tick(); // the refusal is latched; the Controller started in HOLD and stays there
		QVERIFY(c().isHeld());
		QCOMPARE(test::eventsNamed(armed->path(), "ownership-blocked").value(0).value("reason"),
			 QJsonValue("filter-settings-changed"));
		QCOMPARE(cover(), closedByRecovery);

		const QJsonObject p = proposal({{"action", "privacy"}});
		if (refusal.isEmpty()) {
			QCOMPARE(run(p), QString("acknowledged"));
			QCOMPARE(ackOf(p.value("id").toString()).value("success"), QJsonValue(true));
			QVERIFY(cover());
		} else {
			QCOMPARE(run(p), QString("execution-rejected"));
			const QJsonObject rejected = test::eventsNamed(armed->path(), "execution-rejected").value(0);
			QCOMPARE(rejected.value("reason").toString(), refusal);
			QCOMPARE(cover(), closedByRecovery);
		}
		QVERIFY(ownership().failed);
		// Nothing was written over the refused record.
		QCOMPARE(journalBytes(), refused);
	}

	void waitingAckDefersTheNextProposalInPlace()
	{
		c().handleCommand({{"op", "journal-delay"}, {"milliseconds", 300}});
		const QJsonObject first = proposal({{"volume", 0.3}});
		const QJsonObject second = proposal({{"volume", 0.2}});
		const QJsonObject later = proposal({{"volume", 0.1}, {"due", double(clock->now() + 60000)}});
		ControllerProbe::pendingProposals(c()) = {first, second, later};
		// Drive until the first one is executed and its ack waits for the journal.
		QVERIFY(QTest::qWaitFor(
		    [&] {
			    c().tick();
			    return !ControllerProbe::pendingDurableAck(c()).isEmpty();
		    },
		    10000));
		c().tick();
		QStringList queued;
		for (const QJsonObject &p : ControllerProbe::pendingProposals(c()))
			queued << p.value("id").toString();
		// The deferred proposal keeps its place ahead of the one not yet due.
		QCOMPARE(queued, QStringList({second.value("id").toString(), later.value("id").toString()}));
		QVERIFY(test::eventsNamed(armed->path(), "executed").size() == 1);
	}
};

QTEST_MAIN(ProposalExecutionTest)
#include "test_proposal_execution.moc"
