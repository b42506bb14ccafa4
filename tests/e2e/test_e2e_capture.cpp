// studio-host's program capture ("grab" and "levels"), against what OBS really puts out: a scene of
// colour sources and looping tones of known level, changed through the operator's own actions and
// read back from the composed frame and the mixed audio.
#include "studio_session.h"

#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>
#include <memory>

using namespace vt::test;

namespace {

const QString kScene = QStringLiteral("Capture");
// color_source colours are 0xAABBGGRR.
constexpr qint64 kBackdropColour = 0xff303030;
const QColor kBackdrop(0x30, 0x30, 0x30);
const QRect kPatch(200, 100, 400, 300);
// A stereo 1 kHz tone at half of full scale (peak -6.02 dBFS, RMS -9.03 dBFS), and a 500 Hz one at
// a quarter (-12.04 and -15.05), each a whole number of periods long so that they loop seamlessly.
const QString kTone = QStringLiteral("tone");
const QString kRoom = QStringLiteral("room");
constexpr double kFloorDb = -200.0;
constexpr double kDbTolerance = 0.1;

QByteArray json(const QJsonObject &object)
{
	return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

bool writeStereoTone(const QString &path, double frequency, double amplitude)
{
	constexpr int rate = 48000;
	QByteArray samples;
	for (int i = 0; i < rate; ++i) {
		const auto value = qint16(std::lround(amplitude * 32767 * std::sin(2 * M_PI * frequency * i / rate)));
		for (int channel = 0; channel < 2; ++channel)
			samples.append(char(value & 0xff)).append(char((value >> 8) & 0xff));
	}
	auto u32 = [](quint32 v) { return QByteArray(reinterpret_cast<const char *>(&v), 4); };
	auto u16 = [](quint16 v) { return QByteArray(reinterpret_cast<const char *>(&v), 2); };
	const QByteArray wav = "RIFF" + u32(36 + quint32(samples.size())) + "WAVEfmt " + u32(16) + u16(1) + u16(2) +
			       u32(rate) + u32(rate * 4) + u16(4) + u16(16) + "data" + u32(quint32(samples.size())) +
			       samples;
	QFile file(path);
	return file.open(QIODevice::WriteOnly) && file.write(wav) == wav.size();
}

QJsonArray rectArray(const QRect &rect)
{
	return {rect.x(), rect.y(), rect.width(), rect.height()};
}

QColor meanColour(const QJsonObject &frame)
{
	const QJsonArray mean = frame.value("mean").toArray();
	return QColor(int(std::lround(mean[0].toDouble())), int(std::lround(mean[1].toDouble())),
		      int(std::lround(mean[2].toDouble())));
}

bool near(double actual, double expected)
{
	return std::fabs(actual - expected) <= kDbTolerance;
}

} // namespace

class E2eCaptureTest : public QObject {
	Q_OBJECT

	std::unique_ptr<QTemporaryDir> data;
	std::unique_ptr<StudioSession> session;

	QJsonObject control(const QJsonObject &request) const
	{
		const QJsonObject reply = session->control(request);
		if (!reply.value("ok").toBool())
			qWarning("%s -> %s", json(request).constData(), json(reply).constData());
		return reply;
	}

	bool setAudio(const QString &source, double volume, bool muted) const
	{
		return control({{"op", "set-volume"}, {"source", source}, {"volume", volume}})["ok"].toBool() &&
		       control({{"op", "set-muted"}, {"source", source}, {"muted", muted}})["ok"].toBool();
	}

	bool setToneVisible(bool visible) const
	{
		return control({{"op", "set-visible"}, {"scene", kScene}, {"item", kTone}, {"visible", visible}})["ok"]
		    .toBool();
	}

	// A window of the program's levels. Gaps of silence in the mix (while OBS raises its audio
	// buffering for a new source, or a media source falls behind on a busy machine) lower a
	// window's RMS but never raise it: a level is measured again until a window has no gap.
	// Silence is measured once.
	QJsonObject levelsOf(double expectedMixRmsDb) const
	{
		QJsonObject levels;
		const bool measured = QTest::qWaitFor(
		    [&] {
			    levels = session->levels({{"ms", 500}});
			    const double rms = levels.value("mix").toObject().value("rmsDb").toDouble(kFloorDb);
			    return expectedMixRmsDb == kFloorDb || rms > expectedMixRmsDb - kDbTolerance;
		    },
		    30000);
		Q_UNUSED(measured); // the caller checks the levels it gets back
		return levels;
	}

