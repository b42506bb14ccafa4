// The plug-in's own OBS objects: the probe set-up, the overlay graphic and the night cover in the
// bound camera scene, and the overlay URL built from the helper's port and capability.
#include "effects/effects_internal.h"
#include "effects/night_curtain.h"
#include "effects_fixture.h"
#include "fixtures/bindings.h"
#include "effects/probe_fixtures.h"

#include <obs-frontend-api.h>

#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QUrl>
#include <QTest>

using namespace vt;

// Each test function, and each data row of it, gets a fresh OBS set-up from init() and is torn
// down by cleanup(), so no source or scene carries over between rows.
class ProbeFixturesTest : public QObject, protected test::EffectsFixture {
	Q_OBJECT

	static QJsonObject withoutVolatile(QJsonObject state)
	{
		// The "collection" entry is dropped so that comparing two snapshots of the collection
		// state ignores it and looks only at the rest.
		state.remove("collection");
		return state;
	}

	// A source counts as the plug-in's own only when its private owner key equals the tag; the
	// night cover is checked against kNightOwnerTag instead of the default probe tag.
	bool tagged(const char *name, const char *tag = kProbeOwnerTag) const
	{
		return privateString(sourceByName(name).get(), kOwnerKey) == QLatin1String(tag);
	}

	QString graphicUrl() const { return settingString(sourceByName(kProbeGraphicName).get(), "url"); }

	obs_transform_info transformOf(const char *name) const
	{
		// Zero-initialised so that every field has a defined value before the scene item's
		// transform is copied in.
		obs_transform_info info{};
		obs_sceneitem_get_info2(cameraItem(name).get(), &info);
		return info;
	}

private slots:
	void init() { setUpObs(); }
	void cleanup() { tearDown(); }

	void overlayUrl_data()
	{
		QTest::addColumn<int>("port");
		QTest::addColumn<QString>("capability");
		QTest::addColumn<QString>("url");
		// Each row gives a port, a capability and the expected URL; an empty expected URL means
		// the builder must refuse and return an empty string.
		QTest::newRow("helper's hex capability") << 4321 << "0f3a9c"
							 << "http://127.0.0.1:4321/0f3a9c/index.html";
		QTest::newRow("unreserved characters stay") << 80 << "A-z_0.9~"
							    << "http://127.0.0.1:80/A-z_0.9~/index.html";
		// The slash is percent-encoded, so "a/../b" stays one path segment and cannot climb out of
		// the capability's directory.
		QTest::newRow("a slash stays in the segment") << 4321 << "a/../b"
							      << "http://127.0.0.1:4321/a%2F..%2Fb/index.html";
		QTest::newRow("no other host or port") << 4321 << "x@evil.example:81"
						       << "http://127.0.0.1:4321/x%40evil.example%3A81/index.html";
		QTest::newRow("no query or fragment") << 4321 << "a?b#c"
						      << "http://127.0.0.1:4321/a%3Fb%23c/index.html";
		QTest::newRow("percent and space") << 4321 << "50% off"
						   << "http://127.0.0.1:4321/50%25%20off/index.html";
		QTest::newRow("non-ASCII as UTF-8") << 4321 << "Код"
						    << "http://127.0.0.1:4321/%D0%9A%D0%BE%D0%B4/index.html";
		// Only "." and ".." are dot segments: "..." is accepted as an ordinary name, while the
		// next two rows must be refused.
		QTest::newRow("three dots are a name") << 4321 << "..."
						       << "http://127.0.0.1:4321/.../index.html";
		QTest::newRow("dot segment") << 4321 << "."
					     << "";
		QTest::newRow("parent segment") << 4321 << ".."
						<< "";
		QTest::newRow("empty capability") << 4321 << ""
						  << "";
		// Together with the rows below, this bounds the accepted ports to 1 through 65535.
		QTest::newRow("port 0") << 0 << "cap"
					<< "";
		QTest::newRow("negative port") << -1 << "cap"
					       << "";
		QTest::newRow("port 65535") << 65535 << "cap"
					    << "http://127.0.0.1:65535/cap/index.html";
		QTest::newRow("port 65536") << 65536 << "cap"
					    << "";
	}

