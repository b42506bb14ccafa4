/*
 * Routes SIGTERM and SIGINT through a non-blocking socket pair. onSignal writes one byte, the
 * notifier wakes drain() on the event loop, and drain() empties the pair and quits the
 * application. The descriptors live in a file-level static shared by every instance.
 */
#include "termination_signals.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace studio {

static int signalPipe[2] = {-1, -1};

void TerminationSignals::onSignal(int)
{
	// errno is saved and restored so the interrupted code never sees the write's error.
	const int savedErrno = errno;
	const char byte = 1;
	/* A full pipe already holds a pending quit. */
	if (::write(signalPipe[1], &byte, 1) < 0) {
	}
	errno = savedErrno;
}

TerminationSignals::TerminationSignals(QObject *parent) : QObject(parent)
{
	// On failure no handler is installed and notifier stays null, which installed() reports.
	if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, signalPipe) != 0)
		return;
	notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, this);
	connect(notifier, &QSocketNotifier::activated, this, &TerminationSignals::drain);

	struct sigaction action = {};
	action.sa_handler = &TerminationSignals::onSignal;
	sigemptyset(&action.sa_mask);
	// SA_RESTART makes system calls interrupted by the signal resume instead of failing with
	// EINTR.
	action.sa_flags = SA_RESTART;
	sigaction(SIGTERM, &action, nullptr);
	sigaction(SIGINT, &action, nullptr);
}

TerminationSignals::~TerminationSignals()
{
	if (!notifier)
		return;
	// Default handlers are restored before the descriptors close, so no later signal writes to a
	// closed descriptor.
	struct sigaction action = {};
	action.sa_handler = SIG_DFL;
	sigemptyset(&action.sa_mask);
	sigaction(SIGTERM, &action, nullptr);
	sigaction(SIGINT, &action, nullptr);
	delete notifier;
	notifier = nullptr;
	::close(signalPipe[0]);
	::close(signalPipe[1]);
	signalPipe[0] = signalPipe[1] = -1;
}

void TerminationSignals::drain()
{
	char bytes[64];
	// Reading until the socket is empty means several queued signals produce one quit.
	while (::read(signalPipe[0], bytes, sizeof(bytes)) > 0) {
	}
	QCoreApplication::quit();
}

} // namespace studio
