/* Scenes of the OBS stand-in: the canvas's reference, items and their order, the deferred work of
 * a frame (first-render transforms, crop, pruning of removed sources) and video info. */
#include "signal_recorder.hpp"

#include <QTest>

#include <cmath>
#include <limits>

// Registers the enum so it can be a QFETCH column type.
Q_DECLARE_METATYPE(obs_order_movement)

class TestStandinScenes : public QObject {
	Q_OBJECT

private slots:
	void init();
	void cleanupTestCase();

	void newItemDefaults();
	void orderMovements_data();
	void orderMovements();
	void enumerationAndFindWalkBottomUp();
	void addRefusesNullRemovedAndRecursion();
	void firstRenderTransform_data();
	void firstRenderTransform();
	void synchronousTransformSettlesTheFirstRender();
	void cropIsDeferredAndClamped();
	void nonFiniteScaleIsIgnored();
	void removedSourcesArePrunedAtTheNextFrame();
	void itemRemoveFiresOnceAndItemRefsKeepItAlive();
	void canvasHoldsScenesUntilRemoved();
	void sceneDestructionRemovesItsItems();
	void videoInfoAndSceneSize();

private:
	// Position 0 is the bottom, counted upward.
	static int64_t orderOf(obs_sceneitem_t *item) { return obs_sceneitem_get_order_position(item); }
};

namespace {

// Collects names in enumeration order, which the tests show runs from the bottom item up.
QStringList itemNames(obs_scene_t *scene)
{
	QStringList names;
	obs_scene_enum_items(
	    scene,
	    [](obs_scene_t *, obs_sceneitem_t *item, void *param) {
		    static_cast<QStringList *>(param)->append(
			QString::fromUtf8(obs_source_get_name(obs_sceneitem_get_source(item))));
		    return true;
	    },
	    &names);
	return names;
}

// Width and height come from settings; passing 0 gives a source with no size.
obs_source_t *colorSource(const char *name, int width, int height)
{
	DataRef settings;
	obs_data_set_int(settings.get(), "width", width);
	obs_data_set_int(settings.get(), "height", height);
	return obs_source_create("color_source", name, settings.get(), nullptr);
}

} // namespace

void TestStandinScenes::init()
{
	standin::reset();
}

void TestStandinScenes::cleanupTestCase()
{
	standin::reset();
}

void TestStandinScenes::newItemDefaults()
{
	obs_scene_t *scene = obs_scene_create("Scene");
	SourceRef a(colorSource("A", 10, 10));
	SourceRef b(colorSource("B", 10, 10));
	obs_sceneitem_t *first = obs_scene_add(scene, a.get());
	// One source, two items: ids 1 and 2, and the later item sits above at position 1.
	obs_sceneitem_t *second = obs_scene_add(scene, a.get()); /* one source, two items */

	QCOMPARE(obs_sceneitem_get_id(first), int64_t(1));
	QCOMPARE(obs_sceneitem_get_id(second), int64_t(2));
	QCOMPARE(orderOf(second), int64_t(1)); /* added at the top */
	QCOMPARE(obs_sceneitem_get_scene(first), scene);
	QCOMPARE(obs_sceneitem_get_source(first), a.get());
	// Three references: the SourceRef and one for each of the two items.
	QCOMPARE(standin::sourceRefCount(a.get()), 3L);
	QVERIFY(obs_sceneitem_visible(first));

	obs_transform_info info;
	obs_sceneitem_get_info2(first, &info);
	QCOMPARE(info.pos.x, 0.0f);
	QCOMPARE(info.pos.y, 0.0f);
	QCOMPARE(info.rot, 0.0f);
	QCOMPARE(info.scale.x, 1.0f);
	QCOMPARE(info.scale.y, 1.0f);
	QCOMPARE(info.alignment, uint32_t(OBS_ALIGN_TOP | OBS_ALIGN_LEFT));
	QCOMPARE(info.bounds_type, OBS_BOUNDS_NONE);
	QCOMPARE(info.bounds_alignment, 0u);
	QCOMPARE(info.bounds.x, 0.0f);
	QVERIFY(!info.crop_to_bounds);
	// The crop is pre-filled with 1s, so a zero sum proves the getter wrote every side.
	obs_sceneitem_crop crop{1, 1, 1, 1};
	obs_sceneitem_get_crop(first, &crop);
	QCOMPARE(crop.left + crop.top + crop.right + crop.bottom, 0);
	obs_scene_release(scene);
}

