// Night and day: what a phase sets, what a day puts back, and the restore baseline around it.
#include "effects/effects_internal.h"
#include "effects/night_curtain.h"
#include "effects_fixture.h"
#include "fixtures/bindings.h"

#include <QJsonArray>
#include <QTest>

using namespace vt;

// Each test starts from a freshly set up OBS with the probe running (init) and ends with tearDown
// (cleanup); the fixture supplies effects, controller and the probe's named sources that the
// scenarios act on.
class PhaseEffectTest : public QObject, protected test::EffectsFixture {
	Q_OBJECT

	QString musicUuid() const { return uuidOf(kProbeMusicName); }
	// Reads the live OBS mute flag of the named source, not anything the effects engine has
	// recorded.
	QString roomUuid() const { return uuidOf(kProbeRoomAudioName); }
	bool muted(const char *name) const { return obs_source_muted(sourceByName(name).get()); }

	// Looks the grayscale filter up by name on the camera scene each time, so every caller gets
	// its own reference.
	SourceRef grayscale() const
	{
		SourceRef scene = cameraScene();
		return SourceRef(obs_source_get_filter_by_name(scene.get(), kGrayscaleFilterName));
	}

	// One step of a scenario: a phase ("night:open", "standby-day:closed", "day:" for no mode) or
	// an operator's change made by hand, which the Controller then adopts into the baseline.
	QJsonObject run(const QString &step)
	{
		// For "night:open" kind is "night" and value "open"; for "day:" value is empty; a step
		// with no colon, such as "operator-mute-music", gets the whole string as kind and an empty
		// value.
		const QString kind = step.section(':', 0, 0);
		// Everything after the first colon, so "saturation:-0.5" yields "-0.5" intact.
		const QString value = step.section(':', 1);
		QJsonObject result;
		if (kind == "night" || kind == "day" || kind == "standby-night" || kind == "standby-day") {
			// endsWith("night") makes both "night" and "standby-night" a night phase; the value is
			// passed unchanged, so an empty or capitalised mode reaches applyPhase as it is.
			result = effects->applyPhase(kind.endsWith("night"), value, kind.startsWith("standby"));
		} else if (kind == "operator-unmute-room") {
			// The state is changed first and adopted after it, so adoptManualChange finds the
			// operator's new value in OBS.
			obs_source_set_muted(sourceByName(kProbeRoomAudioName).get(), false);
			effects->adoptManualChange(roomUuid(), "mute");
		} else if (kind == "operator-mute-music") {
			obs_source_set_muted(sourceByName(kProbeMusicName).get(), true);
			effects->adoptManualChange(musicUuid(), "mute");
		} else if (kind == "operator-grayscale-on") {
			obs_source_set_enabled(grayscale().get(), true);
			// The filter is adopted with an empty uuid, as the grayscale filter is not addressed
			// by a source uuid here.
			effects->adoptManualChange(QString(), "filter");
		} else if (kind == "resume") {
			// An empty string means reestablishIntent refused nothing;
			// leavingHoldPutsTheClosedNightBack checks for exactly that.
			result.insert("refused", effects->reestablishIntent());
		} else if (kind == "saturation") {
			// Moves the filter's saturation with no adoptManualChange call, yet the rows that use
			// this step expect a "filter" report.
			DataRef settings(obs_data_create());
			obs_data_set_double(settings.get(), "saturation", value.toDouble());
			obs_source_update(grayscale().get(), settings.get());
		}
		// One frame passes after every step, so the next step and the checks see its effect.
		frame();
		// Operator and saturation steps leave the result empty; only phases and "resume" fill it.
		return result;
	}

private slots:
	void init()
	{
		setUpObs();
		QVERIFY(startProbe());
	}
	void cleanup() { tearDown(); }

