// The operator's dock as a real widget (offscreen): its widgets and texts, the buttons, the
// refresh of the status line, what the dock says in each state, its layout, the closed-dock event,
// and a dock outliving the Controller.
#include "armed_controller.h"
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
	// For the states of the dock: a Controller ready for AUTO (sources prepared, ownership armed,
	// helper online), with a dock of its own.
	std::unique_ptr<test::ArmedController> armed;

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

	void openArmedDock()
	{
		armed = std::make_unique<test::ArmedController>();
		QVERIFY(armed->ownership().armed);
		panel = new ProbePanel([this] { return armed ? &armed->c() : nullptr; });
	}

	// The dock's refresh, the next one after this call: the timer's own, not a call of the test's.
	void waitForRefresh()
	{
		QSignalSpy refreshed(panel->findChild<QTimer *>(), &QTimer::timeout);
		QVERIFY(refreshed.wait(2000));
	}

	QLabel *statusLabel() const { return panel->findChildren<QLabel *>().at(1); }

	// One step of the operator's or the helper's, as the states below are reached.
	void play(const QString &step)
	{
		Controller &c = armed->c();
		const QString session = ControllerProbe::sessionId(c);
		if (step.startsWith("pair:")) {
			c.handleHelperMessage({{"session", session}, {"type", "pairing"}, {"code", step.mid(5)}});
		} else if (step == "resume") {
			QVERIFY(armed->resume());
		} else if (step == "hold-button") {
			QTest::mouseClick(button(QStringLiteral("HOLD · ручное управление")), Qt::LeftButton);
		} else if (step == "music-by-hand") {
			c.handleCommand({{"op", "manual-effect"}, {"target", "music"}, {"volume", 0.3}});
			QVERIFY(QTest::qWaitFor([&] { return c.isHeld(); }, 5000));
		} else if (step == "helper-exit") {
			// The first launch's helper ended: a relaunch is on its way.
			ControllerProbe::launchAttempts(c) = 1;
			ControllerProbe::helperExited(c, 1);
		} else if (step == "third-helper-exit") {
			ControllerProbe::launchAttempts(c) = 3;
			ControllerProbe::helperExited(c, 1);
		} else if (step == "backend-hold") {
			c.handleHelperMessage({{"session", session}, {"type", "backend-hold"}});
		} else if (step == "collection-switch") {
			c.sceneCollectionChanging();
		} else if (step == "filter-removed") {
			// The grayscale filter the ownership is bound to goes: a HOLD at once, then, with the
			// checkpoint of that change, the ownership cannot go on.
			SourceRef scene = boundSceneSource();
			SourceRef filter(obs_source_get_filter_by_name(scene.get(), kGrayscaleFilterName));
			obs_source_filter_remove(scene.get(), filter.get());
			for (int i = 0; i < 20 && c.resumeRefusal() != QLatin1String("binding-changed"); ++i) {
				armed->clock.advance(600);
				c.tick();
				QVERIFY(armed->waitForJournal());
			}
		} else if (step == "render-delay") {
			// A render delay on the camera scene holds every frame back, the curtain's too.
			DataRef settings(obs_data_create());
			obs_data_set_int(settings.get(), "delay_ms", 500);
			SourceRef delay(obs_source_create("gpu_delay", "Delay", settings.get(), nullptr));
			obs_source_filter_add(boundSceneSource().get(), delay.get());
		} else if (step == "auto-button") {
			// Offered once the HOLD's record is saved.
			QVERIFY(armed->waitForJournal());
			waitForRefresh();
			QTest::mouseClick(button(QStringLiteral("AUTO · включить автоматику")), Qt::LeftButton);
		} else if (step == "curtain-off-air") {
			// What the on-air check holds with when the program shows the room under privacy.
			c.hold("privacy-not-on-air");
		} else if (step == "privacy") {
			ControllerProbe::pendingProposals(c).append({{"type", "propose"},
								     {"session", session},
								     {"id", "privacy-1"},
								     {"action", "privacy"},
								     {"epoch", c.currentEpoch()},
								     {"due", double(armed->clock.now())},
								     {"expires", double(armed->clock.now() + 10000)}});
			for (int i = 0; i < 20 && !ControllerProbe::pendingProposals(c).isEmpty(); ++i) {
				c.tick();
				QVERIFY(armed->waitForJournal());
			}
			QCOMPARE(test::eventsNamed(armed->path(), "executed").size(), 1);
		} else {
			QFAIL(qPrintable("unknown step " + step));
		}
	}

