// The Controller's side of an operator's change: one gesture is one HOLD and one checkpoint, a
// binding change holds at once with a reason that names it, a scene-collection switch holds once,
// and a restart of OBS starts over on the bindings as they are now.
#include "armed_controller.h"
#include "effects/effects_internal.h"

#include <obs-frontend-api.h>

#include <QJsonArray>
#include <QTest>

using namespace vt;

class OperatorChangesTest : public QObject {
	Q_OBJECT

	std::unique_ptr<test::ArmedController> armed;
	Controller &c() { return armed->c(); }

	void tickAfter(qint64 ms)
	{
		armed->clock.advance(ms);
		c().tick();
	}

	void removeGrayscaleFilter()
	{
		SourceRef scene = boundSceneSource();
		SourceRef filter(obs_source_get_filter_by_name(scene.get(), kGrayscaleFilterName));
		obs_source_filter_remove(scene.get(), filter.get());
	}

	// Queues a proposal as admission would and ticks until it is acknowledged.
	bool carryOut(const QJsonObject &fields)
	{
		QJsonObject proposal{{"type", "propose"},
				     {"id", QString("p%1").arg(++serial)},
				     {"epoch", c().currentEpoch()},
				     {"due", double(armed->clock.now())},
				     {"expires", double(armed->clock.now() + 10000)}};
		for (auto it = fields.begin(); it != fields.end(); ++it)
			proposal.insert(it.key(), it.value());
		ControllerProbe::pendingProposals(c()).append(proposal);
		for (int i = 0; i < 20; ++i) {
			tickAfter(50);
			if (!armed->waitForJournal())
				return false;
			for (const QJsonObject &ack : test::eventsNamed(armed->path(), "ack-undelivered")) {
				if (ack.value("id") == proposal.value("id"))
					return true;
			}
		}
		return false;
	}

	// Ticks on real time until the on-air check has had its say: it samples OBS's rendered frames.
	bool tickUntilEvent(const QString &name)
	{
		return QTest::qWaitFor(
		    [&] {
			    tickAfter(50);
			    return !test::eventsNamed(armed->path(), name).isEmpty();
		    },
		    10000);
	}

	int serial = 0;

private slots:
	void init()
	{
		armed = std::make_unique<test::ArmedController>();
		QVERIFY(armed->resume());
	}
	void cleanup() { armed.reset(); }

	void faderDragIsOneHoldAndOneCheckpoint()
	{
		SourceRef music = boundMusicSource();
		const int32_t epoch = c().currentEpoch();
		const int savesBefore = test::frontend::completedSaves();
		for (int step = 1; step <= 8; ++step) {
			obs_source_set_volume(music.get(), 0.1f * float(step));
			tickAfter(50);
		}
		QCOMPARE(armed->holdReasons(), QStringList{"operator-volume"});
		QCOMPARE(c().currentEpoch(), epoch + 1);
		QCOMPARE(test::eventsNamed(armed->path(), "manual-effect").size(), 1);
		// Nothing written while the fader moves.
		QCOMPARE(armed->journalRecord().value("epoch").toInt(), epoch);

		tickAfter(600);
		QVERIFY(armed->waitForJournal());
		const QJsonObject record = armed->journalRecord();
		QCOMPARE(record.value("epoch").toInt(), epoch + 1);
		QCOMPARE(record.value("baseline").toDouble(), double(0.8f));
		tickAfter(600);
		QCOMPARE(armed->holdReasons().size(), 1);
		QCoreApplication::processEvents();
		QVERIFY(test::frontend::completedSaves() - savesBefore <= 1);
	}

	void twoChangesAreTwoHolds()
	{
		obs_source_set_muted(boundMusicSource().get(), true);
		tickAfter(50);
		SourceRef scene = boundSceneSource();
		SourceRef filter(obs_source_get_filter_by_name(scene.get(), kGrayscaleFilterName));
		obs_source_set_enabled(filter.get(), true);
		tickAfter(50);
		QCOMPARE(armed->holdReasons(), (QStringList{"operator-mute", "operator-filter"}));
	}

