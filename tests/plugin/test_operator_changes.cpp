// The Controller's side of an operator's change: one gesture is one HOLD and one checkpoint, a
// binding change holds at once with a reason that names it, a scene-collection switch holds once,
// and a restart of OBS starts over on the bindings as they are now.
#include "armed_controller.h"
#include "effects/effects_internal.h"

#include <obs-frontend-api.h>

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
