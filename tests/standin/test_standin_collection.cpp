/* Scene collections of the OBS stand-in: what a save writes comes back exactly on load. */
#include "signal_recorder.hpp"

#include <QColor>
#include <QCoreApplication>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

class TestStandinCollection : public QObject {
	Q_OBJECT

private slots:
	void init();
	void cleanupTestCase();

	void roundTripKeepsEverything();
	void loadedItemsNeedNoTransformAtTheNextFrame();
	void absentFileGivesAnEmptyCollection();
	void unreadableFileIsRefused();
	void switchCollectionSavesClearsAndLoads();

private:
	obs_source_t *buildCollection();
	QTemporaryDir m_dir;
};

namespace {

// Drops the creation reference right after adding, leaving the scene item as the only holder. It
// is only called with sources created in the same expression or just before.
obs_sceneitem_t *addItem(obs_scene_t *scene, obs_source_t *source)
{
	obs_sceneitem_t *item = obs_scene_add(scene, source);
	obs_source_release(source);
	return item;
}

// Releases the data object returned by the private-settings getter once the string is written, so
// only the owning source or item keeps it.
void setPrivate(obs_data_t *data, const char *key, const char *value)
{
	obs_data_set_string(data, key, value);
	obs_data_release(data);
}

} // namespace

void TestStandinCollection::init()
{
	QVERIFY(m_dir.isValid());
	// Resets, points the collection at the temporary directory and deletes any file left there, so
	// a load finds no earlier save unless this test wrote one.
	standin::reset();
	standin::setCollectionDirectory(m_dir.path().toStdString());
	QFile::remove(QString::fromStdString(standin::collectionPath()));
}

void TestStandinCollection::cleanupTestCase()
{
	standin::reset();
}

/* Two scenes (one shown inside the other), inputs of several kinds including an unknown type,
 * filters, and every per-item property, all away from the defaults. Also returns an input that no
 * scene shows, which the caller holds. */
