// A Controller with its sources prepared, its ownership recovered and a helper marked online, ticked
// by hand under an injected clock: the starting point of execution and command tests. In probe mode
// (the default) it makes its own sources; in bound mode it is bound to a camera scene "Camera" on
// program holding the microphone "Mic", and to the music "Music", which is in no scene and lives
// only as long as this object holds it (dropMusic).
#pragma once

#include "controller_probe.h"
#include "controller/ownership_effects.h"
#include "fixtures/bindings.h"
#include "plugin_fixture.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <memory>

namespace vt::test {

class ArmedController {
public:
	enum Mode { Probe, Bound };

	explicit ArmedController(Mode mode = Probe)
	{
		resetObs();
		if (mode == Bound) {
			bindCameraScene();
		} else {
			setIntegrationConfig(root.path(), false, {});
			// Probe mode needs two audio sources: the music and the room sound.
			for (const char *name : {"/tone.wav", "/room-tone.wav"}) {
				QFile file(root.path() + name);
				file.open(QIODevice::WriteOnly);
			}
		}
		arm();
	}

	// As OBS starting again with the same collection and pilot root: a new Controller, prepared
	// and recovered. whileDown runs between the two, as what happens while the plug-in is away.
	void restartController(const std::function<void()> &whileDown = {})
	{
		c().shutdown();
		controller.reset();
		if (whileDown)
			whileDown();
		arm();
	}

	~ArmedController()
	{
		// The effects engine lets go of OBS before the next test resets it.
		controller.reset();
		music.reset();
	}

	// Bound mode: the music's last reference goes, and OBS with it.
	void dropMusic()
	{
		obs_source_remove(music.get());
		music.reset();
	}

	Controller &c() { return *controller; }
	OwnershipState &ownership() { return ControllerProbe::ownership(c()); }
	QString path() const { return root.path(); }

	bool waitForJournal()
	{
		return QTest::qWaitFor([&] { return !ownership().journal().isBusy(); }, 10000);
	}

	bool resume()
	{
		return waitForJournal() && !c().handleCommand({{"op", "resume"}}).value("hold").toBool() &&
		       waitForJournal();
	}

	QJsonObject journalRecord() const
	{
		QFile file(root.path() + "/native-ownership.json");
		return file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()).object()
						      : QJsonObject();
	}

	void setJournalRecord(const QJsonObject &record)
	{
		QFile file(root.path() + "/native-ownership.json");
		if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
			file.write(QJsonDocument(record).toJson(QJsonDocument::Compact));
	}

	QStringList holdReasons() const
	{
		QStringList reasons;
		for (const QJsonObject &hold : eventsNamed(root.path(), "hold"))
			reasons << hold.value("reason").toString();
		return reasons;
	}

	ManualClock clock;

private:
	void arm()
	{
		controller = std::make_unique<Controller>(root.path());
		ControllerProbe::sessionId(c()) = "session";
		ControllerProbe::helperPort(c()) = 4321;
		ControllerProbe::helperCapability(c()) = "cap";
		c().handleCommand({{"op", "prepare"}});
		ControllerProbe::curtainOverride(c()) =
		    runRecovery(ownership(), ControllerProbe::effects(c()), ControllerProbe::epoch(c()),
				ControllerProbe::curtainOverride(c()));
		ControllerProbe::helperOnline(c()) = true;
	}

	void bindCameraScene()
	{
		obs_scene_t *camera = obs_scene_create("Camera");
		SourceRef mic(obs_source_create("ffmpeg_source", "Mic", nullptr, nullptr));
		obs_scene_add(camera, mic.get());
		music.reset(obs_source_create("ffmpeg_source", "Music", nullptr, nullptr));
		obs_frontend_set_current_scene(obs_scene_get_source(camera));
		setIntegrationConfig(root.path(), true,
				     {{"sceneUUID", sourceUuid(obs_scene_get_source(camera))},
				      {"musicUUID", sourceUuid(music.get())},
				      {"audioUUIDs", QJsonArray{sourceUuid(mic.get())}}});
		obs_scene_release(camera); // the canvas keeps the scene
	}

	QTemporaryDir root;
	SourceRef music;
	std::unique_ptr<Controller> controller;
};

} // namespace vt::test
