// Ownership seen from outside studio-host: the operator's own hand on what the plug-in owns, what
// is no change, a changed binding and the way back from it, and a failed journal write.
#include "studio_session.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>

using namespace vt::test;

namespace {

const QString kScene = QStringLiteral("VT Probe");
const QString kMusic = QStringLiteral("VT Probe Music");
const QString kRoom = QStringLiteral("VT Probe Room Audio");
const QString kGrayscale = QStringLiteral("VT Broadcast Night Grayscale");
const QString kCover = QStringLiteral("VT Broadcast Night Cover");

} // namespace

class E2eOwnershipTest : public QObject {
	Q_OBJECT

private slots:
	// The operator's actions that OBS's UI offers on what the plug-in owns, each with the HOLD it
	// must give; "privacy" rows act while the curtain is closed on air.
	void operatorChangeByHandHolds_data()
	{
		QTest::addColumn<bool>("privacy");
		QTest::addColumn<QList<QJsonObject>>("requests");
		QTest::addColumn<QString>("reason");
		auto row = [](const char *name, bool privacy, QList<QJsonObject> requests, const char *reason) {
			QTest::newRow(name) << privacy << requests << QString::fromLatin1(reason);
		};
		const QJsonObject coverItem{{"scene", kScene}, {"item", kCover}};
		auto onCover = [&](QJsonObject request) {
			for (auto it = coverItem.begin(); it != coverItem.end(); ++it)
				request.insert(it.key(), it.value());
			return request;
		};
		const QJsonObject otherScene{{"op", "add-scene"}, {"name", "Other"}};

		row("music muted", false, {{{"op", "set-muted"}, {"source", kMusic}, {"muted", true}}},
		    "operator-mute");
		row("room unmuted", false, {{{"op", "set-muted"}, {"source", kRoom}, {"muted", false}}},
		    "operator-mute");
		row("music volume", false, {{{"op", "set-volume"}, {"source", kMusic}, {"volume", 0.25}}},
		    "operator-volume");
		row("grayscale enabled", false,
		    {{{"op", "set-enabled"}, {"source", kScene}, {"filter", kGrayscale}, {"enabled", true}}},
		    "operator-filter");
		row("grayscale saturation", false,
		    {{{"op", "set-setting"},
		      {"source", kScene},
		      {"filter", kGrayscale},
		      {"key", "saturation"},
		      {"value", -0.5}}},
		    "operator-filter");
		row("grayscale removed", false, {{{"op", "remove-filter"}, {"source", kScene}, {"filter", kGrayscale}}},
		    "operator-filter-removed");
		row("grayscale renamed", false,
		    {{{"op", "rename-source"}, {"source", kScene}, {"filter", kGrayscale}, {"name", "Mine"}}},
		    "operator-filter-removed");
		row("cover shown", false, {onCover({{"op", "set-visible"}, {"visible", true}})}, "operator-cover");
		row("cover hidden during privacy", true, {onCover({{"op", "set-visible"}, {"visible", false}})},
		    "operator-cover");
		row("cover moved", true,
		    {onCover({{"op", "set-item-transform"}, {"transform", QJsonObject{{"pos", QJsonArray{40, 30}}}}})},
		    "operator-cover");
		// OBS recomputes a crop only on its graphics thread at the next render.
		row("cover cropped", true,
		    {onCover({{"op", "set-item-transform"}, {"crop", QJsonObject{{"right", 200}}}})}, "operator-cover");
		row("cover moved down", true, {onCover({{"op", "move-item"}, {"movement", "down"}})}, "operator-cover");
		row("cover blended additive", true, {onCover({{"op", "set-item-blend"}, {"mode", "additive"}})},
		    "operator-cover-blend");
		row("cover blended screen", true, {onCover({{"op", "set-item-blend"}, {"mode", "screen"}})},
		    "operator-cover-blend");
		row("cover grouped", true,
		    {{{"op", "group-items"}, {"scene", kScene}, {"items", QJsonArray{kCover}}, {"name", "Group"}}},
		    "operator-cover-grouped");
		// A colour filter at opacity 0 makes the curtain see-through.
		row("filter added to the cover", true,
		    {{{"op", "add-filter"},
		      {"source", kCover},
		      {"id", "color_filter_v2"},
		      {"name", "Colour"},
		      {"settings", QJsonObject{{"opacity", 0.0}}}}},
		    "operator-cover-filter");
		row("cover disabled", true, {{{"op", "set-enabled"}, {"source", kCover}, {"enabled", false}}},
		    "operator-cover-style");
		row("cover renamed", false, {{{"op", "rename-source"}, {"source", kCover}, {"name", "Mine"}}},
		    "operator-cover-renamed");
		// OBS destroys the cover with its last item, on its own thread: the check may see the item
		// gone first, or the cover with it.
		row("cover removed", false, {onCover({{"op", "remove-item"}})},
		    "operator-cover-removed|operator-cover");
		row("source put above the cover", true,
		    {{{"op", "add-source"},
		      {"id", "color_source_v3"},
		      {"name", "Wall"},
		      {"scene", kScene},
		      {"settings", QJsonObject{{"color", 4278190335.0}}}}},
		    "operator-cover");
		// Nothing the plug-in owns changes: only the program output shows it.
		row("camera scene darkened by a filter during privacy", true,
		    {{{"op", "add-filter"},
		      {"source", kScene},
		      {"id", "color_filter_v2"},
		      {"name", "Dark"},
		      {"settings", QJsonObject{{"brightness", -1.0}}}}},
		    "privacy-not-on-air");
		row("program switched away during privacy", true,
		    {otherScene, {{"op", "set-current-scene"}, {"scene", "Other"}}}, "operator-program-scene");
		row("studio mode transition during privacy", true,
		    {otherScene,
		     {{"op", "set-studio-mode"}, {"enabled", true}},
		     {{"op", "set-preview-scene"}, {"scene", "Other"}},
		     {{"op", "transition"}}},
		    "operator-program-scene");
	}

