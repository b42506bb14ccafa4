// Starting and quitting the real OBS with the plug-in, as an operator does many times a week: no
// HOLD and no operator change that nobody made, a clean exit every time whichever way OBS is asked
// to close, nothing left alive when OBS clears its scenes and no leak, and the dock where an
// operator finds it.
#include "studio_session.h"

#include <QDir>
#include <QJsonArray>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

using namespace vt::test;

namespace {

// Rounds per way of quitting; VT_LIFECYCLE_ROUNDS asks for more.
int rounds()
{
	const int configured = qEnvironmentVariableIntValue("VT_LIFECYCLE_ROUNDS");
	return configured > 0 ? configured : 2;
}

QJsonObject pluginDock(const StudioSession &session)
{
	for (const QJsonValue &dock : session.control({{"op", "docks"}}).value("docks").toArray()) {
		if (dock["id"].toString() == QLatin1String("vantorra-broadcast-probe"))
			return dock.toObject();
	}
	return {};
}

// What OBS's own log says about a run that went wrong on the way out.
QString exitProblems(const QString &log)
{
	QStringList problems;
	const QRegularExpression leaks(R"(Number of memory leaks: ([0-9]+))");
	const QRegularExpressionMatch match = leaks.match(log);
	if (!match.hasMatch())
		problems.append("no leak count: OBS did not finish its shutdown");
	else if (match.captured(1) != QLatin1String("0"))
		problems.append(match.captured(0));
	for (const char *line : {"Not all sources were cleared", "Double destroy"}) {
		if (log.contains(QLatin1String(line)))
			problems.append(QLatin1String(line));
	}
	return problems.join("; ");
}

} // namespace

class E2eLifecycleTest : public QObject {
	Q_OBJECT

private slots:
	void freshStartsAndCleanQuitsNeverHold_data()
	{
		QTest::addColumn<QString>("way");
		QTest::newRow("driver quit") << "quit";
		QTest::newRow("operator-control quit") << "control";
		QTest::newRow("SIGINT") << "SIGINT";
		QTest::newRow("SIGTERM") << "SIGTERM";
	}

	// Each round is a new pilot and a new OBS configuration: OBS renders the probe scene for the
	// first time (every item's transform is recomputed on the graphics thread) and, at the end,
	// clears its scene data (every item is removed) before EXIT. Neither is the operator's doing.
	void freshStartsAndCleanQuitsNeverHold()
	{
		QFETCH(QString, way);
		for (int round = 0; round < rounds(); ++round) {
			QTemporaryDir data;
			StudioSession session(data.path(), data.path() + "/pilot");
			QVERIFY(session.writeProbeSounds());
			QVERIFY(session.start());
			const QJsonObject armed = session.waitForArmed();
			QVERIFY2(armed.value("online").toBool(), qPrintable(session.eventSummary()));
			// A few frames after the first renders of the probe scene.
			QVERIFY(session.control({{"op", "frame"}, {"count", 10}}).value("ok").toBool());

			if (way == QLatin1String("quit"))
				QVERIFY(session.driver({{"op", "quit"}}).contains("hold"));
			else if (way == QLatin1String("control"))
				QVERIFY(session.control({{"op", "quit"}}).value("ok").toBool());
			else
				::kill(pid_t(session.process().processId()),
				       way == QLatin1String("SIGINT") ? SIGINT : SIGTERM);
			QCOMPARE(session.waitForExit(), 0);

			QVERIFY2(session.events("hold").isEmpty(), qPrintable(session.eventSummary()));
			QVERIFY2(session.events("manual-effect").isEmpty(), qPrintable(session.eventSummary()));
			QCOMPARE(session.events("controller-shutdown").size(), 1);
			QCOMPARE(session.events().back().value("event").toString(), QString("controller-shutdown"));
			const QString problems = exitProblems(session.studioLog());
			QVERIFY2(problems.isEmpty(), qPrintable(problems));
		}
	}

