// The sounds of the probe scene, which the plug-in plays from its pilot root: the music
// (tone.wav) and the room sound (room-tone.wav), each a second of a quiet sine tone that loops.
// Written by the demo and by the tests that run OBS as a process before OBS starts.
#pragma once

#include <QString>

namespace vt {

// A second of a quiet sine tone as 16-bit mono PCM.
bool writeTone(const QString &path, double frequency);

// Both sounds in root, which must exist: music at 440 Hz, room sound at 110 Hz.
bool writeProbeSounds(const QString &root);

} // namespace vt
