// Resolving the camera scene and the audio sources in bound and probe mode.
#include "fixtures/bindings.h"
#include "plugin_fixture.h"

#include <QJsonArray>
#include <QTest>

using namespace vt;

namespace {

// Scenes live on the canvas, which keeps them alive; the returned reference is the caller's own.
SourceRef createScene(const char *name)
{
	obs_scene_t *scene = obs_scene_create(name);
	return SourceRef(obs_scene_get_source(scene));
}

SourceRef createSource(const char *id, const char *name, bool probeOwned = false)
{
	SourceRef source(obs_source_create(id, name, nullptr, nullptr));
	// Probe-owned sources carry kProbeOwnerTag under kOwnerKey in their private settings. Probe
	// mode uses this exact tag to tell its music from a user's source that has the same name.
	if (probeOwned) {
		DataRef settings(obs_source_get_private_settings(source.get()));
		obs_data_set_string(settings.get(), kOwnerKey, kProbeOwnerTag);
	}
	return source;
}

} // namespace

// init() resets libobs before each test, so sources created for one row never show up in the next.
class BindingsTest : public QObject {
	Q_OBJECT

private slots:
	void init() { test::resetObs(); }

	void boundModeReadsUuidsFromBindings_data()
	{
		QTest::addColumn<QJsonObject>("bindings");
		QTest::addColumn<QStringList>("audio");

		// The expected lists show how the result is built: music is merged into the audio list,
		// duplicates collapse, and the result is sorted. For example, music "m" with audio
		// ["b","a"] gives ["a","b","m"].
		QTest::newRow("music and audio")
		    << QJsonObject{{"musicUUID", "m"}, {"audioUUIDs", QJsonArray{"b", "a"}}}
		    << QStringList{"a", "b", "m"};
		QTest::newRow("music listed twice")
		    << QJsonObject{{"musicUUID", "m"}, {"audioUUIDs", QJsonArray{"m", "x"}}} << QStringList{"m", "x"};
		QTest::newRow("no music") << QJsonObject{{"audioUUIDs", QJsonArray{"x"}}} << QStringList{"x"};
		// Elements that are not strings, and empty strings, are dropped: [5, "", "y"] with music
		// "m" leaves ["m","y"].
		QTest::newRow("number and empty elements")
		    << QJsonObject{{"musicUUID", "m"}, {"audioUUIDs", QJsonArray{5, "", "y"}}} << QStringList{"m", "y"};
		// Sorting is case-sensitive, so "B" sorts before both "a" and "b".
		QTest::newRow("upper case sorts first")
		    << QJsonObject{{"musicUUID", "b"}, {"audioUUIDs", QJsonArray{"B", "a"}}}
		    << QStringList{"B", "a", "b"};
		// A musicUUID that is not a string adds nothing, and with no audioUUIDs the list is empty.
		QTest::newRow("music not a string") << QJsonObject{{"musicUUID", 7}} << QStringList{};
	}

	void boundModeReadsUuidsFromBindings()
	{
		QFETCH(QJsonObject, bindings);
		QFETCH(QStringList, audio);
		// The second argument picks bound mode (true) or probe mode (false); the third is the
		// bindings object.
		setIntegrationConfig("/pilot", true, bindings);

		QCOMPARE(boundAudioUuids(), audio);
		// The identity's audio entry is the same sorted list, as a JSON array.
		QCOMPARE(bindingIdentity().value("audio").toArray(), QJsonArray::fromStringList(audio));
	}

	void boundModeResolvesSourcesByUuidWithoutChecks()
	{
		SourceRef scene = createScene("Camera");
		SourceRef music = createSource("ffmpeg_source", "Song");
		setIntegrationConfig("/pilot", true,
				     {{"sceneUUID", sourceUuid(scene.get())}, {"musicUUID", sourceUuid(music.get())}});

		QCOMPARE(boundSceneSource().get(), scene.get());
		// In bound mode the music resolves even though it carries no owner tag; probe mode would
		// refuse it.
		QCOMPARE(boundMusicSource().get(), music.get());
	}

