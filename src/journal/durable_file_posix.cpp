// POSIX whole-file replacement: exclusive temporary file beside the target, fsync, rename over the
// target, fsync of the directory. See durable_file.h for the guarantees. The save's file-system steps
// go through DurableFileOps (durable_file_ops.h), so that a test can record them.

#include "journal/durable_file.h"
#include "journal/durable_file_ops.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace vt {

namespace {

// Each call makes a fresh name and creates it exclusively, so neither a concurrent writer nor a
// temporary file left by a killed process is ever reused.
std::atomic<unsigned long> temporaryCounter{0};
constexpr int kCreateAttempts = 64;
// Keeps the temporary name under NAME_MAX even for a long target name.
constexpr size_t kMaxBaseInTemporaryName = 96;
// One write() call moves at most this much; larger contents simply take several calls.
constexpr size_t kMaxWriteChunk = size_t(1) << 30;

// strerror_r comes in a GNU flavour (returns the text) and an XSI one (fills the buffer).
[[maybe_unused]] std::string errorFromStrerror(const char *text, const char *)
{
	return text ? text : "unknown error";
}

[[maybe_unused]] std::string errorFromStrerror(int result, const char *buffer)
{
	return result == 0 ? buffer : "unknown error";
}

std::string describeErrno(int error)
{
	char buffer[256] = {};
	return errorFromStrerror(::strerror_r(error, buffer, sizeof buffer), buffer) + " (errno " +
	       std::to_string(error) + ")";
}

bool fail(std::string *errorText, const char *step, int error)
{
	if (errorText)
		*errorText = std::string(step) + ": " + describeErrno(error);
	return false;
}

int flushToMedium(int fd)
{
#ifdef __APPLE__
	// fsync on macOS stops at the drive's cache; F_FULLFSYNC reaches the medium.
	if (::fcntl(fd, F_FULLFSYNC) == 0)
		return 0;
#endif
	return ::fsync(fd);
}

class SystemFileOps final : public DurableFileOps {
public:
	int lstat(const char *path, struct stat *status) override { return ::lstat(path, status); }
	int createExclusive(const char *path, mode_t mode) override
	{
		return ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
	}
	ssize_t write(int fd, const void *data, size_t size) override { return ::write(fd, data, size); }
	int fchmod(int fd, mode_t mode) override { return ::fchmod(fd, mode); }
	int fsync(int fd) override { return flushToMedium(fd); }
	int close(int fd) override { return ::close(fd); }
	int rename(const char *from, const char *to) override { return ::rename(from, to); }
	int openDirectory(const char *path) override { return ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC); }
	int unlink(const char *path) override { return ::unlink(path); }
};

void closeQuietly(DurableFileOps &ops, int fd)
{
	// Linux releases the descriptor even when close reports EINTR: never retry.
	ops.close(fd);
}

bool writeAll(DurableFileOps &ops, int fd, const char *data, size_t size, int *error)
{
	size_t done = 0;
	while (done < size) {
		const ssize_t n = ops.write(fd, data + done, std::min(size - done, kMaxWriteChunk));
		if (n < 0) {
			if (errno == EINTR)
				continue;
			*error = errno;
			return false;
		}
		if (n == 0) {
			// A regular file that accepts nothing without an error: give up rather than spin.
			*error = EIO;
			return false;
		}
		done += size_t(n);
	}
	return true;
}

int syncDescriptor(DurableFileOps &ops, int fd)
{
	int result;
	do {
		result = ops.fsync(fd);
	} while (result != 0 && errno == EINTR);
	return result == 0 ? 0 : errno;
}

// Where the target lives and what its temporary files are called: ".<name>.tmp-" followed by three
// numbers (see durableReplaceFile). False for a path that names no file.
struct TargetName {
	std::string prefix;    // the directory part of path, with its slash; empty for a bare name
	std::string directory; // the directory to list and flush
	std::string temporaryStart;
};

bool splitTarget(const std::string &path, TargetName &out)
{
	if (path.empty() || path.back() == '/' || path.find('\0') != std::string::npos)
		return false;
	const size_t slash = path.rfind('/');
	const std::string baseName = slash == std::string::npos ? path : path.substr(slash + 1);
	out.prefix = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
	out.directory = slash == std::string::npos ? std::string(".")
			: slash == 0               ? std::string("/")
						   : path.substr(0, slash);
	out.temporaryStart = "." + baseName.substr(0, kMaxBaseInTemporaryName) + ".tmp-";
	return true;
}

