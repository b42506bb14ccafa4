/*
 * Starts Xvfb as a child process with posix_spawnp and learns its display number over a pipe. The
 * destructor sends SIGTERM to the child and reaps it. name() has a value only after start()
 * succeeds. pid stays 0 when no server was spawned, and the destructor checks for that.
 */
#include "virtual_display.h"

#include <QByteArray>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

namespace studio {

namespace {

constexpr int StartTimeoutMs = 10000;

qint64 monotonicMs()
{
	timespec now = {};
	clock_gettime(CLOCK_MONOTONIC, &now);
	// A monotonic clock never jumps back, so changing the wall clock cannot stretch or cut the
	// start timeout.
	return qint64(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

} // namespace

VirtualDisplay::~VirtualDisplay()
{
	if (pid <= 0)
		return;
	kill(pid, SIGTERM);
	int status = 0;
	while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
	}
}

bool VirtualDisplay::start(QString *error)
{
	int pipeFds[2];
	// Both ends are close-on-exec. dup2 clears that flag only on descriptor 3 in the child, so
	// Xvfb keeps just the write end there.
	if (pipe2(pipeFds, O_CLOEXEC) != 0) {
		*error = QString("pipe: %1").arg(std::strerror(errno));
		return false;
	}
	/* Xvfb writes the display number it chose to the descriptor given with -displayfd. */
	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 3);
	// Xvfb's standard descriptors point at /dev/null, so its output never mixes with the host's.
	posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
	posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
	posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
	posix_spawnattr_t attributes;
	posix_spawnattr_init(&attributes);
	sigset_t none;
	// An empty mask clears any signals the host has blocked, so the child can still receive
	// SIGTERM.
	sigemptyset(&none);
	posix_spawnattr_setsigmask(&attributes, &none);
	/* Its own process group: a Ctrl-C meant for OBS must not end the display under it. */
	posix_spawnattr_setpgroup(&attributes, 0);
	posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
	char *argv[] = {
	    const_cast<char *>("Xvfb"),      const_cast<char *>("-displayfd"), const_cast<char *>("3"),
	    const_cast<char *>("-screen"),   const_cast<char *>("0"),          const_cast<char *>("1600x1000x24"),
	    const_cast<char *>("-nolisten"), const_cast<char *>("tcp"),        nullptr};
	const int spawned = posix_spawnp(&pid, "Xvfb", &actions, &attributes, argv, environ);
	posix_spawn_file_actions_destroy(&actions);
	posix_spawnattr_destroy(&attributes);
	// The parent closes its write end right away so that a read sees end of file once Xvfb exits
	// or closes descriptor 3.
	close(pipeFds[1]);
	if (spawned != 0) {
		pid = 0;
		close(pipeFds[0]);
		*error = QString("cannot start Xvfb: %1").arg(std::strerror(spawned));
		return false;
	}

	QByteArray number;
	const qint64 deadline = monotonicMs() + StartTimeoutMs;
	// The loop ends on a newline, end of file, an error, or the shared 10-second deadline. For
	// example, with 4 s already spent, poll waits at most 6 s more.
	while (!number.endsWith('\n')) {
		const qint64 left = deadline - monotonicMs();
		pollfd fd = {pipeFds[0], POLLIN, 0};
		if (left <= 0 || poll(&fd, 1, int(left)) <= 0)
			break;
		char buffer[32];
		const ssize_t got = read(pipeFds[0], buffer, sizeof(buffer));
		if (got <= 0)
			break;
		number.append(buffer, int(got));
	}
	close(pipeFds[0]);
	bool valid = false;
	// For example, "12\n" trims to "12", parses, and gives ":12". Empty or partial text fails the
	// check.
	number.trimmed().toInt(&valid);
	if (!valid) {
		*error = "Xvfb did not report a display";
		return false;
	}
	display = ":" + QString::fromLatin1(number.trimmed());
	return true;
}

} // namespace studio
