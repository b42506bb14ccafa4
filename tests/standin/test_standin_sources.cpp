/* Sources of the OBS stand-in: signals and when they fire, references, names, filters, settings
 * and the behaviour of the individual source types. */
#include "signal_recorder.hpp"

#include <QColor>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

#include <chrono>
#include <cmath>
#include <cstring>
#include <future>

class TestStandinSources : public QObject {
	Q_OBJECT

private slots:
	void initTestCase();
	void init();
	void cleanupTestCase();

	void setterSignals_data();
	void setterSignals();
	void volumeHandlerSeesOldValueAndMayChangeIt();
	void updateTiming_data();
	void updateTiming();
	void removedVideoSourceNeverGetsItsDeferredUpdate();
	void weakReferenceOutlivesRemovalButNotLastRelease();
	void uuidsAndUniqueNames();
	void renameReportsFinalAndPreviousName();
	void enumSourcesListsPublicInputsInCreationOrder();
	void filtersOrderLookupAndPrivacy();
	void filterCompatibility_data();
	void filterCompatibility();
	void lastReleaseDetachesFiltersSynchronously();
	void privateSettingsAlwaysExist();
	void dataNumbersStringsAndDefaults();
	void imageSizeFromFile_data();
	void imageSizeFromFile();
	void imageReloadIsDeferredAndRetransformsItems();
	void browserRefreshButtonCountsPresses();
	void unknownSourceIdStillCreatesASource();
	void calldataLayoutAndSizeChecks();
	void signalDispatchOrderDuplicatesAndDisconnect();
	void volumeSignalRunsOnTheCallingThread();
	void automaticFramesRunWithoutBeingAsked();
	void resetDropsEverythingStillReferenced();

private:
	// Holds the generated image files and is deleted with its contents when the fixture is
	// destroyed.
	QTemporaryDir m_dir;
	// The 37 x 21 image; its width and height both differ from the 50 x 10 one, so a size check
	// shows which file is loaded.
	QString m_png37x21;
	QString m_png50x10;
	// Path of a file that cannot be decoded as an image, so an image source reading it stays 0 x
	// 0.
	QString m_corrupt;
};

namespace {

// Returns true if any captured log line has exactly this level and contains text as a substring;
// returns false on an empty log. Callers clear the log first when older lines could match.
bool hasLogLine(int level, const std::string &text)
{
	for (const standin::LogLine &line : standin::logLines()) {
		if (line.level == level && line.message.find(text) != std::string::npos)
			return true;
	}
	return false;
}

// Finds the parent in the collectionState() snapshot by comparing uuid strings and returns its
// filter names in the order the snapshot lists them. The result is empty if the parent is missing
// or has no filters.
QJsonArray filterNames(obs_source_t *parent)
{
	QJsonArray names;
	for (const QJsonValue &source : standin::collectionState().value("sources").toArray()) {
		if (source.toObject().value("uuid").toString() != QString::fromUtf8(obs_source_get_uuid(parent)))
			continue;
		for (const QJsonValue &filter : source.toObject().value("filters").toArray())
			names.append(filter.toObject().value("name"));
	}
	return names;
}

// State for one onMute connection: the handler it is connected to, the shared list the ids are
// appended to, its own id, and an optional slot to disconnect while the signal is being emitted.
struct MuteSlot {
	signal_handler_t *handler;
	std::vector<int> *order;
	int id;
	MuteSlot *victim;
};

// Records its id, then disconnects the (onMute, victim) pair if a victim is set. This shows what
// happens when a later handler is removed in the middle of the same emission.
void onMute(void *data, calldata_t *)
{
	auto *slot = static_cast<MuteSlot *>(data);
	slot->order->push_back(slot->id);
	if (slot->victim)
		signal_handler_disconnect(slot->handler, "mute", onMute, slot->victim);
}

} // namespace

void TestStandinSources::initTestCase()
{
	QVERIFY(m_dir.isValid());
	m_png37x21 = m_dir.filePath("a.png");
	m_png50x10 = m_dir.filePath("b.png");
	m_corrupt = m_dir.filePath("corrupt.png");
	// A 37 x 21 ARGB image filled with one colour; QImage::save picks the file format from the
	// .png suffix.
	QImage a(37, 21, QImage::Format_ARGB32);
	a.fill(QColor(10, 20, 30));
	QVERIFY(a.save(m_png37x21));
	QImage b(50, 10, QImage::Format_RGB32);
	b.fill(Qt::white);
	QVERIFY(b.save(m_png50x10));
	// Written by hand rather than through QImage, so the file exists but cannot be decoded; the
	// file is closed when the QFile goes out of scope.
	QFile corrupt(m_corrupt);
	QVERIFY(corrupt.open(QIODevice::WriteOnly));
	corrupt.write("\x89PNG\r\n\x1a\nnot really a picture");
}

void TestStandinSources::init()
{
	// Clears every source, name, uuid and log line, so names such as "Cam 2" and the log checks do
	// not depend on earlier tests.
	standin::reset();
}

void TestStandinSources::cleanupTestCase()
{
	// Also resets after the last test, so nothing that a test leaked stays referenced at exit.
	standin::reset();
}

