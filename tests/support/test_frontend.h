// A small main window for the unit tests: the obs_frontend_* functions the plug-in calls, with OBS
// Studio's own behaviour (non-studio mode, a Cut transition on the program), and controls for the
// tests. The real frontend library needs the whole OBS application, so tests link this one instead.
// Everything here runs on the Qt (UI) thread unless noted.
#pragma once

#include <obs-frontend-api.h>

#include <QString>

#include <vector>

class QWidget;

namespace vt::test::frontend {

struct Dock {
	QString id;
	QString title;
	QWidget *widget;
};

// Follows libobs's scene creation and removal, as the main window does; once libobs runs, and
// undone before it shuts down.
void attach();
void detach();

// A main window as after start-up with an empty collection: no event callbacks, docks forgotten
// (their widgets are the test's to delete), no scenes listed, no current scene, no recording,
// collection "Untitled" in a fresh directory, saving enabled, no save counted yet and the frontend
// API attached.
void reset();

// As OBS's OnEvent: the callbacks run newest first, and not at all while saving is disabled,
// except SCENE_COLLECTION_CLEANUP and EXIT.
void fireEvent(enum obs_frontend_event event);

std::vector<Dock> docks();
// Collection saves actually written (requested saves are queued and merge).
int completedSaves();
bool recordingActive();

QString collectionName();
// <directory>/<name>.json.
QString collectionPath();
void setCollectionDirectory(const QString &directory);

// SaveProjectNow: the collection is written at once (unless saving is disabled).
void saveNow();
// As choosing another collection in the Scene Collection menu: SCENE_COLLECTION_CHANGING, the
// current one saved, every scene and input removed (SCENE_COLLECTION_CLEANUP), the other one
// loaded (or a default scene made when it has no file yet), SCENE_CHANGED,
// PREVIEW_SCENE_CHANGED, SCENE_COLLECTION_LIST_CHANGED, SCENE_COLLECTION_CHANGED.
void switchCollection(const QString &name);
// As OBS starting: loads the named collection from the collection directory, without the
// collection events of a switch.
void loadCollection(const QString &name);
// As OBS's ClearSceneData: saving disabled meanwhile, every scene and input removed,
// SCENE_COLLECTION_CLEANUP, the destruction queue drained.
void clearSceneData();
// Removes every scene and input, as OBS's ClearSceneData does, except that each is held until all
// are removed: OBS's walk over the canvas can step from a scene it has just let go to one destroyed
// meanwhile.
void removeScenesAndInputs();
// As closing OBS's main window: pending events delivered, the collection saved,
// SCRIPTING_SHUTDOWN, saving disabled for good, the scene data cleared (SCENE_COLLECTION_CLEANUP),
// EXIT, and the frontend API detached: from then on every obs_frontend_* call logs an error and
// does nothing, until reset(). Unloading the modules is the caller's next step.
void closeMainWindow();

} // namespace vt::test::frontend