void TestStandinScenes::orderMovements_data()
{
	QTest::addColumn<QString>("moved");
	QTest::addColumn<obs_order_movement>("movement");
	QTest::addColumn<QStringList>("expected");

	/* start: A (bottom), B, C (top) */
	QTest::newRow("up") << "A" << OBS_ORDER_MOVE_UP << QStringList({"B", "A", "C"});
	QTest::newRow("up, already top") << "C" << OBS_ORDER_MOVE_UP << QStringList({"A", "B", "C"});
	QTest::newRow("down") << "C" << OBS_ORDER_MOVE_DOWN << QStringList({"A", "C", "B"});
	QTest::newRow("down, already bottom") << "A" << OBS_ORDER_MOVE_DOWN << QStringList({"A", "B", "C"});
	QTest::newRow("top") << "A" << OBS_ORDER_MOVE_TOP << QStringList({"B", "C", "A"});
	QTest::newRow("bottom") << "C" << OBS_ORDER_MOVE_BOTTOM << QStringList({"C", "A", "B"});
}

void TestStandinScenes::orderMovements()
{
	QFETCH(QString, moved);
	QFETCH(obs_order_movement, movement);
	QFETCH(QStringList, expected);

	obs_scene_t *scene = obs_scene_create("Scene");
	for (const char *name : {"A", "B", "C"}) {
		// The SourceRef drops its reference at the end of each pass, leaving each item as the
		// holder.
		SourceRef source(colorSource(name, 10, 10));
		obs_scene_add(scene, source.get());
	}
	SignalRecorder recorder;
	recorder.watch(obs_scene_get_source(scene), {"reorder"});
	obs_sceneitem_t *item = obs_scene_find_source(scene, moved.toUtf8().constData());

	obs_sceneitem_set_order(item, movement);

	QCOMPARE(itemNames(scene), expected);
	// The moved item's position equals its index in the bottom-up list. In row "top", A ends at
	// index 2.
	QCOMPARE(orderOf(item), int64_t(expected.indexOf(moved)));
	QCOMPARE(recorder.count("reorder"), 1); /* also when nothing moved */
	// The reorder signal carries the scene but no item.
	QCOMPARE(recorder.calls().front().scene, static_cast<void *>(scene));
	QVERIFY(!recorder.calls().front().item);
	obs_scene_release(scene);
}

void TestStandinScenes::enumerationAndFindWalkBottomUp()
{
	obs_scene_t *scene = obs_scene_create("Scene");
	SourceRef logo(colorSource("Logo", 10, 10));
	SourceRef other(colorSource("Other", 10, 10));
	obs_sceneitem_t *lower = obs_scene_add(scene, logo.get());
	obs_scene_add(scene, other.get());
	obs_scene_add(scene, logo.get());

	QCOMPARE(itemNames(scene), QStringList({"Logo", "Other", "Logo"}));
	// With two items for Logo, find returns the lower one, the first added.
	QCOMPARE(obs_scene_find_source(scene, "Logo"), lower);
	// Name matching is case-sensitive.
	QVERIFY(!obs_scene_find_source(scene, "logo"));
	QVERIFY(!obs_scene_find_source(nullptr, "Logo"));

	/* an item may remove itself from inside the enumeration */
	obs_scene_enum_items(
	    scene,
	    [](obs_scene_t *, obs_sceneitem_t *item, void *) {
		    // Removing the current item must not break the walk; every item is visited and
		    // removed.
		    obs_sceneitem_remove(item);
		    return true;
	    },
	    nullptr);
	QVERIFY(itemNames(scene).isEmpty());
	obs_scene_release(scene);
}