	// Each change the operator makes of another object or another field has its own HOLD and its
	// own line, however close the next one follows; a drag with something else in the middle of it
	// is still one change.
	void eachDifferentChangeHasItsLine_data()
	{
		QTest::addColumn<QJsonArray>("changes"); // the operator's hand, 100 ms apart
		QTest::addColumn<QStringList>("logged"); // the fields of the "manual-effect" lines, in order
		auto hand = [](const char *target, const char *key, const QJsonValue &value) {
			return QJsonObject{{"op", "manual-effect"}, {"target", target}, {key, value}};
		};
		QTest::newRow("mute, another source's unmute")
		    << QJsonArray{hand("music", "muted", true), hand("room", "muted", false)}
		    << QStringList{"mute", "mute"};
		QTest::newRow("volume, the same source's mute")
		    << QJsonArray{hand("music", "volume", 0.3), hand("music", "muted", true)}
		    << QStringList{"volume", "mute"};
		QTest::newRow("mute, filter")
		    << QJsonArray{hand("music", "muted", true), hand("filter", "enabled", true)}
		    << QStringList{"mute", "filter"};
		QTest::newRow("filter, cover")
		    << QJsonArray{hand("filter", "enabled", true), hand("cover", "visible", true)}
		    << QStringList{"filter", "cover"};
		QTest::newRow("a drag with another source's unmute inside")
		    << QJsonArray{hand("music", "volume", 0.2), hand("music", "volume", 0.3),
				  hand("room", "muted", false), hand("music", "volume", 0.4),
				  hand("music", "volume", 0.5)}
		    << QStringList{"volume", "mute"};
	}
	void eachDifferentChangeHasItsLine()
	{
		QFETCH(QJsonArray, changes);
		QFETCH(QStringList, logged);
		for (const QJsonValue &change : std::as_const(changes)) {
			c().handleCommand(change.toObject());
			tickAfter(100);
		}
		QStringList fields;
		for (const QJsonObject &line : test::eventsNamed(armed->path(), "manual-effect"))
			fields << line.value("field").toString();
		QCOMPARE(fields, logged);
		QCOMPARE(armed->holdReasons().size(), logged.size());
	}

	// The cover's visibility and its placement are both reported as "cover": still two changes.
	void twoValuesOfOneFieldAreTwoChanges()
	{
		c().handleCommand({{"op", "manual-effect"}, {"target", "cover"}, {"visible", true}});
		tickAfter(100);
		SourceRef scene = boundSceneSource();
		SceneItemRef cover = sceneItemNamed(obs_scene_from_source(scene.get()), "VT Broadcast Night Cover");
		QVERIFY(cover);
		obs_transform_info info{};
		obs_sceneitem_get_info2(cover.get(), &info);
		info.pos.x += 40;
		obs_sceneitem_set_info2(cover.get(), &info);
		tickAfter(100);
		QCOMPARE(test::eventsNamed(armed->path(), "manual-effect").size(), 2);
		QCOMPARE(armed->holdReasons(), (QStringList{"operator-cover", "operator-cover"}));
	}

	// However long the fader keeps moving, the HOLD's record is durable by 500 ms after the first
	// step, and holds where the fader stopped once it rests.
	void longDragIsRecordedWithinRestOfItsStart_data()
	{
		QTest::addColumn<int>("everyMs");
		QTest::addColumn<int>("forMs");
		QTest::newRow("every 100 ms for 3 s") << 100 << 3000;
		QTest::newRow("every 50 ms for 3 s") << 50 << 3000;
		QTest::newRow("every 100 ms for 700 ms") << 100 << 700;
	}
	void longDragIsRecordedWithinRestOfItsStart()
	{
		QFETCH(int, everyMs);
		QFETCH(int, forMs);
		SourceRef music = boundMusicSource();
		const int32_t epoch = c().currentEpoch();
		const int savesBefore = test::frontend::completedSaves();
		int recordedAt = -1;
		float volume = 0;
		for (int t = 0; t <= forMs; t += 50) {
			if (t % everyMs == 0) {
				volume = 0.05f + 0.9f * float(t) / float(forMs);
				obs_source_set_volume(music.get(), volume);
			}
			c().tick();
			QVERIFY(armed->waitForJournal());
			if (recordedAt < 0 && armed->journalRecord().value("epoch").toInt() == epoch + 1)
				recordedAt = t;
			armed->clock.advance(50);
		}
		QVERIFY2(recordedAt >= 0 && recordedAt <= 500,
			 qPrintable(QString("recorded at %1 ms").arg(recordedAt)));

		tickAfter(600);
		QVERIFY(armed->waitForJournal());
		QCOMPARE(armed->journalRecord().value("baseline").toDouble(), double(volume));
		QCOMPARE(armed->holdReasons(), QStringList{"operator-volume"});
		QCOMPARE(test::eventsNamed(armed->path(), "manual-effect").size(), 1);
		// Not a record for every step: once early, once at rest.
		QCoreApplication::processEvents();
		QVERIFY(test::frontend::completedSaves() - savesBefore <= 2);
	}

	void bindingChangeHoldsAtOnceWithItsReason()
	{
		removeGrayscaleFilter();
		tickAfter(50);
		QCOMPARE(armed->holdReasons(), QStringList{"operator-filter-removed"});
		tickAfter(600);
		QVERIFY(armed->waitForJournal());
		tickAfter(50);
		// The ownership cannot go on with another filter: AUTO says so, and no failed journal is
		// claimed.
		QCOMPARE(c().resumeRefusal(), QString("binding-changed"));
		QCOMPARE(armed->holdReasons(), QStringList{"operator-filter-removed"});
		QVERIFY(c().handleCommand({{"op", "resume"}}).value("hold").toBool());
	}

