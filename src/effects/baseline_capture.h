// What the restore baseline is to hold before a change, apart from the engine that takes it: the
// proposal kinds name it, and recovery reads those kinds without the engine.
#pragma once

namespace vt {

// The cover's visibility, and the mutes and the grayscale filter a night changes. Each is taken
// only when none is recorded.
struct BaselineCapture {
	bool cover = false;
	bool mutesAndFilter = false;
};

} // namespace vt