	void overlayUrl()
	{
		QFETCH(int, port);
		QFETCH(QString, capability);
		QFETCH(QString, url);
		const QString built = vt::overlayUrl(port, capability);
		QCOMPARE(built, url);
		// For refused input only the empty result is checked; there is no URL to parse.
		if (url.isEmpty())
			return;
		// StrictMode makes the parse fail on any character that is not allowed raw in a URL, so
		// the encoding is checked as well as the parts.
		const QUrl parsed(built, QUrl::StrictMode);
		QVERIFY(parsed.isValid());
		QCOMPARE(parsed.scheme(), QString("http"));
		QCOMPARE(parsed.host(), QString("127.0.0.1"));
		QCOMPARE(parsed.port(), port);
		QVERIFY(parsed.query().isEmpty() && parsed.fragment().isEmpty() && parsed.userInfo().isEmpty());
		// The fully encoded path begins with a slash, so splitting yields an empty first part. For
		// example "/0f3a9c/index.html" gives "", "0f3a9c" and "index.html": exactly three parts.
		const QStringList segments = parsed.path(QUrl::FullyEncoded).split('/');
		QCOMPARE(segments.size(), 3);
		// Decoding the middle segment must give back the capability unchanged, so the encoding is
		// a round trip; toLatin1 suffices because a fully encoded path is ASCII.
		QCOMPARE(QUrl::fromPercentEncoding(segments.at(1).toLatin1()), capability);
		QCOMPARE(segments.at(2), QString("index.html"));
	}

	void probeFirstRun_data()
	{
		QTest::addColumn<bool>("room");
		QTest::addColumn<bool>("color");
		QTest::newRow("music only") << false << false;
		QTest::newRow("with room sound") << true << false;
		QTest::newRow("with colour video") << false << true;
		QTest::newRow("with both") << true << true;
	}

	void probeFirstRun()
	{
		QFETCH(bool, room);
		QFETCH(bool, color);
		// Only files in root() that exist lead to the optional sources: tone.wav for music,
		// room-tone.wav for room sound and color-fixture.png for colour video.
		writeFile("tone.wav");
		if (room)
			writeFile("room-tone.wav");
		if (color) {
			QImage picture(320, 180, QImage::Format_RGB32);
			picture.fill(Qt::green);
			QVERIFY(picture.save(root() + "/color-fixture.png"));
		}
		// Probe mode: no bindings are set up, so preparation builds its own probe scene.
		QVERIFY(prepare(4321, "cap0"));

		QVERIFY(tagged(kProbeSceneName));
		QVERIFY(tagged(kProbeMusicName));
		QVERIFY(tagged(kProbeGraphicName));
		QVERIFY(tagged(kNightCoverName, kNightOwnerTag));
		QCOMPARE(bool(sourceByName(kProbeRoomAudioName)), room);
		QCOMPARE(bool(sourceByName(kProbeColorVideoName)), color);
		// The room sound is created muted; secondRunReusesAndKeepsTheOperatorsMute shows that a
		// later run leaves its mute state alone.
		if (room)
			QVERIFY(obs_source_muted(sourceByName(kProbeRoomAudioName).get()));

		// The expected order of the camera scene's items; colour video, when present, comes before
		// the music.
		QStringList items{kProbeMusicName};
		if (room)
			items << kProbeRoomAudioName;
		items << kProbeGraphicName << kNightCoverName;
		if (color)
			items.prepend(kProbeColorVideoName); // moved to the bottom
		QCOMPARE(cameraItemNames(), items);

		SourceRef music = sourceByName(kProbeMusicName);
		QCOMPARE(settingString(music.get(), "local_file"), root() + "/tone.wav");
		DataRef musicSettings(obs_source_get_settings(music.get()));
		QVERIFY(obs_data_get_bool(musicSettings.get(), "looping"));
		QVERIFY(obs_data_get_bool(musicSettings.get(), "is_local_file"));

		SourceRef graphic = sourceByName(kProbeGraphicName);
		// The overlay is a browser source at 1280 by 720 with its own CSS, shut down when hidden,
		// restarted when shown, and with page control level 0.
		QCOMPARE(QString(obs_source_get_id(graphic.get())), QString("browser_source"));
		DataRef graphicSettings(obs_source_get_settings(graphic.get()));
		QCOMPARE(graphicUrl(), QString("http://127.0.0.1:4321/cap0/index.html"));
		QCOMPARE(obs_data_get_int(graphicSettings.get(), "width"), 1280LL);
		QCOMPARE(obs_data_get_int(graphicSettings.get(), "height"), 720LL);
		QVERIFY(obs_data_get_bool(graphicSettings.get(), "shutdown"));
		QVERIFY(obs_data_get_bool(graphicSettings.get(), "restart_when_active"));
		QVERIFY(obs_data_has_user_value(graphicSettings.get(), "css"));
		QCOMPARE(obs_data_get_int(graphicSettings.get(), "webpage_control_level"), 0LL);

		// obs_frontend_get_current_scene returns a new reference, which SourceRef holds and
		// releases; preparation must have switched to the probe scene.
		SourceRef current(obs_frontend_get_current_scene());
		QCOMPARE(QString(obs_source_get_name(current.get())), QString(kProbeSceneName));
	}