void TestStandinScenes::addRefusesNullRemovedAndRecursion()
{
	obs_scene_t *outer = obs_scene_create("Outer");
	obs_scene_t *inner = obs_scene_create("Inner");
	SourceRef removed(colorSource("Removed", 10, 10));
	obs_source_remove(removed.get());

	QVERIFY(!obs_scene_add(outer, nullptr));
	QVERIFY(!obs_scene_add(nullptr, removed.get()));
	QVERIFY(!obs_scene_add(outer, removed.get()));
	// A scene cannot contain itself. After Inner goes into Outer, adding Outer to Inner would form
	// a cycle and is refused.
	QVERIFY(!obs_scene_add(outer, obs_scene_get_source(outer)));
	QVERIFY(obs_scene_add(outer, obs_scene_get_source(inner)));
	QVERIFY(!obs_scene_add(inner, obs_scene_get_source(outer)));
	QCOMPARE(itemNames(inner), QStringList());
	obs_scene_release(outer);
	obs_scene_release(inner);
}

/* A new item's transform is computed at its first render, on the graphics thread, only when its
 * source already has a size. */
void TestStandinScenes::firstRenderTransform_data()
{
	QTest::addColumn<int>("width");
	QTest::addColumn<int>("transforms");

	// The width is used for both width and height, so 0 gives a source with no size and no
	// first-render transform.
	QTest::newRow("sized source") << 64 << 1;
	QTest::newRow("source without size") << 0 << 0;
}

void TestStandinScenes::firstRenderTransform()
{
	QFETCH(int, width);
	QFETCH(int, transforms);

	obs_scene_t *scene = obs_scene_create("Scene");
	SourceRef source(colorSource("Color", width, width));
	SignalRecorder recorder;
	recorder.watch(obs_scene_get_source(scene), {"item_add", "item_transform"});

	obs_sceneitem_t *item = obs_scene_add(scene, source.get());
	QCOMPARE(recorder.names(), std::vector<std::string>({"item_add"}));
	// item_add is emitted synchronously on the thread that called obs_scene_add.
	QVERIFY(recorder.calls().front().thread == std::this_thread::get_id());
	QCOMPARE(recorder.calls().front().item, static_cast<void *>(item));

	standin::runFrame();
	QCOMPARE(recorder.count("item_transform"), transforms);
	standin::runFrame(); /* once only */
	QCOMPARE(recorder.count("item_transform"), transforms);
	for (const SignalRecorder::Call &call : recorder.calls()) {
		if (call.signal == "item_transform") {
			QVERIFY(call.onGraphicsThread);
			QCOMPARE(call.item, static_cast<void *>(item));
		}
	}
	obs_scene_release(scene);
}

void TestStandinScenes::synchronousTransformSettlesTheFirstRender()
{
	obs_scene_t *scene = obs_scene_create("Scene");
	SourceRef source(colorSource("Color", 64, 64));
	obs_sceneitem_t *item = obs_scene_add(scene, source.get());
	SignalRecorder recorder;
	recorder.watch(obs_scene_get_source(scene), {"item_transform"});

	obs_transform_info info;
	obs_sceneitem_get_info2(item, &info);
	info.pos.x = 100.0f;
	// A transform set directly is signalled at once on the test thread and settles the pending
	// first-render transform. The next frame emits nothing more, and pos.x stays 100.
	obs_sceneitem_set_info2(item, &info);
	QCOMPARE(recorder.count("item_transform"), 1);
	QVERIFY(!recorder.calls().front().onGraphicsThread);

	standin::runFrame();
	QCOMPARE(recorder.count("item_transform"), 1);
	obs_sceneitem_get_info2(item, &info);
	QCOMPARE(info.pos.x, 100.0f);
	obs_scene_release(scene);
}