// The writer's own temporary name for this target: temporaryStart, then three decimal numbers
// joined by '-', and nothing else.
bool isTemporaryName(const char *name, const std::string &temporaryStart)
{
	if (std::strncmp(name, temporaryStart.c_str(), temporaryStart.size()) != 0)
		return false;
	int numbers = 0;
	bool inNumber = false;
	for (const char *c = name + temporaryStart.size(); *c != '\0'; ++c) {
		if (*c >= '0' && *c <= '9') {
			if (!inNumber)
				++numbers;
			inNumber = true;
		} else if (*c == '-' && inNumber) {
			inNumber = false;
		} else {
			return false;
		}
	}
	return numbers == 3 && inNumber;
}

} // namespace

DurableFileOps &systemFileOps()
{
	static SystemFileOps ops;
	return ops;
}

bool durableReplaceFile(const std::string &path, const std::string &bytes, std::string *errorText)
{
	return durableReplaceFile(systemFileOps(), path, bytes.data(), bytes.size(), errorText);
}

bool durableReplaceFile(const std::string &path, const char *data, size_t size, std::string *errorText)
{
	return durableReplaceFile(systemFileOps(), path, data, size, errorText);
}

bool durableReplaceFile(DurableFileOps &ops, const std::string &path, const char *data, size_t size,
			std::string *errorText)
{
	TargetName name;
	if (!splitTarget(path, name))
		return fail(errorText, "invalid target path", EINVAL);

	// A directory in the target's place would only be found at the rename: refuse before writing.
	struct stat target;
	const bool targetExists = ops.lstat(path.c_str(), &target) == 0;
	if (targetExists && S_ISDIR(target.st_mode))
		return fail(errorText, "target is a directory", EISDIR);

	std::string temporary;
	int fd = -1;
	int error = 0;
	for (int attempt = 0; attempt < kCreateAttempts && fd < 0; ++attempt) {
		temporary = name.prefix + name.temporaryStart + std::to_string(::getpid()) + "-" +
			    std::to_string(temporaryCounter.fetch_add(1)) + "-" +
			    std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
		fd = ops.createExclusive(temporary.c_str(), 0666);
		if (fd < 0 && errno != EEXIST)
			break;
	}
	if (fd < 0)
		return fail(errorText, "create temporary file", errno);

	// From here on every failure removes the temporary file; the target is still untouched.
	auto abandon = [&](const char *step, int cause) {
		ops.unlink(temporary.c_str());
		return fail(errorText, step, cause);
	};

	if (!writeAll(ops, fd, data, size, &error)) {
		closeQuietly(ops, fd);
		return abandon("write temporary file", error);
	}
	if (targetExists && S_ISREG(target.st_mode)) {
		// Keep the mode the target had (the new file was created from the umask). Not fatal: a
		// file system without permission bits refuses it, and the content matters more.
		(void)ops.fchmod(fd, target.st_mode & 07777);
	}
	if ((error = syncDescriptor(ops, fd)) != 0) {
		closeQuietly(ops, fd);
		return abandon("flush temporary file", error);
	}
	// Some file systems (NFS) report a deferred write error only at close.
	if (ops.close(fd) != 0 && errno != EINTR)
		return abandon("close temporary file", errno);

	if (ops.rename(temporary.c_str(), path.c_str()) != 0)
		return abandon("replace target", errno);

	// The rename is in the directory's data: without this flush a power loss can bring the old
	// name back even though the call succeeded.
	const int directoryFd = ops.openDirectory(name.directory.c_str());
	if (directoryFd < 0)
		return fail(errorText, "open directory to flush it", errno);
	error = syncDescriptor(ops, directoryFd);
	closeQuietly(ops, directoryFd);
	// File systems that cannot flush a directory say so with EINVAL or ENOTSUP; there is nothing
	// more that can be done there, and their rename is as durable as they make it.
	if (error != 0 && error != EINVAL && error != ENOTSUP)
		return fail(errorText, "flush directory", error);
	return true;
}

size_t removeStaleTemporaryFiles(const std::string &path)
{
	TargetName name;
	if (!splitTarget(path, name))
		return 0;
	DIR *directory = ::opendir(name.directory.c_str());
	if (!directory)
		return 0;
	// Listed first and removed afterwards: whether readdir still returns entries added or removed
	// while it runs is unspecified.
	std::vector<std::string> stale;
	while (const struct dirent *entry = ::readdir(directory)) {
		if (isTemporaryName(entry->d_name, name.temporaryStart))
			stale.emplace_back(entry->d_name);
	}
	size_t removed = 0;
	for (const std::string &entry : stale) {
		// Only what the writer creates, a regular file: never a directory or a symbolic link that
		// merely has such a name.
		struct stat info;
		if (::fstatat(::dirfd(directory), entry.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
		    S_ISREG(info.st_mode) && ::unlinkat(::dirfd(directory), entry.c_str(), 0) == 0)
			++removed;
	}
	::closedir(directory);
	return removed;
}

} // namespace vt