/* Which setters emit when nothing changes, and which only a frame later. */
void TestStandinSources::setterSignals_data()
{
	// The action is a key for the if-chain in setterSignals.
	QTest::addColumn<QString>("action");
	QTest::addColumn<QString>("signal");
	// sync is the signal count right after the action; afterFrame is the total count after one
	// runFrame(), so 1 and 1 means the frame added nothing.
	QTest::addColumn<int>("sync");
	QTest::addColumn<int>("afterFrame");

	// Mute, volume and enable emit even when the value does not change.
	QTest::newRow("mute, unchanged") << "mute same"
					 << "mute" << 1 << 1;
	QTest::newRow("mute, changed") << "mute on"
				       << "mute" << 1 << 1;
	QTest::newRow("volume, unchanged") << "volume same"
					   << "volume" << 1 << 1;
	QTest::newRow("enable, unchanged") << "enable same"
					   << "enable" << 1 << 1;
	// Renaming to the current name is the only unchanged setter in the table that emits nothing at
	// all.
	QTest::newRow("rename, unchanged") << "rename same"
					   << "rename" << 0 << 0;
	QTest::newRow("rename, changed") << "rename new"
					 << "rename" << 1 << 1;
	QTest::newRow("remove, twice") << "remove twice"
				       << "remove" << 1 << 1;
	// An audio input's update signal fires at once; a video input's fires only in the next frame.
	QTest::newRow("update, audio input") << "update audio"
					     << "update" << 1 << 1;
	QTest::newRow("update, video input") << "update video"
					     << "update" << 0 << 1;
	QTest::newRow("visible, unchanged") << "visible same"
					    << "item_visible" << 0 << 0;
	QTest::newRow("visible, changed") << "visible off"
					  << "item_visible" << 1 << 1;
	// Writing back the same transform still emits item_transform immediately, while an unchanged
	// crop emits nothing and a new crop emits only after a frame.
	QTest::newRow("transform, unchanged") << "transform same"
					      << "item_transform" << 1 << 1;
	QTest::newRow("crop, unchanged") << "crop same"
					 << "item_transform" << 0 << 0;
	QTest::newRow("crop, changed") << "crop new"
				       << "item_transform" << 0 << 1;
	// The item is the scene's only one, so it is already on top; moving it up changes nothing, yet
	// reorder still fires once.
	QTest::newRow("order, no movement") << "order top up"
					    << "reorder" << 1 << 1;
}

void TestStandinSources::setterSignals()
{
	QFETCH(QString, action);
	QFETCH(QString, signal);
	QFETCH(int, sync);
	QFETCH(int, afterFrame);

	SourceRef mic(obs_source_create("pulse_input_capture", "Mic", nullptr, nullptr));
	// With no "file" setting, the image source stays 0 x 0.
	SourceRef picture(obs_source_create("image_source", "Picture", nullptr, nullptr)); /* 0 x 0 */
	obs_scene_t *scene = obs_scene_create("Scene");
	obs_sceneitem_t *item = obs_scene_add(scene, picture.get());
	QVERIFY(item);

	SignalRecorder recorder;
	// Both sources are watched for the same signals, so a row counts a signal from either one; for
	// example, "update video" counts the picture's update.
	for (obs_source_t *s : {mic.get(), picture.get()})
		recorder.watch(s, {"mute", "volume", "enable", "rename", "remove", "update"});
	recorder.watch(obs_scene_get_source(scene), {"item_visible", "item_transform", "reorder"});

	if (action == "mute same") {
		obs_source_set_muted(mic.get(), false);
	} else if (action == "mute on") {
		obs_source_set_muted(mic.get(), true);
		QVERIFY(obs_source_muted(mic.get()));
	} else if (action == "volume same") {
		obs_source_set_volume(mic.get(), 1.0f);
	} else if (action == "enable same") {
		obs_source_set_enabled(mic.get(), true);
	} else if (action == "rename same") {
		obs_source_set_name(mic.get(), "Mic");
	} else if (action == "rename new") {
		obs_source_set_name(mic.get(), "Desk mic");
	} else if (action == "remove twice") {
		// The second remove emits nothing, so the "remove twice" row expects a count of 1.
		obs_source_remove(mic.get());
		obs_source_remove(mic.get());
		QVERIFY(obs_source_removed(mic.get()));
	} else if (action == "update audio") {
		obs_source_update(mic.get(), nullptr);
	} else if (action == "update video") {
		obs_source_update(picture.get(), nullptr);
	} else if (action == "visible same") {
		// The return value reports whether the visibility changed: false here for the same value,
		// true below for a new one.
		QVERIFY(!obs_sceneitem_set_visible(item, true));
	} else if (action == "visible off") {
		QVERIFY(obs_sceneitem_set_visible(item, false));
	} else if (action == "transform same") {
		obs_transform_info info;
		// Reads the item's current transform and writes it back unchanged.
		obs_sceneitem_get_info2(item, &info);
		obs_sceneitem_set_info2(item, &info);
	} else if (action == "crop same") {
		// A zero-filled crop equals the new item's crop, so this is the "unchanged" case.
		obs_sceneitem_crop crop{};
		obs_sceneitem_set_crop(item, &crop);
	} else if (action == "crop new") {
		// The four values are the crop fields in aggregate order.
		obs_sceneitem_crop crop{4, 0, 0, 2};
		obs_sceneitem_set_crop(item, &crop);
	} else if (action == "order top up") {
		obs_sceneitem_set_order(item, OBS_ORDER_MOVE_UP);
	} else {
		QFAIL("unknown action");
	}

	// Compares once before the frame and once after, because afterFrame is cumulative and not the
	// frame's own count.
	QCOMPARE(recorder.count(signal.toStdString()), sync);
	standin::runFrame();
	QCOMPARE(recorder.count(signal.toStdString()), afterFrame);
	// Only the scene is released by hand; mic and picture are released by their SourceRef wrappers
	// when the test returns.
	obs_scene_release(scene);
}