	// Each row lists its steps; the expected values are judged after the last one, and reports are
	// the fields manualFields lists at the end.
	void phaseOutcome_data()
	{
		QTest::addColumn<QStringList>("steps");
		QTest::addColumn<bool>("success");
		QTest::addColumn<bool>("cover");
		QTest::addColumn<bool>("musicMuted");
		QTest::addColumn<bool>("roomMuted");
		QTest::addColumn<bool>("grayscale");
		QTest::addColumn<QStringList>("reports");
		const QStringList none;

		// At the start the curtain is open, the music plays, the room is muted (as prepared) and
		// the filter is off (as created).
		QTest::newRow("night closed")
		    << QStringList{"night:closed"} << true << true << true << true << false << none;
		// An open night leaves the curtain down but still mutes both sources and turns grayscale
		// on.
		QTest::newRow("night open")
		    << QStringList{"night:open"} << true << false << true << true << true << none;
		QTest::newRow("standby night closed")
		    << QStringList{"standby-night:closed"} << true << true << true << true << false << none;
		// In standby the cover shows even for an open mode.
		QTest::newRow("standby night open")
		    << QStringList{"standby-night:open"} << true << true << true << true << true << none;
		QTest::newRow("standby day after a night")
		    << QStringList{"night:open", "standby-day:open"} << true << true << false << true << false << none;
		QTest::newRow("day after an open night")
		    << QStringList{"night:open", "day:open"} << true << false << false << true << false << none;
		QTest::newRow("day after a closed night")
		    << QStringList{"night:closed", "day:closed"} << true << false << false << true << false << none;
		QTest::newRow("day after standby")
		    << QStringList{"standby-night:closed", "standby-day:closed", "day:open"} << true << false << false
		    << true << false << none;
		// The second night must not re-record: the day still restores the music unmuted as it was
		// before the first night.
		QTest::newRow("two nights in a row keep the first record")
		    << QStringList{"night:open", "night:closed", "day:open"} << true << false << false << true << false
		    << none;
		// The room unmute is adopted into the baseline, so the day leaves it unmuted and one
		// "mute" report is expected.
		QTest::newRow("operator unmutes during the night")
		    << QStringList{"night:open", "operator-unmute-room", "day:open"} << true << false << false << false
		    << false << QStringList{"mute"};
		QTest::newRow("operator's mute before the night stays")
		    << QStringList{"operator-mute-music", "night:open", "day:open"} << true << false << true << true
		    << false << QStringList{"mute"};
		// A day with an empty mode is refused, and the night's state (music and room muted,
		// grayscale on) stays.
		QTest::newRow("day without a mode")
		    << QStringList{"night:open", "day:"} << false << false << true << true << true << none;
		// "Open" is refused while "open" is accepted, so the mode is matched case by case; nothing
		// changes from the start state.
		QTest::newRow("mode in capitals")
		    << QStringList{"night:Open"} << false << false << false << true << false << none;
		// With saturation at -0.5 the open night is refused, leaving grayscale off.
		QTest::newRow("saturation -0.5") << QStringList{"saturation:-0.5", "night:open"} << false << false
						 << false << true << false << QStringList{"filter"};
		// Returning saturation to -1 lets the night succeed, and both saturation steps give a
		// single "filter" report.
		QTest::newRow("saturation back to -1")
		    << QStringList{"saturation:-0.5", "saturation:-1", "night:open"} << true << false << true << true
		    << true << QStringList{"filter"}; // one slider gesture, one report
	}