	void operatorChangeByHandHolds()
	{
		QFETCH(bool, privacy);
		QFETCH(QList<QJsonObject>, requests);
		QFETCH(QString, reason);
		QTemporaryDir data;
		StudioSession session(data.path(), data.path() + "/pilot");
		QVERIFY(session.startResumed());
		if (privacy) {
			session.propose({{"id", "privacy"}, {"action", "privacy"}});
			QVERIFY2(session.waitForEventFor("ack-durable", "privacy"), qPrintable(session.eventSummary()));
		}
		const QJsonObject before = session.driver({{"op", "status"}});
		QVERIFY(!before.value("hold").toBool());

		qint64 actedAt = 0;
		for (const QJsonObject &request : std::as_const(requests)) {
			actedAt = QDateTime::currentMSecsSinceEpoch();
			const QJsonObject reply = session.control(request);
			QVERIFY2(reply.value("ok").toBool(), QJsonDocument(reply).toJson().constData());
		}
		// "a|b": either reason names the change.
		const QStringList reasons = reason.split('|');
		QVERIFY2(QTest::qWaitFor(
			     [&] {
				     return std::any_of(reasons.begin(), reasons.end(),
							[&](const QString &r) { return !session.holds(r).isEmpty(); });
			     },
			     10000),
			 qPrintable(session.eventSummary()));
		reason = *std::find_if(reasons.begin(), reasons.end(),
				       [&](const QString &r) { return !session.holds(r).isEmpty(); });
		// Reported, not asserted: how long from the operator's action to the HOLD.
		qInfo("action to HOLD: %lld ms",
		      qint64(session.holds(reason).front().value("at").toDouble()) - actedAt);

		const QJsonObject after = session.waitForStatus(
		    [](const QJsonObject &s) { return s["hold"].toBool() && !s["ownership"]["busy"].toBool(); });
		QVERIFY(after.value("hold").toBool());
		QVERIFY(after.value("epoch").toInt() > before.value("epoch").toInt());
		QCOMPARE(after["ownership"]["failed"].toBool(), false);
		const QList<QJsonObject> manual = session.events("manual-effect");
		if (reason.startsWith("operator-")) {
			QVERIFY(!manual.isEmpty());
			QCOMPARE("operator-" + manual.front().value("field").toString(), reason);
		} else {
			// Seen in the program output only: no object the plug-in owns changed.
			QVERIFY2(manual.isEmpty(), qPrintable(session.eventSummary()));
		}
		// One action, one HOLD.
		QCOMPARE(session.events("hold").size(), 1);
		// Only the operator's new music level becomes the level that gains are taken from.
		const bool volume = reason == QLatin1String("operator-volume");
		QCOMPARE(after.value("musicBaseline").toDouble(),
			 volume ? 0.25 : before.value("musicBaseline").toDouble());

		session.driver({{"op", "quit"}});
		QCOMPARE(session.waitForExit(), 0);
	}