// The volume signal is emitted before the new value is stored, and the value stored is then read
// back from the calldata. A handler therefore sees the old volume and can replace the new one.
void TestStandinSources::volumeHandlerSeesOldValueAndMayChangeIt()
{
	SourceRef mic(obs_source_create("pulse_input_capture", "Mic", nullptr, nullptr));
	struct Probe {
		obs_source_t *source;
		float storedDuringSignal = -1.0f;
		double parameter = -1.0;
	} probe{mic.get()};
	auto handler = [](void *data, calldata_t *cd) {
		auto *p = static_cast<Probe *>(data);
		// Reads the stored volume during emission; it is still the default 1.0.
		p->storedDuringSignal = obs_source_get_volume(p->source);
		p->parameter = calldata_float(cd, "volume");
		// Overwrites the parameter, and the setter stores this 0.25 instead of the 0.8 it was
		// given.
		calldata_set_float(cd, "volume", 0.25);
	};
	signal_handler_connect(obs_source_get_signal_handler(mic.get()), "volume", handler, &probe);

	obs_source_set_volume(mic.get(), 0.8f);

	QCOMPARE(probe.storedDuringSignal, 1.0f);
	// The float 0.8f widened to double is not exactly 0.8, so the expected value is built the same
	// way.
	QCOMPARE(probe.parameter, double(0.8f));
	QCOMPARE(obs_source_get_volume(mic.get()), 0.25f);
	// Disconnects before probe goes out of scope, because probe is destroyed before mic and the
	// handler keeps a pointer to it.
	signal_handler_disconnect(obs_source_get_signal_handler(mic.get()), "volume", handler, &probe);
}

/* Video sources update on the graphics thread one frame later, merged; others at once; scenes
 * and unknown types never. Settings merge immediately in every case. */
void TestStandinSources::updateTiming_data()
{
	// sync and afterFrame count update signals for two updates in a row.
	QTest::addColumn<QString>("id");
	QTest::addColumn<int>("sync");
	QTest::addColumn<int>("afterFrame");

	// Two updates to a video source become one deferred signal: 0 right away, 1 after the frame.
	QTest::newRow("image") << "image_source" << 0 << 1;
	QTest::newRow("browser") << "browser_source" << 0 << 1;
	// An audio input emits once per update, immediately, so both counts are 2.
	QTest::newRow("audio input") << "pulse_input_capture" << 2 << 2;
	QTest::newRow("scene") << "scene" << 0 << 0;
	QTest::newRow("unknown type") << "not_a_loaded_type" << 0 << 0;
}

void TestStandinSources::updateTiming()
{
	QFETCH(QString, id);
	QFETCH(int, sync);
	QFETCH(int, afterFrame);

	SourceRef source(obs_source_create(id.toUtf8().constData(), "Source", nullptr, nullptr));
	SignalRecorder recorder;
	recorder.watch(source.get(), {"update"});

	// Two updates with different "note" values; the settings merge at once, so "second" can be
	// read back before any frame.
	for (const char *value : {"first", "second"}) {
		DataRef change;
		obs_data_set_string(change.get(), "note", value);
		obs_source_update(source.get(), change.get());
	}
	DataRef settings(obs_source_get_settings(source.get()));
	QCOMPARE(obs_data_get_string(settings.get(), "note"), "second");
	QCOMPARE(recorder.count("update"), sync);

	standin::runFrame();
	QCOMPARE(recorder.count("update"), afterFrame);
	// Rows with no calls skip this loop; for the others, deferred signals (sync 0) must come from
	// the graphics thread, and immediate ones from the test thread.
	for (const SignalRecorder::Call &call : recorder.calls()) {
		bool deferred = sync == 0;
		QCOMPARE(call.onGraphicsThread, deferred);
		QCOMPARE(call.thread == std::this_thread::get_id(), !deferred);
	}
}

void TestStandinSources::removedVideoSourceNeverGetsItsDeferredUpdate()
{
	SourceRef picture(obs_source_create("image_source", "Picture", nullptr, nullptr));
	SignalRecorder recorder;
	recorder.watch(picture.get(), {"update"});
	// Queues a deferred update; removing the source before the frame discards it, so the recorder
	// sees no update.
	obs_source_update(picture.get(), nullptr);
	obs_source_remove(picture.get());
	standin::runFrame();
	QCOMPARE(recorder.count("update"), 0);
}

// Removal keeps a source reachable by weak reference, name and uuid; the last release cuts all
// three at once, while "destroy" comes later on another thread.
void TestStandinSources::weakReferenceOutlivesRemovalButNotLastRelease()
{
	// Created with one reference, which the final obs_source_release() below drops.
	obs_source_t *source = obs_source_create("pulse_input_capture", "Mic", nullptr, nullptr);
	std::string uuid = obs_source_get_uuid(source);
	obs_weak_source_t *weak = obs_source_get_weak_source(source);
	SignalRecorder recorder;
	recorder.watch(source, {"remove", "destroy"});

	obs_source_remove(source);
	QCOMPARE(recorder.count("remove"), 1);
	// The weak lookup returns a new strong reference, released on the next line but one.
	obs_source_t *again = obs_weak_source_get_source(weak);
	QCOMPARE(again, source);
	QVERIFY(obs_source_removed(again));
	obs_source_release(again);
	SourceRef byName(obs_get_source_by_name("Mic"));
	SourceRef byUuid(obs_get_source_by_uuid(uuid.c_str()));
	QCOMPARE(byName.get(), source);
	QCOMPARE(byUuid.get(), source);
	// release() takes each pointer out of its SourceRef so these references are dropped now rather
	// than at scope end; this makes the later obs_source_release() the last one.
	obs_source_release(byName.release());
	obs_source_release(byUuid.release());

	obs_source_release(source);
	/* at once, before "destroy" has been delivered */
	QVERIFY(obs_weak_source_expired(weak));
	// After the last release, the weak reference also fails to give a source.
	QVERIFY(!obs_weak_source_get_source(weak));
	QVERIFY(!obs_get_source_by_name("Mic"));
	QVERIFY(!obs_get_source_by_uuid(uuid.c_str()));

	// Delivers the queued destruction; "destroy" must come from a thread that is neither the test
	// thread nor the graphics thread.
	standin::drainDestruction();
	QCOMPARE(recorder.count("destroy"), 1);
	SignalRecorder::Call destroy = recorder.calls().back();
	QVERIFY(destroy.thread != std::this_thread::get_id());
	QVERIFY(!destroy.onGraphicsThread);
	// The weak reference has its own lifetime and is freed separately, after the source is gone.
	obs_weak_source_release(weak);
}

