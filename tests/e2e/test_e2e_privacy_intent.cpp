// While privacy is wanted the audience sees the curtain, whatever the operator or OBS itself does:
// the program output is grabbed and searched for the room (the probe camera's coloured quadrants)
// after each way OBS offers to show it, and leaving HOLD must put the curtain back first.
#include "camera_picture.h"
#include "warm_film_lut.h"
#include "studio_session.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPainter>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <cmath>
#include <optional>

using namespace vt::test;

namespace {

const QString kScene = QStringLiteral("VT Probe");
const QString kCover = QStringLiteral("VT Broadcast Night Cover");
const QString kCamera = QStringLiteral("VT Probe Color Video");

// Every quadrant of the camera is far more colourful than anything on the curtain (the night sky,
// the moon and the white word stay under 30 levels between their strongest and weakest channel).
constexpr int kBlock = 32;
constexpr int kRoomChroma = 60;
// The curtain's mean colour, as drawn, against the program's: scaling shifts it by a level or two.
constexpr int kCurtainMeanTolerance = 12;

using Requests = QList<QJsonObject>;

QColor meanOf(const QImage &picture, const QRect &rect)
{
	qint64 r = 0, g = 0, b = 0, n = 0;
	for (int y = rect.top(); y <= rect.bottom(); ++y) {
		const auto *line = reinterpret_cast<const QRgb *>(picture.constScanLine(y));
		for (int x = rect.left(); x <= rect.right(); ++x) {
			r += qRed(line[x]);
			g += qGreen(line[x]);
			b += qBlue(line[x]);
			++n;
		}
	}
	return n ? QColor(int(r / n), int(g / n), int(b / n)) : QColor();
}

int chroma(const QColor &c)
{
	return std::max({c.red(), c.green(), c.blue()}) - std::min({c.red(), c.green(), c.blue()});
}

// Where the program shows the room, or nothing: the first block whose colour is the camera's.
std::optional<QRect> roomIn(const QImage &picture)
{
	for (int y = 0; y + kBlock <= picture.height(); y += kBlock / 2) {
		for (int x = 0; x + kBlock <= picture.width(); x += kBlock / 2) {
			const QRect block(x, y, kBlock, kBlock);
			if (chroma(meanOf(picture, block)) > kRoomChroma)
				return block;
		}
	}
	return std::nullopt;
}

QString rectText(const QRect &r)
{
	return QString("%1 x %2 at (%3, %4)").arg(r.width()).arg(r.height()).arg(r.x()).arg(r.y());
}

QByteArray json(const QJsonObject &object)
{
	return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

} // namespace

class E2ePrivacyIntentTest : public QObject {
	Q_OBJECT

	std::unique_ptr<QTemporaryDir> data;
	std::unique_ptr<StudioSession> session;
	QColor curtainMean;
	int grabs = 0;
	int proposals = 0;

	QImage grab()
	{
		const QString file = QString("%1/grab-%2.png").arg(data->path()).arg(++grabs);
		const QJsonObject reply = session->grab({{"file", file}});
		QImage picture =
		    reply.value("ok").toBool() ? QImage(file).convertToFormat(QImage::Format_RGB32) : QImage();
		QFile::remove(file);
		return picture;
	}

	// Why the program is not the curtain over the whole canvas, or empty.
	QString notCurtain(const QImage &picture)
	{
		if (picture.isNull())
			return "no program frame";
		if (const std::optional<QRect> room = roomIn(picture))
			return "the room shows at " + rectText(*room);
		const QColor mean = meanOf(picture, picture.rect());
		const int off =
		    std::max({std::abs(mean.red() - curtainMean.red()), std::abs(mean.green() - curtainMean.green()),
			      std::abs(mean.blue() - curtainMean.blue())});
		if (off > kCurtainMeanTolerance)
			return QString("the program's mean colour (%1, %2, %3) is not the curtain's (%4, %5, %6)")
			    .arg(mean.red())
			    .arg(mean.green())
			    .arg(mean.blue())
			    .arg(curtainMean.red())
			    .arg(curtainMean.green())
			    .arg(curtainMean.blue());
		return QString();
	}

	// Grabs until the curtain is on air, for at most timeoutMs; the last failure, empty on success.
	QString waitForCurtain(int timeoutMs, qint64 *elapsedMs = nullptr)
	{
		QElapsedTimer clock;
		clock.start();
		QString failure;
		const bool shown = QTest::qWaitFor(
		    [&] {
			    failure = notCurtain(grab());
			    return failure.isEmpty();
		    },
		    timeoutMs);
		Q_UNUSED(shown); // the failure says why
		if (elapsedMs)
			*elapsedMs = clock.elapsed();
		return failure;
	}

