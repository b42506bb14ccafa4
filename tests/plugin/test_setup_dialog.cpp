// The setup dialog: what it offers, what saveBindings accepts and writes, and the dialog driven as
// an operator would, offscreen.
#include "controller/controller.h"
#include "fixtures/bindings.h"
#include "ui/setup_dialog.h"
#include "plugin_fixture.h"

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QTest>

#include <functional>
#include <memory>
#include <utility>

using namespace vt;

namespace {

// The canvas keeps the scene; the reference obs_scene_create returns is not needed.
QString createScene(const char *name)
{
	SourceRef scene(obs_scene_get_source(obs_scene_create(name)));
	return sourceUuid(scene.get());
}

// Inputs stay alive through the scene item that shows them.
QString createInput(const char *id, const char *name, const QString &sceneUuid)
{
	SourceRef source(obs_source_create(id, name, nullptr, nullptr));
	SourceRef scene = sourceByUuid(sceneUuid);
	obs_scene_add(obs_scene_from_source(scene.get()), source.get());
	return sourceUuid(source.get());
}

} // namespace

class SetupDialogTest : public QObject {
	Q_OBJECT

	std::unique_ptr<QTemporaryDir> pilot;
	QString camera, other, music, mic, room, picture;

	void writeConfig(const QByteArray &content)
	{
		QFile file(pilot->path() + "/integration-config.json");
		QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
		file.write(content);
	}

	QJsonObject readConfig() const
	{
		QFile file(pilot->path() + "/integration-config.json");
		return file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()).object()
						      : QJsonObject();
	}

	QJsonObject goodBindings() const
	{
		return {{"sceneUUID", camera}, {"musicUUID", music}, {"audioUUIDs", QJsonArray{mic, room}}};
	}

	struct DialogRun {
		QString message;         // of the message box, or beside the choices while the dialog stays open
		bool stayedOpen = false; // the dialog was still open after the operator's Save
	};

	// Runs openSetupDialog; `operate` plays the operator on the open dialog. A dialog still open
	// after it is handed to `whileOpen` (once; it may save again), then cancelled.
	DialogRun runDialog(Controller *controller, const std::function<void(QDialog &)> &operate,
			    const std::function<void(QDialog &)> &whileOpen = {})
	{
		QWidget parent;
		// Shared with the timers: one may still be queued when a dialog closes on its own.
		struct State {
			DialogRun run;
			std::function<void(QDialog &)> whileOpen;
			std::function<void()> settle;
		};
		auto state = std::make_shared<State>();
		state->whileOpen = whileOpen;
		std::weak_ptr<State> weak = state;
		state->settle = [weak] {
			const auto state = weak.lock();
			if (!state)
				return;
			if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
				state->run.message = box->text();
				box->button(QMessageBox::Ok)->click();
				return;
			}
			auto *dialog = qobject_cast<QDialog *>(QApplication::activeModalWidget());
			if (!dialog)
				return;
			state->run.stayedOpen = true;
			auto *refusal = dialog->findChild<QLabel *>(kSetupRefusalName);
			state->run.message = refusal && !refusal->isHidden() ? refusal->text() : QString();
			if (const auto next = std::exchange(state->whileOpen, {})) {
				next(*dialog);
				QTimer::singleShot(0, state->settle);
			} else {
				dialog->reject();
			}
		};
		QTimer::singleShot(0, [&operate, weak] {
			auto *dialog = qobject_cast<QDialog *>(QApplication::activeModalWidget());
			QVERIFY(dialog);
			operate(*dialog);
			if (const auto state = weak.lock())
				QTimer::singleShot(0, state->settle);
		});
		openSetupDialog(&parent, controller);
		const DialogRun run = state->run;
		// The settle function holds a weak reference only: nothing keeps the state alive past here.
		return run;
	}

	static QStringList tickedNames(QDialog &dialog)
	{
		auto *list = dialog.findChild<QListWidget *>();
		QStringList ticked;
		for (int i = 0; i < list->count(); ++i) {
			if (list->item(i)->checkState() == Qt::Checked)
				ticked << list->item(i)->text();
		}
		return ticked;
	}

	static void clickSave(QDialog &dialog)
	{
		dialog.findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Save)->click();
	}

	static void tick(QDialog &dialog, const QString &uuid)
	{
		auto *list = dialog.findChild<QListWidget *>();
		for (int i = 0; i < list->count(); ++i) {
			if (list->item(i)->data(Qt::UserRole).toString() == uuid)
				list->item(i)->setCheckState(Qt::Checked);
		}
	}

	static void choose(QComboBox *box, const QString &uuid) { box->setCurrentIndex(box->findData(uuid)); }