obs_source_t *TestStandinCollection::buildCollection()
{
	// The image is written to disk so the image source has a real file to refer to. qFatal stops
	// the run, because every later comparison would rest on a missing file.
	QString png = m_dir.filePath("logo.png");
	QImage image(40, 30, QImage::Format_ARGB32);
	image.fill(QColor(200, 10, 10));
	if (!image.save(png))
		qFatal("cannot write %s", qPrintable(png));

	obs_scene_t *main = obs_scene_create("Main");
	obs_scene_t *overlay = obs_scene_create("Overlay");
	setPrivate(obs_source_get_private_settings(obs_scene_get_source(main)), "checkpoint",
		   "{\"night\":2,\"phase\":\"vote\"}");

	// Filters "Look" and "Warm" both go on Logo, and "Scene look" goes on Main's own source. Only
	// Look is disabled and given a non-default saturation, so altered and untouched filter state
	// are both compared after the load.
	DataRef imageSettings;
	obs_data_set_string(imageSettings.get(), "file", png.toUtf8().constData());
	obs_source_t *logo = obs_source_create("image_source", "Logo", imageSettings.get(), nullptr);
	setPrivate(obs_source_get_private_settings(logo), "owner", "vantorra");
	obs_source_t *look = obs_source_create("color_filter_v2", "Look", nullptr, nullptr);
	DataRef lookSettings;
	obs_data_set_double(lookSettings.get(), "saturation", -0.35);
	obs_source_update(look, lookSettings.get());
	setPrivate(obs_source_get_private_settings(look), "night_curtain", "on");
	obs_source_set_enabled(look, false);
	obs_source_filter_add(logo, look);
	obs_source_release(look);
	obs_source_t *warm = obs_source_create("color_filter_v2", "Warm", nullptr, nullptr);
	obs_source_filter_add(logo, warm);
	obs_source_release(warm);
	obs_source_t *sceneLook = obs_source_create("color_filter_v2", "Scene look", nullptr, nullptr);
	setPrivate(obs_source_get_private_settings(sceneLook), "owner", "vantorra");
	obs_source_filter_add(obs_scene_get_source(main), sceneLook);
	obs_source_release(sceneLook);

	obs_sceneitem_t *logoItem = addItem(main, logo);
	// Reading the current info first keeps any field not set below at its present value.
	obs_transform_info info;
	obs_sceneitem_get_info2(logoItem, &info);
	info.pos.x = 12.345f;
	info.pos.y = -7.5f;
	info.rot = 33.3f;
	info.scale.x = 0.3f;
	info.scale.y = 1.7f;
	info.alignment = OBS_ALIGN_BOTTOM | OBS_ALIGN_RIGHT;
	info.bounds_type = OBS_BOUNDS_SCALE_INNER;
	info.bounds_alignment = OBS_ALIGN_LEFT;
	info.bounds.x = 640.0f;
	info.bounds.y = 360.0f;
	info.crop_to_bounds = true;
	obs_sceneitem_set_info2(logoItem, &info);
	// Each side gets a different crop value, so swapped sides would show up in the comparison.
	obs_sceneitem_crop crop{1, 2, 3, 4};
	obs_sceneitem_set_crop(logoItem, &crop);
	obs_sceneitem_set_visible(logoItem, false);
	setPrivate(obs_sceneitem_get_private_settings(logoItem), "role", "logo");

	DataRef browserSettings;
	obs_data_set_int(browserSettings.get(), "width", 1024);
	obs_data_set_string(browserSettings.get(), "url", "http://127.0.0.1:4711/player-row");
	obs_sceneitem_t *browserItem =
	    addItem(main, obs_source_create("browser_source", "Player row", browserSettings.get(), nullptr));
	// Overlay is nested in Main, and then Player row moves to the bottom. Main's bottom-up order
	// goes from Logo, Player row, Overlay to Player row, Logo, Overlay, which differs from the
	// order of insertion.
	obs_scene_add(main, obs_scene_get_source(overlay));
	obs_sceneitem_set_order(browserItem, OBS_ORDER_MOVE_BOTTOM);

	DataRef unknownSettings;
	obs_data_set_string(unknownSettings.get(), "text", "kept although the type is missing");
	addItem(overlay, obs_source_create("text_gdiplus_v3", "Caption", unknownSettings.get(), nullptr));
	obs_source_t *mic = obs_source_create("pulse_input_capture", "Mic", nullptr, nullptr);
	obs_source_set_muted(mic, true);
	obs_source_set_volume(mic, 0.3f);
	obs_source_set_enabled(mic, false);
	addItem(overlay, mic);

	// Overlay becomes the current scene, and the round trip checks that name after loading.
	obs_frontend_set_current_scene(obs_scene_get_source(overlay));
	// The scenes stay alive after these releases, held by the canvas and, for Overlay, by its item
	// in Main.
	obs_scene_release(main);
	obs_scene_release(overlay);
	return obs_source_create("ffmpeg_source", "Spare", nullptr, nullptr);
}

void TestStandinCollection::roundTripKeepsEverything()
{
	SourceRef spare(buildCollection());
	// One frame runs first so the deferred first-render work is finished before the save.
	standin::runFrame();
	QVERIFY(standin::saveCollection());
	// The state snapshot taken right after saving is the reference the reloaded collection must
	// match.
	QJsonObject before = standin::collectionState();
	obs_source_release(spare.release()); /* the loaded collection holds it from now on */
	// Five matches the inputs built: Logo, Player row, Caption, Mic and Spare.
	QCOMPARE(before.value("sources").toArray().size(), 5);
	QCOMPARE(before.value("scenes").toArray().size(), 2);

	// Destruction is drained after clearing so removed sources are really gone before the
	// emptiness check.
	standin::clearCollection();
	standin::drainDestruction();
	QVERIFY(standin::collectionState().value("sources").toArray().isEmpty());

	QVERIFY(standin::loadCollection());
	QJsonObject after = standin::collectionState();
	// On a mismatch both documents are printed in full so the differing keys can be found.
	if (after != before) {
		qWarning().noquote() << QJsonDocument(before).toJson();
		qWarning().noquote() << QJsonDocument(after).toJson();
	}
	QCOMPARE(after, before);
	QCOMPARE(after.value("current_scene").toString(), QString("Overlay"));
	QVERIFY(standin::savingEnabled());
}

