// What the effects tests share: a fresh OBS with a pilot root in a temporary directory, a
// Controller that receives the manual-change reports, and the effects engine under test, in probe
// or bound mode.
#pragma once

#include "controller/controller.h"
#include "effects/broadcast_effects.h"
#include "base/obs_ref.h"
#include "plugin_fixture.h"

#include <QJsonObject>
#include <QList>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace vt::test {

class EffectsFixture {
protected:
	std::unique_ptr<QTemporaryDir> rootDir;
	std::unique_ptr<Controller> controller;
	std::unique_ptr<BroadcastEffects> effects;

	QString root() const { return rootDir->path(); }

	// A fresh OBS and pilot root in probe mode; nothing prepared yet.
	void setUpObs();
	// Engine and Controller go before OBS is reset under them.
	void tearDown();
	// OBS closes (saving the collection) and the plug-in with it; OBS starts again with the saved
	// collection and the plug-in makes a new Controller and engine, not attached yet.
	void restartObs();
	QString collectionDirectory() const;

	void writeFile(const QString &name, const QByteArray &bytes = QByteArray("RIFF")) const;

	// The Controller's callers run preparation and attachment inside the applyingEffects window.
	bool prepare(int port = 4321, const QString &capability = QStringLiteral("cap0"));
	bool attach();
	// Probe mode with music and room sound, prepared and attached.
	bool startProbe();

	// Bound mode: a camera scene "Camera" on program with two audio sources "Music" and "Mic"
	// bound by UUID. Not prepared yet.
	void setUpBound();
	QString uuidOf(const char *name) const;

	// The camera scene (probe scene or bound scene) and one of its items, found by source name.
	SourceRef cameraScene() const;
	SceneItemRef cameraItem(const QString &name) const;
	QStringList cameraItemNames() const;

	// At least one whole frame rendered by OBS's graphics thread, then every queued report
	// delivered.
	static void frame();

	QList<QJsonObject> manualEffects() const;
	QStringList manualFields() const;
};

// Inside the Controller's applyingEffects window for the life of the object.
class OwnChange {
public:
	explicit OwnChange(Controller &controller) : controller(controller) { controller.setApplyingEffects(true); }
	~OwnChange() { controller.setApplyingEffects(false); }
	OwnChange(const OwnChange &) = delete;
	OwnChange &operator=(const OwnChange &) = delete;

private:
	Controller &controller;
};

} // namespace vt::test