	// A restart of the same OBS: the pilot recovers, and still nothing is taken for the operator's.
	void restartsNeverHoldForTheOperator()
	{
		QTemporaryDir data;
		for (int round = 0; round < rounds() + 1; ++round) {
			StudioSession session(data.path(), data.path() + "/pilot");
			QVERIFY(session.writeProbeSounds());
			QVERIFY(session.start());
			QVERIFY(session.waitForArmed().value("online").toBool());
			QVERIFY(session.control({{"op", "frame"}, {"count", 10}}).value("ok").toBool());
			session.driver({{"op", "quit"}});
			QCOMPARE(session.waitForExit(), 0);
			QVERIFY2(session.events("manual-effect").isEmpty(), qPrintable(session.eventSummary()));
			const QString problems = exitProblems(session.studioLog());
			QVERIFY2(problems.isEmpty(), qPrintable(problems));
		}
	}

	// A switch of scene collection is the operator's: OBS clears the collection (the cover's item is
	// removed on OBS's destroy thread) while the plug-in is armed. The pilot holds, nothing is written
	// and AUTO is refused while the other collection is loaded, and OBS clears everything and closes
	// cleanly later.
	void collectionSwitchWhileArmedHolds()
	{
		QTemporaryDir data;
		StudioSession session(data.path(), data.path() + "/pilot");
		QVERIFY(session.startResumed());
		QVERIFY(session.control({{"op", "switch-collection"}, {"name", "Other"}}).value("ok").toBool());
		QVERIFY2(session.waitForHold("scene-collection-changed"), qPrintable(session.eventSummary()));
		QCOMPARE(session.obsState().value("name").toString(), QString("Other"));
		const QJsonObject refused = session.driver({{"op", "resume"}});
		QVERIFY(refused.value("hold").toBool());
		QCOMPARE(refused["ownership"]["reason"].toString(), QString("collection-changed"));
		QVERIFY(!refused["ownership"]["failed"].toBool());

		QVERIFY(session.control({{"op", "switch-collection"}, {"name", "Untitled"}}).value("ok").toBool());
		QVERIFY(!sceneNamed(session.obsState(), "VT Probe").isEmpty());
		session.driver({{"op", "quit"}});
		QCOMPARE(session.waitForExit(), 0);
		const QString log = session.studioLog();
		QVERIFY(!log.contains("Not all sources were cleared"));
		const QString problems = exitProblems(log);
		QVERIFY2(problems.isEmpty(), qPrintable(problems));
	}

	// OBS adds a plug-in's dock hidden and floating. On a first start the operator sees it docked;
	// after that it stays where the operator left it, closed included.
	void dockIsShownFirstAndThenKeptWhereTheOperatorLeftIt()
	{
		QTemporaryDir data;
		QVERIFY(QDir().mkpath(data.path() + "/pilot"));
		{
			StudioSession session(data.path(), data.path() + "/pilot");
			session.environment().insert("VT_PROBE_PYTHON", "/nonexistent/python");
			QVERIFY(session.start());
			QVERIFY(session.waitForDriver());
			const QJsonObject dock = pluginDock(session);
			QCOMPARE(dock["title"].toString(), QString("Vantorra Broadcast"));
			QVERIFY(dock["visible"].toBool());
			QVERIFY(!dock["floating"].toBool());
			QCOMPARE(dock["area"].toInt(), int(Qt::RightDockWidgetArea));

			QVERIFY(session.control({{"op", "close-dock"}, {"id", "vantorra-broadcast-probe"}})
				    .value("ok")
				    .toBool());
			QVERIFY2(session.waitForEvent("panel-closed", 1, 5000), qPrintable(session.eventSummary()));
			session.driver({{"op", "quit"}});
			QCOMPARE(session.waitForExit(), 0);
		}
		StudioSession session(data.path(), data.path() + "/pilot");
		session.environment().insert("VT_PROBE_PYTHON", "/nonexistent/python");
		QVERIFY(session.start());
		QVERIFY(session.waitForDriver());
		const QJsonObject dock = pluginDock(session);
		QVERIFY(!dock.isEmpty());
		QVERIFY(!dock["visible"].toBool());
		QVERIFY(!dock["floating"].toBool());
		session.driver({{"op", "quit"}});
		QCOMPARE(session.waitForExit(), 0);
	}
};

QTEST_MAIN(E2eLifecycleTest)
#include "test_e2e_lifecycle.moc"
