// The plug-in's own OBS objects in probe mode, seen from outside studio-host: the probe scene that
// the helper's "ready" builds, its reuse by a later launch, a foreign object in the way, and the
// night cover shown by hand.
#include "studio_session.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QtTest>

using namespace vt::test;

namespace {

// The probe scene and its sources are found in OBS's state by these names alone, so a name taken
// by anything else is met as a foreign object.
const QString kScene = QStringLiteral("VT Probe");
const QString kMusic = QStringLiteral("VT Probe Music");
const QString kRoom = QStringLiteral("VT Probe Room Audio");
const QString kGraphic = QStringLiteral("VT Probe Graphic");
const QString kCover = QStringLiteral("VT Broadcast Night Cover");
// The sources the plug-in creates and claims; the probe scene is checked apart from them in
// ownedObjects.
const QStringList kOwned{kMusic, kRoom, kGraphic, kCover};

QString overlayUrl(const QJsonObject &status)
{
	return QString("http://127.0.0.1:%1/%2/index.html")
	    .arg(status.value("port").toInt())
	    .arg(status.value("capability").toString());
}

// Each owned object exists exactly once and sits once in the probe scene; returns name -> UUID.
QMap<QString, QString> ownedObjects(const QJsonObject &state)
{
	QMap<QString, QString> uuids;
	const QJsonObject scene = sceneNamed(state, kScene);
	// Scenes are counted by name so that a second probe scene fails the check.
	int scenes = 0;
	for (const QJsonValue &each : state.value("scenes").toArray())
		scenes += each["name"].toString() == kScene;
	if (scenes != 1)
		return {};
	uuids.insert(kScene, scene.value("uuid").toString());
	for (const QString &name : kOwned) {
		const QList<QJsonObject> sources = sourcesNamed(state, name);
		// Any missing, doubled or unplaced object yields an empty map, which no caller takes for a
		// valid result.
		if (sources.size() != 1 || itemNames(scene).count(name) != 1)
			return {};
		uuids.insert(name, sources.front().value("uuid").toString());
	}
	return uuids;
}

} // namespace

// Each test makes its own temporary directory and session and quits it, so no OBS process or pilot
// is shared between tests.
class E2eEffectsTest : public QObject {
	Q_OBJECT

private slots:
	void readyBuildsTheProbeSceneAndALaterLaunchReusesIt()
	{
		QTemporaryDir data;
		StudioSession session(data.path(), data.path() + "/pilot");
		QVERIFY(session.writeProbeSounds());
		QVERIFY(session.start());
		const QJsonObject first = session.waitForArmed();
		QVERIFY2(first.value("online").toBool(), QJsonDocument(first).toJson().constData());

		const QJsonObject state = session.obsState();
		const QMap<QString, QString> uuids = ownedObjects(state);
		QVERIFY2(!uuids.isEmpty(), QJsonDocument(state).toJson().constData());
		QCOMPARE(state.value("current_scene").toString(), kScene);
		// Every owned source must carry a non-empty "vt-owner" private setting, the mark the
		// foreign-source test expects to be absent.
		for (const QString &name : kOwned)
			QVERIFY2(!sourcesNamed(state, name)
				      .front()
				      .value("private_settings")["vt-owner"]
				      .toString()
				      .isEmpty(),
				 qPrintable(name));
		const QJsonObject graphic = sourcesNamed(state, kGraphic).front();
		QCOMPARE(graphic.value("id").toString(), QString("browser_source"));
		QCOMPARE(graphic["settings"]["url"].toString(), overlayUrl(first));
		// The cover waits hidden for the first night.
		QCOMPARE(itemNamed(sceneNamed(state, kScene), kCover).value("visible").toBool(), false);
		// The status reply's music UUID must be the very source found in OBS's state.
		QCOMPARE(first.value("musicUUID").toString(), uuids.value(kMusic));

		session.driver({{"op", "kill"}});
		// The count of 2 waits for the relaunched helper's "ready", not the first one.
		QVERIFY(session.waitForEvent("helper-ready", 2));
		const QJsonObject second = session.waitForArmed();
		QCOMPARE(second.value("attempts").toInt(), 2);
		QVERIFY(second.value("port").toInt() > 0);

		const QJsonObject again = session.obsState();
		// Equal UUIDs show the second "ready" reused the objects instead of creating new ones.
		QCOMPARE(ownedObjects(again), uuids);
		QCOMPARE(sourcesNamed(again, kGraphic).front().value("settings")["url"].toString(), overlayUrl(second));
		// Reuse must not hold the plug-in for a failed preparation.
		QCOMPARE(session.holds("source-prepare-failed").size(), 0);

		session.driver({{"op", "quit"}});
		QCOMPARE(session.waitForExit(), 0);
	}