	// What changes nothing the plug-in owns, or changes it back as it was, is no operator change.
	void noHoldWithoutAChange_data()
	{
		QTest::addColumn<bool>("privacy");
		QTest::addColumn<QList<QJsonObject>>("requests");
		const QJsonObject otherScene{{"op", "add-scene"}, {"name", "Other"}};
		QTest::newRow("cover properties cancelled")
		    << false << QList<QJsonObject>{{{"op", "properties-cancel"}, {"source", kCover}}};
		QTest::newRow("cover properties cancelled during privacy")
		    << true << QList<QJsonObject>{{{"op", "properties-cancel"}, {"source", kCover}}};
		QTest::newRow("grayscale properties cancelled")
		    << false
		    << QList<QJsonObject>{{{"op", "properties-cancel"}, {"source", kScene}, {"filter", kGrayscale}}};
		// At day the operator runs the show: another program scene is theirs to choose.
		QTest::newRow("program switched at day")
		    << false << QList<QJsonObject>{otherScene, {{"op", "set-current-scene"}, {"scene", "Other"}}};
		QTest::newRow("other source changed")
		    << true
		    << QList<QJsonObject>{
			   {{"op", "add-source"}, {"id", "color_source_v3"}, {"name", "Elsewhere"}},
			   {{"op", "set-setting"}, {"source", "Elsewhere"}, {"key", "width"}, {"value", 64}}};
	}

	void noHoldWithoutAChange()
	{
		QFETCH(bool, privacy);
		QFETCH(QList<QJsonObject>, requests);
		QTemporaryDir data;
		StudioSession session(data.path(), data.path() + "/pilot");
		QVERIFY(session.startResumed());
		if (privacy) {
			session.propose({{"id", "privacy"}, {"action", "privacy"}});
			QVERIFY2(session.waitForEventFor("ack-durable", "privacy"), qPrintable(session.eventSummary()));
		}
		for (const QJsonObject &request : std::as_const(requests)) {
			const QJsonObject reply = session.control(request);
			QVERIFY2(reply.value("ok").toBool(), QJsonDocument(reply).toJson().constData());
		}
		// Rendered frames and ticks pass: OBS's own recomputation has had its chance to look like a
		// change, and the check its chance to see it.
		QVERIFY(session.control({{"op", "frame"}, {"count", 30}}).value("ok").toBool());
		session.propose({{"id", "after"}, {"action", ""}, {"volume", 0.3}});
		QVERIFY2(session.waitForEventFor("ack-durable", "after"), qPrintable(session.eventSummary()));
		QVERIFY2(session.events("hold").isEmpty(), qPrintable(session.eventSummary()));
		QVERIFY(session.events("manual-effect").isEmpty());

		session.driver({{"op", "quit"}});
		QCOMPARE(session.waitForExit(), 0);
	}

	// OBS holds the inputs of a loaded collection only through their scene items: removing the
	// cover's item destroys the cover, and "prepare" makes a new one. The new cover, like a
	// grayscale filter made again after the operator deleted it, is the one watched from then on.
	void objectsMadeAgainAreWatched()
	{
		QTemporaryDir data;
		StudioSession session(data.path(), data.path() + "/pilot");
		QVERIFY(session.startResumed());
		QVERIFY(
		    session.control({{"op", "remove-item"}, {"scene", kScene}, {"item", kCover}}).value("ok").toBool());
		QVERIFY(session.waitForHold("operator-cover-removed"));
		QVERIFY(sourcesNamed(session.obsState(), kCover).isEmpty());
		QVERIFY(session.control({{"op", "remove-filter"}, {"source", kScene}, {"filter", kGrayscale}})
			    .value("ok")
			    .toBool());

		session.driver({{"op", "prepare"}});
		const QJsonObject prepared =
		    session.waitForStatus([](const QJsonObject &s) { return s["effects"]["filterPresent"].toBool(); });
		if (!prepared["effects"]["filterPresent"].toBool())
			qWarning().noquote() << QJsonDocument(prepared).toJson() << session.eventSummary();
		QVERIFY(prepared["effects"]["filterPresent"].toBool());
		QCOMPARE(sourcesNamed(session.obsState(), kCover).size(), 1);

		QVERIFY(session.control({{"op", "set-enabled"}, {"source", kCover}, {"enabled", false}})
			    .value("ok")
			    .toBool());
		QVERIFY2(session.waitForHold("operator-cover-style"), qPrintable(session.eventSummary()));
		QVERIFY(
		    session
			.control({{"op", "set-enabled"}, {"source", kScene}, {"filter", kGrayscale}, {"enabled", true}})
			.value("ok")
			.toBool());
		QVERIFY2(session.waitForHold("operator-filter"), qPrintable(session.eventSummary()));

		session.driver({{"op", "quit"}});
		QCOMPARE(session.waitForExit(), 0);
	}

