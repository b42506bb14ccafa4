/*
 * Sets up and restarts a fresh OBS with a temporary pilot root for the effects tests. It gives
 * them helpers to prepare and attach the engine, build a bound camera scene, and read back scene
 * items and manual-change reports. The Controller is built before the BroadcastEffects engine that
 * takes its pointer, and tearDown and restartObs destroy the engine before the Controller.
 * Preparation and attachment run inside an OwnChange, so the Controller counts their edits as the
 * plug-in's own.
 */
#include "effects_fixture.h"

#include "effects/effects_internal.h"
#include "fixtures/bindings.h"
#include "effects/probe_fixtures.h"
#include "plugin_fixture.h"

#include <obs-frontend-api.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QTest>

namespace vt::test {

void EffectsFixture::setUpObs()
{
	// OBS is reset first. Then the pilot root, its probe-mode config with no bindings, and the
	// scenes directory are made in that order, all before the Controller is given the root.
	resetObs();
	rootDir = std::make_unique<QTemporaryDir>();
	setIntegrationConfig(root(), false, {});
	QDir().mkpath(collectionDirectory());
	frontend::setCollectionDirectory(collectionDirectory());
	controller = std::make_unique<Controller>(root());
	effects = std::make_unique<BroadcastEffects>(controller.get());
}

QString EffectsFixture::collectionDirectory() const
{
	return root() + QStringLiteral("/scenes");
}

void EffectsFixture::restartObs()
{
	// The plug-in stops at SCRIPTING_SHUTDOWN, before OBS clears the scenes: the teardown's
	// "item_remove" signals are not an operator's.
	auto stopAtShutdown = [](enum obs_frontend_event event, void *data) {
		if (event != OBS_FRONTEND_EVENT_SCRIPTING_SHUTDOWN)
			return;
		auto *fixture = static_cast<EffectsFixture *>(data);
		fixture->controller->shutdown();
		fixture->effects->detachSources();
	};
	// The callback holds this fixture. The name is read while the collection is still loaded.
	// Because controller and effects are reset only after closeMainWindow returns, the shutdown
	// callback still finds them alive.
	obs_frontend_add_event_callback(stopAtShutdown, this);
	const QString name = frontend::collectionName();
	frontend::closeMainWindow();
	// The engine goes before the Controller, because the engine was built with the Controller's
	// pointer.
	effects.reset();
	controller.reset();
	resetObs();
	// The directory is set again after the reset, so the saved collection is loaded from the same
	// root it was saved under.
	frontend::setCollectionDirectory(collectionDirectory());
	frontend::loadCollection(name);
	controller = std::make_unique<Controller>(root());
	effects = std::make_unique<BroadcastEffects>(controller.get());
}

void EffectsFixture::tearDown()
{
	// The same order as in restartObs. rootDir goes last, which deletes the temporary directory
	// and everything written into it.
	effects.reset();
	controller.reset();
	rootDir.reset();
}

void EffectsFixture::writeFile(const QString &name, const QByteArray &bytes) const
{
	QFile file(root() + QLatin1Char('/') + name);
	// A file that cannot be opened is skipped without any error. An existing file is truncated and
	// overwritten.
	if (file.open(QIODevice::WriteOnly))
		file.write(bytes);
}

bool EffectsFixture::prepare(int port, const QString &capability)
{
	// The guard ends when prepare returns, so only the preparation's edits count as the plug-in's
	// own.
	OwnChange own(*controller);
	return prepareFixtures(root(), port, capability);
}

bool EffectsFixture::attach()
{
	OwnChange own(*controller);
	return effects->attachSources();
}

bool EffectsFixture::startProbe()
{
	// Both files get the default bytes, only the four letters RIFF. Because of the &&, attach runs
	// only if prepare succeeds.
	writeFile("tone.wav");
	writeFile("room-tone.wav");
	return prepare() && attach();
}

void EffectsFixture::setUpBound()
{
	obs_scene_t *camera = obs_scene_create("Camera");
	for (const char *name : {"Music", "Mic"}) {
		// Each SourceRef drops the creator's reference at the end of the loop body. The scene item
		// added from it keeps the source, which uuidOf finds below.
		SourceRef audio(obs_source_create("ffmpeg_source", name, nullptr, nullptr));
		obs_scene_add(camera, audio.get());
	}
	obs_frontend_set_current_scene(obs_scene_get_source(camera));
	const QJsonObject bindings{
	    {"sceneUUID", sourceUuid(obs_scene_get_source(camera))},
	    {"musicUUID", uuidOf("Music")},
	    {"audioUUIDs", QJsonArray{uuidOf("Mic")}},
	};
	obs_scene_release(camera); // the canvas keeps the scene
	// true switches the config to bound mode. It is written only after all three UUIDs have been
	// read.
	setIntegrationConfig(root(), true, bindings);
}

QString EffectsFixture::uuidOf(const char *name) const
{
	return sourceUuid(sourceByName(name).get());
}

SourceRef EffectsFixture::cameraScene() const
{
	return boundSceneSource();
}

SceneItemRef EffectsFixture::cameraItem(const QString &name) const
{
	SourceRef scene = cameraScene();
	return sceneItemNamed(obs_scene_from_source(scene.get()), name);
}

QStringList EffectsFixture::cameraItemNames() const
{
	QStringList names;
	SourceRef scene = cameraScene();
	for (const SceneItemRef &item : sceneItems(obs_scene_from_source(scene.get())))
		names.append(itemSourceName(item.get()));
	return names;
}

void EffectsFixture::frame()
{
	// QVERIFY returns from frame only, so after a failed wait the calling test goes on, with the
	// failure recorded.
	QVERIFY(waitForFrames());
	QCoreApplication::processEvents();
}

QList<QJsonObject> EffectsFixture::manualEffects() const
{
	return eventsNamed(root(), "manual-effect");
}

QStringList EffectsFixture::manualFields() const
{
	QStringList fields;
	// One field per event, in the order manualEffects returns them, with duplicates kept.
	for (const QJsonObject &event : manualEffects())
		fields.append(event.value("field").toString());
	return fields;
}

} // namespace vt::test
