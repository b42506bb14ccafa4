// The night curtain: its picture, the cover source and item, the checks that make it usable, and
// the privacy effect.
#include "effects/effects_internal.h"
#include "effects/night_curtain.h"
#include "effects_fixture.h"
#include "fixtures/bindings.h"
#include "effects/probe_fixtures.h"

#include <obs-frontend-api.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QTest>

#include <atomic>
#include <csignal>
#include <sys/resource.h>

using namespace vt;

namespace {

QByteArray fileBytes(const QString &path)
{
	QFile file(path);
	return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool near(QRgb actual, const char *expected, int tolerance = 2)
{
	const QColor want(expected);
	return qAbs(qRed(actual) - want.red()) <= tolerance && qAbs(qGreen(actual) - want.green()) <= tolerance &&
	       qAbs(qBlue(actual) - want.blue()) <= tolerance;
}

// The process may write no file longer than `bytes` while this lives; a longer write fails as on
// a full disk (SIGXFSZ is ignored so the write returns an error instead of ending the process).
class FileSizeLimit {
public:
	explicit FileSizeLimit(rlim_t bytes)
	{
		getrlimit(RLIMIT_FSIZE, &saved);
		previousHandler = std::signal(SIGXFSZ, SIG_IGN);
		rlimit limit = saved;
		limit.rlim_cur = bytes;
		setrlimit(RLIMIT_FSIZE, &limit);
	}
	~FileSizeLimit()
	{
		setrlimit(RLIMIT_FSIZE, &saved);
		std::signal(SIGXFSZ, previousHandler);
	}
	FileSizeLimit(const FileSizeLimit &) = delete;
	FileSizeLimit &operator=(const FileSizeLimit &) = delete;

private:
	rlimit saved{};
	void (*previousHandler)(int);
};

} // namespace

class NightCurtainTest : public QObject, protected test::EffectsFixture {
	Q_OBJECT

	QString curtainPath() const { return root() + "/night-curtain.png"; }

	bool ensureInProbeScene()
	{
		SourceRef scene = cameraScene();
		test::OwnChange own(*controller);
		return ensureNightCurtain(root(), obs_scene_from_source(scene.get()));
	}

	// Bound mode, prepared: the cover is stretched over the canvas and the camera scene is on program.
	bool startBound()
	{
		setUpBound();
		return prepare() && attach();
	}

	int coverItems() const { return int(cameraItemNames().count(kNightCoverName)); }

private slots:
	void init() { setUpObs(); }
	void cleanup() { tearDown(); }

	void pictureIsDrawnAsDescribed()
	{
		QVERIFY(renderNightCurtain(curtainPath()));
		const QImage image(curtainPath());
		QCOMPARE(image.size(), QSize(1280, 720));
		QVERIFY(fileBytes(curtainPath()).startsWith("\x89PNG"));

		QVERIFY(near(image.pixel(640, 330), "#263042"));  // the sky's centre
		QVERIFY(near(image.pixel(0, 0), "#090d16"));      // beyond the gradient's radius
		QVERIFY(near(image.pixel(1279, 719), "#090d16")); // likewise
		QVERIFY(near(image.pixel(675, 290), "#d8e2eb"));  // the lit crescent
		QVERIFY(near(image.pixel(620, 260), "#263042"));  // the moon's bitten part

		// "Ночь": light pixels only in the text's box, centred under the moon, about 38 px high
		QRect text;
		for (int y = 0; y < image.height(); ++y) {
			for (int x = 0; x < image.width(); ++x) {
				if (near(image.pixel(x, y), "#f6f7fb", 8))
					text |= QRect(x, y, 1, 1);
			}
		}
		QVERIFY(QRect(0, 345, 1280, 70).contains(text));
		QVERIFY2(qAbs(text.center().x() - 640) <= 2, qPrintable(QString::number(text.center().x())));
		QVERIFY2(text.width() >= 70 && text.width() <= 110, qPrintable(QString::number(text.width())));
		QVERIFY2(text.height() >= 20 && text.height() <= 30, qPrintable(QString::number(text.height())));
	}

	void pictureIsTheSameOnEveryRender()
	{
		QVERIFY(renderNightCurtain(curtainPath()));
		const QByteArray first = fileBytes(curtainPath());
		QVERIFY(renderNightCurtain(curtainPath()));
		QCOMPARE(fileBytes(curtainPath()), first);
	}