	void foreignGraphicFailsThePreparationAndIsLeftAlone()
	{
		QTemporaryDir data;
		StudioSession session(data.path(), data.path() + "/pilot");
		QVERIFY(session.writeProbeSounds());
		// Keeping the helper back leaves time to plant the operator's source before preparation
		// runs.
		QVERIFY(session.holdHelperBack(data.path()));
		QVERIFY(session.start());
		// The control socket answering "state" is the sign that OBS is up enough to take the
		// add-source.
		QVERIFY(QTest::qWaitFor(
		    [&] {
			    return session.control({{"op", "state"}}, 1000)["ok"].toBool();
		    },
		    30000));

		// The operator's own browser source takes the graphic's name before the helper is ready.
		const QJsonObject settings{
		    {"url", "https://example.org/operator-overlay"}, {"width", 640}, {"height", 360}};
		const QJsonObject added = session.control(
		    {{"op", "add-source"}, {"id", "browser_source"}, {"name", kGraphic}, {"settings", settings}});
		QVERIFY2(added.value("ok").toBool(), QJsonDocument(added).toJson().constData());
		// value(0) gives an empty object if no such source exists, which would then fail the later
		// comparison.
		const QJsonObject before = sourcesNamed(session.obsState(), kGraphic).value(0);

		QVERIFY(session.releaseHelper());
		QVERIFY(session.waitForHold("source-prepare-failed"));
		QVERIFY(session.driver({{"op", "status"}}).value("hold").toBool());

		const QJsonObject state = session.obsState();
		const QList<QJsonObject> graphics = sourcesNamed(state, kGraphic);
		QCOMPARE(graphics.size(), 1);
		// The foreign source must come through untouched: same settings, same UUID, no ownership
		// mark and not placed in the probe scene.
		QCOMPARE(graphics.front(), before);
		QCOMPARE(graphics.front().value("uuid").toString(), added.value("uuid").toString());
		QCOMPARE(graphics.front().value("settings").toObject(), settings);
		QVERIFY(graphics.front().value("private_settings").toObject().isEmpty());
		QVERIFY(!itemNames(sceneNamed(state, kScene)).contains(kGraphic));

		// Another attempt by the driver meets the same foreign source and holds again.
		session.driver({{"op", "prepare"}});
		// The driver's "prepare" adds a second hold of the same kind rather than replacing the
		// first.
		QVERIFY(QTest::qWaitFor([&] { return session.holds("source-prepare-failed").size() == 2; }, 10000));
		QCOMPARE(sourcesNamed(session.obsState(), kGraphic), graphics);

		session.driver({{"op", "quit"}});
		QCOMPARE(session.waitForExit(), 0);
	}

	void coverShownByHandHoldsAsTheOperatorsCover()
	{
		QTemporaryDir data;
		StudioSession session(data.path(), data.path() + "/pilot");
		// A resumed start skips the helper wait, so the cover can be shown at once.
		QVERIFY(session.startResumed());

		session.driver({{"op", "manual-effect"}, {"target", "cover"}, {"visible", true}});
		QVERIFY(session.waitForHold("operator-cover"));
		const QJsonObject status = session.driver({{"op", "status"}});
		QVERIFY(status.value("hold").toBool());
		QVERIFY(status.value("curtainOverride").toBool());
		QVERIFY(status["effects"]["cover"].toBool());
		// A manual change bumps the ownership revision, which starts at zero.
		QVERIFY(status["ownership"]["manualRevision"].toInt() > 0);
		QVERIFY(itemNamed(sceneNamed(session.obsState(), kScene), kCover).value("visible").toBool());

		session.driver({{"op", "quit"}});
		QCOMPARE(session.waitForExit(), 0);
	}
};

QTEST_MAIN(E2eEffectsTest)
#include "test_e2e_effects.moc"
