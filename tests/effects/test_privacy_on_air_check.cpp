// The privacy curtain's on-air check against the program real OBS composes: what it takes for the
// expected picture, what it reports as a difference, and when it stops.
#include "effects/effects_internal.h"
#include "effects/night_curtain.h"
#include "effects/privacy_on_air_check.h"
#include "effects/probe_fixtures.h"
#include "base/obs_ref.h"
#include "plugin_fixture.h"
#include "warm_film_lut.h"

#include <obs-frontend-api.h>

#include <QColor>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QSaveFile>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <optional>

using namespace vt;

namespace {

constexpr int kWaitMs = 10000;
// Samples that must all match before a case counts as matching: half a second of the program.
constexpr int kQuietSamples = 5;

enum class Change {
	None,
	ReplaceFile,
	ImageAbove,
	CoverFilter,
	CoverHidden,
	CoverMoved,
	RoomPatch,
	FaintRoom,
	TenthRoom,
};

enum class Picture { Curtain, Bars };

// Where the image placed above the cover goes.
const QRect kAbove(480, 240, 320, 240);
// A 64 x 64 patch of the room placed as badly as can be for 40 px cells: 8 px into one, so that no
// cell is more than 80 % covered in either direction.
const QRect kPatch(648, 368, 64, 64);

// A daylight picture unlike the curtain: a warm gradient with a large disc, in the format the file
// name says (artwork comes as JPEG).
bool writeDayPicture(const QString &path, QSize size = QSize(kCurtainWidth, kCurtainHeight))
{
	QImage image(size, QImage::Format_RGB32);
	QPainter painter(&image);
	QLinearGradient sky(0, 0, 0, size.height());
	sky.setColorAt(0, QColor("#8fc6ff"));
	sky.setColorAt(1, QColor("#ffe6a8"));
	painter.fillRect(image.rect(), sky);
	painter.setRenderHint(QPainter::Antialiasing);
	painter.setBrush(QColor("#ffb020"));
	painter.setPen(Qt::NoPen);
	painter.drawEllipse(
	    QRectF(size.width() * 0.34, size.height() * 0.22, size.height() * 0.55, size.height() * 0.55));
	painter.end();
	QSaveFile file(path);
	return file.open(QIODevice::WriteOnly) && image.save(&file, nullptr, 85) && file.commit();
}

// Saturated colour bars over a grid of 80 px squares: colour shows in gray, and a picture placed a
// few pixels off differs in many cells.
bool writeBars(const QString &path)
{
	const QColor colours[] = {"#ff2020", "#20ff20", "#2040ff", "#ffff20",
				  "#ff20ff", "#20ffff", "#ffffff", "#101010"};
	QImage image(kCurtainWidth, kCurtainHeight, QImage::Format_RGB32);
	QPainter painter(&image);
	for (int i = 0; i < 8; ++i)
		painter.fillRect(QRect(i * 160, 0, 160, kCurtainHeight), colours[i]);
	for (int y = 0; y < kCurtainHeight; y += 80) {
		for (int x = (y / 80) % 2 * 80; x < kCurtainWidth; x += 160)
			painter.fillRect(QRect(x, y, 80, 80), QColor(0, 0, 0, 110));
	}
	painter.end();
	return image.save(path, "PNG");
}

} // namespace

Q_DECLARE_METATYPE(Change)
Q_DECLARE_METATYPE(Picture)

class PrivacyOnAirCheckTest : public QObject {
	Q_OBJECT

	std::unique_ptr<QTemporaryDir> dir;
	SourceRef scene; // on program
	SourceRef cover;
	SceneItemRef coverItem;
	std::unique_ptr<PrivacyOnAirCheck> check;

	QString path(const QString &name) const { return dir->path() + QLatin1Char('/') + name; }
	QString coverFile() const { return path("cover.png"); }
	obs_scene_t *programScene() const { return obs_scene_from_source(scene.get()); }

	SceneItemRef addImage(const char *name, const QString &file, SourceRef *keep = nullptr)
	{
		DataRef settings(obs_data_create());
		obs_data_set_string(settings.get(), "file", file.toUtf8().constData());
		SourceRef source(obs_source_create("image_source", name, settings.get(), nullptr));
		SceneItemRef item = addToScene(programScene(), source.get());
		if (keep)
			*keep = std::move(source);
		return item;
	}