	void inPlaceWriteOnAFullDiskLeavesATruncatedPicture()
	{
		// What a direct write does when the disk fills up: a partial PNG stays behind, and as an
		// existing file it would never be rendered again.
		QVERIFY(renderNightCurtain(curtainPath()));
		const QByteArray picture = fileBytes(curtainPath());
		QFile::remove(curtainPath());
		{
			FileSizeLimit limit(1024);
			QFile direct(curtainPath());
			QVERIFY(direct.open(QIODevice::WriteOnly));
			direct.write(picture);
			direct.close();
		}
		QCOMPARE(QFileInfo(curtainPath()).size(), qint64(1024));
		QVERIFY(QImage(curtainPath()).isNull());
	}

	void failedSaveLeavesNoPicture()
	{
		writeFile("tone.wav");
		writeFile("room-tone.wav");
		{
			FileSizeLimit limit(1024);
			QVERIFY(!prepare());
		}
		QVERIFY(!QFileInfo::exists(curtainPath()));
		QVERIFY(!sourceByName(kNightCoverName));

		QVERIFY(prepare()); // the next preparation renders the whole picture
		QCOMPARE(QImage(curtainPath()).size(), QSize(1280, 720));
	}

	// A directory under the picture's name could never be shown: the preparation fails, and says
	// so, rather than set up a cover that stays empty.
	void directoryInThePicturesPlaceFailsThePreparation()
	{
		writeFile("tone.wav");
		writeFile("room-tone.wav");
		QVERIFY(QDir().mkpath(curtainPath()));
		QVERIFY(!prepare());
		QVERIFY(!sourceByName(kNightCoverName));
		QVERIFY(QFileInfo(curtainPath()).isDir());
	}

	void ensureAddsAHiddenItemOnce()
	{
		writeFile("tone.wav");
		writeFile("room-tone.wav");
		QVERIFY(prepare());
		QVERIFY(QFileInfo::exists(curtainPath()));
		QCOMPARE(coverItems(), 1);
		QVERIFY(!coverVisible());
		SourceRef cover = sourceByName(kNightCoverName);
		QCOMPARE(privateString(cover.get(), kOwnerKey), QString(kNightOwnerTag));
		QCOMPARE(privateString(cover.get(), "vt-curtain-file"), curtainPath());
		QCOMPARE(settingString(cover.get(), "file"), curtainPath());
		QVERIFY(coverSourceIsValid());

		const QByteArray picture = fileBytes(curtainPath());
		const QDateTime written = QFileInfo(curtainPath()).lastModified();
		QVERIFY(ensureInProbeScene());
		QCOMPARE(coverItems(), 1);
		QCOMPARE(fileBytes(curtainPath()), picture);
		QCOMPARE(QFileInfo(curtainPath()).lastModified(), written);
	}

	void existingPictureIsUsedAsItIs_data()
	{
		QTest::addColumn<QSize>("size");
		QTest::addColumn<bool>("valid");
		QTest::newRow("another 1280 x 720 picture") << QSize(1280, 720) << true;
		QTest::newRow("a 640 x 360 picture") << QSize(640, 360) << false;
	}

	void existingPictureIsUsedAsItIs()
	{
		QFETCH(QSize, size);
		QFETCH(bool, valid);
		QImage other(size, QImage::Format_RGB32);
		other.fill(Qt::red);
		QVERIFY(other.save(curtainPath()));
		const QByteArray picture = fileBytes(curtainPath());

		QVERIFY(startProbe());
		QCOMPARE(fileBytes(curtainPath()), picture);
		QCOMPARE(coverSourceIsValid(), valid);
		QCOMPARE(effects->applyPrivacy().value("success").toBool(), valid);
		QCOMPARE(effects->applyPhase(true, "closed", false).value("success").toBool(), valid);
	}

	void coverItemFoundByNameOutlivesItsRemoval()
	{
		QVERIFY(startProbe());
		SourceRef scene = cameraScene();
		SceneItemRef item = sceneItemNamed(obs_scene_from_source(scene.get()), kNightCoverName);
		QVERIFY(item);
		const WeakSourceRef cover = weakRef(obs_sceneitem_get_source(item.get()));
		scene.reset();
		{
			// As OBS's graphics thread does once the cover source is removed: the scene lets go
			// of the item.
			test::OwnChange own(*controller);
			obs_sceneitem_remove(item.get());
		}

		// The item is still there for its finder, and so is the source it shows.
		QCOMPARE(itemSourceName(item.get()), QString(kNightCoverName));
		QVERIFY(strongRef(cover.get()));
	}

