// A broadcast as an operator and a driver run it: the helper's game played through to the end with
// every proposal acknowledged only once durable, the operator's hand during the night, a crash
// between the write-ahead record and the change, and a slow journal holding the ack back.
#include "studio_session.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QtTest>

using namespace vt::test;

namespace {

const QString kScene = QStringLiteral("VT Probe");
const QString kMusic = QStringLiteral("VT Probe Music");
const QString kRoom = QStringLiteral("VT Probe Room Audio");
const QString kCover = QStringLiteral("VT Broadcast Night Cover");
const QString kGrayscale = QStringLiteral("VT Broadcast Night Grayscale");

const QJsonObject kNight{{"action", "phase"}, {"night", true}, {"mode", "closed"}, {"standby", false}};
const QJsonObject kDay{{"action", "phase"}, {"night", false}, {"mode", "open"}, {"standby", false}};

QJsonObject withId(QJsonObject proposal, const QString &id)
{
	proposal.insert("id", id);
	return proposal;
}

// Volumes travel through OBS as 32-bit floats.
bool near(double volume, double expected)
{
	return qAbs(volume - expected) < 0.0001;
}

bool muted(const QJsonObject &effects, const QString &name)
{
	return audioNamed(effects, name).value("muted").toBool();
}

// What a readback shows apart from the volumes (a gain follows the day) and the apply's verdict.
QJsonObject withoutVolumes(QJsonObject effects)
{
	effects.remove("success");
	QJsonArray audio;
	for (const QJsonValue &entry : effects.value("audio").toArray()) {
		QJsonObject source = entry.toObject();
		source.remove("volume");
		audio.append(source);
	}
	effects.insert("audio", audio);
	return effects;
}

QJsonObject grayscaleFilter(const QJsonObject &state)
{
	for (const QJsonValue &filter : sceneNamed(state, kScene).value("filters").toArray()) {
		if (filter["name"].toString() == kGrayscale)
			return filter.toObject();
	}
	return {};
}

} // namespace

class E2eBroadcastTest : public QObject {
	Q_OBJECT

private slots:
	void demoGameIsAppliedAndAcknowledgedDurably()
	{
		QTemporaryDir data;
		StudioSession session(data.path(), data.path() + "/pilot");
		QVERIFY(session.writeProbeSounds());
		session.environment().insert("VT_HELPER_AUTOPLAY", "demo");
		session.environment().insert("VT_HELPER_DEMO_PACE_MS", "0");
		QVERIFY(session.start());
		const QJsonObject armed = session.waitForArmed();
		QVERIFY2(armed.value("online").toBool(), QJsonDocument(armed).toJson().constData());
		QVERIFY(!muted(armed["effects"].toObject(), kMusic));
		QVERIFY(muted(armed["effects"].toObject(), kRoom));

		QVERIFY(!session.driver({{"op", "resume"}}).value("hold").toBool());
		QVERIFY2(session.waitForEvent("ack-durable", 8, 60000), qPrintable(session.eventSummary()));

		// Music level, night (open, then closed), privacy, artwork, gain, day, gain: in that order, each
		// acknowledged after it was executed, and nothing held the game up.
		const QList<QJsonObject> executed = session.events("executed");
		QCOMPARE(executed.size(), 8);
		QCOMPARE(session.events("ack-durable").size(), 8);
		bool resumed = false;
		for (const QJsonObject &event : session.events()) {
			resumed = resumed || event["event"].toString() == QLatin1String("operator-resume");
			QVERIFY2(!resumed || event["event"].toString() != QLatin1String("hold"),
				 qPrintable(event["reason"].toString()));
		}
		QList<QJsonObject> acks;
		for (const QJsonObject &run : executed) {
			const QString id = run.value("id").toString();
			const QJsonObject ack = session.eventFor("ack-durable", id);
			QVERIFY2(!ack.isEmpty(), qPrintable(id));
			QVERIFY(ack.value("success").toBool());
			QVERIFY(ack.value("at").toDouble() >= run.value("at").toDouble());
			QVERIFY(run.value("at").toDouble() >= session.eventFor("queued", id).value("at").toDouble());
			QCOMPARE(ack.value("effects"), run.value("effects"));
			acks.append(ack);
		}

		QVERIFY(near(acks[0].value("actual").toDouble(), 0.8));
		const QJsonObject openNight = acks[1].value("effects").toObject();
		QVERIFY(!openNight.value("cover").toBool());
		QCOMPARE(openNight.value("grayscale").toBool(), true);
		QVERIFY(muted(openNight, kMusic) && muted(openNight, kRoom));
		const QJsonObject night = acks[2].value("effects").toObject();
		QVERIFY(night.value("cover").toBool());
		QVERIFY(muted(night, kMusic) && muted(night, kRoom));
		// The closed curtain hides the picture; the grayscale look is for an open night.
		QCOMPARE(night.value("grayscale").toBool(), false);
		QVERIFY(acks[3].value("effects")["cover"].toBool());
		const QJsonObject artwork = acks[4].value("effects")["artwork"].toObject();
		QVERIFY(artwork.value("visible").toBool());
		QVERIFY(acks[4].value("effects")["cover"].toBool());
		const QString hash = artwork.value("hash").toString();
		QFile file(session.pilotRoot() + "/artwork-cache/" + hash + ".jpg");
		QVERIFY(file.open(QIODevice::ReadOnly));
		QCOMPARE(QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256).toHex(), hash.toLatin1());
		// A gain scales the level the operator left the music at (1.0), not the last proposed one.
		QCOMPARE(acks[5].value("actual").toDouble(), 0.5);
		const QJsonObject day = acks[6].value("effects").toObject();
		QVERIFY(!day.value("cover").toBool());
		QVERIFY(!day["artwork"]["visible"].toBool());
		// Day puts back what was there before the night: music on, the room still silent.
		QVERIFY(!muted(day, kMusic));
		QVERIFY(muted(day, kRoom));
		QCOMPARE(acks[7].value("actual").toDouble(), 1.0);

