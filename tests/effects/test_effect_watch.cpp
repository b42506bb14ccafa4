// Attaching the engine to OBS, the watch for an operator's changes through OBS's real
// signals (synchronous, deferred to the graphics thread, and from other threads), and the readback.
#include "effects/effects_internal.h"
#include "effects_fixture.h"
#include "fixtures/bindings.h"
#include "plugin_fixture.h"

#include <obs-frontend-api.h>

#include <QJsonArray>
#include <QTest>

#include <thread>

using namespace vt;

// Qt Test runs each private slot below as a test function and runs it once per row of its `_data`
// slot; the fixture holds the OBS instance, the controller and the engine `effects` that the tests
// drive.
class EffectWatchTest : public QObject, protected test::EffectsFixture {
	Q_OBJECT

	QString musicUuid() const { return uuidOf(kProbeMusicName); }

private slots:
	// Qt Test calls init before every test function and every data row, so each case starts from
	// its own OBS set-up, and cleanup tears it down afterwards.
	void init() { setUpObs(); }
	void cleanup() { tearDown(); }

	void attachFillsTheEngine()
	{
		QVERIFY(startProbe());
		// Attaching leaves two tracked sources; the readback test shows they are the probe music
		// and the room audio.
		QCOMPARE(effects->trackedSourceCount(), 2);
		SourceRef scene = cameraScene();
		SourceRef filter(obs_source_get_filter_by_name(scene.get(), kGrayscaleFilterName));
		QVERIFY(filter);
		// The grayscale filter found on the camera scene carries the owner tag, so it belongs to
		// the plug-in.
		QCOMPARE(privateString(filter.get(), kOwnerKey), QString(kNightOwnerTag));
		// It is still disabled after attaching, so the grayscale effect is not switched on yet.
		QVERIFY(!obs_source_enabled(filter.get()));
		// Exactly one filter is on the scene, so attaching did not add a second copy of the
		// grayscale filter.
		QCOMPARE(obs_source_filter_count(scene.get()), size_t(1));
		frame();
		// A frame after attaching produces no report, so the engine's own set-up is not taken for
		// an operator's change.
		QCOMPARE(manualEffects().size(), 0);
	}

	// Both modes are checked: the probe's own scene, and the bound set-up that is prepared and
	// attached before the restart.
	void attachAfterObsStartsWithTheCollection_data()
	{
		QTest::addColumn<bool>("bound");
		QTest::newRow("probe mode") << false;
		QTest::newRow("bound mode") << true;
	}

	void attachAfterObsStartsWithTheCollection()
	{
		// OBS renders the loaded program scene for the first time about when the plug-in attaches:
		// every item's transform is computed then, which nobody has changed.
		QFETCH(bool, bound);
		if (bound) {
			setUpBound();
			QVERIFY(prepare() && attach());
		} else {
			QVERIFY(startProbe());
		}
		// After the restart the sources are the ones OBS loaded from the collection, and the
		// engine attaches to those.
		restartObs();
		QVERIFY(attach());
		QCOMPARE(effects->trackedSourceCount(), 2);
		// Two frames give the first render's transform signals time to arrive; none of them may
		// count as a change.
		frame();
		frame();
		QCOMPARE(manualEffects().size(), 0);

		// The loaded sources are watched.
		obs_sceneitem_set_visible(cameraItem(kNightCoverName).get(), true);
		frame();
		// Showing the cover after the restart comes back as exactly one report with the field
		// "cover".
		QCOMPARE(manualFields(), QStringList{"cover"});
	}

	// Each row breaks one thing that attaching needs, and attaching must then fail.
	void attachFailures_data()
	{
		QTest::addColumn<QString>("setUp");
		QTest::newRow("one audio source") << "no-room";
		QTest::newRow("foreign grayscale filter") << "foreign-filter";
		QTest::newRow("no night cover") << "no-cover";
		QTest::newRow("music without the probe tag") << "untagged-music";
	}