	// libobs looks a UUID up by its first 36 characters only; a binding is the source's whole UUID
	// or nothing.
	void boundModeTakesOnlyTheWholeUuid_data()
	{
		QTest::addColumn<QString>("suffix");
		QTest::addColumn<int>("cut");
		// Each row alters both real UUIDs the same way, either appending a suffix or chopping
		// characters off the end. None of the altered strings may resolve.
		QTest::newRow("one more character") << "x" << 0;
		QTest::newRow("a control character") << "\u0001" << 0;
		QTest::newRow("a line feed") << "\n" << 0;
		QTest::newRow("a null character") << QString(QChar(0)) << 0;
		QTest::newRow("one character short") << "" << 1;
	}

	void boundModeTakesOnlyTheWholeUuid()
	{
		QFETCH(QString, suffix);
		QFETCH(int, cut);
		SourceRef scene = createScene("Camera");
		SourceRef music = createSource("ffmpeg_source", "Song");
		const QString sceneUuid = sourceUuid(scene.get());
		const QString musicUuid = sourceUuid(music.get());
		setIntegrationConfig(
		    "/pilot", true,
		    {{"sceneUUID", sceneUuid.chopped(cut) + suffix}, {"musicUUID", musicUuid.chopped(cut) + suffix}});

		QVERIFY(!boundSceneSource());
		QVERIFY(!boundMusicSource());
		// sourceByUuid itself rejects the altered string, while the exact UUID still finds the
		// source.
		QVERIFY(!sourceByUuid(musicUuid.chopped(cut) + suffix));
		QCOMPARE(sourceByUuid(musicUuid).get(), music.get());
	}

	void emptyBindingsResolveNothing()
	{
		// A scene under the probe name exists, but bound mode with empty bindings does not fall
		// back to looking it up by name.
		SourceRef probeScene = createScene(kProbeSceneName);
		setIntegrationConfig("/pilot", true, {});

		QVERIFY(!boundSceneSource());
		QVERIFY(!boundMusicSource());
		QVERIFY(boundAudioUuids().isEmpty());
		const QJsonObject identity = bindingIdentity();
		// Unbound scene and music appear as explicit nulls under the probe names. The cover key is
		// left out when no cover source exists.
		QCOMPARE(identity.value(kProbeSceneName), QJsonValue(QJsonValue::Null));
		QCOMPARE(identity.value(kProbeMusicName), QJsonValue(QJsonValue::Null));
		QCOMPARE(identity.value("audio").toArray(), QJsonArray());
		QVERIFY(!identity.contains(kNightCoverName));
	}

	void boundIdentityRecordsTheCoverWhenPresent()
	{
		// The cover is found by its name even in bound mode, and its UUID goes into the identity.
		SourceRef cover = createSource("image_source", kNightCoverName);
		setIntegrationConfig("/pilot", true, {{"sceneUUID", "s"}, {"musicUUID", "m"}});

		const QJsonObject identity = bindingIdentity();
		// The scene binding "s" is recorded as given, without being resolved.
		QCOMPARE(identity.value(kProbeSceneName).toString(), QString("s"));
		QCOMPARE(identity.value(kNightCoverName).toString(), sourceUuid(cover.get()));
	}

	void probeModeFindsProbeSourcesByName()
	{
		SourceRef scene = createScene(kProbeSceneName);
		SourceRef music = createSource("ffmpeg_source", kProbeMusicName, true);
		SourceRef room = createSource("ffmpeg_source", kProbeRoomAudioName, true);
		setIntegrationConfig("/pilot", false, {});

		QCOMPARE(boundSceneSource().get(), scene.get());
		QCOMPARE(boundMusicSource().get(), music.get());
		QStringList expected{sourceUuid(music.get()), sourceUuid(room.get())};
		expected.sort();
		QCOMPARE(boundAudioUuids(), expected);
		const QJsonObject identity = bindingIdentity();
		QCOMPARE(identity.keys(), QStringList({kProbeSceneName, kProbeMusicName, kProbeRoomAudioName}));
	}