	void restartStartsOverOnTheBindingsAsTheyAre()
	{
		removeGrayscaleFilter();
		tickAfter(50);
		tickAfter(600);
		QVERIFY(armed->waitForJournal());
		const int32_t epoch = c().currentEpoch();

		armed->restartController();
		QVERIFY(armed->waitForJournal());
		const QList<QJsonObject> setAside = test::eventsNamed(armed->path(), "recovery-set-aside");
		QVERIFY(!setAside.isEmpty());
		QCOMPARE(setAside.front().value("record").toString(), QString("journal"));
		QCOMPARE(armed->ownership().reason, QString("new-binding-HOLD"));
		// Never below the epoch of the HOLD (whose record the blocked ownership could not write).
		QVERIFY(c().currentEpoch() >= epoch);
		QCOMPARE(c().resumeRefusal(), QString());
		QVERIFY(armed->resume());
		QVERIFY(c().currentEpoch() > epoch);
	}

	// A filter on the camera scene darkens the whole program: no object the plug-in owns changed,
	// but the audience no longer sees the curtain. Already held, the HOLD stands for it too: no
	// second HOLD, but the snapshot and the dock say why it holds now.
	void programWithoutTheCurtainHolds_data()
	{
		QTest::addColumn<bool>("heldBefore");
		QTest::addColumn<QStringList>("holds");
		QTest::newRow("in AUTO: held for it") << false << QStringList{"privacy-not-on-air"};
		QTest::newRow("held already by the operator") << true << QStringList{"operator-HOLD"};
	}

	void programWithoutTheCurtainHolds()
	{
		QFETCH(bool, heldBefore);
		QFETCH(QStringList, holds);
		QVERIFY(carryOut({{"action", "privacy"}}));
		QVERIFY(ControllerProbe::effects(c()).onAirChecked());
		QVERIFY(!c().isHeld());
		if (heldBefore)
			c().handleCommand({{"op", "hold"}});

		SourceRef scene = boundSceneSource();
		DataRef settings(obs_data_create());
		obs_data_set_double(settings.get(), "brightness", -1.0);
		SourceRef dark(obs_source_create("color_filter_v2", "Dark", settings.get(), nullptr));
		obs_source_filter_add(scene.get(), dark.get());

		QVERIFY(tickUntilEvent("privacy-not-on-air"));
		QCOMPARE(armed->holdReasons(), holds);
		QCOMPARE(c().statusSnapshot().value("holdReason").toString(), QString("privacy-not-on-air"));
		QVERIFY(c().statusLine().endsWith(QStringLiteral("HOLD: шторка не в эфире, проверьте программу")));
		QVERIFY(!test::eventsNamed(armed->path(), "privacy-not-on-air")
			     .front()
			     .value("measured")
			     .toString()
			     .isEmpty());
		QVERIFY(test::eventsNamed(armed->path(), "manual-effect").isEmpty());
		obs_source_filter_remove(scene.get(), dark.get());
	}

	// The curtain on air as the plug-in put it there: sampled for a while, never a finding.
	void curtainOnAirIsNoFinding()
	{
		QVERIFY(carryOut({{"action", "privacy"}}));
		QVERIFY(ControllerProbe::effects(c()).onAirChecked());
		QTest::qWait(1000);
		tickAfter(50);
		QVERIFY(armed->holdReasons().isEmpty());
		QVERIFY(test::eventsNamed(armed->path(), "privacy-not-on-air").isEmpty());

		// The day opens the curtain: nothing left to check.
		QVERIFY(carryOut({{"action", "phase"}, {"night", false}, {"mode", "open"}, {"standby", false}}));
		QVERIFY(!ControllerProbe::effects(c()).onAirChecked());
	}

	void collectionSwitchAndBackHoldsOnce()
	{
		// As the module entry forwards them.
		auto forward = [](enum obs_frontend_event event, void *data) {
			auto &controller = *static_cast<Controller *>(data);
			if (event == OBS_FRONTEND_EVENT_SCENE_COLLECTION_CHANGING)
				controller.sceneCollectionChanging();
			else if (event == OBS_FRONTEND_EVENT_SCENE_COLLECTION_CHANGED)
				controller.sceneCollectionChanged();
		};
		obs_frontend_add_event_callback(forward, &c());
		const QString home = test::frontend::collectionName();
		test::frontend::switchCollection("Other");
		c().tick();
		QCOMPARE(c().resumeRefusal(), QString("collection-changed"));
		test::frontend::switchCollection(home);
		for (int i = 0; i < 4; ++i)
			tickAfter(300);
		QCOMPARE(armed->holdReasons(), QStringList{"scene-collection-changed"});
		QVERIFY(armed->waitForJournal());
		QCOMPARE(c().resumeRefusal(), QString());
		QVERIFY(armed->resume());
		// Watched again.
		obs_source_set_muted(boundMusicSource().get(), true);
		tickAfter(50);
		QCOMPARE(armed->holdReasons().back(), QString("operator-mute"));
		obs_frontend_remove_event_callback(forward, &c());
	}
};

QTEST_MAIN(OperatorChangesTest)
#include "test_operator_changes.moc"
