#pragma once

// The helper's process and its three standard-stream pipes, behind one Qt-free interface with a
// Win32 implementation (job object, named pipe) and a POSIX one (process group, plain pipes).
//
// Behaviour common to both:
// - The child inherits exactly its stdin, stdout and stderr: no other handle or descriptor.
// - It can never outlive the plug-in, and killing it ends everything it started.
//     Win32: a job with KILL_ON_JOB_CLOSE.
//     POSIX: its own process group (killed as a whole) plus PR_SET_PDEATHSIG = SIGKILL, which
//     fires when the *thread* that called spawn() exits: call spawn() from a long-lived thread
//     (the UI thread). A descendant that leaves the group (setsid) escapes the group kill.
// - The plug-in's ends are non-blocking and not inherited; every call returns at once, except
//   spawn(), which on POSIX waits up to a second for the child's exec report (see below), and the
//   destructor, which on POSIX waits up to a second for the killed child so that no zombie is left
//   (a child that has not ended by then, stuck in the kernel or out of its group's reach, is let
//   go of rather than hang the host).
// - Not thread-safe: one owner thread uses the object.
//
// Exit codes reported by pollExit():
//   normal exit                 its exit code (POSIX: the low 8 bits, 0..255)
//   killed by killHelper()      1 (kKilledExitCode), on both platforms
//   crash                       Win32: the NTSTATUS, e.g. 0xC0000005 for an access violation.
//                               POSIX: 0xC0000000 | signal number (kSignalExitBase), so SIGSEGV
//                               gives 0xC000000B (a signed 32-bit log shows -1073741813) and
//                               SIGABRT 0xC0000006. Any signal not sent by killHelper counts.
//   exit status unavailable     1 (Win32: GetExitCodeProcess failed; POSIX: the host ignores
//                               SIGCHLD, so the kernel reaped the child itself)
//   late exec failure           POSIX: 127, an exec that failed after spawn() stopped waiting
//
// Spawn failures: spawn() returns false, with nothing left open, when a process already exists,
// the program is empty, contains a NUL byte, or is not an executable regular file, and also when
// the program cannot be started at all (POSIX: execve failed; the child reports errno through a
// close-on-exec pipe, which spawn() waits on for at most a second). The caller's "spawn failed" path
// covers every case in which the helper is known never to have run; a helper that starts and exits
// at once is seen by pollExit instead, and so is, on POSIX, an exec that had not answered within
// that second (a hung file system): it counts as started, and if it fails after all, pollExit
// reports exit code 127.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vt {

#ifdef _WIN32
using PipeHandle = void *; // HANDLE; null or INVALID_HANDLE_VALUE when none
#else
using PipeHandle = int; // file descriptor; negative when none
#endif

// Reads what a non-blocking pipe holds right now: never blocks, reads at most kReadChunk bytes per
// call and stops once kReadBudget bytes or more have been collected (so at most 65,536 + 4,095).
// A missing, closed or broken pipe yields what was read before.
std::string readAvailable(PipeHandle pipe);

class HelperProcess {
public:
	static constexpr size_t kReadChunk = 4096;
	static constexpr size_t kReadBudget = 65536;
	static constexpr size_t kMaxLine = 65536; // line feed included
	static constexpr uint32_t kKilledExitCode = 1;
	static constexpr uint32_t kSignalExitBase = 0xC0000000u;

	HelperProcess();
	// If a process exists: resume it if suspended, terminate it (and its group/job), then close
	// every handle. POSIX also reaps it, waiting at most a second for it to end.
	~HelperProcess();
	HelperProcess(const HelperProcess &) = delete;
	HelperProcess &operator=(const HelperProcess &) = delete;

	// Starts program with arguments (argv[0] is program; not searched on the PATH). False at once
	// if a process exists or program is empty; false with everything closed on any failure.
	bool spawn(const std::string &program, const std::vector<std::string> &arguments);

	bool exists() const { return pid() != 0; }
	uint32_t pid() const;
	bool suspended() const;

	// Non-blocking. While the process runs, or if none exists: false. Once it has exited: ends
	// whatever else is left in its group/job, drains stderr one last time (takeFinalStderr), closes
	// the three pipe ends, clears pid and suspended, stores the exit code (see the table above)
	// in *exitCode if given, and returns true. POSIX reaps the child here: no zombie remains.
	bool pollExit(uint32_t *exitCode);

	// Resumes the process first if suspended, then terminates the whole group/job; a later
	// pollExit reports kKilledExitCode. The record is kept until pollExit sees the exit.
	void killHelper();

	// "hang": stops (true) or resumes (false) the helper. POSIX: SIGSTOP / SIGCONT to its group.
	// Does nothing without a process or when already in the requested state, so hanging twice
	// does not need two resumes.
	void setThreadsSuspended(bool suspend);

	// Writes one whole line (its line feed included) to the helper's stdin, or nothing at all.
	// Fails without writing when there is no stdin end, the line is longer than kMaxLine, or the
	// pipe cannot take it whole right now (the helper stopped reading); fails on any error, such
	// as a helper that has exited. Never raises SIGPIPE in the host. Should the kernel still
	// accept only part of a line, the helper is killed at once and stdin closed, so the fragment
	// can never be completed or read as a line; the call fails. An empty line writes nothing
	// and succeeds while a stdin end exists.
	bool writeLine(const std::string &line);

	std::string readStdout(); // readAvailable on the stdout end; empty when closed
	std::string readStderr(); // readAvailable on the stderr end; empty when closed

	// What pollExit drained from stderr at exit, before the end was closed. Cleared by the call.
	std::string takeFinalStderr();

	// The helper's stdin reaches end of input; later writeLine calls fail.
	void closeStdin();
	// Closes the three plug-in ends (the process record is unchanged).
	void closePipes();

private:
	struct Impl; // platform-specific state, defined by each implementation
	std::unique_ptr<Impl> d;
};

} // namespace vt