// Inputs share one name table, so clashing names get " 2" and " 3", even for an unknown type.
// Scenes and filters are outside that table and keep "Cam".
void TestStandinSources::uuidsAndUniqueNames()
{
	SourceRef first(obs_source_create("image_source", "Cam", nullptr, nullptr));
	SourceRef second(obs_source_create("image_source", "Cam", nullptr, nullptr));
	SourceRef third(obs_source_create("not_a_loaded_type", "Cam", nullptr, nullptr));
	obs_scene_t *scene = obs_scene_create("Cam");
	SourceRef filter(obs_source_create("color_filter_v2", "Cam", nullptr, nullptr));

	QCOMPARE(obs_source_get_name(first.get()), "Cam");
	QCOMPARE(obs_source_get_name(second.get()), "Cam 2");
	QCOMPARE(obs_source_get_name(third.get()), "Cam 3");
	/* scenes and filters live outside the inputs' namespace */
	QCOMPARE(obs_source_get_name(obs_scene_get_source(scene)), "Cam");
	QCOMPARE(obs_source_get_name(filter.get()), "Cam");

	QString uuid = QString::fromUtf8(obs_source_get_uuid(first.get()));
	// 36 characters, all lowercase and parseable by QUuid; two sources never share one.
	QCOMPARE(uuid.size(), 36);
	QCOMPARE(uuid, uuid.toLower());
	QVERIFY(!QUuid::fromString(uuid).isNull());
	QVERIFY(uuid != QString::fromUtf8(obs_source_get_uuid(second.get())));

	/* by name: inputs first, then scenes; never filters. By uuid: everything alive. */
	SourceRef byName(obs_get_source_by_name("Cam"));
	QCOMPARE(byName.get(), first.get());
	// Removing an input leaves it in the name table, so the lookup below still finds it.
	obs_source_remove(first.get()); /* a removed input is still in the table */
	SourceRef stillFirst(obs_get_source_by_name("Cam"));
	QCOMPARE(stillFirst.get(), first.get());
	// Filters are never found by name but are found by uuid.
	SourceRef filterByUuid(obs_get_source_by_uuid(obs_source_get_uuid(filter.get())));
	QCOMPARE(filterByUuid.get(), filter.get());

	obs_source_t *sceneSource = obs_scene_get_source(scene);
	// Renamed to a distinct name because inputs are searched before scenes, and "Cam" would return
	// the first input.
	obs_source_set_name(sceneSource, "Main");
	SourceRef sceneByName(obs_get_source_by_name("Main"));
	QCOMPARE(sceneByName.get(), sceneSource);
	obs_source_release(sceneByName.release());
	// Unlike an input, a removed scene leaves the name table immediately.
	obs_source_remove(sceneSource); /* a removed scene leaves the name table at once */
	QVERIFY(!obs_get_source_by_name("Main"));
	obs_scene_release(scene);
}

// Renaming onto a taken name gives a suffix; the rename signal reports the final name, not the one
// asked for, along with the previous name.
void TestStandinSources::renameReportsFinalAndPreviousName()
{
	SourceRef taken(obs_source_create("image_source", "Logo", nullptr, nullptr));
	SourceRef other(obs_source_create("image_source", "Other", nullptr, nullptr));
	struct Seen {
		std::string next, previous;
	} seen;
	auto handler = [](void *data, calldata_t *cd) {
		auto *s = static_cast<Seen *>(data);
		s->next = calldata_string(cd, "new_name");
		s->previous = calldata_string(cd, "prev_name");
	};
	signal_handler_connect(obs_source_get_signal_handler(other.get()), "rename", handler, &seen);
	// Kept to show that the old name's storage is still valid after the rename.
	const char *oldPointer = obs_source_get_name(other.get());

	obs_source_set_name(other.get(), "Logo");

	// "Logo" is taken, so the final name is "Logo 2".
	QCOMPARE(obs_source_get_name(other.get()), "Logo 2");
	QCOMPARE(seen.next, std::string("Logo 2"));
	QCOMPARE(seen.previous, std::string("Other"));
	QCOMPARE(oldPointer, "Other"); /* old name pointers stay valid */
	signal_handler_disconnect(obs_source_get_signal_handler(other.get()), "rename", handler, &seen);
}

// obs_enum_sources lists inputs in creation order, including removed and unknown-type ones, and
// leaves out scenes and filters; here that gives A, B, U.
void TestStandinSources::enumSourcesListsPublicInputsInCreationOrder()
{
	SourceRef a(obs_source_create("image_source", "A", nullptr, nullptr));
	obs_scene_t *scene = obs_scene_create("Scene");
	SourceRef b(obs_source_create("pulse_input_capture", "B", nullptr, nullptr));
	SourceRef filter(obs_source_create("color_filter_v2", "F", nullptr, nullptr));
	SourceRef unknown(obs_source_create("not_a_loaded_type", "U", nullptr, nullptr));
	obs_source_remove(b.get());

	QStringList names;
	obs_enum_sources(
	    [](void *param, obs_source_t *source) {
		    static_cast<QStringList *>(param)->append(QString::fromUtf8(obs_source_get_name(source)));
		    // Returning true keeps the enumeration going.
		    return true;
	    },
	    &names);
	QCOMPARE(names, QStringList({"A", "B", "U"}));
	obs_scene_release(scene);
}