	// The cover of the picture stretched over the canvas, on top of the program scene.
	void showCover(Picture picture)
	{
		QVERIFY(picture == Picture::Curtain ? renderNightCurtain(coverFile()) : writeBars(coverFile()));
		coverItem = addImage("Cover", coverFile(), &cover);
		QVERIFY(coverItem);
		fitToCanvas(coverItem.get());
		QVERIFY(test::waitForFrames());
	}

	// minimumJudgedShare: as the plug-in asks of a curtain over the whole canvas.
	void expectCover(const QVector<QRect> &excluded = {}, bool grayscale = false, double minimumJudgedShare = 0)
	{
		check->expect({sceneItemLayer(coverItem.get(), coverFile())}, excluded, grayscale, minimumJudgedShare);
	}

	bool waitForSamples(int count)
	{
		const uint64_t target = check->stats().samplesCompared + uint64_t(count);
		return QTest::qWaitFor([&] { return check->stats().samplesCompared >= target; }, kWaitMs);
	}

	std::optional<PrivacyOnAirCheck::Finding> waitForFinding()
	{
		std::optional<PrivacyOnAirCheck::Finding> finding;
		if (!QTest::qWaitFor([&] { return bool(finding = check->takeFinding()); }, kWaitMs))
			return std::nullopt;
		return finding;
	}

	// Half a second of samples and no finding.
	void verifyNoFinding()
	{
		QVERIFY(waitForSamples(kQuietSamples));
		const std::optional<PrivacyOnAirCheck::Finding> finding = check->takeFinding();
		QVERIFY2(!finding, qPrintable(finding ? finding->text : QString()));
	}

	// No finding before the change, if any; then a finding, or still none.
	void changeAndJudge(Change change, bool finding)
	{
		if (change != Change::None) {
			verifyNoFinding();
			this->change(change);
		}
		if (finding) {
			const std::optional<PrivacyOnAirCheck::Finding> found = waitForFinding();
			QVERIFY2(found, qPrintable(check->stats().last ? check->stats().last->text : "no sample"));
			qInfo("%s", qPrintable(found->text));
		} else {
			verifyNoFinding();
			qInfo("%s", qPrintable(check->stats().last ? check->stats().last->text : "no sample"));
		}
	}

	void setGrayscaleFilter()
	{
		DataRef settings(obs_data_create());
		obs_data_set_double(settings.get(), "saturation", -1.0);
		SourceRef filter(obs_source_create("color_filter_v2", "Gray", settings.get(), nullptr));
		obs_source_filter_add(scene.get(), filter.get());
	}

