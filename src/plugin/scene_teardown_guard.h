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
//
// The frontend announces a clear with SCENE_COLLECTION_CHANGING or SCRIPTING_SHUTDOWN, but not
// while its saving is disabled (a plug-in deferring saves, or a clear that failed before, after
// which it stays disabled); only SCENE_COLLECTION_CLEANUP, after the walk, comes then. So the guard
// also takes hold at the first scene removed on the UI thread while it holds nothing, inside the
// walk's first step, and lets go on the event loop's next turn, which a walk reaches only after
// SCENE_COLLECTION_CLEANUP; the removal of a single scene by the operator merely waits for that turn.
#pragma once

#include "base/obs_ref.h"

#include <QObject>

#include <memory>
#include <vector>

namespace vt {

class SceneTeardownGuard {
public:
	SceneTeardownGuard() = default;
	SceneTeardownGuard(const SceneTeardownGuard &) = delete;
	SceneTeardownGuard &operator=(const SceneTeardownGuard &) = delete;

	// At SCENE_COLLECTION_CHANGING and SCRIPTING_SHUTDOWN, before OBS clears the collection.
	void hold();
	// At SCENE_COLLECTION_CLEANUP (the walk is over) and at the latest at EXIT or unload.
	void release();
	bool holding() const { return !scenes.empty(); }

	// From module load to unload, on the UI thread: the removals that start a clear OBS did not
	// announce. stopWatching also drops a release still queued, before the module's code goes.
	void watchRemovals();
	void stopWatching();

private:
	static void onSourceRemove(void *data, calldata_t *params);

	std::vector<SourceRef> scenes;
	// Whether what is held was taken at a removal, and is let go on the next turn.
	bool heldForRemoval = false;
	// The queued release's receiver: deleting it drops the call if it has not run yet.
	std::unique_ptr<QObject> releaseContext;
};

} // namespace vt