// Filters are kept newest first, adding one twice is ignored, and a lookup by name returns the
// first match in that order. The parent holds a reference to each attached filter.
void TestStandinSources::filtersOrderLookupAndPrivacy()
{
	SourceRef picture(obs_source_create("image_source", "Picture", nullptr, nullptr));
	SourceRef older(obs_source_create("color_filter_v2", "Look", nullptr, nullptr));
	SourceRef newer(obs_source_create("color_filter_v2", "Look", nullptr, nullptr));
	SourceRef other(obs_source_create("color_filter_v2", "Other", nullptr, nullptr));
	SignalRecorder recorder;
	recorder.watch(picture.get(), {"filter_add", "filter_remove"});

	obs_source_filter_add(picture.get(), older.get());
	obs_source_filter_add(picture.get(), newer.get());
	obs_source_filter_add(picture.get(), other.get());
	// The duplicate add emits no filter_add and does not change the count of 3.
	obs_source_filter_add(picture.get(), other.get()); /* already there: nothing */

	QCOMPARE(recorder.count("filter_add"), 3);
	QCOMPARE(obs_source_filter_count(picture.get()), size_t(3));
	QCOMPARE(filterNames(picture.get()), QJsonArray({"Other", "Look", "Look"})); /* newest first */
	// Two filters are named "Look"; the newer one comes first, so it is the one returned.
	SourceRef found(obs_source_get_filter_by_name(picture.get(), "Look"));
	QCOMPARE(found.get(), newer.get());
	// Two references: this test's SourceRef and the parent's; removal drops the count back to 1.
	QCOMPARE(standin::sourceRefCount(older.get()), 2L); /* ours and the parent's */
	QCOMPARE(obs_source_get_type(older.get()), OBS_SOURCE_TYPE_FILTER);

	// "Other" is only a filter name, so the lookup by name fails.
	QVERIFY(!obs_get_source_by_name("Other"));
	SourceRef byUuid(obs_get_source_by_uuid(obs_source_get_uuid(other.get())));
	QCOMPARE(byUuid.get(), other.get());

	obs_source_filter_remove(picture.get(), older.get());
	// The second remove emits nothing because the filter is no longer attached.
	obs_source_filter_remove(picture.get(), older.get()); /* not attached any more: nothing */
	QCOMPARE(recorder.count("filter_remove"), 1);
	QCOMPARE(standin::sourceRefCount(older.get()), 1L);
	QCOMPARE(filterNames(picture.get()), QJsonArray({"Other", "Look"}));
}

void TestStandinSources::filterCompatibility_data()
{
	// accepted says whether adding the filter to the parent should succeed.
	QTest::addColumn<QString>("parent");
	QTest::addColumn<QString>("filter");
	QTest::addColumn<bool>("accepted");

	QTest::newRow("video filter, image") << "image_source"
					     << "color_filter_v2" << true;
	QTest::newRow("video filter, scene") << "scene"
					     << "color_filter_v2" << true;
	// A video filter is refused on an audio-only input but accepted on video sources, scenes and
	// unknown types.
	QTest::newRow("video filter, audio input") << "pulse_input_capture"
						   << "color_filter_v2" << false;
	// An audio filter is refused on an image source but accepted on a media source.
	QTest::newRow("audio filter, image") << "image_source"
					     << "gain_filter" << false;
	QTest::newRow("audio filter, media") << "ffmpeg_source"
					     << "gain_filter" << true;
	QTest::newRow("video filter, unknown type") << "not_a_loaded_type"
						    << "color_filter_v2" << true;
}

void TestStandinSources::filterCompatibility()
{
	QFETCH(QString, parent);
	QFETCH(QString, filter);
	QFETCH(bool, accepted);

	SourceRef source(obs_source_create(parent.toUtf8().constData(), "Parent", nullptr, nullptr));
	SourceRef effect(obs_source_create(filter.toUtf8().constData(), "Effect", nullptr, nullptr));
	SignalRecorder recorder;
	recorder.watch(source.get(), {"filter_add"});
	// Cleared right before the add, so the empty-log check covers only this call.
	standin::clearLog();

	obs_source_filter_add(source.get(), effect.get());

	// A refused filter is neither attached nor announced.
	QCOMPARE(obs_source_filter_count(source.get()), size_t(accepted ? 1 : 0));
	QCOMPARE(recorder.count("filter_add"), accepted ? 1 : 0);
	QVERIFY(standin::logLines().empty()); /* an incompatible filter is refused silently */
}

// The last release of a parent detaches its filters at once on the calling thread, before
// destruction is drained; the filter's reference count drops to 1, the test's own.
void TestStandinSources::lastReleaseDetachesFiltersSynchronously()
{
	obs_source_t *picture = obs_source_create("image_source", "Picture", nullptr, nullptr);
	SourceRef filter(obs_source_create("color_filter_v2", "Look", nullptr, nullptr));
	obs_source_filter_add(picture, filter.get());
	SignalRecorder recorder;
	recorder.watch(picture, {"filter_remove", "destroy"});

	// Drops the parent's only reference, which was taken by obs_source_create.
	obs_source_release(picture);

	QCOMPARE(recorder.count("filter_remove"), 1);
	QVERIFY(recorder.calls().front().thread == std::this_thread::get_id());
	QCOMPARE(standin::sourceRefCount(filter.get()), 1L);
	standin::drainDestruction();
	// Signal order: filter_remove during release, then destroy once drainDestruction() runs.
	QCOMPARE(recorder.names(), std::vector<std::string>({"filter_remove", "destroy"}));
}