	void foreignCoverIsRefused()
	{
		SourceRef foreign(obs_source_create("image_source", kNightCoverName, nullptr, nullptr));
		writeFile("tone.wav");
		QVERIFY(!prepare());
		QCOMPARE(coverItems(), 0);
		QVERIFY(!coverIsValid());
	}

	void coverChecks_data()
	{
		QTest::addColumn<QString>("change");
		QTest::newRow("file differs from the recorded one") << "file";
		QTest::newRow("a filter on the cover") << "filter";
		QTest::newRow("cover disabled") << "disabled";
	}

	void coverChecks()
	{
		QFETCH(QString, change);
		QVERIFY(startProbe());
		QVERIFY(coverSourceIsValid());
		SourceRef cover = sourceByName(kNightCoverName);
		if (change == "file") {
			DataRef settings(obs_source_get_settings(cover.get()));
			obs_data_set_string(settings.get(), "file", qPrintable(root() + "/NIGHT-CURTAIN.png"));
		} else if (change == "filter") {
			SourceRef filter(obs_source_create("color_filter_v2", "Operator Filter", nullptr, nullptr));
			obs_source_filter_add(cover.get(), filter.get());
		} else {
			obs_source_set_enabled(cover.get(), false);
		}
		QVERIFY(!coverSourceIsValid());
		const QJsonObject result = effects->applyPrivacy();
		QCOMPARE(result.value("success").toBool(), false);
		QCOMPARE(result.value("cover").toBool(), false);
	}

	void placementTolerances_data()
	{
		QTest::addColumn<QString>("field");
		QTest::addColumn<double>("value");
		QTest::addColumn<bool>("valid");
		QTest::newRow("as fitted") << "none" << 0.0 << true;
		// OBS keeps an item's position and size in steps of half a pixel.
		QTest::newRow("x 0.005") << "x" << 0.005 << true;
		QTest::newRow("x 0.2, back on the half-pixel grid") << "x" << 0.2 << true;
		QTest::newRow("x 0.5") << "x" << 0.5 << false;
		QTest::newRow("y 0.5") << "y" << 0.5 << false;
		QTest::newRow("rotation 0.0009") << "rot" << 0.0009 << true;
		QTest::newRow("rotation 0.002") << "rot" << 0.002 << false;
		QTest::newRow("bounds width 1279.995") << "width" << 1279.995 << true;
		QTest::newRow("bounds width 1279") << "width" << 1279.0 << false;
		QTest::newRow("scale not checked") << "scale" << 2.0 << true;
		QTest::newRow("centre alignment") << "align" << 0.0 << false;
		QTest::newRow("bounds scale inner") << "bounds-type" << 0.0 << false;
		QTest::newRow("crop of one pixel") << "crop" << 1.0 << false;
	}

	void placementTolerances()
	{
		QFETCH(QString, field);
		QFETCH(double, value);
		QFETCH(bool, valid);
		QVERIFY(startBound());
		SceneItemRef item = cameraItem(kNightCoverName);
		QVERIFY(item);
		obs_transform_info info{};
		obs_sceneitem_get_info2(item.get(), &info);
		QCOMPARE(info.bounds_type, OBS_BOUNDS_STRETCH);
		QCOMPARE(info.bounds.x, 1280.0f);
		QCOMPARE(info.bounds.y, 720.0f);
		if (field == "x")
			info.pos.x = float(value);
		else if (field == "y")
			info.pos.y = float(value);
		else if (field == "rot")
			info.rot = float(value);
		else if (field == "width")
			info.bounds.x = float(value);
		else if (field == "scale")
			info.scale.x = float(value);
		else if (field == "align")
			info.alignment = OBS_ALIGN_CENTER;
		else if (field == "bounds-type")
			info.bounds_type = OBS_BOUNDS_SCALE_INNER;
		obs_sceneitem_set_info2(item.get(), &info);
		if (field == "crop") {
			const obs_sceneitem_crop crop{int(value), 0, 0, 0};
			obs_sceneitem_set_crop(item.get(), &crop);
		}
		QCOMPARE(coverPlacementIsValid(), valid);
		QCOMPARE(coverIsValid(), valid);
	}

	// A curtain over part of the canvas shows the room in the rest, in either mode.
	void placementIsCheckedInBothModes_data()
	{
		QTest::addColumn<bool>("bound");
		QTest::newRow("probe mode") << false;
		QTest::newRow("bound mode") << true;
	}