	void attachFailures()
	{
		QFETCH(QString, setUp);
		// The "no-room" row writes only the music's file, which leaves a single audio source.
		writeFile("tone.wav");
		if (setUp != "no-room")
			writeFile("room-tone.wav");
		QVERIFY(prepare());
		SourceRef scene = cameraScene();
		if (setUp == "foreign-filter") {
			// This filter has the grayscale filter's name but no owner tag, so attaching must
			// refuse it rather than adopt it.
			SourceRef filter(obs_source_create("color_filter_v2", kGrayscaleFilterName, nullptr, nullptr));
			obs_source_filter_add(scene.get(), filter.get());
		} else if (setUp == "no-cover") {
			SourceRef cover = sourceByName(kNightCoverName);
			obs_source_remove(cover.get());
			// The test's own reference is dropped so that the removed cover can actually go away.
			cover.reset();
			frame(); // the scene lets go of the removed source's item
		} else if (setUp == "untagged-music") {
			SourceRef music = sourceByName(kProbeMusicName);
			// An empty owner string on the music removes its probe tag.
			setPrivateString(music.get(), kOwnerKey, QString());
		}
		// The filter count is taken before attaching, so the audio-failure rows can show that the
		// scene's filters are untouched.
		const size_t filters = obs_source_filter_count(scene.get());

		QVERIFY(!attach());
		if (setUp == "no-room" || setUp == "untagged-music") {
			// the audio check fails before the camera scene is touched
			QCOMPARE(obs_source_filter_count(scene.get()), filters);
			// After a failed attach nothing is watched: moving the cover to the bottom produces no
			// report.
			obs_sceneitem_set_order(cameraItem(kNightCoverName).get(), OBS_ORDER_MOVE_BOTTOM);
			QCOMPARE(manualEffects().size(), 0);
		}
		if (setUp == "foreign-filter") {
			// The foreign filter stays the only filter: attaching neither removes it nor adds the
			// plug-in's own.
			QCOMPARE(obs_source_filter_count(scene.get()), size_t(1));
		}
	}

	void operatorMuteIsReportedOnce_data()
	{
		QTest::addColumn<bool>("attachAgain");
		QTest::newRow("attached once") << false;
		QTest::newRow("attached twice") << true;
	}

	void operatorMuteIsReportedOnce()
	{
		QFETCH(bool, attachAgain);
		QVERIFY(startProbe());
		// A second attach must not double the connections: the count stays 2 and a single mute
		// gives a single report.
		if (attachAgain)
			QVERIFY(attach());
		QCOMPARE(effects->trackedSourceCount(), 2);

		SourceRef music = sourceByName(kProbeMusicName);
		obs_source_set_muted(music.get(), true);
		frame();

		const QList<QJsonObject> reports = manualEffects();
		QCOMPARE(reports.size(), 1);
		QCOMPARE(reports.front().value("uuid").toString(), musicUuid());
		QCOMPARE(reports.front().value("field").toString(), QString("mute"));
		// The last "hold" event in the log gives "operator-mute" as its reason.
		QCOMPARE(test::eventsNamed(root(), "hold").back().value("reason").toString(), QString("operator-mute"));
	}

	void volumeFromAnotherThreadArrivesQueued()
	{
		QVERIFY(startProbe());
		SourceRef music = sourceByName(kProbeMusicName);
		// The volume is set from another thread, and join waits until OBS has emitted its signal
		// there.
		std::thread mixer([source = music.get()] { obs_source_set_volume(source, 0.5f); });
		mixer.join();
		QCOMPARE(manualEffects().size(), 0); // queued to the Controller's thread, not run on the mixer's

		// The queued call is delivered only when the test's event loop runs, and only then does
		// the volume report appear.
		QCoreApplication::processEvents();
		QCOMPARE(manualFields(), QStringList{"volume"});
		QCOMPARE(manualEffects().front().value("uuid").toString(), musicUuid());
	}