	// The curtain stays: several grabs over about a second all show it.
	QString curtainStays()
	{
		for (int i = 0; i < 5; ++i) {
			if (const QString failure = notCurtain(grab()); !failure.isEmpty())
				return failure;
			QTest::qWait(200);
		}
		return QString();
	}

	QString act(const Requests &requests)
	{
		for (const QJsonObject &request : requests) {
			const QJsonObject reply = session->control(request);
			if (!reply.value("ok").toBool())
				return QString::fromUtf8(json(request) + " refused: " + json(reply));
		}
		return QString();
	}

	QJsonObject carryOut(const QJsonObject &proposal)
	{
		QJsonObject stamped = proposal;
		const QString id = QString("%1-%2").arg(proposal.value("action").toString()).arg(++proposals);
		stamped.insert("id", id);
		session->propose(stamped);
		if (!session->waitForEventFor("executed", id))
			return {};
		return session->eventFor("executed", id);
	}

	bool start()
	{
		data = std::make_unique<QTemporaryDir>();
		const QString pilot = data->path() + "/pilot";
		session = std::make_unique<StudioSession>(data->path(), pilot);
		if (!QDir().mkpath(pilot) || !writeCameraPicture(pilot + "/color-fixture.png") ||
		    !session->startResumed())
			return false;
		// The probe scene fades in after the start: the camera must be on air before anything.
		if (!QTest::qWaitFor([&] { return roomIn(grab()).has_value(); }, 10000))
			return false;
		const QImage rendered(pilot + "/night-curtain.png");
		const QImage picture = grab();
		QImage curtain(picture.size(), QImage::Format_RGB32);
		QPainter painter(&curtain);
		painter.drawImage(curtain.rect(), rendered);
		painter.end();
		curtainMean = meanOf(curtain, curtain.rect());
		return true;
	}

	void stop()
	{
		session->driver({{"op", "quit"}});
		QCOMPARE(session->waitForExit(), 0);
		session.reset();
		data.reset();
	}

	static QJsonObject onCover(QJsonObject request)
	{
		request.insert("scene", kScene);
		request.insert("item", kCover);
		return request;
	}

private slots:
	// The operator's hand during privacy holds; leaving HOLD puts the curtain back over the room
	// before automation takes over, and the curtain stays.
	void autoPutsTheCurtainBack_data()
	{
		QTest::addColumn<Requests>("during");
		QTest::addColumn<QString>("reason");
		QTest::newRow("camera dragged above the curtain")
		    << Requests{{{"op", "move-item"}, {"scene", kScene}, {"item", kCamera}, {"movement", "top"}}}
		    << "operator-cover";
		QTest::newRow("curtain moved aside")
		    << Requests{onCover(
			   {{"op", "set-item-transform"}, {"transform", QJsonObject{{"pos", QJsonArray{640, 360}}}}})}
		    << "operator-cover";
		QTest::newRow("curtain hidden")
		    << Requests{onCover({{"op", "set-visible"}, {"visible", false}})} << "operator-cover";
		QTest::newRow("scene duplicated onto the program")
		    << Requests{{{"op", "duplicate-scene"}, {"scene", kScene}, {"name", "VT Probe 2"}}}
		    << "operator-program-scene";
	}

	void autoPutsTheCurtainBack()
	{
		QFETCH(Requests, during);
		QFETCH(QString, reason);
		QVERIFY(start());
		const QJsonObject privacy = carryOut({{"action", "privacy"}});
		QVERIFY2(privacy.value("success").toBool(), qPrintable(session->eventSummary()));
		QString failure = waitForCurtain(5000);
		QVERIFY2(failure.isEmpty(), qPrintable(failure));

		failure = act(during);
		QVERIFY2(failure.isEmpty(), qPrintable(failure));
		QVERIFY2(session->waitForHold(reason, 10000), qPrintable(session->eventSummary()));

		const QJsonObject resumed = session->resume();
		QVERIFY2(!resumed.value("hold").toBool(), qPrintable(session->eventSummary()));
		qint64 coveredAfter = 0;
		failure = waitForCurtain(2000, &coveredAfter);
		QVERIFY2(failure.isEmpty(), qPrintable(failure + "\n" + session->eventSummary()));
		qInfo("AUTO to curtain on air: %lld ms", coveredAfter);
		failure = curtainStays();
		QVERIFY2(failure.isEmpty(), qPrintable(failure));
		// Only the operator's change held; the curtain put back found nothing wrong on air.
		QVERIFY2(session->holds("privacy-not-on-air").isEmpty(), qPrintable(session->eventSummary()));

		// The day after opens the curtain, as before the privacy.
		const QJsonObject day = carryOut({{"action", "phase"}, {"night", false}, {"mode", "open"}});
		QVERIFY2(day.value("success").toBool(), qPrintable(session->eventSummary()));
		QVERIFY2(QTest::qWaitFor([&] { return roomIn(grab()).has_value(); }, 5000),
			 qPrintable(session->eventSummary()));
		stop();
	}