	void change(Change what)
	{
		switch (what) {
		case Change::None:
			break;
		case Change::ReplaceFile:
			QVERIFY(writeDayPicture(coverFile()));
			obs_source_update(cover.get(), nullptr); // OBS reads the file again
			break;
		case Change::ImageAbove: {
			QVERIFY(writeDayPicture(path("above.png")));
			SceneItemRef above = addImage("Above", path("above.png"));
			obs_transform_info info{};
			obs_sceneitem_get_info2(above.get(), &info);
			info.pos = {float(kAbove.x()), float(kAbove.y())};
			info.bounds_type = OBS_BOUNDS_STRETCH;
			info.bounds = {float(kAbove.width()), float(kAbove.height())};
			obs_sceneitem_set_info2(above.get(), &info);
			break;
		}
		case Change::CoverFilter: {
			DataRef settings(obs_data_create());
			obs_data_set_double(settings.get(), "brightness", 0.4);
			SourceRef filter(obs_source_create("color_filter_v2", "Brighter", settings.get(), nullptr));
			obs_source_filter_add(cover.get(), filter.get());
			break;
		}
		case Change::RoomPatch: {
			QVERIFY(writeDayPicture(path("room.png")));
			SceneItemRef above = addImage("Room", path("room.png"));
			obs_transform_info info{};
			obs_sceneitem_get_info2(above.get(), &info);
			info.pos = {float(kPatch.x()), float(kPatch.y())};
			info.bounds_type = OBS_BOUNDS_STRETCH;
			info.bounds = {float(kPatch.width()), float(kPatch.height())};
			obs_sceneitem_set_info2(above.get(), &info);
			break;
		}
		case Change::FaintRoom:
		case Change::TenthRoom: {
			// Faint before it is in the scene: no frame shows it otherwise.
			QVERIFY(writeDayPicture(path("room.png")));
			DataRef settings(obs_data_create());
			obs_data_set_string(settings.get(), "file", path("room.png").toUtf8().constData());
			SourceRef room(obs_source_create("image_source", "Room", settings.get(), nullptr));
			DataRef faint(obs_data_create());
			obs_data_set_double(faint.get(), "opacity", what == Change::FaintRoom ? 0.01 : 0.1);
			SourceRef filter(obs_source_create("color_filter_v2", "Faint", faint.get(), nullptr));
			obs_source_filter_add(room.get(), filter.get());
			fitToCanvas(addToScene(programScene(), room.get()).get());
			break;
		}
		case Change::CoverHidden:
			obs_sceneitem_set_visible(coverItem.get(), false);
			break;
		case Change::CoverMoved: {
			obs_transform_info info{};
			obs_sceneitem_get_info2(coverItem.get(), &info);
			info.pos = {320, 180};
			info.bounds = {640, 360};
			obs_sceneitem_set_info2(coverItem.get(), &info);
			break;
		}
		}
	}

private slots:
	void init()
	{
		test::resetObs();
		dir = std::make_unique<QTemporaryDir>();
		obs_scene_t *created = obs_scene_create("Program");
		scene = SourceRef(obs_source_get_ref(obs_scene_get_source(created)));
		obs_scene_release(created);
		obs_frontend_set_current_scene(scene.get());
		check = std::make_unique<PrivacyOnAirCheck>();
	}

	void cleanup()
	{
		check.reset();
		coverItem.reset();
		cover.reset();
		scene.reset();
		dir.reset();
	}

	void programAgainstExpectation_data()
	{
		QTest::addColumn<Picture>("picture");
		QTest::addColumn<bool>("grayscaleFilter");
		QTest::addColumn<bool>("expectGray");
		QTest::addColumn<QRect>("excluded");
		QTest::addColumn<Change>("change");
		QTest::addColumn<bool>("finding");

		const auto curtain = Picture::Curtain;
		QTest::newRow("curtain as expected") << curtain << false << false << QRect() << Change::None << false;
		QTest::newRow("picture file replaced and reloaded")
		    << curtain << false << false << QRect() << Change::ReplaceFile << true;
		QTest::newRow("image above the cover")
		    << curtain << false << false << QRect() << Change::ImageAbove << true;
		QTest::newRow("image above, its region excluded")
		    << curtain << false << false << QRect(kAbove) << Change::ImageAbove << false;
		QTest::newRow("image above, another region excluded")
		    << curtain << false << false << QRect(0, 0, 320, 240) << Change::ImageAbove << true;
		QTest::newRow("filter on the cover")
		    << curtain << false << false << QRect() << Change::CoverFilter << true;
		QTest::newRow("64 x 64 patch of the room above the cover")
		    << curtain << false << false << QRect() << Change::RoomPatch << true;
		// A bright picture at 1 % opacity: OBS blends in linear light, so over the dark curtain it
		// raises the program by about 8 levels, under the 12 a mean once had to exceed.
		QTest::newRow("the room faintly over the cover")
		    << curtain << false << false << QRect() << Change::FaintRoom << true;
		// Left out, the top of the canvas could show anything: the check says it cannot judge.
		QTest::newRow("most of the canvas excluded")
		    << curtain << false << false << QRect(0, 0, 1280, 400) << Change::None << true;
		QTest::newRow("cover hidden") << curtain << false << false << QRect() << Change::CoverHidden << true;
		QTest::newRow("cover moved and shrunk")
		    << curtain << false << false << QRect() << Change::CoverMoved << true;
		QTest::newRow("gray night expected in gray")
		    << Picture::Bars << true << true << QRect() << Change::None << false;
		QTest::newRow("gray night expected in colour")
		    << Picture::Bars << true << false << QRect() << Change::None << true;
		QTest::newRow("colour expected in gray")
		    << Picture::Bars << false << true << QRect() << Change::None << true;
	}