	// Each row names an operator change and the fields expected in the reports; an empty list
	// means the change must not be reported.
	void operatorChangesInTheCameraScene_data()
	{
		QTest::addColumn<QString>("change");
		QTest::addColumn<QStringList>("fields");
		QTest::newRow("hide an unrelated item") << "hide-graphic" << QStringList();
		// Nothing of the operator's goes over the hidden cover: nothing of the plug-in's changed.
		QTest::newRow("move an unrelated item up") << "raise-music" << QStringList();
		QTest::newRow("move an unrelated item down") << "lower-graphic" << QStringList();
		QTest::newRow("move an item over the shown cover") << "raise-over-cover" << QStringList{"cover"};
		QTest::newRow("show the cover") << "show-cover" << QStringList{"cover"};
		QTest::newRow("crop the cover (deferred)") << "crop-cover" << QStringList{"cover"};
		// The item held the cover's only reference: the cover goes with it.
		QTest::newRow("remove the cover item") << "remove-cover" << QStringList{"cover-removed"};
		QTest::newRow("disable the cover source") << "disable-cover" << QStringList{"cover-style"};
		QTest::newRow("blend the cover additively") << "blend-cover" << QStringList{"cover-blend"};
		QTest::newRow("filter the cover") << "filter-cover" << QStringList{"cover-filter"};
		QTest::newRow("group the cover") << "group-cover" << QStringList{"cover-grouped"};
		QTest::newRow("rename the cover") << "rename-cover" << QStringList{"cover-renamed"};
		QTest::newRow("Properties, Cancel on the cover") << "cancel-cover" << QStringList();
		QTest::newRow("enable the grayscale filter") << "enable-filter" << QStringList{"filter"};
		QTest::newRow("set the filter's saturation") << "saturate-filter" << QStringList{"filter"};
		QTest::newRow("remove the grayscale filter") << "remove-filter" << QStringList{"filter-removed"};
		QTest::newRow("rename the grayscale filter") << "rename-filter" << QStringList{"filter-removed"};
		QTest::newRow("unmute the room") << "unmute-room" << QStringList{"mute"};
		QTest::newRow("another program scene at day") << "switch-program" << QStringList();
		QTest::newRow("another program scene in privacy")
		    << "switch-program-in-privacy" << QStringList{"program-scene"};
	}

	void operatorChangesInTheCameraScene()
	{
		QFETCH(QString, change);
		QFETCH(QStringList, fields);
		QVERIFY(startProbe());
		SourceRef scene = cameraScene();
		SourceRef filter(obs_source_get_filter_by_name(scene.get(), kGrayscaleFilterName));
		// These two rows only matter while the curtain is on air, so privacy is applied first; the
		// same scene switch by day gives no report.
		if (change == "raise-over-cover" || change == "switch-program-in-privacy")
			QVERIFY(effects->applyPrivacy().value("success").toBool());

		if (change == "hide-graphic") {
			obs_sceneitem_set_visible(cameraItem("VT Probe Graphic").get(), false);
		} else if (change == "raise-music") {
			obs_sceneitem_set_order(cameraItem(kProbeMusicName).get(), OBS_ORDER_MOVE_UP);
		} else if (change == "lower-graphic") {
			obs_sceneitem_set_order(cameraItem("VT Probe Graphic").get(), OBS_ORDER_MOVE_DOWN);
		} else if (change == "raise-over-cover") {
			obs_sceneitem_set_order(cameraItem("VT Probe Graphic").get(), OBS_ORDER_MOVE_TOP);
		} else if (change == "show-cover") {
			obs_sceneitem_set_visible(cameraItem(kNightCoverName).get(), true);
		} else if (change == "crop-cover") {
			// The crop takes 10 px from the top edge. The comparison happens on the Controller's
			// thread, so nothing is reported until the frame.
			const obs_sceneitem_crop crop{0, 10, 0, 0};
			obs_sceneitem_set_crop(cameraItem(kNightCoverName).get(), &crop);
			QCOMPARE(manualEffects().size(), 0); // compared on the Controller's thread, not inside OBS
		} else if (change == "remove-cover") {
			obs_sceneitem_remove(cameraItem(kNightCoverName).get());
		} else if (change == "disable-cover") {
			obs_source_set_enabled(sourceByName(kNightCoverName).get(), false);
		} else if (change == "blend-cover") {
			obs_sceneitem_set_blending_mode(cameraItem(kNightCoverName).get(), OBS_BLEND_ADDITIVE);
		} else if (change == "filter-cover") {
			SourceRef added(obs_source_create("color_filter_v2", "Opacity", nullptr, nullptr));
			obs_source_filter_add(sourceByName(kNightCoverName).get(), added.get());
		} else if (change == "group-cover") {
			SceneItemRef cover = cameraItem(kNightCoverName);
			obs_sceneitem_t *items[] = {cover.get()};
			// The only item in the list, the cover, is moved into a new group named "Group"; this
			// is reported as "cover-grouped".
			obs_scene_insert_group(obs_scene_from_source(scene.get()), "Group", items, 1);
		} else if (change == "rename-cover") {
			obs_source_set_name(sourceByName(kNightCoverName).get(), "Sky");
		} else if (change == "cancel-cover") {
			// What OBS's Properties dialog does on Cancel: the settings it opened with, applied again.
			SourceRef cover = sourceByName(kNightCoverName);
			DataRef opened(obs_source_get_settings(cover.get()));
			DataRef old(obs_data_create());
			// The opened settings are copied before the live object is cleared, so the update
			// writes back the same values and there is no difference to report.
			obs_data_apply(old.get(), opened.get());
			obs_data_clear(opened.get());
			obs_source_update(cover.get(), old.get());
		} else if (change == "enable-filter") {
			obs_source_set_enabled(filter.get(), true);
		} else if (change == "saturate-filter") {
			DataRef settings(obs_data_create());
			obs_data_set_double(settings.get(), "saturation", 0.5);
			obs_source_update(filter.get(), settings.get());
		} else if (change == "remove-filter") {
			obs_source_filter_remove(scene.get(), filter.get());
		} else if (change == "rename-filter") {
			obs_source_set_name(filter.get(), "Gray");
		} else if (change == "unmute-room") {
			obs_source_set_muted(sourceByName(kProbeRoomAudioName).get(), false);
		} else if (change.startsWith("switch-program")) {
			// The test's reference to the new scene is released once it has been set as the
			// program scene.
			obs_scene_t *other = obs_scene_create("Elsewhere");
			obs_frontend_set_current_scene(obs_scene_get_source(other));
			obs_scene_release(other);
		}
		// The first frame must bring exactly the expected fields.
		frame();
		QCOMPARE(manualFields(), fields);
		// Once: the same difference is not reported again.
		frame();
		// A second frame and an explicit check must add nothing, so each difference is reported
		// once.
		effects->checkOwnedState();
		QCOMPARE(manualFields(), fields);
		// Every report whose field starts with "cover", including "cover-removed", must carry the
		// uuid "night-curtain".
		for (const QJsonObject &report : manualEffects()) {
			if (report.value("field").toString().startsWith("cover"))
				QCOMPARE(report.value("uuid").toString(), QString("night-curtain"));
		}
	}