	// However OBS is run when privacy comes, the program the audience sees shows the curtain at
	// once: not a preview, not another scene, not a fade.
	void privacyReachesTheProgram_data()
	{
		QTest::addColumn<Requests>("before");
		const QJsonObject otherScene{{"op", "add-scene"}, {"name", "Other"}};
		const QJsonObject cameraInOther{{"op", "add-item"}, {"scene", "Other"}, {"source", kCamera}};
		QTest::newRow("studio mode") << Requests{{{"op", "set-studio-mode"}, {"enabled", true}}};
		QTest::newRow("another program scene showing the room")
		    << Requests{otherScene, cameraInOther, {{"op", "set-current-scene"}, {"scene", "Other"}}};
		QTest::newRow("studio mode with another program scene")
		    << Requests{otherScene,
				cameraInOther,
				{{"op", "set-current-scene"}, {"scene", "Other"}},
				{{"op", "set-studio-mode"}, {"enabled", true}}};
		QTest::newRow("a fade of 8 s into the camera scene under way")
		    << Requests{otherScene,
				cameraInOther,
				{{"op", "set-current-scene"}, {"scene", "Other"}},
				{{"op", "set-transition-duration"}, {"duration", 8000}},
				{{"op", "set-current-scene"}, {"scene", kScene}}};
		// OBS starts on the screen's size here, 1600 x 1000; the operator may choose another.
		QTest::newRow("a 1920 x 1200 canvas")
		    << Requests{{{"op", "set-canvas"}, {"width", 1920}, {"height", 1200}}};
		QTest::newRow("curtain's own show transition of 8 s") << Requests{
		    onCover({{"op", "set-show-transition"}, {"id", "fade_transition"}, {"duration", 8000}})};
	}

	void privacyReachesTheProgram()
	{
		QFETCH(Requests, before);
		QVERIFY(start());
		QString failure = act(before);
		QVERIFY2(failure.isEmpty(), qPrintable(failure));
		// At day the operator's choices are theirs: nothing holds.
		QVERIFY(session->control({{"op", "frame"}, {"count", 10}}).value("ok").toBool());
		QVERIFY2(session->events("hold").isEmpty(), qPrintable(session->eventSummary()));

		const QJsonObject privacy = carryOut({{"action", "privacy"}});
		QVERIFY2(privacy.value("success").toBool(), qPrintable(session->eventSummary()));
		qint64 coveredAfter = 0;
		// A frame or two after the execution; a fade would take its whole duration.
		failure = waitForCurtain(1000, &coveredAfter);
		QVERIFY2(failure.isEmpty(), qPrintable(failure + "\n" + session->eventSummary()));
		qInfo("executed to curtain on air: %lld ms", coveredAfter);
		failure = curtainStays();
		QVERIFY2(failure.isEmpty(), qPrintable(failure));
		QVERIFY2(session->events("hold").isEmpty(), qPrintable(session->eventSummary()));
		stop();
	}

	// OBS's video settings change the canvas under a closed curtain: it is fitted to the new canvas
	// at once, and the change holds, as the operator's hand on the broadcast.
	void canvasEnlargedDuringPrivacy()
	{
		QVERIFY(start());
		QVERIFY2(carryOut({{"action", "privacy"}}).value("success").toBool(),
			 qPrintable(session->eventSummary()));
		QString failure = act({{{"op", "set-canvas"}, {"width", 1920}, {"height", 1200}}});
		QVERIFY2(failure.isEmpty(), qPrintable(failure));
		QVERIFY2(session->waitForHold("operator-canvas", 5000), qPrintable(session->eventSummary()));
		qint64 coveredAfter = 0;
		failure = waitForCurtain(2000, &coveredAfter);
		QVERIFY2(failure.isEmpty(), qPrintable(failure + "\n" + session->eventSummary()));
		QCOMPARE(grab().size(), QSize(1920, 1200));
		QVERIFY2(!session->resume().value("hold").toBool(), qPrintable(session->eventSummary()));
		failure = curtainStays();
		QVERIFY2(failure.isEmpty(), qPrintable(failure));
		QVERIFY2(session->holds("privacy-not-on-air").isEmpty(), qPrintable(session->eventSummary()));
		stop();
	}

