// What the broadcast really puts on air when the helper's proposals are carried out: the program frame
// OBS composes and the mix it sends to the outputs, read back through studio-host's "grab" and
// "levels" after each acknowledged step, and compared with what the step should show and sound like.
// The camera is the probe scene with a colour picture of known quadrants, so that a gray, a covered
// or an unchanged program tells itself apart by its pixels.
#include "camera_picture.h"
#include "studio_session.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPainter>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>
#include <functional>
#include <memory>

using namespace vt::test;

namespace {

const QString kMusic = QStringLiteral("VT Probe Music");
const QString kRoom = QStringLiteral("VT Probe Room Audio");
const QString kCameraPicture = QStringLiteral("VT Probe Color Video");
const QString kOperatorColour = QStringLiteral("Operator Colour");
const QString kScene = QStringLiteral("VT Probe");
const QString kCover = QStringLiteral("VT Broadcast Night Cover");

// The probe scene shows the pilot's colour fixture at its own size from the canvas's top-left corner;
// the curtain, when closed, covers the whole canvas. Both pictures are 1280 x 720.
const QSize kPictureSize = kCameraPictureSize;
const QList<QColor> kQuadrants = kCameraQuadrants;

// The tone writeProbeSounds writes, as OBS mixes it at full volume: a sine of 3000 / 32768 of full
// scale, played alike on both channels.
const double kTonePeakDb = 20 * std::log10(3000.0 / 32768.0);
const double kToneRmsDb = kTonePeakDb - 10 * std::log10(2.0);
constexpr double kFloorDb = -200.0;
constexpr double kLevelToleranceDb = 1.0;

// A frame that went through scaling or lossy compression differs from the original by a few
// levels on average and more at sharp edges (text, the moon); a different picture differs by tens.
constexpr double kSamePictureMeanDifference = 4.0;
constexpr int kSamePictureLargestDifference = 40;
// The mean of max(r,g,b) - min(r,g,b) over the frame: gray is 0, the camera about 90.
constexpr double kGrayChroma = 3.0;
// Flat areas of a JPEG keep their colour within a few levels.
constexpr int kColourTolerance = 8;

QByteArray json(const QJsonObject &object)
{
	return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QJsonArray rectArray(const QRect &rect)
{
	return {rect.x(), rect.y(), rect.width(), rect.height()};
}

QString colourText(const QColor &colour)
{
	return QString("(%1, %2, %3)").arg(colour.red()).arg(colour.green()).arg(colour.blue());
}

QColor meanColour(const QJsonObject &frame)
{
	const QJsonArray mean = frame.value("mean").toArray();
	return QColor(int(std::lround(mean[0].toDouble())), int(std::lround(mean[1].toDouble())),
		      int(std::lround(mean[2].toDouble())));
}

int colourDistance(const QColor &a, const QColor &b)
{
	return std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()), std::abs(a.blue() - b.blue())});
}

// Two pictures of one size compared on a grid of 10 x 10 pixel cells, each cell reduced to its
// mean colour: "mean" is the mean channel difference over all cells, "largest" the largest one.
struct Difference {
	double mean = 0;
	int largest = 0;
	QPoint where;
};

