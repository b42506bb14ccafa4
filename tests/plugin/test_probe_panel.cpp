// The operator's dock as a real widget (offscreen): its widgets and texts, the buttons, the
// refresh of the status line, the closed-dock event, and a dock outliving the Controller.
#include "controller/controller.h"
#include "controller_probe.h"
#include "fixtures/bindings.h"
#include "plugin/module_entry.h"
#include "plugin_fixture.h"
#include "ui/probe_panel.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QTemporaryDir>
#include <QSignalSpy>
#include <QTimer>
#include <QTest>

#include <memory>

using namespace vt;

class ProbePanelTest : public QObject {
	Q_OBJECT

	std::unique_ptr<QTemporaryDir> pilot;
	ProbePanel *panel = nullptr;

	// Loads the module in a pilot root with or without bindings and lets OBS finish loading.
	void loadModule(bool bound)
	{
		pilot = std::make_unique<QTemporaryDir>();
		test::resetObs();
		qputenv("VT_BROADCAST_PROBE_ROOT", pilot->path().toUtf8());
		qputenv("VT_PROBE_PYTHON", "/nonexistent/python");
		if (bound) {
			QFile config(pilot->path() + "/integration-config.json");
			QVERIFY(config.open(QIODevice::WriteOnly));
			config.write(R"({"bindings":{}})");
		}
		QVERIFY(moduleLoad());
		test::frontend::fireEvent(OBS_FRONTEND_EVENT_FINISHED_LOADING);
		QCOMPARE(test::frontend::docks().size(), size_t(1));
		panel = static_cast<ProbePanel *>(test::frontend::docks().front().widget);
	}

	QStringList widgetTexts() const
	{
		QStringList texts;
		for (int i = 0; i < panel->layout()->count(); ++i) {
			QWidget *widget = panel->layout()->itemAt(i)->widget();
			if (auto *label = qobject_cast<QLabel *>(widget))
				texts << label->text();
			else if (auto *button = qobject_cast<QPushButton *>(widget))
				texts << button->text();
		}
		return texts;
	}

	QPushButton *button(const QString &text) const
	{
		for (QPushButton *candidate : panel->findChildren<QPushButton *>()) {
			if (candidate->text() == text)
				return candidate;
		}
		return nullptr;
	}

	QList<QJsonObject> events(const QString &name) const { return test::eventsNamed(pilot->path(), name); }

private slots:
	void cleanup()
	{
		moduleUnload();
		delete panel;
		panel = nullptr;
		qunsetenv("VT_PROBE_PYTHON");
	}

	void widgetsDependOnTheMode_data()
	{
		QTest::addColumn<bool>("bound");
		QTest::addColumn<QStringList>("texts");
		const QStringList probe{QStringLiteral("Vantorra Broadcast — пилот"), QStringLiteral("Подключение…"),
					QStringLiteral("HOLD · ручное управление"),
					QStringLiteral("AUTO · включить автоматику"),
					QStringLiteral("Перезапустить помощника")};
		QStringList bound = probe;
		bound.insert(2, QStringLiteral("Настроить сцену и звук"));
		QTest::newRow("probe mode: five widgets") << false << probe;
		QTest::newRow("bound mode: six widgets") << true << bound;
	}

	void widgetsDependOnTheMode()
	{
		QFETCH(bool, bound);
		QFETCH(QStringList, texts);
		loadModule(bound);
		QCOMPARE(panel->layout()->count(), texts.size());
		QCOMPARE(widgetTexts(), texts);
	}

	void holdButtonHoldsWithoutDriverEvent()
	{
		loadModule(false);
		const int epoch = controllerInstance()->currentEpoch();
		QTest::mouseClick(button(QStringLiteral("HOLD · ручное управление")), Qt::LeftButton);
		QTest::mouseClick(button(QStringLiteral("HOLD · ручное управление")), Qt::LeftButton);
		QCOMPARE(controllerInstance()->currentEpoch(), epoch + 2);
		QCOMPARE(events("hold").back().value("reason").toString(), QString("operator-HOLD-panel"));
		QVERIFY(events("driver").isEmpty());
	}