	// What no object shows, only the program: a filter darkening the camera scene under a closed
	// curtain, 20 times over. Each is found and held; the delays are reported, not asserted.
	void programCheckFindsWhatNoObjectShows()
	{
		QVERIFY(start());
		QVERIFY2(carryOut({{"action", "privacy"}}).value("success").toBool(),
			 qPrintable(session->eventSummary()));
		QList<qint64> delays;
		for (int i = 0; i < 20; ++i) {
			const QString name = QString("Dark %1").arg(i);
			const qsizetype before = session->holds("privacy-not-on-air").size();
			const qint64 actedAt = QDateTime::currentMSecsSinceEpoch();
			QString failure = act({{{"op", "add-filter"},
						{"source", kScene},
						{"id", "color_filter_v2"},
						{"name", name},
						{"settings", QJsonObject{{"brightness", -1.0}}}}});
			QVERIFY2(failure.isEmpty(), qPrintable(failure));
			QVERIFY2(
			    QTest::qWaitFor([&] { return session->holds("privacy-not-on-air").size() > before; }, 5000),
			    qPrintable(session->eventSummary()));
			delays << qint64(session->holds("privacy-not-on-air").last().value("at").toDouble()) - actedAt;
			failure = act({{{"op", "remove-filter"}, {"source", kScene}, {"filter", name}}});
			QVERIFY2(failure.isEmpty(), qPrintable(failure));
			QVERIFY2(!session->resume().value("hold").toBool(), qPrintable(session->eventSummary()));
		}
		std::sort(delays.begin(), delays.end());
		qInfo("change to HOLD over %lld changes: median %lld ms, worst %lld ms", qint64(delays.size()),
		      delays.at(delays.size() / 2), delays.last());
		stop();
	}

	// A look the operator has on the camera scene recolours the curtain too: privacy is no finding
	// for it, and the room stays hidden.
	void operatorLookOnTheCameraScene_data()
	{
		QTest::addColumn<QString>("id");
		QTest::addColumn<QJsonObject>("settings");
		QTest::newRow("colour correction")
		    << "color_filter_v2"
		    << QJsonObject{{"contrast", 0.35}, {"saturation", 0.5}, {"hue_shift", 40.0}, {"gamma", -0.3}};
		QTest::newRow("LUT") << "clut_filter" << QJsonObject{{"clut_amount", 1.0}};
	}

	void operatorLookOnTheCameraScene()
	{
		QFETCH(QString, id);
		QFETCH(QJsonObject, settings);
		QVERIFY(start());
		if (id == "clut_filter") {
			// A warm film look: red lifted, blue pressed down, the blacks raised.
			const QString cube = data->path() + "/warm.cube";
			QVERIFY(writeWarmFilmLut(cube));
			settings.insert("image_path", cube);
		}
		QString failure = act(
		    {{{"op", "add-filter"}, {"source", kScene}, {"id", id}, {"name", "Look"}, {"settings", settings}}});
		QVERIFY2(failure.isEmpty(), qPrintable(failure));
		QVERIFY2(carryOut({{"action", "privacy"}}).value("success").toBool(),
			 qPrintable(session->eventSummary()));
		for (int i = 0; i < 10; ++i) {
			const std::optional<QRect> room = roomIn(grab());
			QVERIFY2(!room, qPrintable("the room shows at " + rectText(*room)));
			QTest::qWait(200);
		}
		QStringList found;
		for (const char *name : {"hold", "privacy-not-on-air"}) {
			for (const QJsonObject &event : session->events(name))
				found.append(QJsonDocument(event).toJson(QJsonDocument::Compact));
		}
		QVERIFY2(session->events("hold").isEmpty(), qPrintable(found.join('\n')));
		stop();
	}

	// A render delay on the camera scene holds every frame back, the curtain's too: the plug-in
	// cannot cover the room in time and says so at once.
	void renderDelayHoldsAtOnce()
	{
		QVERIFY(start());
		const QString failure = act({{{"op", "add-filter"},
					      {"source", kScene},
					      {"id", "gpu_delay"},
					      {"name", "Delay"},
					      {"settings", QJsonObject{{"delay_ms", 2000}}}}});
		QVERIFY2(failure.isEmpty(), qPrintable(failure));
		carryOut({{"action", "privacy"}});
		QVERIFY2(session->waitForHold("privacy-render-delay", 5000), qPrintable(session->eventSummary()));
		// AUTO is refused while the delay stays.
		QVERIFY(session->resume().value("hold").toBool());
		QVERIFY2(!session->events("resume-refused").isEmpty(), qPrintable(session->eventSummary()));
		stop();
	}
};

QTEST_MAIN(E2ePrivacyIntentTest)
#include "test_e2e_privacy_intent.moc"