	// The tone at full volume, shown and heard, and the program mix carrying it: a media source
	// takes a moment to start, also after it was hidden.
	bool toneOnAir() const
	{
		if (!setAudio(kTone, 1.0, false) || !setToneVisible(true))
			return false;
		const QJsonObject levels = levelsOf(-9.03);
		return near(levels["mix"]["rmsDb"].toDouble(), -9.03);
	}

private slots:
	void initTestCase()
	{
		data = std::make_unique<QTemporaryDir>();
		QVERIFY(data->isValid());
		session = std::make_unique<StudioSession>(data->path(), data->path() + "/pilot");
		QVERIFY(writeStereoTone(data->path() + "/tone.wav", 1000, 0.5));
		QVERIFY(writeStereoTone(data->path() + "/room.wav", 500, 0.25));
		QVERIFY(session->writeProbeSounds());
		QVERIFY(session->start());
		// The plug-in shows its probe scene once the helper is ready; after that, holding, it
		// leaves the program to the operator.
		const QJsonObject armed = session->waitForArmed();
		QVERIFY2(armed.value("online").toBool(), json(armed).constData());

		QVERIFY(control({{"op", "add-scene"}, {"name", kScene}})["ok"].toBool());
		const auto colour = [&](const QString &name, qint64 colour, int width, int height) {
			return control(
				   {{"op", "add-source"},
				    {"id", "color_source"},
				    {"name", name},
				    {"scene", kScene},
				    {"settings", QJsonObject{{"color", colour}, {"width", width}, {"height", height}}}})
			    .value("ok")
			    .toBool();
		};
		QVERIFY(colour("backdrop", kBackdropColour, 4000, 4000));
		QVERIFY(colour("patch", 0xff0000ff, kPatch.width(), kPatch.height()));
		QVERIFY(control({{"op", "set-item-transform"},
				 {"scene", kScene},
				 {"item", "patch"},
				 {"transform", QJsonObject{{"pos", QJsonArray{kPatch.x(), kPatch.y()}}}}})["ok"]
			    .toBool());
		for (const QString &name : {kTone, kRoom}) {
			const QJsonObject settings{{"local_file", data->path() + "/" + name + ".wav"},
						   {"is_local_file", true},
						   {"looping", true}};
			QVERIFY(control({{"op", "add-source"},
					 {"id", "ffmpeg_source"},
					 {"name", name},
					 {"scene", kScene},
					 {"settings", settings}})["ok"]
				    .toBool());
		}
		// The room is in the scene but off the air all along.
		QVERIFY(setAudio(kRoom, 1.0, true));
		QVERIFY(control({{"op", "set-current-scene"}, {"scene", kScene}})["ok"].toBool());
		// The switch fades: wait until the program is the scene alone.
		QVERIFY(QTest::qWaitFor(
		    [&] {
			    return meanColour(session->grab({{"rect", rectArray({0, 0, 100, 100})}})) == kBackdrop;
		    },
		    20000));
	}

	void cleanupTestCase()
	{
		if (!session)
			return;
		session->driver({{"op", "quit"}});
		QCOMPARE(session->waitForExit(), 0);
	}

	void grabShowsTheComposedFrame_data()
	{
		QTest::addColumn<qint64>("setting");
		QTest::addColumn<QColor>("colour");
		// Red and blue apart tell the texture's channel order; gray has no chroma.
		QTest::newRow("red") << qint64(0xff0000ff) << QColor(255, 0, 0);
		QTest::newRow("blue") << qint64(0xffff0000) << QColor(0, 0, 255);
		QTest::newRow("gray") << qint64(0xff808080) << QColor(128, 128, 128);
	}

