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

// The cover is the plug-in's, shows its recorded picture at 1280 x 720, unfiltered and enabled,
// and sits in the camera scene, which is on program (in bound mode also where it belongs there).
bool coverIsValid();
bool coverPlacementIsValid();

bool coverVisible();
// Shows the cover on top, or hides it after hiding every artwork item. True when the cover's
// visibility now equals visible.
bool setCoverVisible(bool visible);

} // namespace vt
