// Keeps every scene of the collection alive while OBS clears the collection (at a collection
// switch and when OBS closes).
//
// OBS 32.1.2 clears a collection by removing each scene while it walks the canvas's scene list. A
// scene whose last reference goes inside that walk is destroyed there, and OBS's destroy thread may
// free it before the walk reads its next pointer: the scenes after it are never removed. OBS then
// logs "Not all sources were cleared", keeps them (and at a collection switch, closes), and crashes
// with a double destroy on its way out, in about one close in six. Holding a reference to every
// scene across the walk means none is destroyed inside it; each goes when the guard lets go, right
// after the walk, before OBS waits for its destroy queue.
#pragma once

#include "base/obs_ref.h"

#include <vector>

namespace vt {

class SceneTeardownGuard {
public:
	// At SCENE_COLLECTION_CHANGING and SCRIPTING_SHUTDOWN, before OBS clears the collection.
	void hold();
	// At SCENE_COLLECTION_CLEANUP (the walk is over) and at the latest at EXIT or unload.
	void release();
	bool holding() const { return !scenes.empty(); }

private:
	std::vector<SourceRef> scenes;
};

} // namespace vt