	void programAgainstExpectation()
	{
		QFETCH(Picture, picture);
		QFETCH(bool, grayscaleFilter);
		QFETCH(bool, expectGray);
		QFETCH(QRect, excluded);
		QFETCH(Change, change);
		QFETCH(bool, finding);

		showCover(picture);
		if (grayscaleFilter)
			setGrayscaleFilter();
		QVERIFY(test::waitForFrames());
		expectCover(excluded.isNull() ? QVector<QRect>{} : QVector<QRect>{excluded}, expectGray, 0.6);
		changeAndJudge(change, finding);
	}

	// A look on the program scene (colour correction, a LUT) recolours the curtain too. Allowed, the
	// curtain under it matches, and the room still shows through it: a patch, a tenth of it over
	// the whole canvas, or a look that leaves nothing of the curtain.
	void operatorLookOnTheProgram_data()
	{
		QTest::addColumn<QString>("look");
		QTest::addColumn<bool>("allowed");
		QTest::addColumn<Change>("change");
		QTest::addColumn<bool>("finding");
		QTest::newRow("colour correction") << "grade" << true << Change::None << false;
		QTest::newRow("colour correction, not allowed") << "grade" << false << Change::None << true;
		QTest::newRow("LUT") << "lut" << true << Change::None << false;
		QTest::newRow("sharpen") << "sharpen" << true << Change::None << false;
		QTest::newRow("colour correction, room patch") << "grade" << true << Change::RoomPatch << true;
		QTest::newRow("LUT, room patch") << "lut" << true << Change::RoomPatch << true;
		QTest::newRow("colour correction, a tenth of the room") << "grade" << true << Change::TenthRoom << true;
		QTest::newRow("LUT, a tenth of the room") << "lut" << true << Change::TenthRoom << true;
		QTest::newRow("brightness down to black") << "black" << true << Change::None << true;
	}

	void operatorLookOnTheProgram()
	{
		QFETCH(QString, look);
		QFETCH(bool, allowed);
		QFETCH(Change, change);
		QFETCH(bool, finding);

		showCover(Picture::Curtain);
		DataRef settings(obs_data_create());
		const char *id = "color_filter_v2";
		if (look == "grade") {
			// A cool, contrasty grade: every channel and the mix of them changed.
			obs_data_set_double(settings.get(), "contrast", 0.35);
			obs_data_set_double(settings.get(), "saturation", 0.5);
			obs_data_set_double(settings.get(), "hue_shift", 40.0);
			obs_data_set_double(settings.get(), "brightness", 0.04);
			obs_data_set_double(settings.get(), "gamma", -0.3);
		} else if (look == "lut") {
			// A warm film look as a 3D LUT: red lifted, blue pressed down, the blacks raised.
			QVERIFY(test::writeWarmFilmLut(path("warm.cube")));
			id = "clut_filter";
			obs_data_set_string(settings.get(), "image_path", path("warm.cube").toUtf8().constData());
			obs_data_set_double(settings.get(), "clut_amount", 1.0);
		} else if (look == "sharpen") {
			id = "sharpness_filter";
			obs_data_set_double(settings.get(), "sharpness", 0.6);
		} else {
			obs_data_set_double(settings.get(), "brightness", -1.0);
		}
		SourceRef filter(obs_source_create(id, "Look", settings.get(), nullptr));
		QVERIFY(filter);
		obs_source_filter_add(scene.get(), filter.get());
		QVERIFY(test::waitForFrames());
		check->expect({sceneItemLayer(coverItem.get(), coverFile())}, {}, false, 0.6, allowed);
		changeAndJudge(change, finding);
	}

