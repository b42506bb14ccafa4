#pragma once

// Crash-safe replacement of a whole file, Qt-free so that it builds into the small platform library
// on every target (POSIX here, a Win32 twin beside it).
//
// The target always holds either its previous content or the new one, never a mixture or a
// truncated file, whatever happens to the process or the machine during the call; once the call
// has returned true, the new content survives a crash or a power loss.
//
// POSIX: the bytes go to a new, uniquely named temporary file in the target's directory (created
// exclusively, so two writers never share one), which is flushed to the device, given the target's
// permission bits when the target exists, renamed over the target in one step, and then the
// directory is flushed so that the rename itself is durable.
//
// On failure the temporary file is removed, false is returned and *errorText (when given) says which
// step failed and why. Until the rename the target is untouched; a failure after it (flushing the
// directory) leaves the new content in place but not known to be durable, and is still a failure.
//
// A process killed in the middle of a call can leave its temporary file behind (named
// ".<target name>.tmp-<pid>-<counter>-<clock>" in the same directory, three decimal numbers, with the
// target name cut to its first 96 bytes, on Win32 UTF-16 units); the target is never affected.
// removeStaleTemporaryFiles clears them away.
//
// path is a file name as the platform's file API takes it: on POSIX the bytes given to open(), on
// Win32 UTF-8. The target's own path is replaced, not the file that a symbolic link there points to.
// Thread-safe: concurrent calls, even for the same target, each commit whole content.

#include <cstddef>
#include <string>

namespace vt {

bool durableReplaceFile(const std::string &path, const std::string &bytes, std::string *errorText = nullptr);
bool durableReplaceFile(const std::string &path, const char *data, size_t size, std::string *errorText = nullptr);

// Removes the temporary files that calls for this target left behind when their process was killed:
// the regular files in the target's directory named exactly as described above for this target.
// Nothing else is touched: not the target, not another target's files, not a directory or link of
// such a name. Returns how many were removed; a directory that cannot be listed gives 0. Meant for
// start-up, while no save to the target is under way: a save running meanwhile could lose its
// temporary file and fail (its target untouched).
size_t removeStaleTemporaryFiles(const std::string &path);

} // namespace vt