private slots:
	void init()
	{
		test::resetObs();
		pilot = std::make_unique<QTemporaryDir>();
		setIntegrationConfig(pilot->path(), true, {});
		writeConfig(QJsonDocument(QJsonObject{{"backendURL", "https:"
								     "//example.invalid"},
						      {"bindings", QJsonObject()},
						      {"keychainAccount", "device-1"},
						      {"layout", "player-row-v1"}})
				.toJson());
		camera = createScene("Cameras");
		// OBS always has a current scene: a new scene is listed below it.
		obs_frontend_set_current_scene(sourceByUuid(camera).get());
		other = createScene("Break");
		music = createInput("ffmpeg_source", "Music", camera);
		// A media source stands in for the microphone: this OBS has no audio capture input type.
		mic = createInput("ffmpeg_source", "Mic", camera);
		room = createInput("ffmpeg_source", "Room", camera);
		picture = createInput("image_source", "Logo", camera);
	}

	void choicesListScenesAndAudioInputs()
	{
		const QJsonObject choices = gatherSetupChoices();
		QJsonArray sceneNames, inputNames;
		for (const QJsonValue &scene : choices["scenes"].toArray())
			sceneNames.append(scene["name"]);
		for (const QJsonValue &input : choices["inputs"].toArray())
			inputNames.append(input["name"]);
		QCOMPARE(sceneNames, (QJsonArray{"Cameras", "Break"}));
		QCOMPARE(inputNames, (QJsonArray{"Music", "Mic", "Room"}));
		QCOMPARE(choices["current"], QJsonValue(QJsonObject()));
	}

	void saveBindingsResults_data()
	{
		QTest::addColumn<QString>("change");
		QTest::addColumn<int>("result");
		QTest::newRow("valid") << "" << int(BindingsSaved);
		QTest::newRow("no other audio") << "no-audio" << int(BindingsInvalid);
		QTest::newRow("scene is not a scene") << "scene-not-scene" << int(BindingsInvalid);
		QTest::newRow("music has no audio") << "music-picture" << int(BindingsInvalid);
		QTest::newRow("a source was deleted") << "deleted" << int(BindingsInvalid);
		QTest::newRow("journal, same binding") << "journal-same" << int(BindingsSaved);
		QTest::newRow("journal, other binding") << "journal-other" << int(BindingsAlreadyBound);
		QTest::newRow("journal, first choice") << "journal-first" << int(BindingsAlreadyBound);
		QTest::newRow("config missing") << "config-missing" << int(BindingsNotSaved);
		QTest::newRow("config not an object") << "config-array" << int(BindingsNotSaved);
	}

	void saveBindingsResults()
	{
		QFETCH(QString, change);
		QFETCH(int, result);
		QJsonObject bindings = goodBindings();
		if (change == "no-audio")
			bindings["audioUUIDs"] = QJsonArray();
		if (change == "scene-not-scene")
			bindings["sceneUUID"] = mic;
		if (change == "music-picture")
			bindings["musicUUID"] = picture;
		if (change == "deleted") {
			SourceRef source = sourceByUuid(room);
			obs_source_remove(source.get());
			obs_scene_prune_sources(obs_scene_from_source(sourceByUuid(camera).get()));
			source.reset();
			test::waitForDestruction();
		}
		if (change.startsWith("journal")) {
			QFile journal(pilot->path() + "/native-ownership.json");
			QVERIFY(journal.open(QIODevice::WriteOnly));
			if (change != "journal-first") {
				QJsonObject saved = goodBindings();
				if (change == "journal-other")
					saved["audioUUIDs"] = QJsonArray{mic};
				writeConfig(QJsonDocument(QJsonObject{{"layout", "x"}, {"bindings", saved}}).toJson());
			}
		}
		if (change == "config-missing")
			QFile::remove(pilot->path() + "/integration-config.json");
		if (change == "config-array")
			writeConfig("[1]");
		const QJsonObject before = readConfig();

		QCOMPARE(saveBindings(bindings), result);

		if (result == BindingsSaved) {
			QJsonObject expected = before;
			expected["bindings"] = bindings;
			QCOMPARE(readConfig(), expected);
		} else {
			QCOMPARE(readConfig(), before);
		}
	}

	void dialogSavesTheChoiceAndHolds()
	{
		Controller controller(pilot->path());
		const DialogRun run = runDialog(&controller, [&](QDialog &dialog) {
			QCOMPARE(dialog.windowTitle(), QStringLiteral("Настройка Vantorra Broadcast"));
			const auto boxes = dialog.findChildren<QComboBox *>();
			choose(boxes.at(0), camera);
			choose(boxes.at(1), music);
			// The music source ticked as well is never listed as another audio source.
			tick(dialog, music);
			tick(dialog, mic);
			clickSave(dialog);
		});

		QVERIFY(!run.stayedOpen);
		QCOMPARE(run.message,
			 QStringLiteral("Сохранено. Закройте и снова откройте OBS. Затем свяжите настоящую "
					"игру на сайте и включите AUTO."));
		QCOMPARE(readConfig()["bindings"].toObject(),
			 QJsonObject({{"sceneUUID", camera}, {"musicUUID", music}, {"audioUUIDs", QJsonArray{mic}}}));
		QCOMPARE(readConfig()["keychainAccount"].toString(), QString("device-1"));
		QCOMPARE(test::eventsNamed(pilot->path(), "hold").back().value("reason").toString(),
			 QString("operator-bindings-prepared"));
	}

	// The saved binding as it is; with nothing bound, the scene the audience sees (here the second
	// one, so that the first would be wrong).
	void dialogPreselects_data()
	{
		QTest::addColumn<QString>("bindings");
		QTest::addColumn<QString>("scene");
		QTest::addColumn<QString>("music");
		QTest::addColumn<QStringList>("ticked");
		QTest::newRow("the saved binding") << "saved"
						   << "Break"
						   << "Room" << QStringList{"Mic"};
		QTest::newRow("nothing bound: the program's scene") << "empty"
								    << "Break"
								    << "Music" << QStringList{};
		QTest::newRow("no bindings key: the program's scene") << "none"
								      << "Break"
								      << "Music" << QStringList{};
	}

	void dialogPreselects()
	{
		QFETCH(QString, bindings);
		QFETCH(QString, scene);
		QFETCH(QString, music);
		QFETCH(QStringList, ticked);
		// The saved scene is not the program's, so that a preselection of the program's shows.
		if (bindings != "saved")
			obs_frontend_set_current_scene(sourceByUuid(other).get());
		QJsonObject config{{"layout", "player-row-v1"}};
		if (bindings == "saved")
			config["bindings"] =
			    QJsonObject{{"sceneUUID", other}, {"musicUUID", room}, {"audioUUIDs", QJsonArray{mic}}};
		if (bindings == "empty")
			config["bindings"] = QJsonObject();
		writeConfig(QJsonDocument(config).toJson());
		runDialog(nullptr, [&](QDialog &dialog) {
			const auto boxes = dialog.findChildren<QComboBox *>();
			QCOMPARE(boxes.at(0)->currentText(), scene);
			QCOMPARE(boxes.at(1)->currentText(), music);
			QCOMPARE(tickedNames(dialog), ticked);
			dialog.reject();
		});
	}

	// A refused choice keeps the dialog open with the choices as the operator made them and the
	// reason beside them; nothing is saved and nothing held. Put right, the same dialog saves.
	void refusedChoiceStaysOpen_data()
	{
		QTest::addColumn<QString>("cause");
		QTest::addColumn<int>("result");
		QTest::newRow("only the music ticked") << "music-only" << int(BindingsInvalid);
		QTest::newRow("the pilot is bound to another scene") << "journal" << int(BindingsAlreadyBound);
		QTest::newRow("the configuration is gone") << "config-missing" << int(BindingsNotSaved);
	}

	void refusedChoiceStaysOpen()
	{
		QFETCH(QString, cause);
		QFETCH(int, result);
		const QStringList messages{
		    QString(), QStringLiteral("Выберите сцену, музыку и хотя бы один другой звуковой источник."),
		    QStringLiteral("В пилоте привязка уже сохранена. Для другой сцены нужен отдельный пилот."),
		    QStringLiteral("Не удалось сохранить настройку.")};
		if (cause == "journal") {
			QFile journal(pilot->path() + "/native-ownership.json");
			QVERIFY(journal.open(QIODevice::WriteOnly));
		}
		if (cause == "config-missing")
			QFile::remove(pilot->path() + "/integration-config.json");
		const QJsonObject before = readConfig();
		Controller controller(pilot->path());
		QString sceneWhileOpen;
		QStringList tickedWhileOpen;
		const DialogRun run = runDialog(
		    &controller,
		    [&](QDialog &dialog) {
			    const auto boxes = dialog.findChildren<QComboBox *>();
			    choose(boxes.at(0), other);
			    choose(boxes.at(1), music);
			    tick(dialog, music);
			    if (cause != "music-only")
				    tick(dialog, room);
			    clickSave(dialog);
		    },
		    [&](QDialog &dialog) {
			    sceneWhileOpen = dialog.findChildren<QComboBox *>().at(0)->currentData().toString();
			    tickedWhileOpen = tickedNames(dialog);
			    // With VT_SCREENSHOT_DIR set, the refused dialog as the README shows it.
			    const QString dir = qEnvironmentVariable("VT_SCREENSHOT_DIR");
			    if (!dir.isEmpty() && cause == "music-only") {
				    dialog.resize(520, dialog.sizeHint().height());
				    QVERIFY(dialog.grab().save(dir + "/setup-dialog-refused.png"));
			    }
			    if (cause == "music-only") {
				    // Put right where it stands: the other sound ticked, saved again.
				    tick(dialog, mic);
				    clickSave(dialog);
			    }
		    });
		QCOMPARE(sceneWhileOpen, other);
		QCOMPARE(tickedWhileOpen,
			 cause == "music-only" ? QStringList{"Music"} : (QStringList{"Music", "Room"}));
		if (cause == "music-only") {
			// The second Save closed the dialog with the success message and the HOLD.
			QCOMPARE(run.message, QStringLiteral("Сохранено. Закройте и снова откройте OBS. Затем свяжите "
							     "настоящую игру на сайте и включите AUTO."));
			QCOMPARE(readConfig()["bindings"].toObject()["audioUUIDs"].toArray(), QJsonArray{mic});
			QCOMPARE(test::eventsNamed(pilot->path(), "hold").size(), 1);
			return;
		}
		QVERIFY(run.stayedOpen);
		QCOMPARE(run.message, messages.at(result));
		QCOMPARE(readConfig(), before);
		QVERIFY(test::eventsNamed(pilot->path(), "hold").isEmpty());
	}

	void sourceDeletedWhileOpenIsRefused_data()
	{
		QTest::addColumn<bool>("stillHeld");
		QTest::newRow("removed, still held elsewhere") << true;
		QTest::newRow("removed and destroyed") << false;
	}

	// The operator deletes a ticked source while the dialog is open. OBS destroys it once its last
	// reference goes, which another thread or plug-in may hold for a while: it counts as gone
	// either way.
	void sourceDeletedWhileOpenIsRefused()
	{
		QFETCH(bool, stillHeld);
		Controller controller(pilot->path());
		SourceRef held;
		bool destroyed = false;
		const DialogRun run = runDialog(&controller, [&](QDialog &dialog) {
			tick(dialog, mic);
			SourceRef source = sourceByUuid(mic);
			obs_source_remove(source.get());
			obs_scene_prune_sources(obs_scene_from_source(sourceByUuid(camera).get()));
			if (stillHeld) {
				held = std::move(source);
			} else {
				source.reset();
				// Its last reference may go on one of OBS's threads: waited for, not assumed.
				destroyed = QTest::qWaitFor([&] { return !sourceByUuid(mic); }, 5000);
			}
			clickSave(dialog);
		});
		QVERIFY(stillHeld || destroyed);
		QVERIFY(run.stayedOpen);
		QCOMPARE(run.message,
			 QStringLiteral("Выберите сцену, музыку и хотя бы один другой звуковой источник."));
		QVERIFY(test::eventsNamed(pilot->path(), "hold").isEmpty());
	}

	void removedInputIsNotOffered()
	{
		SourceRef source = sourceByUuid(room);
		obs_source_remove(source.get());
		QJsonArray inputNames;
		for (const QJsonValue &input : gatherSetupChoices()["inputs"].toArray())
			inputNames.append(input["name"]);
		QCOMPARE(inputNames, (QJsonArray{"Music", "Mic"}));
	}

	void cancelChangesNothing()
	{
		Controller controller(pilot->path());
		const QJsonObject before = readConfig();
		const DialogRun run = runDialog(&controller, [](QDialog &dialog) {
			dialog.findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Cancel)->click();
		});
		QVERIFY(!run.stayedOpen);
		QVERIFY(run.message.isEmpty());
		QCOMPARE(readConfig(), before);
		QVERIFY(readEventLog(pilot->path()).isEmpty());
	}

	// Not a check: with VT_SCREENSHOT_DIR set, saves the dialog as the README shows it.
	void screenshot()
	{
		const QString dir = qEnvironmentVariable("VT_SCREENSHOT_DIR");
		if (dir.isEmpty())
			QSKIP("VT_SCREENSHOT_DIR not set");
		runDialog(nullptr, [&](QDialog &dialog) {
			tick(dialog, mic);
			tick(dialog, room);
			dialog.resize(520, dialog.sizeHint().height());
			QVERIFY(dialog.grab().save(dir + "/setup-dialog.png"));
			dialog.reject();
		});
	}
};

QTEST_MAIN(SetupDialogTest)
#include "test_setup_dialog.moc"