	// A changed binding holds at once with a reason that names it, AUTO is refused while the
	// binding stays changed, and a restart of OBS starts over on the bindings as they now are.
	void changedBindingHoldsAndARestartStartsOver()
	{
		QTemporaryDir data;
		StudioSession session(data.path(), data.path() + "/pilot");
		QVERIFY(session.startResumed());

		QVERIFY(session.control({{"op", "remove-filter"}, {"source", kScene}, {"filter", kGrayscale}})
			    .value("ok")
			    .toBool());
		QVERIFY2(session.waitForHold("operator-filter-removed", 10000), qPrintable(session.eventSummary()));
		const QJsonObject blocked = session.waitForStatus(
		    [](const QJsonObject &s) { return s["ownership"]["reason"].toString() == "binding-changed"; });
		QCOMPARE(blocked["ownership"]["reason"].toString(), QString("binding-changed"));
		QVERIFY(session.driver({{"op", "resume"}}).value("hold").toBool());
		QVERIFY(session.holds("ownership-journal-failed").isEmpty());
		session.driver({{"op", "quit"}});
		QCOMPARE(session.waitForExit(), 0);

		QVERIFY(session.start());
		const QJsonObject restarted = session.waitForArmed();
		QVERIFY(restarted.value("online").toBool());
		QVERIFY(restarted.value("hold").toBool());
		QCOMPARE(restarted["ownership"]["reason"].toString(), QString("new-binding-HOLD"));
		QVERIFY(!session.events("recovery-set-aside").isEmpty());
		QVERIFY2(!session.resume().value("hold").toBool(), qPrintable(session.eventSummary()));
		session.propose(
		    {{"id", "night"}, {"action", "phase"}, {"night", true}, {"mode", "closed"}, {"standby", false}});
		QVERIFY2(session.waitForEventFor("ack-durable", "night"), qPrintable(session.eventSummary()));
		QVERIFY(session.eventFor("ack-durable", "night").value("success").toBool());

		session.driver({{"op", "quit"}});
		QCOMPARE(session.waitForExit(), 0);
	}

	// A switch to another collection and back holds once, with a reason that says so.
	void collectionSwitchAndBackHoldsOnce()
	{
		QTemporaryDir data;
		StudioSession session(data.path(), data.path() + "/pilot");
		QVERIFY(session.startResumed());
		QVERIFY(session.control({{"op", "switch-collection"}, {"name", "Other"}}, 30000).value("ok").toBool());
		QVERIFY(
		    session.control({{"op", "switch-collection"}, {"name", "Untitled"}}, 30000).value("ok").toBool());
		QVERIFY2(session.waitForHold("scene-collection-changed"), qPrintable(session.eventSummary()));
		QVERIFY(session.control({{"op", "frame"}, {"count", 30}}).value("ok").toBool());
		QCOMPARE(session.events("hold").size(), 1);
		QVERIFY(session.events("manual-effect").isEmpty());

		session.driver({{"op", "quit"}});
		QCOMPARE(session.waitForExit(), 0);
	}

	void failedJournalWriteHoldsOnce()
	{
		QTemporaryDir data;
		StudioSession session(data.path(), data.path() + "/pilot");
		QVERIFY(session.startResumed());

		session.driver({{"op", "journal-fail"}});
		// HOLD writes a checkpoint, which is the write that fails.
		session.driver({{"op", "hold"}});
		QVERIFY(session.waitForHold("ownership-journal-failed"));
		const QJsonObject status = session.driver({{"op", "status"}});
		QCOMPARE(status["ownership"]["failed"].toBool(), true);
		QVERIFY(status.value("hold").toBool());

		// More checkpoints, then a proposal: it is read in a tick after those checkpoints were
		// settled, so a second failure HOLD would be in the log before its rejection.
		session.driver({{"op", "hold"}});
		QVERIFY(session.driver({{"op", "resume"}}).value("hold").toBool());
		session.propose({{"id", "after-failure"}, {"action", ""}, {"volume", 0.3}});
		QVERIFY(session.waitForEventFor("proposal-rejected", "after-failure"));
		QCOMPARE(session.holds("ownership-journal-failed").size(), 1);
		QCOMPARE(session.holds("operator-HOLD").size(), 2);

		session.driver({{"op", "quit"}});
		QCOMPARE(session.waitForExit(), 0);
	}
};

QTEST_MAIN(E2eOwnershipTest)
#include "test_e2e_ownership.moc"