void TestStandinCollection::loadedItemsNeedNoTransformAtTheNextFrame()
{
	SourceRef spare(buildCollection());
	// Save and load happen with no frame in between. The next frame must then emit no
	// item_transform for the loaded items.
	QVERIFY(standin::saveCollection());
	QVERIFY(standin::loadCollection());

	SourceRef main(obs_get_source_by_name("Main"));
	QVERIFY(main.get());
	// The recorder is declared after main, so it is destroyed first and disconnects while main
	// still holds the source.
	SignalRecorder recorder;
	recorder.watch(main.get(), {"item_transform"});
	standin::runFrame();
	QCOMPARE(recorder.count("item_transform"), 0);
}

void TestStandinCollection::absentFileGivesAnEmptyCollection()
{
	SourceRef leftover(obs_source_create("image_source", "Leftover", nullptr, nullptr));
	// The new name points collectionPath at a file never written. Loading it still succeeds, and
	// it removes sources left from before.
	standin::setCollectionName("Never saved");

	QVERIFY(standin::loadCollection());
	QVERIFY(obs_source_removed(leftover.get()));
	QVERIFY(standin::collectionState().value("sources").toArray().isEmpty());
	QVERIFY(standin::collectionState().value("scenes").toArray().isEmpty());
}

void TestStandinCollection::unreadableFileIsRefused()
{
	QFile file(QString::fromStdString(standin::collectionPath()));
	QVERIFY(file.open(QIODevice::WriteOnly));
	// Invalid JSON makes loadCollection return false instead of loading an empty collection.
	file.write("{ not json");
	file.close();
	QVERIFY(!standin::loadCollection());
}

void TestStandinCollection::switchCollectionSavesClearsAndLoads()
{
	obs_scene_t *scene = obs_scene_create("First scene");
	// The canvas keeps the scene after this release, so it is part of the collection that the
	// switch saves.
	obs_scene_release(scene);
	std::vector<obs_frontend_event> events;
	obs_frontend_add_event_callback(
	    [](obs_frontend_event event, void *data) {
		    static_cast<std::vector<obs_frontend_event> *>(data)->push_back(event);
	    },
	    &events);
	// The path is taken before switching because collectionPath follows the current collection
	// name.
	QString firstPath = QString::fromStdString(standin::collectionPath());

	standin::switchCollection("Second");

	QCOMPARE(events, std::vector<obs_frontend_event>(
			     {OBS_FRONTEND_EVENT_SCENE_COLLECTION_CHANGING, OBS_FRONTEND_EVENT_SCENE_COLLECTION_CLEANUP,
			      OBS_FRONTEND_EVENT_SCENE_LIST_CHANGED, OBS_FRONTEND_EVENT_SCENE_COLLECTION_CHANGED}));
	QVERIFY(QFile::exists(firstPath));
	QCOMPARE(standin::collectionName(), std::string("Second"));
	// Only a null result is expected here, so no reference is taken.
	QVERIFY(!obs_get_source_by_name("First scene"));

	// "Untitled" is the starting collection name, so switching back loads the file saved during
	// the first switch.
	standin::switchCollection("Untitled");
	SourceRef back(obs_get_source_by_name("First scene"));
	QVERIFY(back.get());
}

QTEST_GUILESS_MAIN(TestStandinCollection)
#include "test_standin_collection.moc"