	void grabShowsTheComposedFrame()
	{
		QFETCH(qint64, setting);
		QFETCH(QColor, colour);
		const int chroma = std::max({colour.red(), colour.green(), colour.blue()}) -
				   std::min({colour.red(), colour.green(), colour.blue()});

		// A source's update is applied as the graphics loop ticks: the next frame has it.
		QVERIFY(
		    control({{"op", "set-setting"}, {"source", "patch"}, {"key", "color"}, {"value", setting}})["ok"]
			.toBool());
		const QString file = data->path() + "/shown.png";
		const QJsonObject shown = session->grab({{"file", file}, {"rect", rectArray(kPatch)}});
		QVERIFY2(shown.value("ok").toBool(), json(shown).constData());
		QCOMPARE(meanColour(shown), colour);
		QCOMPARE(shown.value("chroma").toDouble(), double(chroma));
		QCOMPARE(shown.value("file").toString(), file);

		const QImage picture(file);
		QCOMPARE(picture.size(), QSize(shown.value("width").toInt(), shown.value("height").toInt()));
		QCOMPARE(picture.pixelColor(kPatch.center()), colour);
		QCOMPARE(picture.pixelColor(kPatch.topLeft() - QPoint(1, 1)), kBackdrop);
		QCOMPARE(picture.pixelColor(kPatch.bottomRight()), colour);
		QCOMPARE(picture.pixelColor(kPatch.bottomRight() + QPoint(1, 1)), kBackdrop);

		QVERIFY(control({{"op", "set-visible"}, {"scene", kScene}, {"item", "patch"}, {"visible", false}})["ok"]
			    .toBool());
		const QJsonObject hidden = session->grab({{"rect", rectArray(kPatch)}});
		QVERIFY(control({{"op", "set-visible"}, {"scene", kScene}, {"item", "patch"}, {"visible", true}})["ok"]
			    .toBool());
		QVERIFY2(hidden.value("ok").toBool(), json(hidden).constData());
		QCOMPARE(meanColour(hidden), kBackdrop);
		QCOMPARE(hidden.value("chroma").toDouble(), 0.0);
		QVERIFY(hidden.value("frame").toInteger() > shown.value("frame").toInteger());
		QVERIFY(hidden.value("timestampNs").toInteger() > shown.value("timestampNs").toInteger());
	}

	void grabOfSeveralFramesTakesConsecutiveOnes()
	{
		const QString file = data->path() + "/run.png";
		const QJsonObject run = session->grab({{"file", file}, {"count", 4}, {"rect", rectArray(kPatch)}});
		QVERIFY2(run.value("ok").toBool(), json(run).constData());
		const QJsonArray frames = run.value("frames").toArray();
		QCOMPARE(frames.size(), 4);
		QCOMPARE(run.value("frame"), frames[0]["frame"]);
		QCOMPARE(run.value("timestampNs"), frames[0]["timestampNs"]);
		for (int i = 0; i < frames.size(); ++i) {
			const QJsonObject frame = frames[i].toObject();
			const QString path = data->path() + QString("/run-%1.png").arg(i, 3, 10, QChar('0'));
			QCOMPARE(frame.value("file").toString(), path);
			QCOMPARE(QImage(path).size(), QSize(run.value("width").toInt(), run.value("height").toInt()));
			QCOMPARE(frame.value("frame").toInteger(), frames[0]["frame"].toInteger() + i);
			if (i > 0)
				QVERIFY(frame.value("timestampNs").toInteger() >
					frames[i - 1]["timestampNs"].toInteger());
		}
		QVERIFY(!QFileInfo::exists(file));
	}

	void levelsMeasureTheProgramMix_data()
	{
		QTest::addColumn<double>("volume");
		QTest::addColumn<bool>("muted");
		QTest::addColumn<bool>("visible");
		QTest::addColumn<double>("mixPeakDb");
		QTest::addColumn<double>("mixRmsDb");

		QTest::newRow("on air") << 1.0 << false << true << -6.02 << -9.03;
		QTest::newRow("half volume") << 0.5 << false << true << -12.04 << -15.05;
		QTest::newRow("muted") << 1.0 << true << true << kFloorDb << kFloorDb;
		QTest::newRow("hidden") << 1.0 << false << false << kFloorDb << kFloorDb;
	}