// Private settings exist even when never set, and the same object is returned every time for
// sources, scenes and scene items. They are separate from normal settings.
void TestStandinSources::privateSettingsAlwaysExist()
{
	SourceRef picture(obs_source_create("image_source", "Picture", nullptr, nullptr));
	obs_scene_t *scene = obs_scene_create("Scene");
	obs_sceneitem_t *item = obs_scene_add(scene, picture.get());

	// Three getters are run through the same checks: an input, the scene's source, and a scene
	// item.
	for (auto get : {std::function<obs_data_t *()>([&] { return obs_source_get_private_settings(picture.get()); }),
			 std::function<obs_data_t *()>(
			     [&] { return obs_source_get_private_settings(obs_scene_get_source(scene)); }),
			 std::function<obs_data_t *()>([&] { return obs_sceneitem_get_private_settings(item); })}) {
		DataRef first(get());
		QVERIFY(first.get());
		QVERIFY(!obs_data_has_user_value(first.get(), "checkpoint"));
		// Written through the first reference; the second get returns the same pointer, so the
		// value is visible through it.
		obs_data_set_string(first.get(), "checkpoint", "night-2");
		DataRef second(get());
		QCOMPARE(second.get(), first.get());
		QCOMPARE(obs_data_get_string(second.get(), "checkpoint"), "night-2");
	}
	// The private "checkpoint" value does not appear in the source's normal settings.
	DataRef settings(obs_source_get_settings(picture.get()));
	QVERIFY(!obs_data_has_user_value(settings.get(), "checkpoint"));
	obs_scene_release(scene);
}

// Numeric getters convert between int and double, and a mismatched getter returns a zero value. A
// string set to null still counts as a user value.
void TestStandinSources::dataNumbersStringsAndDefaults()
{
	DataRef data;
	obs_data_set_int(data.get(), "int", 7);
	obs_data_set_double(data.get(), "double", 2.75);
	obs_data_set_string(data.get(), "null", nullptr);
	obs_data_set_bool(data.get(), "flag", true);

	QCOMPARE(obs_data_get_double(data.get(), "int"), 7.0);
	// 2.75 read as an integer gives 2, so the fraction is dropped rather than rounded.
	QCOMPARE(obs_data_get_int(data.get(), "double"), 2LL);
	QCOMPARE(obs_data_get_string(data.get(), "null"), "");
	QVERIFY(obs_data_has_user_value(data.get(), "null"));
	QCOMPARE(obs_data_get_string(data.get(), "missing"), "");
	QCOMPARE(obs_data_get_string(data.get(), "int"), ""); /* another type */
	// A bool read as an integer gives 0, not 1.
	QCOMPARE(obs_data_get_int(data.get(), "flag"), 0LL);
	// A null data object reads as an empty string instead of failing.
	QCOMPARE(obs_data_get_string(nullptr, "x"), "");
	obs_data_erase(data.get(), "flag");
	QVERIFY(!obs_data_has_user_value(data.get(), "flag"));

	/* a type's defaults are read like values but are not user values */
	SourceRef browser(obs_source_create("browser_source", "Page", nullptr, nullptr));
	DataRef settings(obs_source_get_settings(browser.get()));
	// The browser type's default width reads as 800 but is not a user value.
	QCOMPARE(obs_data_get_int(settings.get(), "width"), 800LL);
	QVERIFY(!obs_data_has_user_value(settings.get(), "width"));

	/* the settings object given to create is the one the source keeps */
	DataRef given;
	// The pointers are compared, so the source keeps this exact object rather than a copy.
	SourceRef picture(obs_source_create("image_source", "Picture", given.get(), nullptr));
	DataRef kept(obs_source_get_settings(picture.get()));
	QCOMPARE(kept.get(), given.get());
}

void TestStandinSources::imageSizeFromFile_data()
{
	QTest::addColumn<QString>("file");
	QTest::addColumn<uint>("width");
	QTest::addColumn<uint>("height");

	// Each row gives a file path and the size the image source should report after creation.
	QTest::newRow("picture") << m_png37x21 << 37u << 21u;
	QTest::newRow("missing file") << m_dir.filePath("missing.png") << 0u << 0u;
	QTest::newRow("empty path") << QString() << 0u << 0u;
	// Unreadable, missing or empty paths all give 0 x 0 without failing the create.
	QTest::newRow("not a picture") << m_corrupt << 0u << 0u;
}

void TestStandinSources::imageSizeFromFile()
{
	QFETCH(QString, file);
	QFETCH(uint, width);
	QFETCH(uint, height);

	DataRef settings;
	obs_data_set_string(settings.get(), "file", file.toUtf8().constData());
	SourceRef image(obs_source_create("image_source", "Picture", settings.get(), nullptr));

	/* decoded inside create */
	QCOMPARE(obs_source_get_width(image.get()), width);
	QCOMPARE(obs_source_get_height(image.get()), height);
	// The output flags are the same whether the file loaded or not.
	QCOMPARE(obs_source_get_output_flags(image.get()), uint32_t(OBS_SOURCE_VIDEO | OBS_SOURCE_SRGB));
}