void TestStandinScenes::cropIsDeferredAndClamped()
{
	obs_scene_t *scene = obs_scene_create("Scene");
	SourceRef source(colorSource("Color", 0, 0));
	obs_sceneitem_t *item = obs_scene_add(scene, source.get());
	SignalRecorder recorder;
	recorder.watch(obs_scene_get_source(scene), {"item_transform"});

	// The negative left is clamped to 0 and the crop is stored at once. Its item_transform is
	// deferred to the next frame on the graphics thread, even for a source with no size.
	obs_sceneitem_crop crop{-5, 10, 0, 3};
	obs_sceneitem_set_crop(item, &crop);
	obs_sceneitem_crop stored;
	obs_sceneitem_get_crop(item, &stored);
	QCOMPARE(stored.left, 0);
	QCOMPARE(stored.top, 10);
	QCOMPARE(stored.bottom, 3);
	QCOMPARE(recorder.count("item_transform"), 0);

	standin::runFrame();
	QCOMPARE(recorder.count("item_transform"), 1);
	QVERIFY(recorder.calls().front().onGraphicsThread);

	obs_sceneitem_set_crop(item, &stored); /* equal: nothing */
	standin::runFrame();
	QCOMPARE(recorder.count("item_transform"), 1);
	obs_scene_release(scene);
}

void TestStandinScenes::nonFiniteScaleIsIgnored()
{
	obs_scene_t *scene = obs_scene_create("Scene");
	SourceRef source(colorSource("Color", 10, 10));
	obs_sceneitem_t *item = obs_scene_add(scene, source.get());
	obs_transform_info info;
	obs_sceneitem_get_info2(item, &info);
	// An infinite x discards the whole new scale, so y stays 1 although 2 is finite. The rotation
	// is still applied.
	info.scale.x = std::numeric_limits<float>::infinity();
	info.scale.y = 2.0f;
	info.rot = 45.0f;
	obs_sceneitem_set_info2(item, &info);

	obs_sceneitem_get_info2(item, &info);
	QCOMPARE(info.scale.x, 1.0f);
	QCOMPARE(info.scale.y, 1.0f);
	QCOMPARE(info.rot, 45.0f);
	obs_scene_release(scene);
}

void TestStandinScenes::removedSourcesArePrunedAtTheNextFrame()
{
	obs_scene_t *scene = obs_scene_create("Scene");
	SourceRef kept(colorSource("Kept", 0, 0));
	SourceRef gone(colorSource("Gone", 0, 0));
	obs_scene_add(scene, kept.get());
	obs_sceneitem_t *item = obs_scene_add(scene, gone.get());
	SignalRecorder recorder;
	recorder.watch(obs_scene_get_source(scene), {"item_remove"});

	// Removing the source leaves its item in place; pruning waits for the next frame.
	obs_source_remove(gone.get());
	QCOMPARE(itemNames(scene), QStringList({"Kept", "Gone"}));
	QCOMPARE(recorder.count("item_remove"), 0);

	standin::runFrame();
	QCOMPARE(itemNames(scene), QStringList({"Kept"}));
	QCOMPARE(recorder.count("item_remove"), 1);
	QCOMPARE(recorder.calls().front().item, static_cast<void *>(item));
	QVERIFY(recorder.calls().front().onGraphicsThread);
	// After pruning, only the SourceRef still holds Gone.
	QCOMPARE(standin::sourceRefCount(gone.get()), 1L);

	/* the same without a frame */
	obs_source_remove(kept.get());
	// A direct prune does the same work at once, on the test thread.
	obs_scene_prune_sources(scene);
	QVERIFY(itemNames(scene).isEmpty());
	QVERIFY(!recorder.calls().back().onGraphicsThread);
	obs_scene_release(scene);
}