	void changeWithoutAnySignalIsFoundByTheCheck()
	{
		// What no watched signal announces (an item's blending method, say) is still compared.
		QVERIFY(startProbe());
		// No frame runs here: checkOwnedState alone must find the changed blending method.
		obs_sceneitem_set_blending_method(cameraItem(kNightCoverName).get(), OBS_BLEND_METHOD_SRGB_OFF);
		effects->checkOwnedState();
		QCOMPARE(manualFields(), QStringList{"cover-blend"});
	}

	void ownChangesReportNothing()
	{
		QVERIFY(startProbe());
		{
			// Everything inside this scope is the controller's own change, privacy included, so
			// the frames after it must bring no reports.
			test::OwnChange own(*controller);
			SourceRef music = sourceByName(kProbeMusicName);
			obs_source_set_muted(music.get(), true);
			obs_source_set_volume(music.get(), 0.25f);
			obs_sceneitem_set_visible(cameraItem(kNightCoverName).get(), true);
			obs_sceneitem_set_order(cameraItem(kNightCoverName).get(), OBS_ORDER_MOVE_TOP);
			QVERIFY(!effects->applyPrivacy().isEmpty());
		}
		frame();
		frame();
		QCOMPARE(manualEffects().size(), 0);
	}

	void detachDisconnectsEverything()
	{
		QVERIFY(startProbe());
		// After detaching, no sources are tracked and neither a mute nor a reorder is reported.
		effects->detachSources();
		QCOMPARE(effects->trackedSourceCount(), 0);
		obs_source_set_muted(sourceByName(kProbeMusicName).get(), true);
		obs_sceneitem_set_order(cameraItem(kNightCoverName).get(), OBS_ORDER_MOVE_BOTTOM);
		frame();
		QCOMPARE(manualEffects().size(), 0);

		// The new attach takes the muted state as its starting point, so unmuting the music is a
		// difference and is reported as "mute".
		QVERIFY(attach()); // and attaching again works
		obs_source_set_muted(sourceByName(kProbeMusicName).get(), false);
		frame();
		QCOMPARE(manualFields(), QStringList{"mute"});
	}

