// POSIX (Linux) process layer for the helper: fork/exec into its own process group with
// PR_SET_PDEATHSIG, three close-on-exec pipes whose plug-in ends are non-blocking, and a write
// that goes out whole or not at all.

#include "controller/helper_process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

namespace vt {

namespace {

constexpr int kPipeSize = 65536;
constexpr int kExecFailedStatus = 127;
// How long spawn() waits, on the UI thread, for the child to report its exec. Normally a matter of
// milliseconds; an exec that takes longer (a hung file system) counts as started.
constexpr int kExecReportWaitMs = 1000;
// How long the record waits for a helper it has just killed before it lets go of it. SIGKILL ends a
// process in a moment, but not one stuck in the kernel (a hung file system) or one that left the
// group the kill was sent to; OBS must not hang on it at unload. A child let go of this way stays
// a zombie until OBS exits.
constexpr int kReapWaitMs = 1000;
constexpr long kReapPollNs = 2 * 1000 * 1000;
// Where the last-resort descriptor loop stops at the latest: Linux's default ceiling for descriptor
// numbers (fs.nr_open). Some container runtimes set limits near a billion, which would keep the
// child looping for minutes.
constexpr int kDescriptorLoopCeiling = 1 << 20;

void closeFd(int &fd)
{
	if (fd >= 0) {
		// Linux releases the descriptor even when close reports EINTR: never retry.
		::close(fd);
		fd = -1;
	}
}

// A pipe whose two ends are close-on-exec; false if it cannot be created.
bool makePipe(int &readEnd, int &writeEnd, bool resize = true)
{
	int fds[2];
	if (::pipe2(fds, O_CLOEXEC) != 0)
		return false;
	readEnd = fds[0];
	writeEnd = fds[1];
	if (!resize)
		return true;
	// 64 KiB each way, as on Windows. Refused (for example when the user is over
	// pipe-user-pages-soft) the pipe keeps its default size, which writeLine asks for anyway.
	(void)::fcntl(writeEnd, F_SETPIPE_SZ, kPipeSize);
	return true;
}

bool setNonBlocking(int fd)
{
	const int flags = ::fcntl(fd, F_GETFL);
	return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Moves a child-side end out of 0..2: dup2 onto the same number would keep its close-on-exec
// flag, and an end sitting on 0..2 could be overwritten by another dup2 before it is used.
bool moveAboveStdio(int &fd)
{
	if (fd > STDERR_FILENO)
		return true;
	const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
	if (moved < 0)
		return false;
	::close(fd);
	fd = moved;
	return true;
}

bool isExecutableFile(const std::string &program)
{
	struct stat info;
	return ::stat(program.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
	       ::faccessat(AT_FDCWD, program.c_str(), X_OK, AT_EACCESS) == 0;
}

// Everything the child needs after fork, prepared in the parent: between fork and exec a
// multi-threaded host may only make async-signal-safe calls (no allocation, no locks).
struct ChildSetup {
	const char *program;
	char *const *argv;
	pid_t parent;
	int stdinRead, stdoutWrite, stderrWrite;
	int errorWrite;
	int loopEnd; // for the last resort, when neither close_range nor /proc/self/fd works
};

[[noreturn]] void failInChild(int errorWrite, int error)
{
	ssize_t ignored = ::write(errorWrite, &error, sizeof error);
	(void)ignored;
	::_exit(kExecFailedStatus);
}

// Linux's struct linux_dirent64, as getdents64 fills it: d_reclen at byte 16, d_name from byte 19.
constexpr size_t kDirentRecordLength = 16;
constexpr size_t kDirentName = 19;

// The descriptors that /proc/self/fd lists, closed as they are read (the listing goes by
// descriptor number, so closing one already listed skips nothing). False when it cannot be read.
bool closeListedDescriptors(int keep)
{
	const int directory = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (directory < 0)
		return false;
	alignas(8) char buffer[4096];
	for (;;) {
		const long got = ::syscall(SYS_getdents64, directory, buffer, sizeof buffer);
		if (got == 0)
			break;
		if (got < 0) {
			if (errno == EINTR)
				continue;
			::close(directory);
			return false;
		}
		for (long offset = 0; offset < got;) {
			unsigned short length;
			std::memcpy(&length, buffer + offset + kDirentRecordLength, sizeof length);
			if (length == 0) {
				::close(directory);
				return false;
			}
			const char *name = buffer + offset + kDirentName;
			int fd = 0;
			bool number = *name != '\0';
			for (; *name != '\0' && number; ++name) {
				number = *name >= '0' && *name <= '9' && fd < (INT_MAX - 9) / 10;
				fd = fd * 10 + (*name - '0');
			}
			if (number && fd > STDERR_FILENO && fd != keep && fd != directory)
				::close(fd);
			offset += length;
		}
	}
	::close(directory);
	return true;
}

// The child's descriptor clean-up: everything from 3 up is closed except keep (the error pipe,
// itself close-on-exec). Only async-signal-safe calls, as it runs between fork and exec.
void closeInheritedDescriptors(int keep, int loopEnd)
{
#ifdef SYS_close_range
	// Linux 5.9 and later: two ranges, around the error pipe.
	const unsigned first = STDERR_FILENO + 1;
	const unsigned kept = static_cast<unsigned>(keep);
	if ((kept == first || ::syscall(SYS_close_range, first, kept - 1, 0u) == 0) &&
	    ::syscall(SYS_close_range, kept + 1, ~0u, 0u) == 0)
		return;
#endif
	// An older kernel, or a sandbox that refuses close_range: what is open, as /proc lists it.
	if (closeListedDescriptors(keep))
		return;
	// No /proc either: every number up to the largest limit. One opened before the host lowered
	// both its limits below it, or above the loop's ceiling, would still be missed; nothing
	// better is left.
	for (int fd = STDERR_FILENO + 1; fd < loopEnd; ++fd) {
		if (fd != keep)
			::close(fd);
	}
}

[[noreturn]] void runChild(const ChildSetup &s)
{
	// Own process group, so that one kill reaches the helper and everything it starts.
	if (::setpgid(0, 0) != 0)
		failInChild(s.errorWrite, errno);
	// Die with the plug-in. If the parent died before the prctl, nothing will fire: stop now.
	if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
		failInChild(s.errorWrite, errno);
	if (::getppid() != s.parent)
		failInChild(s.errorWrite, ESRCH);

	// Default dispositions (ignored signals survive exec) and an empty mask. The parent blocked
	// every signal around fork, so none of its handlers can run here before they are reset.
	struct sigaction dfl;
	std::memset(&dfl, 0, sizeof dfl);
	dfl.sa_handler = SIG_DFL;
	sigemptyset(&dfl.sa_mask);
	for (int sig = 1; sig < NSIG; ++sig)
		::sigaction(sig, &dfl, nullptr); // SIGKILL, SIGSTOP and libc's own signals refuse: fine
	sigset_t none;
	sigemptyset(&none);
	::sigprocmask(SIG_SETMASK, &none, nullptr);

	if (::dup2(s.stdinRead, STDIN_FILENO) < 0 || ::dup2(s.stdoutWrite, STDOUT_FILENO) < 0 ||
	    ::dup2(s.stderrWrite, STDERR_FILENO) < 0)
		failInChild(s.errorWrite, errno);

	// Exactly the three standard streams survive exec; the error pipe, close-on-exec, stays
	// usable until exec succeeds.
	closeInheritedDescriptors(s.errorWrite, s.loopEnd);

	::execve(s.program, s.argv, environ);
	failInChild(s.errorWrite, errno);
}

// One past the highest descriptor number the limits allow, for the last-resort loop: the larger of
// the soft and the hard limit (the host may have lowered its soft limit after opening descriptors
// above it), at most kDescriptorLoopCeiling.
int descriptorLoopEnd()
{
	struct rlimit limit;
	if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
		return kDescriptorLoopCeiling;
	rlim_t largest = 0;
	for (const rlim_t value : {limit.rlim_cur, limit.rlim_max}) {
		if (value == RLIM_INFINITY)
			return kDescriptorLoopCeiling;
		largest = std::max(largest, value);
	}
	return static_cast<int>(std::min<rlim_t>(largest, kDescriptorLoopCeiling));
}

long long elapsedMsSince(const struct timespec &start)
{
	struct timespec now;
	::clock_gettime(CLOCK_MONOTONIC, &now);
	return (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000LL;
}

// Reaps pid, a child that has been sent SIGKILL, polling for at most kReapWaitMs. False when it has
// not ended by then.
bool reapKilled(pid_t pid)
{
	struct timespec start;
	::clock_gettime(CLOCK_MONOTONIC, &start);
	for (;;) {
		int status;
		const pid_t reaped = ::waitpid(pid, &status, WNOHANG);
		// ECHILD: the host ignores SIGCHLD, and the kernel has reaped it already.
		if (reaped == pid || (reaped < 0 && errno != EINTR))
			return true;
		if (elapsedMsSince(start) >= kReapWaitMs)
			return false;
		const struct timespec pause = {0, kReapPollNs};
		::nanosleep(&pause, nullptr);
	}
}

// Waits up to kExecReportWaitMs for the child's exec report. 0: exec succeeded (end of file);
// an errno: the child never ran (or the report could not be read); -1: no report yet.
int waitForExecReport(int errorRead)
{
	struct timespec start;
	::clock_gettime(CLOCK_MONOTONIC, &start);
	for (;;) {
		const long long elapsedMs = elapsedMsSince(start);
		if (elapsedMs >= kExecReportWaitMs)
			return -1;
		struct pollfd report = {errorRead, POLLIN, 0};
		const int ready = ::poll(&report, 1, static_cast<int>(kExecReportWaitMs - elapsedMs));
		if (ready < 0 && errno == EINTR)
			continue;
		if (ready == 0)
			return -1;
		if (ready < 0)
			return errno;
		break;
	}
	// Readable or hung up: the read below returns at once.
	int childError = 0;
	ssize_t got;
	do {
		got = ::read(errorRead, &childError, sizeof childError);
	} while (got < 0 && errno == EINTR);
	if (got == 0)
		return 0;
	if (got < 0)
		return errno;
	return childError != 0 ? childError : EIO;
}

// Blocks SIGPIPE for one write on this thread and swallows the one that write raises, so that a
// reader which has gone away gives EPIPE instead of ending the host.
ssize_t writeWithoutSigpipe(int fd, const char *data, size_t size)
{
	sigset_t sigpipe, previous, pending;
	sigemptyset(&sigpipe);
	sigaddset(&sigpipe, SIGPIPE);
	sigemptyset(&pending);
	// A SIGPIPE that was already pending belongs to someone else: leave it alone.
	::sigpending(&pending);
	const bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;
	::pthread_sigmask(SIG_BLOCK, &sigpipe, &previous);

	ssize_t written;
	do {
		written = ::write(fd, data, size);
	} while (written < 0 && errno == EINTR);
	const int writeError = errno;

	if (written < 0 && writeError == EPIPE && !alreadyPending) {
		const struct timespec zero = {0, 0};
		while (::sigtimedwait(&sigpipe, nullptr, &zero) < 0 && errno == EINTR) {
		}
	}
	::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
	errno = writeError;
	return written;
}

// A non-blocking pipe write above PIPE_BUF writes what fits and returns a short count, and the
// free byte count (capacity minus FIONREAD) does not tell whether a line fits: the kernel stores
// a pipe as a ring of page slots, and a slot only takes more bytes when a whole write's sub-page
// remainder fits into the last one. So writeLine keeps this record of the slots its unread bytes
// can occupy. It never counts fewer slots than the kernel uses, even when the reader empties
// the pipe between the check and the write:
// - a write is recorded as merged into the last slot only if that slot's fill, an upper bound of
//   the kernel's, leaves room for its sub-page remainder, and either the kernel surely did the
//   same (the pipe still held older bytes and the fill is exact) or the write takes one slot
//   whichever way it went;
// - otherwise it takes fresh slots, at least as many as either kernel layout counts at any
//   point of reading, and the last slot's fill becomes unknown (a full page) when the kernel may
//   have merged after all.
class StdinSlots {
public:
	void reset(size_t pageSize)
	{
		page_ = pageSize;
		slots_.clear();
		lastExact_ = true;
		written_ = 0;
	}

	uint64_t written() const { return written_; }
	size_t inUse() const { return slots_.size(); }

	// The reader has consumed the stream up to position: its emptied slots are free again.
	void consumedUpTo(uint64_t position)
	{
		while (!slots_.empty() && slots_.front().end <= position)
			slots_.pop_front();
	}

	// New slots a write of size bytes takes at most.
	size_t needed(size_t size) const
	{
		const size_t remainder = size % page_;
		if (remainder != 0 && !slots_.empty() && slots_.back().fill + remainder <= page_)
			return (size - remainder) / page_;
		return (size + page_ - 1) / page_;
	}

	// After a whole write; pipeHeldOlderBytes: bytes written before it were still unread after it,
	// so the pipe was not empty when the kernel placed this write.
	void record(size_t size, bool pipeHeldOlderBytes)
	{
		const uint64_t start = written_;
		written_ += size;
		const size_t remainder = size % page_;
		const bool roomInLast = remainder != 0 && !slots_.empty() && slots_.back().fill + remainder <= page_;
		const bool kernelMerged = lastExact_ && pipeHeldOlderBytes;
		if (roomInLast && (size < page_ || kernelMerged)) {
			// Merged as the kernel did; or, for a write within one page, the pipe had emptied and
			// the kernel used one new slot: the same count.
			slots_.back().end = start + remainder;
			slots_.back().fill += remainder;
			lastExact_ = kernelMerged;
			addPages(start + remainder, 0, true);
			return;
		}
		// Not merged. Exact unless the kernel may have merged into a slot it holds less full.
		const bool exact = remainder == 0 || slots_.empty() || (lastExact_ && !roomInLast);
		addPages(start, remainder, exact);
	}

private:
	struct Slot {
		uint64_t end; // stream position just past the slot's last byte
		size_t fill;  // bytes in the slot's page, consumed ones included (for the last: at most)
	};

	// Fresh slots from position to written_: full pages, then remainder bytes in the last.
	void addPages(uint64_t position, size_t remainder, bool exact)
	{
		while (position < written_) {
			const size_t bytes = static_cast<size_t>(std::min<uint64_t>(page_, written_ - position));
			position += bytes;
			slots_.push_back({position, bytes});
			lastExact_ = true;
		}
		if (remainder != 0 && !exact) {
			slots_.back().fill = page_;
			lastExact_ = false;
		}
	}
	std::deque<Slot> slots_;
	size_t page_ = 4096;
	bool lastExact_ = true;
	uint64_t written_ = 0;
};

} // namespace

struct HelperProcess::Impl {
	pid_t pid = 0; // also the process group id
	bool suspended = false;
	bool killedByUs = false;
	int stdinWrite = -1;
	int stdoutRead = -1;
	int stderrRead = -1;
	int execReport = -1; // the exec report pipe, while spawn() had no answer from it
	StdinSlots stdinSlots;
	std::string finalStderr;

	void signalGroup(int sig) const
	{
		// Only while the leader is unreaped: its pid, and so the group id, cannot be reused.
		if (pid > 0)
			::kill(-pid, sig);
	}
};

std::string readAvailable(PipeHandle pipe)
{
	std::string result;
	if (pipe < 0)
		return result;
	char buffer[HelperProcess::kReadChunk];
	while (result.size() < HelperProcess::kReadBudget) {
		// Ask first, as PeekNamedPipe does, so that even a blocking descriptor never blocks.
		int available = 0;
		if (::ioctl(pipe, FIONREAD, &available) != 0 || available <= 0)
			break;
		const size_t want = std::min(static_cast<size_t>(available), sizeof buffer);
		ssize_t got;
		do {
			got = ::read(pipe, buffer, want);
		} while (got < 0 && errno == EINTR);
		if (got <= 0)
			break;
		result.append(buffer, static_cast<size_t>(got));
	}
	return result;
}

HelperProcess::HelperProcess() : d(new Impl) {}

HelperProcess::~HelperProcess()
{
	if (d->pid > 0) {
		d->signalGroup(SIGCONT);
		d->signalGroup(SIGKILL);
		// SIGKILL ends it promptly; reaping it here is what keeps a zombie from outliving us.
		(void)reapKilled(d->pid);
	}
	closePipes();
	closeFd(d->execReport);
}

bool HelperProcess::spawn(const std::string &program, const std::vector<std::string> &arguments)
{
	if (d->pid != 0 || program.empty())
		return false;
	// C strings end at NUL: such an argument could not be passed as given.
	if (program.find('\0') != std::string::npos)
		return false;
	for (const std::string &argument : arguments) {
		if (argument.find('\0') != std::string::npos)
			return false;
	}
	// Refuse a missing or non-executable program before forking; exec failures that only
	// execve can see (bad format, missing interpreter) come back through the error pipe.
	if (!isExecutableFile(program))
		return false;

	std::vector<char *> argv;
	argv.reserve(arguments.size() + 2);
	argv.push_back(const_cast<char *>(program.c_str()));
	for (const std::string &argument : arguments)
		argv.push_back(const_cast<char *>(argument.c_str()));
	argv.push_back(nullptr);

	int stdinRead = -1, stdinWrite = -1, stdoutRead = -1, stdoutWrite = -1;
	int stderrRead = -1, stderrWrite = -1, errorRead = -1, errorWrite = -1;
	auto closeAll = [&]() {
		for (int *fd : {&stdinRead, &stdinWrite, &stdoutRead, &stdoutWrite, &stderrRead, &stderrWrite,
				&errorRead, &errorWrite})
			closeFd(*fd);
	};
	// Only the plug-in's ends are non-blocking: the helper reads and writes normally.
	if (!makePipe(stdinRead, stdinWrite) || !makePipe(stdoutRead, stdoutWrite) ||
	    !makePipe(stderrRead, stderrWrite) || !makePipe(errorRead, errorWrite, false) ||
	    !setNonBlocking(stdinWrite) || !setNonBlocking(stdoutRead) || !setNonBlocking(stderrRead) ||
	    !moveAboveStdio(stdinRead) || !moveAboveStdio(stdoutWrite) || !moveAboveStdio(stderrWrite) ||
	    !moveAboveStdio(errorWrite)) {
		closeAll();
		return false;
	}

	const ChildSetup setup{program.c_str(), argv.data(), ::getpid(), stdinRead,
			       stdoutWrite,     stderrWrite, errorWrite, descriptorLoopEnd()};

	// No signal handler of the host may run in the child before its dispositions are reset.
	sigset_t all, previous;
	sigfillset(&all);
	::pthread_sigmask(SIG_SETMASK, &all, &previous);
	const pid_t child = ::fork();
	if (child == 0)
		runChild(setup);
	::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
	if (child < 0) {
		closeAll();
		return false;
	}
	// Also set the group from this side: a kill(-pid) issued before the child's own setpgid
	// would otherwise miss it. EACCES once the child has exec'd is harmless (it did it itself).
	::setpgid(child, child);

	closeFd(stdinRead);
	closeFd(stdoutWrite);
	closeFd(stderrWrite);
	closeFd(errorWrite);

	// End of file: execve succeeded (the close-on-exec end closed). An errno: the child never
	// ran. No report within the wait: the helper counts as started, and the pipe stays open so
	// that a late failure still finds a reader; the child then exits kExecFailedStatus, which
	// pollExit reports.
	const int report = waitForExecReport(errorRead);
	if (report < 0) {
		closeFd(d->execReport);
		d->execReport = errorRead;
		errorRead = -1;
	} else {
		closeFd(errorRead);
	}
	if (report > 0) {
		// Normally it is exiting already; after an unexpected read error it might be running.
		::kill(child, SIGKILL);
		(void)reapKilled(child);
		closeAll();
		return false;
	}

	d->pid = child;
	d->suspended = false;
	d->killedByUs = false;
	d->finalStderr.clear();
	d->stdinWrite = stdinWrite;
	d->stdoutRead = stdoutRead;
	d->stderrRead = stderrRead;
	const long pageSize = ::sysconf(_SC_PAGESIZE);
	d->stdinSlots.reset(pageSize > 0 ? static_cast<size_t>(pageSize) : 4096);
	return true;
}

uint32_t HelperProcess::pid() const
{
	return static_cast<uint32_t>(d->pid);
}

bool HelperProcess::suspended() const
{
	return d->suspended;
}

bool HelperProcess::pollExit(uint32_t *exitCode)
{
	if (d->pid <= 0)
		return false;

	// Look without reaping first: until the leader is reaped its pid, and so the group id, stays
	// ours, and the rest of the group can still be killed safely.
	siginfo_t info;
	std::memset(&info, 0, sizeof info);
	int rc;
	do {
		rc = ::waitid(P_PID, static_cast<id_t>(d->pid), &info, WEXITED | WNOHANG | WNOWAIT);
	} while (rc < 0 && errno == EINTR);
	if (rc == 0 && info.si_pid == 0)
		return false; // still running

	uint32_t code = kKilledExitCode;
	if (rc == 0) {
		if (info.si_code == CLD_EXITED)
			code = static_cast<uint32_t>(info.si_status) & 0xFFu;
		else if (d->killedByUs && info.si_status == SIGKILL)
			code = kKilledExitCode;
		else
			code = kSignalExitBase | static_cast<uint32_t>(info.si_status);
		// Whatever the helper left behind in its group ends with it, as with a job object.
		d->signalGroup(SIGCONT);
		d->signalGroup(SIGKILL);
		int status;
		while (::waitpid(d->pid, &status, 0) < 0 && errno == EINTR) {
		}
	}
	// rc < 0 (ECHILD): the host ignores SIGCHLD and the kernel reaped the child already; its
	// group id may be reused by now, so it is not signalled, and the exit code is unknown (1).

	d->pid = 0;
	d->suspended = false;
	d->killedByUs = false;

	// Last words, such as a crash trace written just before exit. Every writer in the group is
	// dead, so this ends; the bound guards against one that left the group.
	d->finalStderr.clear();
	for (int round = 0; round < 16; ++round) {
		const std::string chunk = readAvailable(d->stderrRead);
		if (chunk.empty())
			break;
		d->finalStderr += chunk;
	}
	closePipes();
	closeFd(d->execReport);

	if (exitCode)
		*exitCode = code;
	return true;
}

void HelperProcess::killHelper()
{
	if (d->pid <= 0)
		return;
	// SIGCONT first: a stopped helper must be able to run to its end, as after ResumeThread.
	d->signalGroup(SIGCONT);
	d->suspended = false;
	d->killedByUs = true;
	d->signalGroup(SIGKILL);
}

void HelperProcess::setThreadsSuspended(bool suspend)
{
	if (d->pid <= 0 || d->suspended == suspend)
		return;
	d->signalGroup(suspend ? SIGSTOP : SIGCONT);
	d->suspended = suspend;
}

bool HelperProcess::writeLine(const std::string &line)
{
	if (d->stdinWrite < 0 || line.size() > kMaxLine)
		return false;
	if (line.empty())
		return true;
	StdinSlots &slots = d->stdinSlots;
	int queued = 0;
	if (::ioctl(d->stdinWrite, FIONREAD, &queued) != 0 || queued < 0)
		return false;
	slots.consumedUpTo(slots.written() - std::min<uint64_t>(static_cast<uint64_t>(queued), slots.written()));
	// Up to PIPE_BUF bytes the kernel writes all or nothing by itself.
	if (line.size() > PIPE_BUF) {
		const int capacity = ::fcntl(d->stdinWrite, F_GETPIPE_SZ);
		const long pageSize = ::sysconf(_SC_PAGESIZE);
		if (capacity <= 0 || pageSize <= 0)
			return false;
		const size_t slotCount = static_cast<size_t>(capacity) / static_cast<size_t>(pageSize);
		if (slots.inUse() + slots.needed(line.size()) > slotCount)
			return false;
	}
	const ssize_t written = writeWithoutSigpipe(d->stdinWrite, line.data(), line.size());
	if (written == static_cast<ssize_t>(line.size())) {
		int queuedAfter = 0;
		const bool heldOlder = ::ioctl(d->stdinWrite, FIONREAD, &queuedAfter) == 0 &&
				       static_cast<size_t>(queuedAfter) > line.size();
		slots.record(line.size(), heldOlder);
		return true;
	}
	if (written > 0) {
		// Only a kernel that lays out pipes differently gets here. The fragment cannot be taken
		// back: end the helper before it can run on, and close stdin so nothing completes it.
		killHelper();
		closeStdin();
	}
	return false;
}

std::string HelperProcess::readStdout()
{
	return readAvailable(d->stdoutRead);
}

std::string HelperProcess::readStderr()
{
	return readAvailable(d->stderrRead);
}

std::string HelperProcess::takeFinalStderr()
{
	std::string taken;
	taken.swap(d->finalStderr);
	return taken;
}

void HelperProcess::closeStdin()
{
	closeFd(d->stdinWrite);
}

void HelperProcess::closePipes()
{
	closeFd(d->stdinWrite);
	closeFd(d->stdoutRead);
	closeFd(d->stderrRead);
}

} // namespace vt
