// The event log: sorted compact JSON lines in native.jsonl and the event name in the OBS log.
#include "controller/controller.h"
#include "plugin_fixture.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace vt;

// Each test builds its own Controller on a temporary root without start() and calls the logging
// methods directly.
class EventLogTest : public QObject {
	Q_OBJECT

private slots:
	void init() { test::resetObs(); }

	void lineIsSortedCompactAndOverridesReservedKeys()
	{
		QTemporaryDir root;
		test::ManualClock clock(1765000000123);
		Controller controller(root.path());

		// The caller's event, at and epoch are replaced by the event name, the clock's time and
		// the current epoch 0. The other fields keep their values, and the keys come out sorted.
		controller.logEvent("custom",
				    {{"zeta", 1}, {"event", "spoofed"}, {"at", "x"}, {"epoch", 99}, {"alpha", true}});

		QFile file(root.path() + "/native.jsonl");
		QVERIFY(file.open(QIODevice::ReadOnly));
		QCOMPARE(file.readAll(),
			 QByteArray(R"({"alpha":true,"at":1765000000123,"epoch":0,"event":"custom","zeta":1})"
				    "\n"));
	}

	void textIsEscapedAndWrittenAsUtf8()
	{
		QTemporaryDir root;
		Controller controller(root.path());
		// Quote and backslash must be JSON-escaped, and the Cyrillic word must come out as raw
		// UTF-8 bytes.
		const QString text = QStringLiteral("quote \" backslash \\ ночь");

		controller.logEvent("text", {{"value", text}});

		QFile file(root.path() + "/native.jsonl");
		QVERIFY(file.open(QIODevice::ReadOnly));
		const QByteArray line = file.readAll();
		QVERIFY(line.contains(R"(quote \" backslash \\ )"));
		QVERIFY(line.contains(QStringLiteral("ночь").toUtf8()));
		QCOMPARE(readEventLog(root.path()).front().value("value").toString(), text);
	}

	void holdLineCarriesTheNewEpoch()
	{
		QTemporaryDir root;
		Controller controller(root.path());

		// Each hold raises the epoch before logging, so the lines carry 1 and 2, with only the
		// keys at, epoch, event and reason.
		controller.hold("operator-HOLD");
		controller.hold("operator-HOLD");

		const auto holds = test::eventsNamed(root.path(), "hold");
		QCOMPARE(holds.size(), 2);
		QCOMPARE(holds[0].value("epoch").toInt(), 1);
		QCOMPARE(holds[1].value("epoch").toInt(), 2);
		QCOMPARE(holds[1].value("reason").toString(), QString("operator-HOLD"));
		QCOMPARE(holds[1].keys(), QStringList({"at", "epoch", "event", "reason"}));
	}

	void missingRootStillLogsToObs()
	{
		QTemporaryDir parent;
		const QString root = parent.path() + "/missing";
		// The root does not exist: no file is created, but the event still reaches the OBS log at
		// info level with the plug-in's prefix.
		Controller controller(root);

		controller.logEvent("lost-line", {});

		QVERIFY(!QFile::exists(root + "/native.jsonl"));
		QList<test::LogLine> lines;
		// Only UI-thread lines are kept, so log lines from other threads cannot become the last
		// one checked.
		for (const test::LogLine &line : test::logLines()) {
			if (line.uiThread)
				lines.append(line);
		}
		QCOMPARE(lines.back().level, int(LOG_INFO));
		QCOMPARE(lines.back().message, QString("[VT Probe] lost-line"));
	}
};

QTEST_MAIN(EventLogTest)
#include "test_event_log.moc"