// Changing an image source's file is applied only in the next frame, which also emits the update
// and then re-transforms the scene items that show it, both on the graphics thread.
void TestStandinSources::imageReloadIsDeferredAndRetransformsItems()
{
	DataRef settings;
	obs_data_set_string(settings.get(), "file", m_png37x21.toUtf8().constData());
	SourceRef image(obs_source_create("image_source", "Picture", settings.get(), nullptr));
	obs_scene_t *scene = obs_scene_create("Scene");
	obs_scene_add(scene, image.get());
	// Run before the recorder is attached, so the names checked after the next frame come only
	// from the reload.
	standin::runFrame(); /* the new item's first render */

	SignalRecorder recorder;
	recorder.watch(image.get(), {"update"});
	recorder.watch(obs_scene_get_source(scene), {"item_transform"});
	DataRef change;
	obs_data_set_string(change.get(), "file", m_png50x10.toUtf8().constData());
	obs_source_update(image.get(), change.get());

	// Before the frame the source still reports the old 37-pixel width, and no item_transform has
	// fired.
	QCOMPARE(obs_source_get_width(image.get()), 37u);
	QCOMPARE(recorder.count("item_transform"), 0);
	standin::runFrame();
	QCOMPARE(obs_source_get_width(image.get()), 50u);
	QCOMPARE(obs_source_get_height(image.get()), 10u);
	QCOMPARE(recorder.names(), std::vector<std::string>({"update", "item_transform"}));
	for (const SignalRecorder::Call &call : recorder.calls())
		QVERIFY(call.onGraphicsThread);
	obs_scene_release(scene);
}

// Browser size comes from settings, with a default height of 600 when only the width is given.
// Each press of the refresh button is counted.
void TestStandinSources::browserRefreshButtonCountsPresses()
{
	DataRef settings;
	obs_data_set_int(settings.get(), "width", 1024);
	SourceRef browser(obs_source_create("browser_source", "Page", settings.get(), nullptr));
	QCOMPARE(obs_source_get_width(browser.get()), 1024u);
	QCOMPARE(obs_source_get_height(browser.get()), 600u);
	QVERIFY(obs_source_get_output_flags(browser.get()) & OBS_SOURCE_AUDIO);

	obs_properties_t *props = obs_source_properties(browser.get());
	QVERIFY(props);
	obs_property_t *refresh = obs_properties_get(props, "refreshnocache");
	QVERIFY(refresh);
	// Pressed twice, so the count read at the end is 2.
	obs_property_button_clicked(refresh, browser.get());
	obs_property_button_clicked(refresh, browser.get());
	// Clicking a property that is not a button, or a null property, returns false.
	QVERIFY(!obs_property_button_clicked(obs_properties_get(props, "url"), browser.get()));
	QVERIFY(!obs_property_button_clicked(nullptr, browser.get()));
	QVERIFY(!obs_properties_get(props, "no_such_property"));
	obs_properties_destroy(props);

	QCOMPARE(standin::browserRefreshCount(browser.get()), 2);
}

// An unknown source id still creates an input, after logging an error. It has no flags, no size
// and no properties, never emits update, but still merges settings, joins scenes and can be found
// by name.
void TestStandinSources::unknownSourceIdStillCreatesASource()
{
	DataRef settings;
	obs_data_set_string(settings.get(), "url", "https://example.invalid");
	SourceRef source(obs_source_create("obs_browser_not_loaded", "Page", settings.get(), nullptr));

	QVERIFY(source.get());
	QVERIFY(hasLogLine(LOG_ERROR, "Source ID 'obs_browser_not_loaded' not found"));
	QCOMPARE(obs_source_get_id(source.get()), "obs_browser_not_loaded");
	QCOMPARE(obs_source_get_type(source.get()), OBS_SOURCE_TYPE_INPUT);
	QCOMPARE(obs_source_get_output_flags(source.get()), 0u);
	QCOMPARE(obs_source_get_width(source.get()), 0u);
	QVERIFY(!obs_source_properties(source.get()));

	SignalRecorder recorder;
	recorder.watch(source.get(), {"update"});
	DataRef change;
	obs_data_set_int(change.get(), "width", 640);
	// No update signal fires even after a frame, yet the new width merges with the "url" given at
	// creation.
	obs_source_update(source.get(), change.get());
	standin::runFrame();
	QCOMPARE(recorder.count("update"), 0);
	DataRef merged(obs_source_get_settings(source.get()));
	QCOMPARE(obs_data_get_int(merged.get(), "width"), 640LL);
	QCOMPARE(obs_data_get_string(merged.get(), "url"), "https://example.invalid");

	obs_scene_t *scene = obs_scene_create("Scene");
	QVERIFY(obs_scene_add(scene, source.get()));
	SourceRef byName(obs_get_source_by_name("Page"));
	QCOMPARE(byName.get(), source.get());
	obs_scene_release(scene);
}

// Each calldata record is a name size that counts the terminating NUL, the name bytes, a value
// size and the value bytes. Reads succeed only when the requested size matches the stored size.
void TestStandinSources::calldataLayoutAndSizeChecks()
{
	calldata_t cd;
	calldata_init(&cd);
	calldata_set_bool(&cd, "on", true);
	calldata_set_string(&cd, "name", "cam");
	calldata_set_float(&cd, "volume", 0.5);

	/* first record: name size, "on\0", value size 1, the byte */
	size_t nameSize, valueSize;
	memcpy(&nameSize, cd.stack, sizeof(size_t));
	// "on" plus its NUL gives a name size of 3.
	QCOMPARE(nameSize, size_t(3));
	QCOMPARE(reinterpret_cast<const char *>(cd.stack + sizeof(size_t)), "on");
	// The value size follows the name; with an 8-byte size_t it starts at byte 8 + 3 = 11.
	memcpy(&valueSize, cd.stack + sizeof(size_t) + 3, sizeof(size_t));
	QCOMPARE(valueSize, sizeof(bool));

	long long asInt = 0;
	// The stored float is not the size of an int, so the read fails and asInt is not relied on.
	QVERIFY(!calldata_get_data(&cd, "volume", &asInt, sizeof(int))); /* a different size */
	QCOMPARE(calldata_float(&cd, "volume"), 0.5);
	QCOMPARE(calldata_string(&cd, "name"), "cam");
	// Replacing a string with a longer one is read back whole.
	calldata_set_string(&cd, "name", "a longer name");
	QCOMPARE(calldata_string(&cd, "name"), "a longer name");
	QVERIFY(calldata_bool(&cd, "on"));
	// The bool record's size differs from a pointer's, so the pointer read fails.
	QVERIFY(!calldata_ptr(&cd, "on"));
	calldata_set_string(&cd, "name", nullptr);
	// A string set to null reads back as null, the same as a missing name.
	QVERIFY(!calldata_string(&cd, "name"));
	QVERIFY(!calldata_string(&cd, "missing"));
	calldata_free(&cd);
}