	void phaseOutcome()
	{
		QFETCH(QStringList, steps);
		QFETCH(bool, success);
		QFETCH(bool, cover);
		QFETCH(bool, musicMuted);
		QFETCH(bool, roomMuted);
		QFETCH(bool, grayscale);
		QFETCH(QStringList, reports);

		// The last step is split off so the state read just before it can be compared when it is
		// refused.
		const QString last = steps.takeLast();
		for (const QString &step : steps)
			run(step);
		const QJsonObject before = effects->readEffects();
		QJsonObject result = run(last);

		QCOMPARE(result.value("success").toBool(), success);
		QCOMPARE(result.value("cover").toBool(), cover);
		QCOMPARE(muted(kProbeMusicName), musicMuted);
		QCOMPARE(muted(kProbeRoomAudioName), roomMuted);
		QCOMPARE(result.value("grayscale").toBool(), grayscale);
		// Adoption reports must match the row exactly, including none at all.
		QCOMPARE(manualFields(), reports);
		// Apart from "success", the phase result must equal a fresh readEffects, so it reports
		// live state rather than intent.
		result.remove("success");
		QCOMPARE(result, effects->readEffects());
		// A refusal is checked against the snapshot taken before the last step: nothing may move.
		if (!success)
			QCOMPARE(result, before); // a refused phase changes nothing
	}

	// Leaving HOLD puts a closed night's silence and look back whatever the operator did under the
	// curtain, and the day after still puts back what was there before the night. An open night is
	// the operator's to change: what they set stays, and the day keeps it.
	void leavingHoldPutsTheClosedNightBack_data()
	{
		QTest::addColumn<QStringList>("steps");
		QTest::addColumn<bool>("musicMuted");
		QTest::addColumn<bool>("roomMuted");
		QTest::addColumn<bool>("grayscaleOn");
		QTest::addColumn<bool>("roomMutedByDay");
		QTest::addColumn<bool>("grayscaleByDay");

		QTest::newRow("closed night, room unmuted")
		    << QStringList{"night:closed", "operator-unmute-room"} << true << true << false << true << false;
		QTest::newRow("closed night, grayscale turned on")
		    << QStringList{"night:closed", "operator-grayscale-on"} << true << true << false << true << false;
		QTest::newRow("privacy in a closed night, room unmuted")
		    << QStringList{"night:closed", "privacy", "operator-unmute-room"} << true << true << false << true
		    << false;
		QTest::newRow("open night, room unmuted")
		    << QStringList{"night:open", "operator-unmute-room"} << true << false << true << false << false;
		QTest::newRow("day after a closed night, room unmuted")
		    << QStringList{"night:closed", "day:open", "operator-unmute-room"} << false << false << false
		    << false << false;
	}

	void leavingHoldPutsTheClosedNightBack()
	{
		QFETCH(QStringList, steps);
		QFETCH(bool, musicMuted);
		QFETCH(bool, roomMuted);
		QFETCH(bool, grayscaleOn);
		QFETCH(bool, roomMutedByDay);
		QFETCH(bool, grayscaleByDay);

		for (const QString &step : std::as_const(steps)) {
			// "privacy" is not a run() step; it calls applyPrivacy and must succeed.
			if (step == "privacy")
				QVERIFY(effects->applyPrivacy().value("success").toBool());
			else
				run(step);
		}
		// Resuming must refuse nothing before the state it restores is checked.
		QCOMPARE(run("resume").value("refused").toString(), QString());
		QCOMPARE(muted(kProbeMusicName), musicMuted);
		QCOMPARE(muted(kProbeRoomAudioName), roomMuted);
		QCOMPARE(obs_source_enabled(grayscale().get()), grayscaleOn);

		// After the resume, a day puts back the pre-night baseline; only adopted changes survive,
		// as roomMutedByDay shows.
		QVERIFY(run("day:open").value("success").toBool());
		QCOMPARE(muted(kProbeMusicName), false);
		QCOMPARE(muted(kProbeRoomAudioName), roomMutedByDay);
		QCOMPARE(obs_source_enabled(grayscale().get()), grayscaleByDay);
	}