	void levelsMeasureTheProgramMix()
	{
		QFETCH(double, volume);
		QFETCH(bool, muted);
		QFETCH(bool, visible);
		QFETCH(double, mixPeakDb);
		QFETCH(double, mixRmsDb);

		QVERIFY(toneOnAir());
		// OBS applies these from the moment they are made, and the window starts after them.
		QVERIFY(setAudio(kTone, volume, muted));
		QVERIFY(setToneVisible(visible));
		const QJsonObject levels = levelsOf(mixRmsDb);
		QVERIFY(setToneVisible(true));
		QVERIFY2(levels.value("ok").toBool(), json(levels).constData());
		QCOMPARE(levels.value("ms").toInt(), 500);
		const QJsonObject mix = levels.value("mix").toObject();
		QVERIFY2(near(mix.value("peakDb").toDouble(), mixPeakDb), json(levels).constData());
		QVERIFY2(near(mix.value("rmsDb").toDouble(), mixRmsDb), json(levels).constData());

		// The tone's own meter is after its volume and before its mute, as OBS's mixer shows it.
		const QJsonObject tone = levels["sources"][kTone].toObject();
		QCOMPARE(tone.value("muted").toBool(), muted);
		if (visible) {
			const double gainDb = 20 * std::log10(volume);
			QVERIFY2(near(tone.value("peakDb").toDouble(), -6.02 + gainDb), json(levels).constData());
			QVERIFY2(near(tone.value("rmsDb").toDouble(), -9.03 + gainDb), json(levels).constData());
		}
	}

	void levelsMeterTheProgramScenesAudioSources()
	{
		QVERIFY(toneOnAir());
		const QJsonObject all = session->levels({{"ms", 200}});
		QVERIFY2(all.value("ok").toBool(), json(all).constData());
		QCOMPARE(all.value("sources").toObject().keys(), (QStringList{kRoom, kTone}));
		// The muted room is metered but not mixed: the mix peaks as the tone alone does.
		const QJsonObject room = all["sources"][kRoom].toObject();
		QVERIFY(room.value("muted").toBool());
		QVERIFY2(near(room.value("peakDb").toDouble(), -12.04), json(all).constData());
		QVERIFY2(near(all["mix"]["peakDb"].toDouble(), -6.02), json(all).constData());

		const QJsonObject named = session->levels({{"ms", 200}, {"sources", QJsonArray{kRoom}}});
		QCOMPARE(named.value("sources").toObject().keys(), QStringList{kRoom});
	}

	void badRequestsAreRefused_data()
	{
		QTest::addColumn<QJsonObject>("request");
		QTest::addColumn<QString>("error");

		const QString dir = QStringLiteral("/nonexistent-vt-capture");
		QTest::newRow("relative file")
		    << QJsonObject{{"op", "grab"}, {"file", "shot.png"}} << "\"file\" must be an absolute path";
		QTest::newRow("not a PNG")
		    << QJsonObject{{"op", "grab"}, {"file", "/tmp/shot.jpg"}} << "\"file\" must end in .png";
		QTest::newRow("missing directory")
		    << QJsonObject{{"op", "grab"}, {"file", dir + "/shot.png"}}
		    << "cannot write " + dir + "/shot.png: " + dir + " is not a directory";
		// Refused as it is checked, or as it is written: either way by name.
		QTest::newRow("unwritable")
		    << QJsonObject{{"op", "grab"}, {"file", "/proc/shot.png"}} << "write /proc/shot.png";
		QTest::newRow("no frames")
		    << QJsonObject{{"op", "grab"}, {"count", 0}} << "\"count\" must be a whole number from 1 to 120";
		QTest::newRow("too many frames")
		    << QJsonObject{{"op", "grab"}, {"count", 121}} << "\"count\" must be a whole number from 1 to 120";
		QTest::newRow("rect off the canvas")
		    << QJsonObject{{"op", "grab"}, {"rect", QJsonArray{0, 0, 100000, 10}}}
		    << "\"rect\" must lie inside the";
		QTest::newRow("short window")
		    << QJsonObject{{"op", "levels"}, {"ms", 49}} << "\"ms\" must be a whole number from 50 to 10000";
		QTest::newRow("long window")
		    << QJsonObject{{"op", "levels"}, {"ms", 10001}} << "\"ms\" must be a whole number from 50 to 10000";
		QTest::newRow("unknown source")
		    << QJsonObject{{"op", "levels"}, {"sources", QJsonArray{"nobody"}}} << "unknown source \"nobody\"";
		QTest::newRow("silent source") << QJsonObject{{"op", "levels"}, {"sources", QJsonArray{"backdrop"}}}
					       << "\"backdrop\" has no audio";
	}

	void badRequestsAreRefused()
	{
		QFETCH(QJsonObject, request);
		QFETCH(QString, error);
		const QJsonObject reply = session->control(request, 20000);
		QCOMPARE(reply.value("ok"), QJsonValue(false));
		QVERIFY2(reply.value("error").toString().contains(error), json(reply).constData());
	}
};

QTEST_MAIN(E2eCaptureTest)
#include "test_e2e_capture.moc"
