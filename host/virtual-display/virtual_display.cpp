/*
 * Forks a child that asks for SIGTERM when the forking thread ends, moves into its own process
 * group, and execs Xvfb with the pipe's write end at descriptor 3. The parent reads the display
 * number with a bounded wait, and the destructor signals and reaps the server.
 */
#include "virtual_display.h"

#include <QByteArray>
#include <QElapsedTimer>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vt {

namespace {

constexpr int kStartTimeoutMs = 10000;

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
	int fds[2];
	if (pipe2(fds, O_CLOEXEC) != 0) {
		*error = QStringLiteral("pipe: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
		return false;
	}
	// The pid is read before fork. If the parent died before prctl took effect, getppid no longer
	// matches it and the child exits instead of outliving it.
	const pid_t parent = getpid();
	pid = fork();
	if (pid < 0) {
		*error = QStringLiteral("fork: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
		close(fds[0]);
		close(fds[1]);
		pid = 0;
		return false;
	}
	if (pid == 0) {
		// Only async-signal-safe calls between fork and exec.
		prctl(PR_SET_PDEATHSIG, SIGTERM);
		if (getppid() != parent)
			_exit(127);
		setpgid(0, 0);   // a Ctrl-C meant for the process does not hit the server first
		dup2(fds[1], 3); // -displayfd: Xvfb writes the display number it chose there
		// A single read-write /dev/null descriptor serves as stdin, stdout and stderr.
		const int null = open("/dev/null", O_RDWR);
		dup2(null, 0);
		dup2(null, 1);
		dup2(null, 2);
		execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1600x1000x24", "-nolisten", "tcp",
		       static_cast<char *>(nullptr));
		// This is reached only when execlp fails. _exit skips the atexit handlers and stdio
		// buffers the child inherited from fork.
		_exit(127);
	}
	close(fds[1]);

	QByteArray number;
	QElapsedTimer timer;
	timer.start();
	while (!number.endsWith('\n')) {
		// The remaining time shrinks across reads, so the whole wait is bounded by 10 s however
		// the number arrives in pieces.
		const qint64 left = kStartTimeoutMs - timer.elapsed();
		pollfd fd = {fds[0], POLLIN, 0};
		if (left <= 0 || poll(&fd, 1, int(left)) <= 0)
			break;
		char buffer[32];
		const ssize_t got = read(fds[0], buffer, sizeof(buffer));
		if (got <= 0)
			break;
		number.append(buffer, int(got));
	}
	close(fds[0]);
	bool valid = false;
	number.trimmed().toInt(&valid);
	if (!valid) {
		*error = QStringLiteral("Xvfb did not report a display");
		return false;
	}
	display = QStringLiteral(":") + QString::fromLatin1(number.trimmed());
	return true;
}

} // namespace vt