	void placementIsCheckedInBothModes()
	{
		QFETCH(bool, bound);
		QVERIFY(bound ? startBound() : startProbe());
		// The probe scene shows the curtain at its own size until privacy fits it.
		QVERIFY(effects->applyPrivacy().value("success").toBool());
		QVERIFY(coverPlacementIsValid());
		obs_transform_info info{};
		obs_sceneitem_get_info2(cameraItem(kNightCoverName).get(), &info);
		info.pos.x = 100;
		obs_sceneitem_set_info2(cameraItem(kNightCoverName).get(), &info);
		QVERIFY(!coverPlacementIsValid());
	}

	// Privacy puts the curtain on air whole, however the operator left it or the scene: fitted to
	// the canvas, on top, without a show transition, and the camera scene on the program.
	void privacyEstablishesTheCurtain_data()
	{
		QTest::addColumn<bool>("bound");
		QTest::addColumn<QString>("change");
		for (const bool bound : {false, true}) {
			const char *mode = bound ? "bound" : "probe";
			QTest::addRow("%s: moved and shrunk", mode) << bound << "moved";
			QTest::addRow("%s: cropped", mode) << bound << "cropped";
			QTest::addRow("%s: an item above", mode) << bound << "above";
			QTest::addRow("%s: a show transition", mode) << bound << "transition";
			QTest::addRow("%s: another program scene", mode) << bound << "program";
		}
	}

	void privacyEstablishesTheCurtain()
	{
		QFETCH(bool, bound);
		QFETCH(QString, change);
		QVERIFY(bound ? startBound() : startProbe());
		SourceRef camera = cameraScene();
		SceneItemRef item = cameraItem(kNightCoverName);
		obs_scene_t *other = nullptr;
		{
			test::OwnChange own(*controller);
			if (change == "moved") {
				obs_transform_info info{};
				obs_sceneitem_get_info2(item.get(), &info);
				info.pos = {320, 180};
				info.bounds = {640, 360};
				obs_sceneitem_set_info2(item.get(), &info);
			} else if (change == "cropped") {
				const obs_sceneitem_crop crop{0, 0, 200, 0};
				obs_sceneitem_set_crop(item.get(), &crop);
			} else if (change == "above") {
				SourceRef wall(obs_source_create("color_source_v3", "Wall", nullptr, nullptr));
				QVERIFY(addToScene(obs_scene_from_source(camera.get()), wall.get()));
			} else if (change == "transition") {
				SourceRef fade(obs_source_create_private("fade_transition", "Fade", nullptr));
				obs_sceneitem_set_transition(item.get(), true, fade.get());
				obs_sceneitem_set_transition_duration(item.get(), true, 8000);
			} else {
				other = obs_scene_create("Intermission");
				obs_frontend_set_current_scene(obs_scene_get_source(other));
			}
		}
		QVERIFY(!coverIsValid() || itemsAboveCover() != 0 || obs_sceneitem_get_transition(item.get(), true));

		const QJsonObject result = effects->applyPrivacy();
		QVERIFY2(result.value("success").toBool(), QJsonDocument(result).toJson().constData());
		QVERIFY(coverIsValid());
		QVERIFY(coverVisible());
		QCOMPARE(itemsAboveCover(), 0);
		QVERIFY(!obs_sceneitem_get_transition(item.get(), true));
		SourceRef program(obs_frontend_get_current_scene());
		QCOMPARE(program.get(), camera.get());
		if (other)
			obs_scene_release(other);
	}

	// A render delay on the camera scene delays the curtain too: privacy says so.
	void renderDelayIsAProblem()
	{
		QVERIFY(startBound());
		SourceRef camera = cameraScene();
		DataRef settings(obs_data_create());
		obs_data_set_int(settings.get(), "delay_ms", 500);
		SourceRef delay(obs_source_create("gpu_delay", "Delay", settings.get(), nullptr));
		QVERIFY(delay);
		obs_source_filter_add(camera.get(), delay.get());
		QVERIFY(effects->applyPrivacy().value("success").toBool());
		QCOMPARE(effects->takeCoverProblem(), QString("privacy-render-delay"));
		QCOMPARE(effects->takeCoverProblem(), QString());
		obs_source_set_enabled(delay.get(), false);
		effects->applyPrivacy();
		QCOMPARE(effects->takeCoverProblem(), QString());
	}

	void preparedCoverDoesNotComeBackAsAnOperatorChange_data()
	{
		QTest::addColumn<bool>("bound");
		QTest::newRow("probe mode") << false;
		QTest::newRow("bound mode") << true;
	}