		// The snapshot and OBS itself agree with the last readback.
		const QJsonObject status = session.driver({{"op", "status"}});
		QVERIFY(!status.value("hold").toBool());
		QCOMPARE(status.value("completed").toInt(), 8);
		QCOMPARE(status.value("volume").toDouble(), 1.0);
		QCOMPARE(withoutVolumes(status.value("effects").toObject()), withoutVolumes(day));
		const QJsonObject state = session.obsState();
		QCOMPARE(itemNamed(sceneNamed(state, kScene), kCover).value("visible").toBool(), false);
		QCOMPARE(sourcesNamed(state, kMusic).value(0).value("muted").toBool(), false);
		QCOMPARE(sourcesNamed(state, kRoom).value(0).value("muted").toBool(), true);
		QCOMPARE(grayscaleFilter(state).value("enabled").toBool(), false);

		session.driver({{"op", "quit"}});
		QCOMPARE(session.waitForExit(), 0);
	}

	void operatorUnmuteInAnOpenNightIsKeptByTheDay()
	{
		QTemporaryDir data;
		StudioSession session(data.path(), data.path() + "/pilot");
		QVERIFY(session.startResumed());

		// An open night shows the room: its sound is the operator's to open (a closed night's is
		// not, and leaving HOLD silences it again).
		QJsonObject openNight = kNight;
		openNight.insert("mode", "open");
		session.propose(withId(openNight, "night"));
		QVERIFY(session.waitForEventFor("ack-durable", "night"));
		const QJsonObject night = session.driver({{"op", "status"}});
		QVERIFY(!night["effects"]["cover"].toBool());
		QVERIFY(muted(night["effects"].toObject(), kMusic) && muted(night["effects"].toObject(), kRoom));

		// The room was silent before the night; the operator opens it during the night.
		QVERIFY(session.control({{"op", "set-muted"}, {"source", kRoom}, {"muted", false}})["ok"].toBool());
		QVERIFY(session.waitForHold("operator-mute"));
		QVERIFY(session.driver({{"op", "status"}}).value("hold").toBool());

		QVERIFY(!session.resume().value("hold").toBool());
		QVERIFY(!muted(session.driver({{"op", "status"}})["effects"].toObject(), kRoom));
		session.propose(withId(kDay, "day"));
		QVERIFY(session.waitForEventFor("ack-durable", "day"));
		QVERIFY(session.eventFor("ack-durable", "day").value("success").toBool());

		const QJsonObject day = session.driver({{"op", "status"}});
		QVERIFY(!day.value("hold").toBool());
		QVERIFY(!day["effects"]["cover"].toBool());
		QVERIFY(!muted(day["effects"].toObject(), kMusic));
		QVERIFY(!muted(day["effects"].toObject(), kRoom));
		QCOMPARE(sourcesNamed(session.obsState(), kRoom).value(0).value("muted").toBool(), false);

		session.driver({{"op", "quit"}});
		QCOMPARE(session.waitForExit(), 0);
	}

	void crashAfterTheWriteAheadRecordRecoversWithTheCoverClosed()
	{
		QTemporaryDir data;
		const QString pilot = data.path() + "/pilot";
		{
			StudioSession session(data.path(), pilot);
			QVERIFY(session.startResumed());

			session.driver({{"op", "pause-apply"}, {"milliseconds", 4000}});
			session.propose(withId(kNight, "night"));
			QVERIFY(QTest::qWaitFor(
			    [&] {
				    QFile journal(pilot + "/native-ownership.json");
				    if (!journal.open(QIODevice::ReadOnly))
					    return false;
				    const QJsonObject record = QJsonDocument::fromJson(journal.readAll()).object();
				    return record["prepared"]["id"].toString() == QLatin1String("night");
			    },
			    10000));
			QVERIFY(!session.driver({{"op", "status"}}).value("effects")["cover"].toBool());
			session.control({{"op", "crash"}});
			QVERIFY(
			    QTest::qWaitFor([&] { return session.process().state() == QProcess::NotRunning; }, 10000));
			QVERIFY(session.process().exitCode() != 0);
			QVERIFY(session.eventFor("executed", "night").isEmpty());
		}

		StudioSession session(data.path(), pilot);
		QVERIFY(session.holdHelperBack(data.path()));
		QVERIFY(session.start());
		QVERIFY(session.waitForDriver());
		const qsizetype resumesBefore = session.events("operator-resume").size();
		const QJsonObject recovered = session.driver({{"op", "status"}});
		QCOMPARE(recovered["ownership"]["reason"].toString(), QString("prepared-unknown-HOLD"));
		QCOMPARE(recovered["ownership"]["recovered"]["unknownCommand"].toString(), QString("night"));
		// Whether the night went out is unknown: the curtain stays closed rather than open.
		QVERIFY(recovered["effects"]["cover"].toBool());
		QVERIFY(recovered.value("hold").toBool());
		QVERIFY(itemNamed(sceneNamed(session.obsState(), kScene), kCover).value("visible").toBool());

		const QJsonObject refused = session.driver({{"op", "resume"}});
		QVERIFY(!refused.value("online").toBool());
		QVERIFY(refused.value("hold").toBool());
		QCOMPARE(session.events("operator-resume").size(), resumesBefore);

		QVERIFY(session.releaseHelper());
		QVERIFY(session.waitForStatus([](const QJsonObject &s) { return s["online"].toBool(); })["online"]
			    .toBool());
		const QJsonObject accepted = session.resume();
		QVERIFY2(!accepted.value("hold").toBool(), QJsonDocument(accepted).toJson().constData());
		QCOMPARE(session.events("operator-resume").size(), resumesBefore + 1);
		QVERIFY(accepted["effects"]["cover"].toBool());

		session.driver({{"op", "quit"}});
		QCOMPARE(session.waitForExit(), 0);
	}

	void slowJournalHoldsTheAckBack()
	{
		QTemporaryDir data;
		StudioSession session(data.path(), data.path() + "/pilot");
		QVERIFY(session.startResumed());

		session.driver({{"op", "journal-delay"}, {"milliseconds", 1000}});
		session.propose({{"id", "slow"}, {"action", ""}, {"volume", 0.4}});
		QVERIFY(session.waitForEventFor("ack-durable", "slow"));
		const double queued = session.eventFor("queued", "slow").value("at").toDouble();
		const double executed = session.eventFor("executed", "slow").value("at").toDouble();
		const double acked = session.eventFor("ack-durable", "slow").value("at").toDouble();
		// Each delay starts a moment before the event that it is measured from is logged, and
		// the log's clock counts whole milliseconds.
		QVERIFY2(executed - queued >= 990, qPrintable(QString::number(executed - queued)));
		QVERIFY2(acked - executed >= 990, qPrintable(QString::number(acked - executed)));
		QVERIFY(near(session.eventFor("ack-durable", "slow").value("actual").toDouble(), 0.4));

		session.driver({{"op", "quit"}});
		QCOMPARE(session.waitForExit(), 0);
	}
};

QTEST_MAIN(E2eBroadcastTest)
#include "test_e2e_broadcast.moc"