// Handlers run in connection order, a repeated (callback, data) pair is connected only once, and a
// handler disconnected during an emission is not called later in that emission.
void TestStandinSources::signalDispatchOrderDuplicatesAndDisconnect()
{
	SourceRef mic(obs_source_create("pulse_input_capture", "Mic", nullptr, nullptr));
	signal_handler_t *handler = obs_source_get_signal_handler(mic.get());
	std::vector<int> order;
	MuteSlot c{handler, &order, 3, nullptr};
	// b disconnects c during the first emission, so c never runs, and the order is 1, 2.
	MuteSlot b{handler, &order, 2, &c}; /* disconnects c while "mute" is being emitted */
	MuteSlot a{handler, &order, 1, nullptr};
	signal_handler_connect(handler, "mute", onMute, &a);
	signal_handler_connect(handler, "mute", onMute, &b);
	signal_handler_connect(handler, "mute", onMute, &a); /* a duplicate pair is ignored */
	signal_handler_connect(handler, "mute", onMute, &c);

	obs_source_set_muted(mic.get(), true);
	QCOMPARE(order, std::vector<int>({1, 2}));
	order.clear();
	// Muting again with the same value still emits, and c stays disconnected, so the order is
	// again 1, 2.
	obs_source_set_muted(mic.get(), true);
	QCOMPARE(order, std::vector<int>({1, 2}));

	standin::clearLog();
	// Connecting to a signal the handler does not declare logs a warning naming the signal.
	signal_handler_connect(handler, "no_such_signal", onMute, &a);
	QVERIFY(hasLogLine(LOG_WARNING, "no_such_signal"));
	// c is already disconnected by b, so only a and b are left to disconnect.
	signal_handler_disconnect(handler, "mute", onMute, &a);
	signal_handler_disconnect(handler, "mute", onMute, &b);
}

// The volume signal is emitted synchronously on whichever thread calls the setter, here a worker
// thread.
void TestStandinSources::volumeSignalRunsOnTheCallingThread()
{
	SourceRef mic(obs_source_create("pulse_input_capture", "Mic", nullptr, nullptr));
	SignalRecorder recorder;
	recorder.watch(mic.get(), {"volume"});
	std::thread::id worker;
	std::thread thread([&] {
		worker = std::this_thread::get_id();
		obs_source_set_volume(mic.get(), 0.5f);
	});
	// join() comes before worker is read, so the worker thread's write to worker is complete and
	// visible.
	thread.join();
	QCOMPARE(recorder.count("volume"), 1);
	QVERIFY(recorder.calls().front().thread == worker);
	QCOMPARE(obs_source_get_volume(mic.get()), 0.5f);
}

// A nonzero frame rate runs frames on the graphics thread without runFrame(), so a queued video
// update is delivered on its own.
void TestStandinSources::automaticFramesRunWithoutBeingAsked()
{
	SourceRef picture(obs_source_create("image_source", "Picture", nullptr, nullptr));
	std::promise<bool> updated;
	auto onUpdate = [](void *data, calldata_t *) {
		static_cast<std::promise<bool> *>(data)->set_value(standin::isGraphicsThread());
	};
	signal_handler_connect(obs_source_get_signal_handler(picture.get()), "update", onUpdate, &updated);
	// The update is queued before frames start and stays pending until the first automatic frame.
	obs_source_update(picture.get(), nullptr);

	standin::setFrameRate(120);
	std::future<bool> result = updated.get_future();
	// Waits up to ten seconds for the graphics thread to deliver the update; the result says
	// whether the handler ran on the graphics thread.
	QCOMPARE(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
	QVERIFY(result.get());
	// Setting the rate to 0 stops the automatic frames before the promise is disconnected and goes
	// out of scope.
	standin::setFrameRate(0);
	signal_handler_disconnect(obs_source_get_signal_handler(picture.get()), "update", onUpdate, &updated);
}

/* A test that leaks references must not leak memory past reset (the sanitizer build checks). */
void TestStandinSources::resetDropsEverythingStillReferenced()
{
	// Every reference taken below is left unreleased on purpose: the creation references, the
	// attached filter, the extra item and scene references, the weak reference and the scene
	// itself.
	obs_source_t *picture = obs_source_create("image_source", "Picture", nullptr, nullptr);
	obs_source_t *filter = obs_source_create("color_filter_v2", "Look", nullptr, nullptr);
	obs_source_filter_add(picture, filter);
	obs_scene_t *scene = obs_scene_create("Scene");
	obs_sceneitem_addref(obs_scene_add(scene, picture));
	obs_source_get_weak_source(picture);
	obs_source_get_ref(obs_scene_get_source(scene));
	obs_source_remove(picture);

	// reset() must drop all of these references, so that afterward no name lookup succeeds and the
	// snapshot lists no scenes.
	standin::reset();

	QVERIFY(!obs_get_source_by_name("Picture"));
	QVERIFY(!obs_get_source_by_name("Scene"));
	QVERIFY(standin::collectionState().value("scenes").toArray().isEmpty());
	// The reported version string is still this value after reset.
	QCOMPARE(obs_get_version_string(), "32.1.2");
}

QTEST_GUILESS_MAIN(TestStandinSources)
#include "test_standin_sources.moc"