	void secondRunReusesAndKeepsTheOperatorsMute()
	{
		writeFile("tone.wav");
		writeFile("room-tone.wav");
		QVERIFY(prepare(4321, "cap0"));
		// The bindings' identity is recorded so that the second run can be shown to reuse the same
		// objects rather than rebuild them.
		const QJsonObject identity = bindingIdentity();
		obs_source_set_muted(sourceByName(kProbeRoomAudioName).get(), false); // the operator's choice

		// A new port and capability must reach the existing graphic's URL, while the music and
		// room sources stay as they are.
		QVERIFY(prepare(5555, "cap1"));
		QCOMPARE(bindingIdentity(), identity);
		QVERIFY(!obs_source_muted(sourceByName(kProbeRoomAudioName).get()));
		QCOMPARE(graphicUrl(), QString("http://127.0.0.1:5555/cap1/index.html"));
		QCOMPARE(cameraItemNames(),
			 (QStringList{kProbeMusicName, kProbeRoomAudioName, kProbeGraphicName, kNightCoverName}));
		// No second music source with a " 2" suffix may appear.
		QVERIFY(!sourceByName(QString(kProbeMusicName) + " 2"));
	}

	void existingMusicKeepsItsFile()
	{
		writeFile("tone.wav");
		DataRef settings(obs_data_create());
		obs_data_set_string(settings.get(), "local_file", "/music/other.mp3");
		SourceRef music(obs_source_create("ffmpeg_source", kProbeMusicName, settings.get(), nullptr));
		// The pre-made source carries the probe owner tag, so preparation treats it as its own and
		// must not overwrite the file the operator chose.
		setPrivateString(music.get(), kOwnerKey, kProbeOwnerTag);
		QVERIFY(prepare());
		QCOMPARE(settingString(music.get(), "local_file"), QString("/music/other.mp3"));
	}

	void foreignGraphicFailsAndStaysUntouched_data()
	{
		QTest::addColumn<bool>("bound");
		QTest::newRow("probe mode") << false;
		QTest::newRow("bound mode") << true;
	}

	void foreignGraphicFailsAndStaysUntouched()
	{
		QFETCH(bool, bound);
		if (bound)
			setUpBound();
		writeFile("tone.wav");
		DataRef settings(obs_data_create());
		obs_data_set_string(settings.get(), "url", "https://operator.example/page");
		// A browser source with the graphic's name but no owner tag. Preparation must fail without
		// taking it over: its URL stays, no owner is written and it is not added to the camera
		// scene.
		SourceRef foreign(obs_source_create("browser_source", kProbeGraphicName, settings.get(), nullptr));

		QVERIFY(!prepare());
		QCOMPARE(settingString(foreign.get(), "url"), QString("https://operator.example/page"));
		QCOMPARE(privateString(foreign.get(), kOwnerKey), QString());
		QVERIFY(!cameraItemNames().contains(kProbeGraphicName));
	}