private slots:
	void cleanup()
	{
		moduleUnload();
		delete panel;
		panel = nullptr;
		armed.reset();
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
		// The helper here cannot be spawned: the line goes on to say why it holds.
		QVERIFY(QTest::qWaitFor([&] { return status->text().startsWith(code); }, 2000));
		QCOMPARE(status->text(), controller.statusLine());
		QCOMPARE(status->textFormat(), Qt::PlainText);
	}

	// Each state the operator meets: the line the dock shows (the helper's words, what is the case
	// when they are not, and while held, why), which of HOLD and AUTO is in force, whether AUTO is
	// offered and what its tooltip says. The driver's snapshot carries the same line and the reason
	// of the last HOLD. With VT_SCREENSHOT_DIR set, the rows with a picture save the dock as the
	// README shows it.
	void dockTellsTheState_data()
	{
		QTest::addColumn<QStringList>("steps");
		QTest::addColumn<QString>("line");
		QTest::addColumn<bool>("held");
		QTest::addColumn<bool>("autoOffered");
		QTest::addColumn<QString>("autoTip");
		QTest::addColumn<QString>("holdReason");
		QTest::addColumn<QString>("picture");
		const QString code = QStringLiteral("Код: WDJB-MJHT");
		const QString connected = QStringLiteral("Игра подключена");
		const QString offer = QStringLiteral("Передать управление автоматике");
		const QString inForce = QStringLiteral("Автоматика включена");
		const QString stopped = QStringLiteral("Помощник остановлен: нажмите «Перезапустить помощника»");
		QTest::newRow("HOLD at start: the helper's code, AUTO offered")
		    << QStringList{"pair:" + code} << code << true << true << offer << QString() << QString();
		QTest::newRow("AUTO: in force and not greyed out")
		    << QStringList{"pair:" + connected, "resume"} << connected << false << true << inForce << QString()
		    << "dock-auto.png";
		QTest::newRow("HOLD by the dock's button")
		    << QStringList{"pair:" + connected, "resume", "hold-button"}
		    << connected + QStringLiteral(" — HOLD: включён вручную") << true << true << offer
		    << "operator-HOLD-panel" << QString();
		QTest::newRow("HOLD for a change by hand in OBS")
		    << QStringList{"pair:" + connected, "resume", "music-by-hand"}
		    << connected + QStringLiteral(" — HOLD: OBS изменён вручную") << true << true << offer
		    << "operator-volume"
		    << "dock-hold.png";
		QTest::newRow("helper ended, relaunch on its way")
		    << QStringList{"pair:" + connected, "resume", "helper-exit"}
		    << QStringLiteral("Подключение… — HOLD: помощник завершился") << true << false
		    << QStringLiteral("Помощник не на связи") << "helper-exit" << QString();
		QTest::newRow("helper down for good: the restart button brings it back")
		    << QStringList{"pair:" + connected, "resume", "third-helper-exit"}
		    << QStringLiteral("Автоперезапуски помощника прекращены: нажмите «Перезапустить помощника»") << true
		    << false << stopped << "helper-exit"
		    << "dock-helper-stopped.png";
		QTest::newRow("game unreachable")
		    << QStringList{"resume", "backend-hold", "pair:" + QStringLiteral("Нет связи с игрой")}
		    << QStringLiteral("Нет связи с игрой — HOLD: связь с игрой прервалась") << true << true << offer
		    << "backend-authorization-unavailable" << QString();
		QTest::newRow("another scene collection: AUTO refused until it is back")
		    << QStringList{"pair:" + connected, "resume", "collection-switch"}
		    << connected +
			   QStringLiteral(" — HOLD: открыта другая коллекция сцен, вернитесь в коллекцию пилота")
		    << true << false << QStringLiteral("Открыта другая коллекция сцен, вернитесь в коллекцию пилота")
		    << "scene-collection-changed" << QString();
		QTest::newRow("binding changed: AUTO refused until OBS starts again")
		    << QStringList{"pair:" + connected, "resume", "filter-removed"}
		    << connected + QStringLiteral(" — HOLD: привязка изменилась, перезапустите OBS") << true << false
		    << QStringLiteral("Привязка изменилась, перезапустите OBS") << "operator-filter-removed"
		    << QString();
		QTest::newRow("privacy on: the curtain closed in AUTO")
		    << QStringList{"pair:" + connected, "resume", "privacy"}
		    << connected + QStringLiteral(" · шторка закрыта") << false << true << inForce << QString()
		    << "dock-privacy.png";
		QTest::newRow("AUTO refused: the curtain cannot reach the program in time")
		    << QStringList{"pair:" + connected, "resume",       "privacy",
				   "hold-button",       "render-delay", "auto-button"}
		    << connected + QStringLiteral(" — HOLD: задержка рендера у сцены мешает шторке") << true << true
		    << offer << "privacy-render-delay" << QString();
		QTest::newRow("curtain found off the program under privacy")
		    << QStringList{"pair:" + connected, "resume", "privacy", "curtain-off-air"}
		    << connected + QStringLiteral(" — HOLD: шторка не в эфире, проверьте программу") << true << true
		    << offer << "privacy-not-on-air" << QString();
	}

	void dockTellsTheState()
	{
		QFETCH(QStringList, steps);
		QFETCH(QString, line);
		QFETCH(bool, held);
		QFETCH(bool, autoOffered);
		QFETCH(QString, autoTip);
		QFETCH(QString, holdReason);
		QFETCH(QString, picture);
		openArmedDock();
		for (const QString &step : steps) {
			play(step);
			if (QTest::currentTestFailed())
				return;
		}
		waitForRefresh();

		QCOMPARE(statusLabel()->text(), line);
		auto *hold = button(QStringLiteral("HOLD · ручное управление"));
		auto *autoButton = button(QStringLiteral("AUTO · включить автоматику"));
		// The one in force is checked and enabled, so it never looks like an unavailable choice.
		QCOMPARE(hold->isChecked(), held);
		QVERIFY(hold->isEnabled());
		QCOMPARE(autoButton->isChecked(), !held);
		QCOMPARE(autoButton->isEnabled(), autoOffered);
		QCOMPARE(autoButton->toolTip(), autoTip);

		const QJsonObject snapshot = armed->c().statusSnapshot();
		QCOMPARE(snapshot.value("statusLine").toString(), line);
		QCOMPARE(snapshot.value("holdReason").toString(), holdReason);
		QCOMPARE(snapshot.value("hold").toBool(), held);

		const QString dir = qEnvironmentVariable("VT_SCREENSHOT_DIR");
		if (!dir.isEmpty() && !picture.isEmpty()) {
			panel->resize(360, panel->sizeHint().height());
			QVERIFY(panel->grab().save(dir + "/" + picture));
		}
	}

	// AUTO in force stays so: a click on it neither starts a new epoch nor drops what is queued.
	void autoInForceIgnoresItsClick()
	{
		openArmedDock();
		QVERIFY(armed->resume());
		waitForRefresh();
		const int epoch = armed->c().currentEpoch();
		QTest::mouseClick(button(QStringLiteral("AUTO · включить автоматику")), Qt::LeftButton);
		QCOMPARE(armed->c().currentEpoch(), epoch);
		QVERIFY(!armed->c().isHeld());
		QVERIFY(button(QStringLiteral("AUTO · включить автоматику"))->isChecked());
	}

	// OBS gives the dock the height of its column: the widgets stay together at the top, and the
	// longest line wraps in a narrow dock rather than being cut at its edge.
	void widgetsStayTogetherAtTheTop_data()
	{
		QTest::addColumn<int>("width");
		QTest::addColumn<int>("height");
		QTest::newRow("tall column") << 360 << 900;
		QTest::newRow("narrow and tall") << 240 << 700;
	}

	void widgetsStayTogetherAtTheTop()
	{
		QFETCH(int, width);
		QFETCH(int, height);
		openArmedDock();
		ControllerProbe::launchAttempts(armed->c()) = 3;
		ControllerProbe::helperExited(armed->c(), 1);
		waitForRefresh();
		panel->resize(width, height);
		panel->layout()->activate();
		QLayout *layout = panel->layout();
		const int spacing = layout->spacing();
		for (int i = 0; i < layout->count(); ++i) {
			// No widget takes the spare height (a label would float its text in the middle of it),
			// and none stands apart from the one above.
			QLayoutItem *item = layout->itemAt(i);
			const QRect at = item->geometry();
			const int natural =
			    item->hasHeightForWidth() ? item->heightForWidth(at.width()) : item->sizeHint().height();
			QVERIFY2(
			    at.height() <= natural,
			    qPrintable(QString("item %1 is %2 px high for %3").arg(i).arg(at.height()).arg(natural)));
			if (i > 0) {
				const int gap = at.top() - layout->itemAt(i - 1)->geometry().bottom() - 1;
				QVERIFY2(gap <= spacing,
					 qPrintable(QString("gap of %1 px above item %2").arg(gap).arg(i)));
			}
		}
		QLabel *status = statusLabel();
		QVERIFY(status->geometry().right() < panel->width());
		QVERIFY(status->height() >= status->heightForWidth(status->width()));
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

	// Not a check: with VT_SCREENSHOT_DIR set, saves the dock as the README shows it while the
	// operator pairs it: the HOLD every start begins in, the helper's code, AUTO offered.
	void screenshot()
	{
		const QString dir = qEnvironmentVariable("VT_SCREENSHOT_DIR");
		if (dir.isEmpty())
			QSKIP("VT_SCREENSHOT_DIR not set");
		openArmedDock();
		play(QStringLiteral("pair:Код: WDJB-MJHT"));
		waitForRefresh();
		QCOMPARE(statusLabel()->text(), QStringLiteral("Код: WDJB-MJHT"));
		panel->resize(360, panel->sizeHint().height());
		QVERIFY(panel->grab().save(dir + "/dock.png"));
	}
};

QTEST_MAIN(ProbePanelTest)
#include "test_probe_panel.moc"