void TestStandinScenes::itemRemoveFiresOnceAndItemRefsKeepItAlive()
{
	obs_scene_t *scene = obs_scene_create("Scene");
	SourceRef source(colorSource("Color", 0, 0));
	obs_sceneitem_t *item = obs_scene_add(scene, source.get());
	// The extra reference keeps the item object usable after it leaves the scene.
	obs_sceneitem_addref(item);
	SignalRecorder recorder;
	recorder.watch(obs_scene_get_source(scene), {"item_remove"});

	obs_sceneitem_remove(item);
	// A second remove emits nothing.
	obs_sceneitem_remove(item);

	QCOMPARE(recorder.count("item_remove"), 1);
	QVERIFY(!obs_sceneitem_get_scene(item));
	QCOMPARE(obs_sceneitem_get_source(item), source.get());
	// A detached item refuses changes, and set_visible returns false.
	QVERIFY(!obs_sceneitem_set_visible(item, false));
	// Two references: the SourceRef and the item kept by the extra reference. Releasing the item
	// drops the count to 1.
	QCOMPARE(standin::sourceRefCount(source.get()), 2L);
	obs_sceneitem_release(item);
	QCOMPARE(standin::sourceRefCount(source.get()), 1L);
	obs_scene_release(scene);
}

void TestStandinScenes::canvasHoldsScenesUntilRemoved()
{
	obs_scene_t *scene = obs_scene_create("Scene");
	obs_source_t *source = obs_scene_get_source(scene);
	QCOMPARE(obs_scene_from_source(source), scene);
	QCOMPARE(obs_source_get_type(source), OBS_SOURCE_TYPE_SCENE);
	QVERIFY(!(obs_source_get_output_flags(source) & OBS_SOURCE_AUDIO));
	obs_weak_source_t *weak = obs_source_get_weak_source(source);

	// The canvas's reference keeps the scene alive after the creation reference is released.
	obs_scene_release(scene);
	QVERIFY(!obs_weak_source_expired(weak));
	SourceRef found(obs_get_source_by_name("Scene"));
	QCOMPARE(found.get(), source);
	// The lookup returned its own reference, released here so the canvas is the only holder left.
	obs_source_release(found.release());

	// Removing the scene drops the canvas's reference, which was the last one, so the weak
	// reference expires.
	obs_source_remove(source);
	QVERIFY(obs_weak_source_expired(weak));
	obs_weak_source_release(weak);
}

void TestStandinScenes::sceneDestructionRemovesItsItems()
{
	obs_scene_t *scene = obs_scene_create("Scene");
	obs_source_t *sceneSource = obs_scene_get_source(scene);
	SourceRef source(colorSource("Color", 0, 0));
	obs_scene_add(scene, source.get());
	SignalRecorder recorder;
	recorder.watch(sceneSource, {"destroy", "item_remove"});

	obs_source_remove(sceneSource);
	obs_scene_release(scene);
	// Destruction is deferred until drained. It emits "destroy" first, then "item_remove" for the
	// items, after which only the SourceRef holds the color source.
	standin::drainDestruction();

	QCOMPARE(recorder.names(), std::vector<std::string>({"destroy", "item_remove"}));
	QCOMPARE(standin::sourceRefCount(source.get()), 1L);
}

void TestStandinScenes::videoInfoAndSceneSize()
{
	obs_video_info ovi{};
	QVERIFY(obs_get_video_info(&ovi));
	// The video size starts at 1280 by 720.
	QCOMPARE(ovi.base_width, 1280u);
	QCOMPARE(ovi.base_height, 720u);

	standin::setVideoSize(1920, 1080);
	// A scene created after the size change reports the new size.
	obs_scene_t *scene = obs_scene_create("Scene");
	QCOMPARE(obs_source_get_width(obs_scene_get_source(scene)), 1920u);
	QCOMPARE(obs_source_get_height(obs_scene_get_source(scene)), 1080u);

	standin::setVideoInitialized(false);
	obs_video_info untouched{};
	// 7 marks the struct; when video is not initialized the call returns false and leaves the
	// struct unwritten.
	untouched.base_width = 7;
	QVERIFY(!obs_get_video_info(&untouched));
	QCOMPARE(untouched.base_width, 7u);
	obs_scene_release(scene);
}

QTEST_GUILESS_MAIN(TestStandinScenes)
#include "test_standin_scenes.moc"
