#pragma once

// The file-system calls that the POSIX durable save makes (durable_file_posix.cpp), behind one small
// interface so that a test can record the exact sequence of one save and work out what a power loss
// at any point of it could leave on disk. Production passes systemFileOps(), which makes the system
// calls themselves; one virtual call beside an fsync costs nothing measurable.
//
// POSIX only: the Win32 save has a sequence of its own and does not use this.

#include <cstddef>
#include <string>

#include <sys/stat.h>
#include <sys/types.h>

namespace vt {

// Each call returns what the system call it stands for returns, with errno set on failure.
struct DurableFileOps {
	virtual ~DurableFileOps() = default;

	// lstat(): whether the target is there, and its type and permission bits. Reads nothing else.
	virtual int lstat(const char *path, struct stat *status) = 0;
	// open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode): a new descriptor, or -1 (EEXIST
	// when the name is taken).
	virtual int createExclusive(const char *path, mode_t mode) = 0;
	// One write() at the file's current offset; may write less than size.
	virtual ssize_t write(int fd, const void *data, size_t size) = 0;
	virtual int fchmod(int fd, mode_t mode) = 0;
	// Flushes the descriptor's file (or directory) to the medium: fsync(), or F_FULLFSYNC on macOS
	// where fsync stops at the drive's cache.
	virtual int fsync(int fd) = 0;
	virtual int close(int fd) = 0;
	virtual int rename(const char *from, const char *to) = 0;
	// open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC), to flush the directory.
	virtual int openDirectory(const char *path) = 0;
	virtual int unlink(const char *path) = 0;
};

// The system calls themselves.
DurableFileOps &systemFileOps();

// durableReplaceFile (durable_file.h) with every file-system step made through ops.
bool durableReplaceFile(DurableFileOps &ops, const std::string &path, const char *data, size_t size,
			std::string *errorText = nullptr);

} // namespace vt
