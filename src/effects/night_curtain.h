// The night curtain: a full-frame picture of a night sky ("VT Broadcast Night Cover") with one
// item in the camera scene. Closing the curtain shows that item on top; opening it hides it
// together with every artwork item. UI thread only.
#pragma once

#include "base/obs_ref.h"

#include <QString>

namespace vt {

inline constexpr const char *kCurtainFileName = "night-curtain.png";
inline constexpr const char *kCurtainFileKey = "vt-curtain-file";
inline constexpr int kCurtainWidth = 1280;
inline constexpr int kCurtainHeight = 720;

// Draws the curtain picture and saves it atomically at path (format from the file name): a crash
// or a full disk leaves either no file or the whole picture, never a truncated one.
bool renderNightCurtain(const QString &path);

// Makes sure root/night-curtain.png exists (an existing file is used as it is), that the cover
// source exists and is the plug-in's, and that the scene holds an item of it (a new one hidden).
// Runs inside the caller's applyingEffects window.
bool ensureNightCurtain(const QString &root, obs_scene_t *scene);

// The cover is the plug-in's, shows its recorded picture at 1280 x 720, unfiltered and enabled.
bool coverSourceIsValid();
// ... and sits in the camera scene fitted to the whole canvas, and that scene is what the program
// shows (not another scene, not a copy studio mode made before the curtain closed).
bool coverIsValid();
bool coverPlacementIsValid();

// Puts the curtain on air as a closed curtain must be: the cover item fitted to the canvas as it is
// now, on top of the camera scene with only the plug-in's own artwork above it, shown without a
// show transition, and the camera scene itself cut to the program (a fade would show the room).
// False when there is no cover item to show. Runs inside the caller's applyingEffects window.
bool establishCover();
// Why the curtain reaches the audience only late, however it is put on air ("" when it does not):
// a render delay on the camera scene holds back every frame of it, the curtain's too.
QString coverDelayProblem();
// Items of the camera scene above the cover that are not the plug-in's artwork.
int itemsAboveCover();
// The curtain is on air as established: valid, shown, nothing of the operator's above it.
bool coverOnAir();

bool coverVisible();
// Shows the cover on top, or hides it after hiding every artwork item. True when the cover's
// visibility now equals visible.
bool setCoverVisible(bool visible);

} // namespace vt