	void noUsableUrlChangesNothing_data()
	{
		QTest::addColumn<bool>("bound");
		QTest::addColumn<int>("port");
		QTest::addColumn<QString>("capability");
		QTest::newRow("probe, port 0") << false << 0 << "cap";
		QTest::newRow("probe, empty capability") << false << 4321 << "";
		QTest::newRow("probe, parent segment") << false << 4321 << "..";
		QTest::newRow("bound, port 0") << true << 0 << "cap";
		QTest::newRow("bound, empty capability") << true << 4321 << "";
	}

	void noUsableUrlChangesNothing()
	{
		QFETCH(bool, bound);
		QFETCH(int, port);
		QFETCH(QString, capability);
		if (bound)
			setUpBound();
		writeFile("tone.wav");
		writeFile("room-tone.wav");
		// Settled first: the scenes' first render, and the saves the set-up itself has queued.
		frame();
		const QJsonObject before = withoutVolatile(test::collectionState());
		const int saves = test::frontend::completedSaves();
		// Each row is input that overlayUrl refuses, so preparation must fail before it touches
		// anything.
		QVERIFY(!prepare(port, capability));
		// Another frame lets any deferred work run before the state and the save count are
		// compared.
		frame();
		QCOMPARE(withoutVolatile(test::collectionState()), before);
		QCOMPARE(test::frontend::completedSaves(), saves);
		// No night-curtain.png may be written either.
		QVERIFY(!QFileInfo::exists(root() + "/night-curtain.png"));
	}

	void boundPreparation_data()
	{
		QTest::addColumn<QString>("bindings");
		QTest::addColumn<bool>("ok");
		QTest::newRow("music and a microphone") << "both" << true;
		QTest::newRow("music only") << "music-only" << false;
		QTest::newRow("a listed source deleted") << "deleted" << false;
		QTest::newRow("a listed source without audio") << "no-audio" << false;
		QTest::newRow("scene is not a scene") << "not-a-scene" << false;
	}

	void boundPreparation()
	{
		QFETCH(QString, bindings);
		QFETCH(bool, ok);
		setUpBound();
		// Each row breaks one part of otherwise valid bindings before they are written to the
		// configuration.
		QJsonObject object = bindingsObject();
		if (bindings == "music-only") {
			object.remove("audioUUIDs");
		} else if (bindings == "deleted") {
			obs_source_remove(sourceByName("Mic").get());
			frame(); // the camera scene drops the item, which held the last reference
		} else if (bindings == "no-audio") {
			SourceRef picture(obs_source_create("image_source", "Poster", nullptr, nullptr));
			object.insert("audioUUIDs", QJsonArray{sourceUuid(picture.get())});
			// The image source is added to the camera scene, so the only fault left is that the
			// listed source has no audio.
			obs_scene_add(obs_scene_from_source(cameraScene().get()), picture.get());
		} else if (bindings == "not-a-scene") {
			// The scene UUID now names the microphone, a source that is not a scene.
			object.insert("sceneUUID", uuidOf("Mic"));
		}
		setIntegrationConfig(root(), true, object);
		const QStringList items = cameraItemNames();

		// With the default arguments, a successful run gives the graphic the 4321/cap0 URL.
		QCOMPARE(prepare(), ok);
		// On failure the operator's camera scene keeps exactly its old items and no graphic source
		// exists.
		if (!ok) {
			QCOMPARE(cameraItemNames(), items);
			QVERIFY(!sourceByName(kProbeGraphicName));
			return;
		}
		QVERIFY(tagged(kProbeGraphicName));
		QCOMPARE(graphicUrl(), QString("http://127.0.0.1:4321/cap0/index.html"));
		// In bound mode the graphic and the night cover are added after the operator's own items.
		QCOMPARE(cameraItemNames(), (items + QStringList{kProbeGraphicName, kNightCoverName}));
		QVERIFY(!sourceByName(kProbeSceneName)); // the operator's scene is used, no probe scene
		QVERIFY(!sourceByName(kProbeMusicName));
	}