Difference difference(const QImage &a, const QImage &b)
{
	Difference result;
	if (a.size() != b.size() || a.isNull()) {
		result.mean = 255;
		result.largest = 255;
		return result;
	}
	const QSize grid(a.width() / 10, a.height() / 10);
	const QImage cellsA =
	    a.convertToFormat(QImage::Format_RGB32).scaled(grid, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
	const QImage cellsB =
	    b.convertToFormat(QImage::Format_RGB32).scaled(grid, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
	double sum = 0;
	for (int y = 0; y < grid.height(); ++y) {
		for (int x = 0; x < grid.width(); ++x) {
			const QRgb pa = cellsA.pixel(x, y);
			const QRgb pb = cellsB.pixel(x, y);
			const int channels[3] = {std::abs(qRed(pa) - qRed(pb)), std::abs(qGreen(pa) - qGreen(pb)),
						 std::abs(qBlue(pa) - qBlue(pb))};
			for (int channel : channels) {
				sum += channel;
				if (channel > result.largest) {
					result.largest = channel;
					result.where = QPoint(x * 10, y * 10);
				}
			}
		}
	}
	result.mean = sum / (3.0 * grid.width() * grid.height());
	return result;
}

// Empty when the two pictures are the same within what scaling and compression change.
QString samePicture(const QImage &shown, const QImage &expected, const QString &what)
{
	const Difference diff = difference(shown, expected);
	if (diff.mean <= kSamePictureMeanDifference && diff.largest <= kSamePictureLargestDifference)
		return {};
	return QString("the program is not %1: mean difference %2 (at most %3), largest %4 near (%5, %6) (at most %7)")
	    .arg(what)
	    .arg(diff.mean, 0, 'f', 1)
	    .arg(kSamePictureMeanDifference)
	    .arg(diff.largest)
	    .arg(diff.where.x())
	    .arg(diff.where.y())
	    .arg(kSamePictureLargestDifference);
}

// Where OBS shows a picture fitted inside the canvas with its aspect kept, centred.
QRect fittedInside(const QSize &picture, const QSize &canvas)
{
	const QSize size = picture.scaled(canvas, Qt::KeepAspectRatio);
	return QRect(QPoint((canvas.width() - size.width()) / 2, (canvas.height() - size.height()) / 2), size);
}

// An artwork of two halves, left and right, stored in the cache under its hash; returns the hash.
QString writeArtwork(const QString &root, const QSize &size, const QColor &left, const QColor &right)
{
	QImage picture(size, QImage::Format_RGB32);
	QPainter painter(&picture);
	painter.fillRect(0, 0, size.width() / 2, size.height(), left);
	painter.fillRect(size.width() / 2, 0, size.width() - size.width() / 2, size.height(), right);
	painter.end();
	QByteArray bytes;
	QBuffer buffer(&bytes);
	buffer.open(QIODevice::WriteOnly);
	if (!picture.save(&buffer, "JPEG", 95))
		return {};
	const QString hash = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
	QFile file(root + "/artwork-cache/" + hash + ".jpg");
	if (!QDir().mkpath(root + "/artwork-cache") || !file.open(QIODevice::WriteOnly) ||
	    file.write(bytes) != bytes.size())
		return {};
	return hash;
}

// Empty when a source's or the mix's level is a tone of that level, within the tolerance.
QString toneLevel(const QJsonObject &meter, double peakDb, double rmsDb, const QString &what)
{
	const double peak = meter.value("peakDb").toDouble(kFloorDb);
	const double rms = meter.value("rmsDb").toDouble(kFloorDb);
	if (std::fabs(peak - peakDb) <= kLevelToleranceDb && std::fabs(rms - rmsDb) <= kLevelToleranceDb)
		return {};
	return QString("%1 is at peak %2 dB, RMS %3 dB; expected %4 dB and %5 dB within %6 dB")
	    .arg(what)
	    .arg(peak, 0, 'f', 2)
	    .arg(rms, 0, 'f', 2)
	    .arg(peakDb, 0, 'f', 2)
	    .arg(rmsDb, 0, 'f', 2)
	    .arg(kLevelToleranceDb);
}

QString silent(const QJsonObject &meter, const QString &what)
{
	if (meter.value("peakDb").toDouble() == kFloorDb)
		return {};
	return QString("%1 is not silent: peak %2 dB").arg(what).arg(meter.value("peakDb").toDouble(), 0, 'f', 2);
}

QJsonObject withId(QJsonObject proposal, const QString &id)
{
	proposal.insert("id", id);
	return proposal;
}

QJsonObject phase(bool night, const QString &mode, bool standby = false)
{
	return {{"action", "phase"}, {"night", night}, {"mode", mode}, {"standby", standby}};
}

const QJsonObject kPrivacy{{"action", "privacy"}};

// The plug-in's checkpoint as OBS saved it inside its scene collection file; empty when there is none.
QJsonObject savedCheckpoint(const QString &collectionFile)
{
	QFile file(collectionFile);
	if (!file.open(QIODevice::ReadOnly))
		return {};
	for (const QJsonValue &source : QJsonDocument::fromJson(file.readAll())["sources"].toArray()) {
		const QString text = source["private_settings"]["vt-ownership-checkpoint"].toString();
		if (!text.isEmpty())
			return QJsonDocument::fromJson(text.toUtf8()).object();
	}
	return {};
}

} // namespace

class E2eOnAirTest : public QObject {
	Q_OBJECT

	std::unique_ptr<QTemporaryDir> data;
	std::unique_ptr<StudioSession> session;
	QSize canvas;
	// The camera scene as the program showed it once the probe scene was on air.
	QImage camera;
	double cameraChroma = 0;
	// The curtain picture the plug-in rendered, stretched over the canvas as the closed curtain is.
	QImage curtain;
	int proposals = 0;
	int grabs = 0;

	struct Grab {
		QJsonObject reply;
		QImage picture;
	};

	Grab grab(const QJsonObject &options = {})
	{
		QJsonObject request = options;
		const QString file = QString("%1/grab-%2.png").arg(data->path()).arg(++grabs);
		request.insert("file", file);
		Grab shot{session->grab(request), {}};
		if (shot.reply.value("ok").toBool())
			shot.picture = QImage(file).convertToFormat(QImage::Format_RGB32);
		QFile::remove(file);
		return shot;
	}

	// Grabs the program until check passes (a change made before the step's ack reaches the next
	// frame, but a source's own update may take a frame more), for at most 10 s. Returns the last
	// failure, empty on success.
	QString onAir(const std::function<QString(const Grab &)> &check, const QJsonObject &options = {})
	{
		QString failure;
		const bool passed = QTest::qWaitFor(
		    [&] {
			    const Grab shot = grab(options);
			    failure = shot.reply.value("ok").toBool()
					  ? check(shot)
					  : "no grab: " + QString::fromUtf8(json(shot.reply));
			    return failure.isEmpty();
		    },
		    10000);
		Q_UNUSED(passed); // the failure says why
		return failure;
	}

	// Measures the program's levels until check passes, for at most 20 s: while OBS raises its
	// audio buffering, or a media source loops late on a busy machine, whole blocks of silence go
	// into the mix and lower a window's level, never raise it. Silence is measured once.
	QString levels(const std::function<QString(const QJsonObject &)> &check, bool expectSilence = false,
		       QJsonObject *measured = nullptr)
	{
		QString failure;
		QJsonObject last;
		const bool passed = QTest::qWaitFor(
		    [&] {
			    last = session->levels({{"ms", 500}});
			    failure =
				last.value("ok").toBool() ? check(last) : "no levels: " + QString::fromUtf8(json(last));
			    return failure.isEmpty() || expectSilence;
		    },
		    20000);
		Q_UNUSED(passed); // the failure says why
		if (measured)
			*measured = last;
		return failure.isEmpty() ? QString() : failure + "\n  levels: " + QString::fromUtf8(json(last));
	}

	QString nextId(const QString &what) { return QString("%1-%2").arg(what).arg(++proposals); }

	// Empty when no quadrant of the camera picture shows on the program.
	QString roomOffAir(const Grab &shot) const
	{
		if (shot.picture.isNull())
			return "no grab: " + QString::fromUtf8(json(shot.reply));
		QStringList seen;
		for (int i = 0; i < kQuadrants.size(); ++i) {
			const QRect block((i % 2) * kPictureSize.width() / 2 + kPictureSize.width() / 4 - 20,
					  (i / 2) * kPictureSize.height() / 2 + kPictureSize.height() / 4 - 20, 40, 40);
			const QImage part =
			    shot.picture.copy(block).scaled(1, 1, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
			if (colourDistance(part.pixelColor(0, 0), kQuadrants[i]) <= kColourTolerance)
				seen.append(QString("quadrant %1 %2").arg(i).arg(colourText(kQuadrants[i])));
		}
		return seen.isEmpty() ? QString() : "the room is on air: " + seen.join(", ");
	}

	// Proposes through the helper and waits for the durable ack; returns the ack event.
	QJsonObject carryOut(const QJsonObject &proposal, const QString &what)
	{
		const QString id = nextId(what);
		session->propose(withId(proposal, id));
		if (!session->waitForEventFor("ack-durable", id))
			return {};
		return session->eventFor("ack-durable", id);
	}

	// The operator's own change of something the plug-in tracks holds the automation; the driver
	// hands control back.
	bool operatorChange(const QJsonObject &request)
	{
		const qsizetype holdsBefore = session->events("hold").size();
		if (!session->control(request).value("ok").toBool())
			return false;
		if (!QTest::qWaitFor([&] { return session->events("hold").size() > holdsBefore; }, 10000))
			return false;
		return !session->resume().value("hold").toBool();
	}

	QString musicAt(double volume)
	{
		const double gainDb = 20 * std::log10(volume);
		return levels([&](const QJsonObject &measured) {
			QString failure = toneLevel(measured["sources"][kMusic].toObject(), kTonePeakDb + gainDb,
						    kToneRmsDb + gainDb, "the music");
			if (failure.isEmpty())
				failure = toneLevel(measured.value("mix").toObject(), kTonePeakDb + gainDb,
						    kToneRmsDb + gainDb, "the mix (the music alone)");
			return failure;
		});
	}

private slots:
	void initTestCase()
	{
		data = std::make_unique<QTemporaryDir>();
		QVERIFY(data->isValid());
		const QString pilot = data->path() + "/pilot";
		session = std::make_unique<StudioSession>(data->path(), pilot);
		QVERIFY(QDir().mkpath(pilot));
		QVERIFY(writeCameraPicture(pilot + "/color-fixture.png"));
		QVERIFY(session->startResumed());

		// The probe scene fades in after the start: wait until the program is the camera alone.
		const QRect firstQuadrant(0, 0, kPictureSize.width() / 2, kPictureSize.height() / 2);
		const QString fadedIn = onAir(
		    [&](const Grab &shot) {
			    return meanColour(shot.reply) == kQuadrants[0]
				       ? QString()
				       : "the camera shows " + colourText(meanColour(shot.reply));
		    },
		    {{"rect", rectArray(firstQuadrant)}});
		QVERIFY2(fadedIn.isEmpty(), qPrintable(fadedIn));
		const Grab shot = grab();
		QVERIFY2(shot.reply.value("ok").toBool(), json(shot.reply).constData());
		canvas = QSize(shot.reply.value("width").toInt(), shot.reply.value("height").toInt());
		camera = shot.picture;
		cameraChroma = shot.reply.value("chroma").toDouble();
		QVERIFY2(cameraChroma > 50, json(shot.reply).constData());
		for (int i = 0; i < kQuadrants.size(); ++i) {
			const QPoint centre((i % 2) * kPictureSize.width() / 2 + kPictureSize.width() / 4,
					    (i / 2) * kPictureSize.height() / 2 + kPictureSize.height() / 4);
			QCOMPARE(camera.pixelColor(centre), kQuadrants[i]);
		}

		const QImage rendered(pilot + "/night-curtain.png");
		QCOMPARE(rendered.size(), kPictureSize);
		curtain = rendered.scaled(canvas, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
			      .convertToFormat(QImage::Format_RGB32);

		// The room starts muted; the music plays at the operator's level.
		const QString startLevels = musicAt(1.0);
		QVERIFY2(startLevels.isEmpty(), qPrintable(startLevels));
	}

	void cleanupTestCase()
	{
		if (!session)
			return;
		session->driver({{"op", "quit"}});
		QCOMPARE(session->waitForExit(), 0);
	}

	// A test that failed half way leaves its step on air; the next one starts from the day, with
	// the music at full volume and the room muted, as every test leaves it when it passes.
	void cleanup()
	{
		if (!QTest::currentTestFailed())
			return;
		session->control({{"op", "remove-filter"}, {"source", kCameraPicture}, {"filter", kOperatorColour}});
		session->resume();
		carryOut(phase(false, "open"), "day");
		carryOut({{"action", ""}, {"volume", 1.0}}, "music");
		if (!sourcesNamed(session->obsState(), kRoom).value(0).value("muted").toBool())
			operatorChange({{"op", "set-muted"}, {"source", kRoom}, {"muted", true}});
	}

	void curtainCoversTheCameraUntilTheDay_data()
	{
		QTest::addColumn<QJsonObject>("cover");
		QTest::addColumn<bool>("gray");

		// An open night keeps the grayscale on while standby closes the curtain: the curtain
		// shows in gray then.
		QTest::newRow("privacy") << kPrivacy << false;
		QTest::newRow("closed night") << phase(true, "closed") << false;
		QTest::newRow("open night on standby") << phase(true, "open", true) << true;
	}

	void curtainCoversTheCameraUntilTheDay()
	{
		QFETCH(QJsonObject, cover);
		QFETCH(bool, gray);

		const QJsonObject covered = carryOut(cover, "cover");
		QVERIFY2(!covered.isEmpty(), qPrintable(session->eventSummary()));
		const QImage expected =
		    gray ? curtain.convertToFormat(QImage::Format_Grayscale8).convertToFormat(QImage::Format_RGB32)
			 : curtain;
		const QString curtainShown = onAir([&](const Grab &shot) {
			const double chroma = shot.reply.value("chroma").toDouble();
			if (gray && chroma > kGrayChroma)
				return QString("the curtain is not gray: chroma %1 (at most %2)")
				    .arg(chroma)
				    .arg(kGrayChroma);
			return samePicture(shot.picture, expected,
					   gray ? "the curtain in gray" : "the curtain picture");
		});
		QVERIFY2(curtainShown.isEmpty(), qPrintable(curtainShown));
		QVERIFY2(covered.value("success").toBool(), json(covered).constData());

		const QJsonObject day = carryOut(phase(false, "open"), "day");
		QVERIFY2(!day.isEmpty(), qPrintable(session->eventSummary()));
		const QString cameraShown =
		    onAir([&](const Grab &shot) { return samePicture(shot.picture, camera, "the camera scene"); });
		QVERIFY2(cameraShown.isEmpty(), qPrintable(cameraShown));
		QVERIFY2(day.value("success").toBool(), json(day).constData());
	}

	void openNightIsGrayAndTheDayBringsTheOperatorsColourBack_data()
	{
		QTest::addColumn<double>("operatorSaturation");
		QTest::addColumn<double>("leastChroma");
		QTest::addColumn<double>("mostChroma");

		// As a fraction of the camera's own chroma. The operator's colour filter on the camera
		// (OBS's saturation: -1 gray, 0 unchanged) is theirs: the night grays the whole program
		// over it, and the day gives back exactly the look they had.
		QTest::newRow("camera as it is") << 0.0 << 0.95 << 1.05;
		QTest::newRow("operator's half saturation") << -0.5 << 0.25 << 0.8;
	}

	void openNightIsGrayAndTheDayBringsTheOperatorsColourBack()
	{
		QFETCH(double, operatorSaturation);
		QFETCH(double, leastChroma);
		QFETCH(double, mostChroma);

		QVERIFY(session
			    ->control({{"op", "add-filter"},
				       {"source", kCameraPicture},
				       {"id", "color_filter_v2"},
				       {"name", kOperatorColour},
				       {"settings", QJsonObject{{"saturation", operatorSaturation}}}})["ok"]
			    .toBool());
		const auto removeFilter = qScopeGuard([&] {
			session->control(
			    {{"op", "remove-filter"}, {"source", kCameraPicture}, {"filter", kOperatorColour}});
		});
		Grab before;
		const QString operatorsLook = onAir([&](const Grab &shot) {
			before = shot;
			const double chroma = shot.reply.value("chroma").toDouble();
			if (chroma >= leastChroma * cameraChroma && chroma <= mostChroma * cameraChroma)
				return QString();
			return QString("before the night the chroma is %1, expected %2 to %3 of the camera's %4")
			    .arg(chroma)
			    .arg(leastChroma)
			    .arg(mostChroma)
			    .arg(cameraChroma);
		});
		QVERIFY2(operatorsLook.isEmpty(), qPrintable(operatorsLook));

		const QJsonObject night = carryOut(phase(true, "open"), "night");
		QVERIFY2(!night.isEmpty(), qPrintable(session->eventSummary()));
		const QString gray = onAir([&](const Grab &shot) {
			const double chroma = shot.reply.value("chroma").toDouble();
			if (chroma > kGrayChroma)
				return QString("the open night is not gray: chroma %1 (at most %2); before it %3")
				    .arg(chroma)
				    .arg(kGrayChroma)
				    .arg(before.reply.value("chroma").toDouble());
			// Gray, yet the room still seen as bright as by day: not covered, not black.
			const auto brightness = [](const QColor &c) { return (c.red() + c.green() + c.blue()) / 3.0; };
			const QColor mean = meanColour(shot.reply);
			const QColor was = meanColour(before.reply);
			if (brightness(mean) < 0.6 * brightness(was))
				return QString("the open night is dark: mean %1, before it %2")
				    .arg(colourText(mean), colourText(was));
			return QString();
		});
		QVERIFY2(gray.isEmpty(), qPrintable(gray));
		QVERIFY2(night.value("success").toBool(), json(night).constData());

		const QJsonObject day = carryOut(phase(false, "open"), "day");
		QVERIFY2(!day.isEmpty(), qPrintable(session->eventSummary()));
		const QString colourBack = onAir([&](const Grab &shot) {
			const double chroma = shot.reply.value("chroma").toDouble();
			const double was = before.reply.value("chroma").toDouble();
			if (std::fabs(chroma - was) > std::max(kGrayChroma, 0.05 * was))
				return QString("by day the chroma is %1, before the night it was %2")
				    .arg(chroma)
				    .arg(was);
			return samePicture(shot.picture, before.picture, "the picture from before the night");
		});
		QVERIFY2(colourBack.isEmpty(), qPrintable(colourBack));
		QVERIFY2(day.value("success").toBool(), json(day).constData());
	}

	void artworkShowsOverTheCurtainUntilTheDay_data()
	{
		QTest::addColumn<QSize>("size");
		QTest::addColumn<QColor>("left");
		QTest::addColumn<QColor>("right");

		// Fitted inside the canvas: a square one fills its height, a wide one its width.
		QTest::newRow("square") << QSize(400, 400) << QColor(230, 120, 30) << QColor(30, 160, 200);
		QTest::newRow("wide") << QSize(800, 250) << QColor(200, 40, 160) << QColor(120, 220, 40);
	}

	void artworkShowsOverTheCurtainUntilTheDay()
	{
		QFETCH(QSize, size);
		QFETCH(QColor, left);
		QFETCH(QColor, right);
		const QString hash = writeArtwork(session->pilotRoot(), size, left, right);
		QVERIFY(!hash.isEmpty());

		// Artwork is shown only over the closed curtain.
		const QJsonObject covered = carryOut(kPrivacy, "privacy");
		QVERIFY2(covered.value("success").toBool(), qPrintable(session->eventSummary()));
		const QJsonObject shown = carryOut({{"action", "artwork"}, {"hash", hash}}, "artwork");
		QVERIFY2(!shown.isEmpty(), qPrintable(session->eventSummary()));

		const QRect placement = fittedInside(size, canvas);
		// Each half away from the middle and the edges, where JPEG and scaling blur the colours.
		const QRect leftHalf = QRect(placement.topLeft(), QSize(placement.width() / 2, placement.height()))
					   .adjusted(20, 20, -20, -20);
		const QRect rightHalf = leftHalf.translated(placement.width() / 2, 0);
		for (const auto &[rect, colour] : {std::pair{leftHalf, left}, std::pair{rightHalf, right}}) {
			const QString artwork = onAir(
			    [&](const Grab &shot) {
				    const QColor mean = meanColour(shot.reply);
				    if (colourDistance(mean, colour) <= kColourTolerance)
					    return QString();
				    return QString("the artwork at %1,%2 %3x%4 shows %5, expected %6")
					.arg(rect.x())
					.arg(rect.y())
					.arg(rect.width())
					.arg(rect.height())
					.arg(colourText(mean), colourText(colour));
			    },
			    {{"rect", rectArray(rect)}});
			QVERIFY2(artwork.isEmpty(), qPrintable(artwork));
		}
		// Around the placement the curtain is still seen.
		const QString around = onAir([&](const Grab &shot) {
			QImage expected = curtain;
			QPainter painter(&expected);
			painter.drawImage(placement, shot.picture.copy(placement));
			painter.end();
			return samePicture(shot.picture, expected, "the curtain around the artwork");
		});
		QVERIFY2(around.isEmpty(), qPrintable(around));
		QVERIFY2(shown.value("success").toBool(), json(shown).constData());

		const QJsonObject day = carryOut(phase(false, "open"), "day");
		QVERIFY2(!day.isEmpty(), qPrintable(session->eventSummary()));
		const QString cleared =
		    onAir([&](const Grab &shot) { return samePicture(shot.picture, camera, "the camera scene"); });
		QVERIFY2(cleared.isEmpty(), qPrintable(cleared));
		QVERIFY2(day.value("success").toBool(), json(day).constData());
	}

	void musicFollowsTheProposedLevel_data()
	{
		QTest::addColumn<QJsonObject>("proposal");
		QTest::addColumn<double>("volume");

		// A gain scales the level the operator left the music at, which is full volume here.
		QTest::newRow("volume 0.5") << QJsonObject{{"volume", 0.5}} << 0.5;
		QTest::newRow("volume 0.1") << QJsonObject{{"volume", 0.1}} << 0.1;
		QTest::newRow("gain 0.25") << QJsonObject{{"gain", 0.25}} << 0.25;
		QTest::newRow("gain 1") << QJsonObject{{"gain", 1.0}} << 1.0;
	}

	void musicFollowsTheProposedLevel()
	{
		QFETCH(QJsonObject, proposal);
		QFETCH(double, volume);

		proposal.insert("action", "");
		const QJsonObject ack = carryOut(proposal, "music");
		QVERIFY2(!ack.isEmpty(), qPrintable(session->eventSummary()));
		// The room stays muted: the mix is the music alone.
		const QString heard = musicAt(volume);
		QVERIFY2(heard.isEmpty(), qPrintable(heard));
		QVERIFY2(ack.value("success").toBool(), json(ack).constData());
	}

	void nightSilencesEveryTrackedSourceAndTheDayRestoresThem()
	{
		QVERIFY(!carryOut({{"action", ""}, {"volume", 1.0}}, "music").isEmpty());
		// The operator opens the room's sound: both tones are in the mix.
		QVERIFY(operatorChange({{"op", "set-muted"}, {"source", kRoom}, {"muted", false}}));
		const double bothRmsDb = kToneRmsDb + 10 * std::log10(2.0);
		const auto bothHeard = [&](const QJsonObject &measured) {
			QString failure;
			for (const QString &name : {kMusic, kRoom}) {
				const QJsonObject source = measured["sources"][name].toObject();
				if (failure.isEmpty() && source.value("muted").toBool())
					failure = name + " is muted";
				if (failure.isEmpty())
					failure = toneLevel(source, kTonePeakDb, kToneRmsDb, name);
			}
			const double mixRms = measured["mix"]["rmsDb"].toDouble(kFloorDb);
			if (failure.isEmpty() && std::fabs(mixRms - bothRmsDb) > kLevelToleranceDb)
				failure = QString("the mix of both tones has RMS %1 dB, expected %2 dB")
					      .arg(mixRms, 0, 'f', 2)
					      .arg(bothRmsDb, 0, 'f', 2);
			return failure;
		};
		const QString before = levels(bothHeard);
		QVERIFY2(before.isEmpty(), qPrintable(before));

		const QJsonObject night = carryOut(phase(true, "closed"), "night");
		QVERIFY2(!night.isEmpty(), qPrintable(session->eventSummary()));
		// Muted, each source still plays (its meter shows it) but nothing of it reaches the mix.
		const QString silence = levels(
		    [&](const QJsonObject &measured) {
			    QString failure = silent(measured.value("mix").toObject(), "the mix at night");
			    for (const QString &name : {kMusic, kRoom}) {
				    if (failure.isEmpty() && !measured["sources"][name]["muted"].toBool())
					    failure = name + " is not muted";
			    }
			    return failure;
		    },
		    true);
		QVERIFY2(silence.isEmpty(), qPrintable(silence));
		QVERIFY2(night.value("success").toBool(), json(night).constData());

		const QJsonObject day = carryOut(phase(false, "closed"), "day");
		QVERIFY2(!day.isEmpty(), qPrintable(session->eventSummary()));
		const QString after = levels(bothHeard);
		QVERIFY2(after.isEmpty(), qPrintable(after));
		QVERIFY2(day.value("success").toBool(), json(day).constData());

		QVERIFY(operatorChange({{"op", "set-muted"}, {"source", kRoom}, {"muted", true}}));
		const QString musicAlone = musicAt(1.0);
		QVERIFY2(musicAlone.isEmpty(), qPrintable(musicAlone));
	}

	// The operator's hand on the sound under a closed night holds; leaving HOLD silences the program
	// again before automation goes on, and the day puts back the sound from before the night.
	void leavingHoldSilencesAClosedNightAgain_data()
	{
		QTest::addColumn<QList<QJsonObject>>("during");
		QTest::addColumn<double>("musicByDay");
		QTest::newRow("the room unmuted")
		    << QList<QJsonObject>{{{"op", "set-muted"}, {"source", kRoom}, {"muted", false}}} << 0.5;
		// A volume the operator sets stays theirs after the night.
		QTest::newRow("the music unmuted and raised")
		    << QList<QJsonObject>{{{"op", "set-muted"}, {"source", kMusic}, {"muted", false}},
					  {{"op", "set-volume"}, {"source", kMusic}, {"volume", 1.0}}}
		    << 1.0;
	}

	void leavingHoldSilencesAClosedNightAgain()
	{
		QFETCH(QList<QJsonObject>, during);
		QFETCH(double, musicByDay);
		QVERIFY(!carryOut({{"action", ""}, {"volume", 0.5}}, "music").isEmpty());
		const QJsonObject night = carryOut(phase(true, "closed"), "night");
		QVERIFY2(night.value("success").toBool(), qPrintable(session->eventSummary()));

		const qsizetype holdsBefore = session->events("hold").size();
		for (const QJsonObject &request : during)
			QVERIFY2(session->control(request).value("ok").toBool(), json(request).constData());
		QVERIFY2(QTest::qWaitFor([&] { return session->events("hold").size() > holdsBefore; }, 10000),
			 qPrintable(session->eventSummary()));
		// Heard while held: the operator's change is on air until AUTO.
		const QString heard = levels([&](const QJsonObject &measured) {
			return measured["mix"]["peakDb"].toDouble(kFloorDb) > kFloorDb ? QString()
										       : "the mix is silent";
		});
		QVERIFY2(heard.isEmpty(), qPrintable(heard));

		QVERIFY2(!session->resume().value("hold").toBool(), qPrintable(session->eventSummary()));
		const QString silence = levels(
		    [&](const QJsonObject &measured) { return silent(measured.value("mix").toObject(), "the mix"); },
		    true);
		QVERIFY2(silence.isEmpty(), qPrintable(silence));

		const QJsonObject day = carryOut(phase(false, "open"), "day");
		QVERIFY2(day.value("success").toBool(), qPrintable(session->eventSummary()));
		const QString musicAlone = musicAt(musicByDay);
		QVERIFY2(musicAlone.isEmpty(), qPrintable(musicAlone));
		QVERIFY(!carryOut({{"action", ""}, {"volume", 1.0}}, "music").isEmpty());
	}

	void proposalRefusedUnderHoldChangesNothingOnAir_data()
	{
		QTest::addColumn<QJsonObject>("proposal");
		QTest::newRow("open night") << phase(true, "open");
		QTest::newRow("closed night") << phase(true, "closed");
		QTest::newRow("music level") << QJsonObject{{"action", ""}, {"volume", 0.2}};
	}

	void proposalRefusedUnderHoldChangesNothingOnAir()
	{
		QFETCH(QJsonObject, proposal);

		QVERIFY(session->driver({{"op", "hold"}}).value("hold").toBool());
		const auto resume = qScopeGuard([&] { session->resume(); });
		const Grab before = grab();
		QVERIFY2(before.reply.value("ok").toBool(), json(before.reply).constData());
		QJsonObject levelsBefore;
		const QString heard = levels(
		    [&](const QJsonObject &measured) {
			    return toneLevel(measured.value("mix").toObject(), kTonePeakDb, kToneRmsDb, "the mix");
		    },
		    false, &levelsBefore);
		QVERIFY2(heard.isEmpty(), qPrintable(heard));

		const QString id = nextId("held");
		session->propose(withId(proposal, id));
		// Refused on receipt; were it taken, it would be executed at once.
		QVERIFY2(QTest::qWaitFor(
			     [&] {
				     return !session->eventFor("proposal-rejected", id).isEmpty() ||
					    !session->eventFor("execution-rejected", id).isEmpty() ||
					    !session->eventFor("executed", id).isEmpty();
			     },
			     10000),
			 qPrintable(session->eventSummary()));

		const Grab after = grab();
		QVERIFY2(after.reply.value("ok").toBool(), json(after.reply).constData());
		const QString unchanged = samePicture(after.picture, before.picture, "the picture from before");
		QVERIFY2(unchanged.isEmpty(), qPrintable(unchanged));
		const QString same = levels([&](const QJsonObject &measured) {
			QString failure;
			for (const QString &name : {kMusic, kRoom}) {
				const QJsonObject was = levelsBefore.value("sources").toObject().value(name).toObject();
				const QJsonObject is = measured["sources"][name].toObject();
				if (failure.isEmpty() && was.value("muted") != is.value("muted"))
					failure = name + (is.value("muted").toBool() ? " was muted" : " was unmuted");
				if (failure.isEmpty())
					failure = toneLevel(is, was.value("peakDb").toDouble(),
							    was.value("rmsDb").toDouble(), name);
			}
			if (failure.isEmpty())
				failure = toneLevel(measured.value("mix").toObject(),
						    levelsBefore.value("mix").toObject().value("peakDb").toDouble(),
						    levelsBefore.value("mix").toObject().value("rmsDb").toDouble(),
						    "the mix");
			return failure;
		});
		QVERIFY2(same.isEmpty(), qPrintable(same));
		QVERIFY(session->eventFor("executed", id).isEmpty());
	}

	void powerLossKeepsTheLastDurableCurtain_data()
	{
		QTest::addColumn<QList<QJsonObject>>("steps");
		QTest::addColumn<bool>("operatorOpens");
		QTest::addColumn<bool>("collectionLost");

		const QString hash = writeArtwork(session->pilotRoot(), QSize(400, 400), Qt::yellow, Qt::blue);
		QTest::newRow("privacy") << QList<QJsonObject>{kPrivacy} << false << true;
		QTest::newRow("closed night") << QList<QJsonObject>{phase(true, "closed")} << false << true;
		QTest::newRow("artwork over the curtain")
		    << QList<QJsonObject>{kPrivacy, {{"action", "artwork"}, {"hash", hash}}} << false << true;
		// The operator opened the curtain and OBS saved it with the plug-in's record: theirs.
		QTest::newRow("opened by the operator, saved") << QList<QJsonObject>{kPrivacy} << true << false;
	}

	// OBS writes its scene collection without syncing it: after a power loss it loads the collection
	// as it was before the last changes while the plug-in's journal has them all. What the audience
	// last saw durably, the curtain, is what they see after the restart.
	void powerLossKeepsTheLastDurableCurtain()
	{
		QFETCH(QList<QJsonObject>, steps);
		QFETCH(bool, operatorOpens);
		QFETCH(bool, collectionLost);
		const QString collection = data->path() + "/config/obs-studio/basic/scenes/Untitled.json";
		QVERIFY2(QTest::qWaitFor([&] { return !savedCheckpoint(collection).isEmpty(); }, 10000),
			 qPrintable(collection));
		QFile saved(collection);
		QVERIFY(saved.open(QIODevice::ReadOnly));
		const QByteArray before = saved.readAll();
		saved.close();

		for (const QJsonObject &step : steps) {
			const QJsonObject ack = carryOut(step, "covered");
			QVERIFY2(ack.value("success").toBool(), qPrintable(session->eventSummary()));
		}
		if (operatorOpens) {
			const qsizetype holdsBefore = session->events("hold").size();
			QVERIFY(
			    session
				->control(
				    {{"op", "set-visible"}, {"scene", kScene}, {"item", kCover}, {"visible", false}})
				.value("ok")
				.toBool());
			QVERIFY2(QTest::qWaitFor([&] { return session->events("hold").size() > holdsBefore; }, 10000),
				 qPrintable(session->eventSummary()));
			QVERIFY2(
			    QTest::qWaitFor(
				[&] { return savedCheckpoint(collection).value("curtainOverride").toBool(); }, 10000),
			    qPrintable(session->eventSummary()));
		}

		// The power goes: OBS and the plug-in die, and the collection comes back as it was before.
		session->process().kill();
		session->waitForExit();
		if (collectionLost) {
			QVERIFY(saved.open(QIODevice::WriteOnly | QIODevice::Truncate));
			QCOMPARE(saved.write(before), before.size());
			saved.close();
			QFile::remove(collection + ".bak");
		}
		const qsizetype behindBefore = session->events("recovery-collection-behind").size();
		session = std::make_unique<StudioSession>(data->path(), session->pilotRoot());
		QVERIFY(session->start());
		// Recovery runs before the driver socket answers: the first grab is the program after it.
		QVERIFY(session->waitForDriver());
		const Grab first = grab();
		const QJsonObject armed = session->waitForArmed();
		QCOMPARE(armed["ownership"]["reason"].toString(), QString("settled-HOLD"));
		QCOMPARE(armed.value("curtainOverride").toBool(), operatorOpens);
		if (operatorOpens) {
			QVERIFY2(session->events("recovery-collection-behind").size() == behindBefore,
				 qPrintable(session->eventSummary()));
		} else {
			const QString firstFrame = roomOffAir(first);
			QVERIFY2(firstFrame.isEmpty(), qPrintable(firstFrame));
			const QString curtainShown = onAir([&](const Grab &shot) {
				return samePicture(shot.picture, curtain, "the curtain picture");
			});
			QVERIFY2(curtainShown.isEmpty(), qPrintable(curtainShown));
			const QList<QJsonObject> behind = session->events("recovery-collection-behind");
			QVERIFY2(behind.size() > behindBefore, qPrintable(session->eventSummary()));
			QVERIFY2(behind.back().value("lost").toArray().contains("cover"),
				 json(behind.back()).constData());
			if (steps.front() != kPrivacy) {
				const QString silence = levels(
				    [&](const QJsonObject &measured) {
					    return silent(measured.value("mix").toObject(), "the mix");
				    },
				    true);
				QVERIFY2(silence.isEmpty(), qPrintable(silence));
			}
		}

		// AUTO and the day bring the room back.
		QVERIFY2(!session->resume().value("hold").toBool(), qPrintable(session->eventSummary()));
		const QJsonObject day = carryOut(phase(false, "open"), "day");
		QVERIFY2(day.value("success").toBool(), qPrintable(session->eventSummary()));
		const QString cameraShown =
		    onAir([&](const Grab &shot) { return samePicture(shot.picture, camera, "the camera scene"); });
		QVERIFY2(cameraShown.isEmpty(), qPrintable(cameraShown));
	}
};

QTEST_MAIN(E2eOnAirTest)
#include "test_e2e_on_air.moc"