	// After a start nothing says which night it was: a curtain over a night's recorded mutes is
	// taken for a closed one, silenced on leaving HOLD, and its grayscale left as it is.
	void aRestartedClosedNightIsSilencedAgain()
	{
		{
			// The block ends OwnChange's lifetime right after these two changes, before the engine
			// is replaced.
			test::OwnChange own(*controller);
			setCoverVisible(true);
			obs_source_set_enabled(grayscale().get(), true);
		}
		// A new engine, as a start makes, finds the curtain closed and is given the record's baseline.
		effects.reset();
		effects = std::make_unique<BroadcastEffects>(controller.get());
		QVERIFY(attach());
		// The recorded baseline says the curtain was down, mutes as prepared and the filter off,
		// while OBS now shows the cover and grayscale on.
		effects->importBaseline({{"mutes", QJsonObject{{musicUuid(), false}, {roomUuid(), true}}},
					 {"filter", false},
					 {"curtain", false}});
		// A visible cover over recorded mutes is taken to mean a closed night.
		QVERIFY(effects->closedNightWanted());
		QCOMPARE(effects->reestablishIntent(), QString());
		QVERIFY(muted(kProbeMusicName));
		QVERIFY(muted(kProbeRoomAudioName));
		// Grayscale is left on as found, though the baseline records it off.
		QVERIFY(obs_source_enabled(grayscale().get()));
	}

	void nightOpenReadsBack()
	{
		const QJsonObject result = effects->applyPhase(true, "open", false);
		QCOMPARE(result.value("cover").toBool(), false);
		QCOMPARE(result.value("grayscale").toBool(), true);
		// An open night drives the filter to full desaturation, -1.
		QCOMPARE(result.value("saturation").toDouble(), -1.0);
		for (const QJsonValue &audio : result.value("audio").toArray())
			QCOMPARE(audio.toObject().value("muted").toBool(), true);
	}

	void exportWithNothingRecorded()
	{
		// With nothing recorded only an empty "mutes" object is exported; "filter" and "curtain"
		// are absent.
		QCOMPARE(effects->exportBaseline(), QJsonObject({{"mutes", QJsonObject()}}));
	}

	void exportAfterANight()
	{
		// The export holds the pre-night state: music unmuted, room muted, filter off, curtain
		// hidden.
		effects->applyPhase(true, "open", false);
		QCOMPARE(effects->exportBaseline(),
			 (QJsonObject{{"mutes", QJsonObject{{musicUuid(), false}, {roomUuid(), true}}},
				      {"filter", false},
				      {"curtain", false}}));
		// A day consumes the record, returning the export to the empty form.
		effects->applyPhase(false, "open", false);
		QCOMPARE(effects->exportBaseline(), QJsonObject({{"mutes", QJsonObject()}}));
	}

	void importBaseline_data()
	{
		QTest::addColumn<QJsonObject>("baseline");
		QTest::addColumn<QJsonObject>("expected");
		QTest::newRow("empty mutes and a visible curtain")
		    << QJsonObject{{"mutes", QJsonObject()}, {"curtain", true}}
		    << QJsonObject{{"mutes", QJsonObject()}, {"curtain", true}};
		// The "unknown-uuid" mute is dropped on import; "music" stands for the music source's uuid
		// and is rewritten by withUuids below.
		QTest::newRow("one mute, an unknown source and the filter")
		    << QJsonObject{{"mutes", QJsonObject{{"music", true}, {"unknown-uuid", false}}}, {"filter", true}}
		    << QJsonObject{{"mutes", QJsonObject{{"music", true}}}, {"filter", true}};
		QTest::newRow("nothing at all") << QJsonObject() << QJsonObject{{"mutes", QJsonObject()}};
	}

	void importBaseline()
	{
		QFETCH(QJsonObject, baseline);
		QFETCH(QJsonObject, expected);
		// Replaces the "music" key with the real uuid in both baseline and expected value; the
		// object is taken by value so the row data is untouched.
		auto withUuids = [this](QJsonObject object) {
			QJsonObject mutes = object.value("mutes").toObject();
			if (mutes.contains("music")) {
				mutes.insert(musicUuid(), mutes.value("music"));
				mutes.remove("music");
			}
			// Only objects that had "mutes" get it back, so the "nothing at all" baseline stays
			// empty.
			if (object.contains("mutes"))
				object.insert("mutes", mutes);
			return object;
		};
		// Recording everything first shows that the import replaces the whole record rather than
		// merging into it.
		effects->applyPhase(true, "closed", false); // every value recorded first
		effects->importBaseline(withUuids(baseline));
		QCOMPARE(effects->exportBaseline(), withUuids(expected));
		// The room was recorded by the night but is absent from every imported baseline, so no
		// saved mute remains for it.
		QCOMPARE(effects->savedMuteOf(roomUuid()), std::nullopt);
	}