	void boundFitsOnlyNewItems()
	{
		setUpBound();
		QVERIFY(prepare());
		for (const char *name : {kProbeGraphicName, kNightCoverName}) {
			const obs_transform_info info = transformOf(name);
			// Items that preparation adds are stretched to 1280 by 720 at x = 0.
			QCOMPARE(info.bounds_type, OBS_BOUNDS_STRETCH);
			QCOMPARE(info.bounds.x, 1280.0f);
			QCOMPARE(info.bounds.y, 720.0f);
			QCOMPARE(info.pos.x, 0.0f);
		}
		QVERIFY(coverIsValid());

		// the operator moves both; a later preparation leaves them where they are
		for (const char *name : {kProbeGraphicName, kNightCoverName}) {
			obs_transform_info info = transformOf(name);
			info.pos.x = 40;
			info.bounds.x = 640;
			obs_sceneitem_set_info2(cameraItem(name).get(), &info);
		}
		QVERIFY(prepare(5555, "cap1"));
		for (const char *name : {kProbeGraphicName, kNightCoverName}) {
			QCOMPARE(transformOf(name).pos.x, 40.0f);
			QCOMPARE(transformOf(name).bounds.x, 640.0f);
		}
		QCOMPARE(graphicUrl(), QString("http://127.0.0.1:5555/cap1/index.html"));

		// an item the operator removed is added again, and only that one is stretched
		obs_sceneitem_remove(cameraItem(kProbeGraphicName).get());
		QVERIFY(prepare());
		QCOMPARE(transformOf(kProbeGraphicName).bounds.x, 1280.0f);
		QCOMPARE(transformOf(kNightCoverName).bounds.x, 640.0f);
	}

	void reloadPressesRefreshWithoutCache()
	{
		writeFile("tone.wav");
		reloadProbeGraphic(); // nothing to press yet
		QVERIFY(prepare());
		SourceRef graphic = sourceByName(kProbeGraphicName);
		// Preparation itself presses no refresh; each reload afterwards adds exactly one.
		QCOMPARE(test::browserRefreshCount(graphic.get()), 0);
		reloadProbeGraphic();
		QCOMPARE(test::browserRefreshCount(graphic.get()), 1);
		reloadProbeGraphic();
		QCOMPARE(test::browserRefreshCount(graphic.get()), 2);
	}

	void graphicVisibility_data()
	{
		QTest::addColumn<bool>("bound");
		QTest::newRow("probe mode") << false;
		QTest::newRow("bound mode") << true;
	}

	void graphicVisibility()
	{
		QFETCH(bool, bound);
		if (bound)
			setUpBound();
		writeFile("tone.wav");
		QVERIFY(prepare());
		QVERIFY(obs_sceneitem_visible(cameraItem(kProbeGraphicName).get()));
		// The visibility is that of the graphic's item in the camera scene, checked in both probe
		// and bound mode.
		setProbeGraphicVisible(false);
		QVERIFY(!obs_sceneitem_visible(cameraItem(kProbeGraphicName).get()));
		setProbeGraphicVisible(true);
		QVERIFY(obs_sceneitem_visible(cameraItem(kProbeGraphicName).get()));
	}

	void preparationRefusesAForeignProbeScene()
	{
		// SourceRef holds the reference that obs_scene_create returned. The scene has the probe
		// scene's name but no owner tag, so preparation must refuse it and create no music either.
		SourceRef scene(obs_scene_get_source(obs_scene_create(kProbeSceneName)));
		writeFile("tone.wav");
		QVERIFY(!prepare());
		QVERIFY(!sourceByName(kProbeMusicName));
	}
};

QTEST_MAIN(ProbeFixturesTest)
#include "test_probe_fixtures.moc"
