// A Controller in probe mode with its sources prepared, its ownership recovered and a helper marked
// online, ticked by hand under an injected clock: the starting point of execution and command tests.
#pragma once

#include "controller_probe.h"
#include "fixtures/bindings.h"
#include "plugin_fixture.h"

#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace vt::test {

class ArmedController {
public:
	ArmedController()
	{
		resetObs();
		setIntegrationConfig(root.path(), false, {});
		// Probe mode needs two audio sources: the music and the room sound.
		for (const char *name : {"/tone.wav", "/room-tone.wav"}) {
			QFile file(root.path() + name);
			file.open(QIODevice::WriteOnly);
		}
		controller = std::make_unique<Controller>(root.path());
		ControllerProbe::sessionId(c()) = "session";
		ControllerProbe::helperPort(c()) = 4321;
		ControllerProbe::helperCapability(c()) = "cap";
		c().handleCommand({{"op", "prepare"}});
		ownership().recover(ControllerProbe::effects(c()), ControllerProbe::epoch(c()));
		ControllerProbe::helperOnline(c()) = true;
	}

	~ArmedController()
	{
		// The effects engine lets go of OBS before the next test resets it.
		controller.reset();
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

	QStringList holdReasons() const
	{
		QStringList reasons;
		for (const QJsonObject &hold : eventsNamed(root.path(), "hold"))
			reasons << hold.value("reason").toString();
		return reasons;
	}

	ManualClock clock;

private:
	QTemporaryDir root;
	std::unique_ptr<Controller> controller;
};

} // namespace vt::test