	void preparedCoverDoesNotComeBackAsAnOperatorChange()
	{
		QFETCH(bool, bound);
		if (bound) {
			QVERIFY(startBound());
		} else {
			QVERIFY(startProbe());
			// placement is that of a new item: the transform was only computed, not changed
			obs_transform_info info{};
			obs_sceneitem_get_info2(cameraItem(kNightCoverName).get(), &info);
			QCOMPARE(info.pos.x, 0.0f);
			QCOMPARE(info.scale.x, 1.0f);
			QCOMPARE(info.alignment, uint32_t(OBS_ALIGN_LEFT | OBS_ALIGN_TOP));
			QCOMPARE(info.bounds_type, OBS_BOUNDS_NONE);
		}
		frame();
		frame();
		QCOMPARE(manualEffects().size(), 0);
		QVERIFY(effects->applyPrivacy().value("success").toBool());
		frame();
		QCOMPARE(manualEffects().size(), 0);
	}

	void plainAddOfTheCoverIsNotAnOperatorChange()
	{
		// An item of a sized source added inside the window gets its transform at the first
		// render, on OBS's graphics thread after the window has closed: that moves nothing.
		QVERIFY(startProbe());
		frame(); // the probe scene's own first render
		SourceRef scene = cameraScene();
		std::atomic<int> deferred{0};
		auto count = [](void *data, calldata_t *) {
			if (test::isGraphicsThread())
				++*static_cast<std::atomic<int> *>(data);
		};
		signal_handler_connect(obs_source_get_signal_handler(scene.get()), "item_transform", count, &deferred);
		{
			test::OwnChange own(*controller);
			SourceRef cover = sourceByName(kNightCoverName); // outlives its item
			obs_sceneitem_remove(cameraItem(kNightCoverName).get());
			obs_sceneitem_t *item = obs_scene_add(obs_scene_from_source(scene.get()), cover.get());
			QVERIFY(item);
			obs_sceneitem_set_visible(item, false);
		}
		QCOMPARE(manualEffects().size(), 0);
		frame();
		signal_handler_disconnect(obs_source_get_signal_handler(scene.get()), "item_transform", count,
					  &deferred);
		QCOMPARE(deferred.load(), 1);
		QCOMPARE(manualEffects().size(), 0);
	}

	void readdedCoverItemDoesNotComeBack()
	{
		QVERIFY(startProbe());
		SourceRef cover = sourceByName(kNightCoverName); // the existing source gets a new item
		{
			test::OwnChange own(*controller);
			obs_sceneitem_remove(cameraItem(kNightCoverName).get());
		}
		QVERIFY(ensureInProbeScene());
		QCOMPARE(coverItems(), 1);
		QCOMPARE(obs_sceneitem_get_source(cameraItem(kNightCoverName).get()), cover.get());
		frame();
		QCOMPARE(manualEffects().size(), 0);
	}

	void privacyClosesTheCurtainOnTop()
	{
		QVERIFY(startProbe());
		QJsonObject result = effects->applyPrivacy();
		QCOMPARE(result.value("success").toBool(), true);
		QCOMPARE(result.value("cover").toBool(), true);
		QCOMPARE(cameraItemNames().last(), QString(kNightCoverName));
		QCOMPARE(effects->savedCoverState(), std::optional<bool>(false));

		// privacy touches neither the mutes nor the filter
		QCOMPARE(result.value("grayscale").toBool(), false);
		QVERIFY(!obs_source_muted(sourceByName(kProbeMusicName).get()));

		// a second privacy keeps the restore value taken by the first
		result = effects->applyPrivacy();
		QCOMPARE(result.value("success").toBool(), true);
		QCOMPARE(effects->savedCoverState(), std::optional<bool>(false));
		QCOMPARE(effects->exportBaseline(), (QJsonObject{{"mutes", QJsonObject()}, {"curtain", false}}));
		frame();
		QCOMPARE(manualEffects().size(), 0);
	}

	void coverVisibilityFollowsTheOperatorTool()
	{
		// The driver's "manual-effect" sets the cover without the window: that is the operator's.
		QVERIFY(startProbe());
		QVERIFY(setCoverVisible(true));
		QVERIFY(coverVisible());
		frame();
		QCOMPARE(manualFields(), QStringList{"cover"});
		QVERIFY(setCoverVisible(false));
		QVERIFY(!coverVisible());
		frame();
		// Hidden again at once: the same gesture, held once.
		QCOMPARE(manualFields(), QStringList{"cover"});
	}
};

QTEST_MAIN(NightCurtainTest)
#include "test_night_curtain.moc"