	// OBS keeps a removed source alive while anyone holds a reference (here the test does), and it is
	// still found by UUID and name meanwhile; for the bindings it is gone.
	void removedSourceIsGone_data()
	{
		QTest::addColumn<bool>("bound");
		QTest::addColumn<QString>("removed");

		// Four names in each of two modes give eight rows.
		for (const bool bound : {true, false}) {
			const char *mode = bound ? "bound" : "probe";
			for (const char *name :
			     {kProbeSceneName, kProbeMusicName, kProbeRoomAudioName, kNightCoverName})
				QTest::addRow("%s: %s", mode, name) << bound << QString(name);
		}
	}

	void removedSourceIsGone()
	{
		QFETCH(bool, bound);
		QFETCH(QString, removed);
		SourceRef scene = createScene(kProbeSceneName);
		SourceRef music = createSource("ffmpeg_source", kProbeMusicName, true);
		SourceRef room = createSource("ffmpeg_source", kProbeRoomAudioName, true);
		SourceRef cover = createSource("image_source", kNightCoverName);
		setIntegrationConfig("/pilot", bound,
				     {{"sceneUUID", sourceUuid(scene.get())},
				      {"musicUUID", sourceUuid(music.get())},
				      {"audioUUIDs", QJsonArray{sourceUuid(room.get())}}});
		SourceRef gone = sourceByName(removed);
		QVERIFY(gone);
		obs_source_remove(gone.get());
		// Lookup by UUID still returns the removed source, so its absence below comes from the
		// bindings' own live check.
		QCOMPARE(sourceByUuid(sourceUuid(gone.get())).get(), gone.get());

		// Only the removed source resolves to null; the others still resolve.
		QCOMPARE(boundSceneSource().get(), gone.get() == scene.get() ? nullptr : scene.get());
		QCOMPARE(boundMusicSource().get(), gone.get() == music.get() ? nullptr : music.get());
		QVERIFY(!liveSourceByUuid(sourceUuid(gone.get())));
		const QJsonObject identity = bindingIdentity();
		QCOMPARE(identity.contains(kNightCoverName), gone.get() != cover.get());
		if (bound)
			return;
		// Probe mode finds its sources by name, and lists what it found.
		QCOMPARE(boundAudioUuids().contains(sourceUuid(gone.get())), false);
		QCOMPARE(identity.contains(removed), false);
		// Scene, music, room audio and cover were all present, so removing one leaves three keys
		// in probe mode.
		QCOMPARE(identity.size(), 3);
	}

	void probeMusicWithoutOwnerTagIsNotTheProbeMusic()
	{
		SourceRef userMusic = createSource("ffmpeg_source", kProbeMusicName, false);
		setIntegrationConfig("/pilot", false, {});

		// Without the tag the music is not resolved. It still appears in the audio list and the
		// identity, which check no tag.
		QVERIFY(!boundMusicSource());
		// Listing and identity check no tag.
		QCOMPARE(boundAudioUuids(), QStringList{sourceUuid(userMusic.get())});
		QCOMPARE(bindingIdentity().value(kProbeMusicName).toString(), sourceUuid(userMusic.get()));
	}

	void probeOwnershipNeedsTheExactTag_data()
	{
		QTest::addColumn<QString>("tag");
		QTest::addColumn<bool>("owned");
		QTest::newRow("exact") << QString(kProbeOwnerTag) << true;
		// The comparison is case-sensitive, so the upper-cased tag does not count as ownership.
		QTest::newRow("other case") << QString(kProbeOwnerTag).toUpper() << false;
		QTest::newRow("other schema") << QString("vantorra.broadcast.artwork.v1") << false;
		QTest::newRow("empty") << QString() << false;
	}

	void probeOwnershipNeedsTheExactTag()
	{
		QFETCH(QString, tag);
		QFETCH(bool, owned);
		SourceRef source = createSource("ffmpeg_source", "Any");
		DataRef settings(obs_source_get_private_settings(source.get()));
		// The tag is written to the same private settings that createSource uses.
		obs_data_set_string(settings.get(), kOwnerKey, tag.toUtf8().constData());
		QCOMPARE(isProbeOwned(source.get()), owned);
	}
};

QTEST_MAIN(BindingsTest)
#include "test_bindings.moc"