	void deletedTrackedSourceReadsAsMissing()
	{
		QVERIFY(startProbe());
		const QString roomUuid = uuidOf(kProbeRoomAudioName);
		obs_source_remove(sourceByName(kProbeRoomAudioName).get());
		frame(); // the scene prunes the removed source's item, which held the last reference
		// Looking the source up by uuid returns nothing, which shows the room source is really
		// gone.
		QVERIFY(!sourceByUuid(roomUuid));

		// The engine still counts the deleted source, but the readback lists only the music, which
		// is still there.
		QCOMPARE(effects->trackedSourceCount(), 2);
		const QJsonArray audio = effects->readEffects().value("audio").toArray();
		QCOMPARE(audio.size(), 1);
		QCOMPARE(audio.at(0).toObject().value("uuid").toString(), musicUuid());
		// Applying the phase fails while a tracked source is missing, and the single
		// "source-removed" report names the room's uuid, read before the removal.
		QCOMPARE(effects->applyPhase(true, "open", false).value("success").toBool(), false);
		// The operator took a tracked source away: reported once, by what it unbinds.
		QCOMPARE(manualFields(), QStringList{"source-removed"});
		QCOMPARE(manualEffects().front().value("uuid").toString(), roomUuid);
	}

	void readbackWithoutAttachment()
	{
		// Without an attachment, the readback has empty audio and artwork, false flags, and no
		// grayscale or saturation keys.
		const QJsonObject result = effects->readEffects();
		QCOMPARE(result, (QJsonObject{{"audio", QJsonArray()},
					      {"filterPresent", false},
					      {"cover", false},
					      {"artwork", QJsonObject()}}));
	}

	void readbackOfAnAttachedEngine()
	{
		QVERIFY(startProbe());
		SourceRef music = sourceByName(kProbeMusicName);
		{
			// The volume is set as the controller's own change, so it shows in the readback
			// without producing a report.
			test::OwnChange own(*controller);
			obs_source_set_volume(music.get(), 0.5f);
		}
		const QJsonObject result = effects->readEffects();
		QCOMPARE(result.value("filterPresent").toBool(), true);
		QCOMPARE(result.value("grayscale").toBool(), false);
		// The untouched filter reads back as grayscale false and saturation -1.0.
		QCOMPARE(result.value("saturation").toDouble(), -1.0);
		QCOMPARE(result.value("cover").toBool(), false);
		QCOMPARE(result.value("artwork").toObject(), QJsonObject());
		// A readback carries no "success" key, unlike the results of applyPrivacy.
		QVERIFY(!result.contains("success"));

		QStringList uuids{musicUuid(), uuidOf(kProbeRoomAudioName)};
		// The audio array comes back ordered by uuid, so the expected uuids are sorted the same
		// way before the comparison.
		uuids.sort();
		const QJsonArray audio = result.value("audio").toArray();
		QCOMPARE(audio.size(), 2);
		for (int i = 0; i < 2; ++i) {
			const QJsonObject entry = audio.at(i).toObject();
			QCOMPARE(entry.value("uuid").toString(), uuids.at(i));
			const bool isMusic = entry.value("uuid").toString() == musicUuid();
			QCOMPARE(entry.value("name").toString(),
				 QString(isMusic ? kProbeMusicName : kProbeRoomAudioName));
			QCOMPARE(entry.value("muted").toBool(), !isMusic); // the room starts muted
			QCOMPARE(entry.value("volume").toDouble(), isMusic ? 0.5 : 1.0);
		}
	}

	void readbackWithoutTheFilter()
	{
		QVERIFY(startProbe());
		SourceRef scene = cameraScene();
		SourceRef filter(obs_source_get_filter_by_name(scene.get(), kGrayscaleFilterName));
		obs_source_filter_remove(scene.get(), filter.get());
		filter.reset(); // its last reference: the filter is gone

		const QJsonObject result = effects->readEffects();
		QCOMPARE(result.value("filterPresent").toBool(), false);
		// With the filter gone, its two keys are left out of the readback rather than given
		// default values.
		QVERIFY(!result.contains("grayscale"));
		QVERIFY(!result.contains("saturation"));
	}
};

// QTEST_MAIN supplies main() for this class, and the .moc include is needed because Q_OBJECT is
// declared in a .cpp file.
QTEST_MAIN(EffectWatchTest)
#include "test_effect_watch.moc"