	void captureBaseline_data()
	{
		QTest::addColumn<bool>("curtain");
		QTest::addColumn<bool>("mutesAndFilter");
		QTest::newRow("cover") << true << false;
		QTest::newRow("cover, mutes and filter") << true << true;
		QTest::newRow("mutes and filter") << false << true;
		QTest::newRow("nothing") << false << false;
	}

	void captureBaseline()
	{
		QFETCH(bool, curtain);
		QFETCH(bool, mutesAndFilter);
		effects->captureBaseline(BaselineCapture{curtain, mutesAndFilter});
		// The expected values are the probe's starting state: music playing, room muted, filter
		// off, curtain hidden.
		QJsonObject expected{{"mutes", QJsonObject()}};
		if (mutesAndFilter) {
			expected.insert("mutes", QJsonObject{{musicUuid(), false}, {roomUuid(), true}});
			expected.insert("filter", false);
		}
		if (curtain)
			expected.insert("curtain", false);
		QCOMPARE(effects->exportBaseline(), expected);
	}

	// A second capture over an existing record must leave it alone, even after the mutes, filter
	// and cover all changed.
	void captureNeverOverwrites()
	{
		const BaselineCapture night{true, true};
		effects->captureBaseline(night);
		const QJsonObject recorded = effects->exportBaseline();
		{
			test::OwnChange own(*controller);
			obs_source_set_muted(sourceByName(kProbeMusicName).get(), true);
			obs_source_set_enabled(grayscale().get(), true);
			setCoverVisible(true);
		}
		effects->captureBaseline(night);
		QCOMPARE(effects->exportBaseline(), recorded);
	}

	void adoptManualChangeTakesTheOperatorsState()
	{
		// nothing recorded: nothing adopted
		obs_source_set_muted(sourceByName(kProbeMusicName).get(), true);
		effects->adoptManualChange(musicUuid(), "mute");
		effects->adoptManualChange(kNightCurtainUuid, "cover");
		QCOMPARE(effects->exportBaseline(), QJsonObject({{"mutes", QJsonObject()}}));

		effects->importBaseline(
		    {{"mutes", QJsonObject{{musicUuid(), false}}}, {"filter", false}, {"curtain", false}});
		obs_source_set_enabled(grayscale().get(), true);
		setCoverVisible(true);
		// The music's mute, set before the import, now replaces the imported false.
		effects->adoptManualChange(musicUuid(), "mute");
		effects->adoptManualChange(roomUuid(), "mute"); // not recorded: stays so
		effects->adoptManualChange(kNightCurtainUuid, "cover");
		// Cover-style and volume changes leave the export unchanged; only "cover" moved the
		// curtain value to true.
		effects->adoptManualChange(kNightCurtainUuid, "cover-style");
		effects->adoptManualChange(musicUuid(), "volume");
		QCOMPARE(
		    effects->exportBaseline(),
		    (QJsonObject{{"mutes", QJsonObject{{musicUuid(), true}}}, {"filter", false}, {"curtain", true}}));
		// Adopting the filter takes the grayscale filter's enabled state, turned on earlier, into
		// the saved filter state.
		effects->adoptManualChange(QString(), "filter");
		QCOMPARE(effects->savedFilterState(), std::optional<bool>(true));
	}
};

QTEST_MAIN(PhaseEffectTest)
#include "test_phase_effect.moc"