	void expectationFollowsThePlacement_data()
	{
		QTest::addColumn<QPointF>("pos");
		QTest::addColumn<QPointF>("scale");
		QTest::addColumn<double>("rotation");
		QTest::addColumn<int>("alignment");
		QTest::addColumn<int>("boundsType");
		QTest::addColumn<QSizeF>("bounds");
		QTest::addColumn<int>("boundsAlignment");
		QTest::addColumn<bool>("cropToBounds");
		QTest::addColumn<QRect>("crop"); // left, top, right, bottom as x, y, width, height

		const int topLeft = OBS_ALIGN_TOP | OBS_ALIGN_LEFT;
		QTest::newRow("moved and scaled") << QPointF(200, 100) << QPointF(0.5, 0.5) << 0.0 << topLeft
						  << int(OBS_BOUNDS_NONE) << QSizeF() << 0 << false << QRect();
		QTest::newRow("rotated about its centre")
		    << QPointF(640, 360) << QPointF(0.6, 0.6) << 30.0 << int(OBS_ALIGN_CENTER) << int(OBS_BOUNDS_NONE)
		    << QSizeF() << 0 << false << QRect();
		QTest::newRow("flipped") << QPointF(900, 100) << QPointF(-0.5, 0.5) << 0.0 << topLeft
					 << int(OBS_BOUNDS_NONE) << QSizeF() << 0 << false << QRect();
		QTest::newRow("cropped") << QPointF(100, 80) << QPointF(1, 1) << 0.0 << topLeft << int(OBS_BOUNDS_NONE)
					 << QSizeF() << 0 << false << QRect(200, 100, 100, 50);
		QTest::newRow("inside bounds, centred")
		    << QPointF(300, 60) << QPointF(1, 1) << 0.0 << topLeft << int(OBS_BOUNDS_SCALE_INNER)
		    << QSizeF(600, 600) << int(OBS_ALIGN_CENTER) << false << QRect();
		QTest::newRow("cropped to outer bounds, right")
		    << QPointF(700, 200) << QPointF(1, 1) << 0.0 << topLeft << int(OBS_BOUNDS_SCALE_OUTER)
		    << QSizeF(400, 400) << int(OBS_ALIGN_RIGHT) << true << QRect();
		QTest::newRow("cropped to outer bounds, centred, flipped and cropped")
		    << QPointF(100, 100) << QPointF(-1, 1) << 0.0 << topLeft << int(OBS_BOUNDS_SCALE_OUTER)
		    << QSizeF(500, 300) << int(OBS_ALIGN_CENTER) << true << QRect(120, 0, 40, 0);
		QTest::newRow("cropped to height bounds, rotated")
		    << QPointF(640, 360) << QPointF(1, 1) << 90.0 << int(OBS_ALIGN_CENTER)
		    << int(OBS_BOUNDS_SCALE_TO_HEIGHT) << QSizeF(300, 500) << int(OBS_ALIGN_TOP) << true << QRect();
	}

	void expectationFollowsThePlacement()
	{
		QFETCH(QPointF, pos);
		QFETCH(QPointF, scale);
		QFETCH(double, rotation);
		QFETCH(int, alignment);
		QFETCH(int, boundsType);
		QFETCH(QSizeF, bounds);
		QFETCH(int, boundsAlignment);
		QFETCH(bool, cropToBounds);
		QFETCH(QRect, crop);

		showCover(Picture::Bars);
		obs_transform_info info{};
		obs_sceneitem_get_info2(coverItem.get(), &info);
		info.pos = {float(pos.x()), float(pos.y())};
		info.scale = {float(scale.x()), float(scale.y())};
		info.rot = float(rotation);
		info.alignment = uint32_t(alignment);
		info.bounds_type = obs_bounds_type(boundsType);
		info.bounds = {float(bounds.width()), float(bounds.height())};
		info.bounds_alignment = uint32_t(boundsAlignment);
		info.crop_to_bounds = cropToBounds;
		obs_sceneitem_set_info2(coverItem.get(), &info);
		const obs_sceneitem_crop itemCrop{crop.x(), crop.width(), crop.y(), crop.height()};
		obs_sceneitem_set_crop(coverItem.get(), &itemCrop);
		QVERIFY(test::waitForFrames());

		expectCover();
		verifyNoFinding();
		const PrivacyOnAirCheck::Stats stats = check->stats();
		QVERIFY(stats.last);
		// Well inside the tolerances, not just under them.
		QVERIFY2(stats.last->meanDifference < 4 && stats.last->badCellFraction == 0,
			 qPrintable(stats.last->text));

		// The same picture where the cover stood before: the check sees the difference.
		check->expect({OnAirLayer{coverFile(), QTransform(), QRectF()}});
		QVERIFY(waitForFinding());
	}

	void layersStackInOrder_data()
	{
		QTest::addColumn<QStringList>("expected"); // bottom first
		QTest::addColumn<bool>("finding");

		QTest::newRow("artwork on the curtain") << QStringList{"curtain", "artwork"} << false;
		QTest::newRow("artwork not expected") << QStringList{"curtain"} << true;
		QTest::newRow("artwork expected under the curtain") << QStringList{"artwork", "curtain"} << true;
	}

