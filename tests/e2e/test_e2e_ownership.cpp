// Ownership seen from outside studio-host: the operator's own hand on what the plug-in owns, a
// changed binding that blocks the ownership for the rest of the run, and a failed journal write.
#include "studio_session.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QtTest>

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
	void operatorChangeByHandHolds_data()
	{
		QTest::addColumn<QJsonObject>("request");
		QTest::addColumn<QString>("reason");
		QTest::newRow("music muted")
		    << QJsonObject{{"op", "set-muted"}, {"source", kMusic}, {"muted", true}} << "operator-mute";
		QTest::newRow("room unmuted")
		    << QJsonObject{{"op", "set-muted"}, {"source", kRoom}, {"muted", false}} << "operator-mute";
		QTest::newRow("music volume")
		    << QJsonObject{{"op", "set-volume"}, {"source", kMusic}, {"volume", 0.25}} << "operator-volume";
		QTest::newRow("grayscale enabled")
		    << QJsonObject{{"op", "set-enabled"}, {"source", kScene}, {"filter", kGrayscale}, {"enabled", true}}
		    << "operator-filter";
		QTest::newRow("cover shown") << QJsonObject{{"op", "set-visible"},
							    {"scene", kScene},
							    {"item", "VT Broadcast Night Cover"},
							    {"visible", true}}
					     << "operator-cover";
		// OBS recomputes a moved item's transform on the editing thread, but a crop only on its
		// graphics thread at the next render; a removed item is detached before "item_remove".
		QTest::newRow("cover moved") << QJsonObject{{"op", "set-item-transform"},
							    {"scene", kScene},
							    {"item", "VT Broadcast Night Cover"},
							    {"transform", QJsonObject{{"pos", QJsonArray{40, 30}}}}}
					     << "operator-cover";
		QTest::newRow("cover cropped") << QJsonObject{{"op", "set-item-transform"},
							      {"scene", kScene},
							      {"item", "VT Broadcast Night Cover"},
							      {"crop", QJsonObject{{"right", 200}}}}
					       << "operator-cover";
		QTest::newRow("cover removed")
		    << QJsonObject{{"op", "remove-item"}, {"scene", kScene}, {"item", "VT Broadcast Night Cover"}}
		    << "operator-cover";
	}

	void operatorChangeByHandHolds()
	{
		QFETCH(QJsonObject, request);
		QFETCH(QString, reason);
		QTemporaryDir data;
		StudioSession session(data.path(), data.path() + "/pilot");
		QVERIFY(session.startResumed());
		const QJsonObject before = session.driver({{"op", "status"}});

		const QJsonObject reply = session.control(request);
		QVERIFY2(reply.value("ok").toBool(), QJsonDocument(reply).toJson().constData());
		QVERIFY(session.waitForHold(reason));

		const QJsonObject after = session.waitForStatus(
		    [](const QJsonObject &s) { return s["hold"].toBool() && !s["ownership"]["busy"].toBool(); });
		QVERIFY(after.value("hold").toBool());
		QVERIFY(after.value("epoch").toInt() > before.value("epoch").toInt());
		QVERIFY(after["ownership"]["manualRevision"].toInt() > before["ownership"]["manualRevision"].toInt());
		QVERIFY(!after["ownership"]["failed"].toBool());
		const QList<QJsonObject> manual = session.events("manual-effect");
		QVERIFY(!manual.isEmpty());
		QCOMPARE("operator-" + manual.front().value("field").toString(), reason);
		// Only the operator's new music level becomes the level that gains are taken from.
		const bool volume = reason == QLatin1String("operator-volume");
		QCOMPARE(after.value("musicBaseline").toDouble(),
			 volume ? 0.25 : before.value("musicBaseline").toDouble());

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
		QVERIFY(session.waitForHold("operator-cover"));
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

	void changedBindingBlocksTheOwnership_data()
	{
		QTest::addColumn<QJsonObject>("request");
		QTest::newRow("grayscale filter removed")
		    << QJsonObject{{"op", "remove-filter"}, {"source", kScene}, {"filter", kGrayscale}};
		QTest::newRow("scene collection switched")
		    << QJsonObject{{"op", "switch-collection"}, {"name", "Other"}};
	}

	void changedBindingBlocksTheOwnership()
	{
		QFETCH(QJsonObject, request);
		QTemporaryDir data;
		StudioSession session(data.path(), data.path() + "/pilot");
		QVERIFY(session.startResumed());

		const QJsonObject reply = session.control(request);
		QVERIFY2(reply.value("ok").toBool(), QJsonDocument(reply).toJson().constData());
		// The next write-ahead step (or the checkpoint the change itself causes) finds the binding
		// changed.
		session.propose({{"id", "after-change"}, {"action", ""}, {"volume", 0.3}});
		QVERIFY(session.waitForHold("ownership-journal-failed"));

		const QJsonObject status = session.driver({{"op", "status"}});
		QCOMPARE(status["ownership"]["failed"].toBool(), true);
		QCOMPARE(status["ownership"]["reason"].toString(), QString("binding-changed"));
		QVERIFY(status.value("hold").toBool());
		QVERIFY(session.driver({{"op", "resume"}}).value("hold").toBool());
		QVERIFY(session.eventFor("executed", "after-change").isEmpty());
		QCOMPARE(session.holds("ownership-journal-failed").size(), 1);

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