	void autoWhileOfflineChangesNothing()
	{
		loadModule(false);
		const QJsonObject before = controllerInstance()->statusSnapshot();
		QTest::mouseClick(button(QStringLiteral("AUTO · включить автоматику")), Qt::LeftButton);
		QCOMPARE(controllerInstance()->statusSnapshot(), before);
		QCOMPARE(events("driver").size(), 1);
		QCOMPARE(events("driver").front().value("op").toString(), QString("resume"));
	}

	void restartButtonRelaunchesOnlyWithoutHelper()
	{
		loadModule(false);
		const int launches = events("helper-launch").size();
		QTest::mouseClick(button(QStringLiteral("Перезапустить помощника")), Qt::LeftButton);
		QCOMPARE(events("driver").back().value("op").toString(), QString("restart"));
		QCOMPARE(events("helper-launch").size(), launches + 1);
		// The retry holds first; the relaunch (which cannot spawn here) then holds again.
		const auto holds = events("hold");
		QCOMPARE(holds.at(holds.size() - 2).value("reason").toString(), QString("operator-retry"));
	}

	void statusLineFollowsTheControllerAsPlainText()
	{
		loadModule(false);
		auto *timer = panel->findChild<QTimer *>();
		QVERIFY(timer && timer->isActive());
		QCOMPARE(timer->interval(), 500);
		Controller &controller = *controllerInstance();
		const QString code = "<b>Код</b>: 4821";
		controller.handleHelperMessage(
		    {{"session", ControllerProbe::sessionId(controller)}, {"type", "pairing"}, {"code", code}});
		auto *status = panel->findChildren<QLabel *>().at(1);
		QVERIFY(QTest::qWaitFor([&] { return status->text() == code; }, 2000));
		QCOMPARE(status->textFormat(), Qt::PlainText);
	}

	void closedDockIsLogged()
	{
		loadModule(false);
		QCoreApplication::postEvent(panel, new QEvent(QEvent::Type(kPanelClosedEventType)));
		QCoreApplication::processEvents();
		QCOMPARE(events("panel-closed").size(), 1);
	}

	void panelOutlivingTheControllerDoesNothing()
	{
		loadModule(true);
		moduleUnload();
		QVERIFY(!controllerInstance());
		for (QPushButton *each : panel->findChildren<QPushButton *>())
			QTest::mouseClick(each, Qt::LeftButton);
		QSignalSpy refresh(panel->findChild<QTimer *>(), &QTimer::timeout);
		QVERIFY(refresh.wait(2000));
		QCoreApplication::postEvent(panel, new QEvent(QEvent::Type(kPanelClosedEventType)));
		QCoreApplication::processEvents();
		QVERIFY(events("panel-closed").isEmpty());
	}

	// Not a check: with VT_SCREENSHOT_DIR set, saves the dock as the README shows it.
	void screenshot()
	{
		const QString dir = qEnvironmentVariable("VT_SCREENSHOT_DIR");
		if (dir.isEmpty())
			QSKIP("VT_SCREENSHOT_DIR not set");
		// Probe mode: with bindings still to set, the dock keeps the setup instruction instead.
		loadModule(false);
		controllerInstance()->handleHelperMessage(
		    {{"session", ControllerProbe::sessionId(*controllerInstance())},
		     {"type", "pairing"},
		     {"code", QStringLiteral("Код подключения: 4821")}});
		auto *status = panel->findChildren<QLabel *>().at(1);
		QVERIFY(QTest::qWaitFor([&] { return status->text().startsWith(QStringLiteral("Код")); }, 2000));
		panel->resize(360, panel->sizeHint().height());
		QVERIFY(panel->grab().save(dir + "/dock.png"));
	}
};

QTEST_MAIN(ProbePanelTest)
#include "test_probe_panel.moc"