	void layersStackInOrder()
	{
		QFETCH(QStringList, expected);
		QFETCH(bool, finding);

		showCover(Picture::Curtain);
		const QString artworkFile = path("artwork.jpg");
		QVERIFY(writeDayPicture(artworkFile, QSize(640, 360)));
		SceneItemRef artwork = addImage("Artwork", artworkFile);
		const vec2 pos{320, 180};
		obs_sceneitem_set_pos(artwork.get(), &pos);
		QVERIFY(test::waitForFrames());

		QVector<OnAirLayer> layers;
		for (const QString &layer : expected) {
			layers.append(layer == "curtain" ? sceneItemLayer(coverItem.get(), coverFile())
							 : sceneItemLayer(artwork.get(), artworkFile));
		}
		check->expect(layers);
		if (finding) {
			QVERIFY(waitForFinding());
		} else {
			verifyNoFinding();
			// OBS's and Qt's JPEG decoders round differently, by little.
			QVERIFY2(check->stats().last->meanDifference < 2, qPrintable(check->stats().last->text));
		}
	}

	void oneFindingPerEpisode()
	{
		showCover(Picture::Curtain);
		expectCover();
		verifyNoFinding();

		change(Change::ImageAbove);
		QVERIFY(waitForFinding());
		// The difference lasts: no second finding.
		verifyNoFinding();

		SceneItemRef above = sceneItemNamed(programScene(), "Above");
		obs_sceneitem_set_visible(above.get(), false);
		verifyNoFinding();
		obs_sceneitem_set_visible(above.get(), true);
		QVERIFY(waitForFinding());
	}

	void findingDescribesTheDifference()
	{
		test::ManualClock clock;
		showCover(Picture::Curtain);
		expectCover();
		verifyNoFinding();
		change(Change::ImageAbove);
		const std::optional<PrivacyOnAirCheck::Finding> finding = waitForFinding();
		QVERIFY(finding);
		QVERIFY2(kAbove.contains(finding->worstCell), qPrintable(finding->text));
		QVERIFY2(finding->worstCellDifference > 40, qPrintable(finding->text));
		// 48 of the 576 cells are under the image, a few more at its edges.
		QVERIFY2(finding->badCellFraction > 0.07 && finding->badCellFraction < 0.11, qPrintable(finding->text));
		QVERIFY(finding->meanDifference > 0);
		// When the frame was read, on the plug-in's clock, which stood still since expect().
		QVERIFY2(finding->timestampMs >= clock.now() && finding->timestampMs < clock.now() + kWaitMs,
			 qPrintable(QString::number(finding->timestampMs - clock.now())));
		QVERIFY(finding->text.contains("mean difference"));
	}

	void unreadablePictureIsAFinding()
	{
		showCover(Picture::Curtain);
		check->expect({OnAirLayer{path("missing.png"), QTransform(), QRectF()}});
		const std::optional<PrivacyOnAirCheck::Finding> finding = waitForFinding();
		QVERIFY(finding);
		QCOMPARE(finding->text, QString("expected picture unreadable: missing.png"));
	}

	void disarmStopsTheCheck()
	{
		showCover(Picture::Curtain);
		expectCover();
		verifyNoFinding();
		check->disarm();
		QVERIFY(!check->armed());
		const uint64_t compared = check->stats().samplesCompared;

		change(Change::ImageAbove);
		// Long enough for several samples, had the check still been armed.
		QVERIFY(test::waitForFrames(30));
		QCOMPARE(check->stats().samplesCompared, compared);
		QVERIFY(!check->takeFinding());

		// Armed again, it sees what is on air now.
		expectCover();
		QVERIFY(check->armed());
		QVERIFY(waitForFinding());
	}

	void destroyedWhileArmed()
	{
		showCover(Picture::Curtain);
		expectCover();
		QVERIFY(waitForSamples(2));
		check.reset();
		// OBS goes on rendering without the check's callback.
		QVERIFY(test::waitForFrames(10));
	}
};

QTEST_MAIN(PrivacyOnAirCheckTest)
#include "test_privacy_on_air_check.moc"
