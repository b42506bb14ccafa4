#include "message_channel.h"

#include <QJsonDocument>

#include <cerrno>
#include <cstring>
#include <cstdio>

#ifdef Q_OS_WIN
#include <condition_variable>
#include <fcntl.h>
#include <io.h>
#include <mutex>
#include <thread>
#include <windows.h>
#else
#include <QSocketNotifier>
#include <csignal>
#include <unistd.h>
#endif

namespace {

// The plug-in's lines are at most 64 KiB; anything far beyond that is garbage to skip.
constexpr qsizetype kMaxInputLine = 1024 * 1024;

bool writeAll(std::FILE *stream, const QByteArray &bytes)
{
	if (!bytes.isEmpty() && std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream) != size_t(bytes.size()))
		return false;
	return std::fflush(stream) == 0;
}

} // namespace

StdoutChannel::StdoutChannel()
{
#ifdef Q_OS_WIN
	// Line feeds must reach the plug-in as single bytes.
	_setmode(_fileno(stdout), _O_BINARY);
	_setmode(_fileno(stderr), _O_BINARY);
#else
	// A plug-in that closed our stdout must not kill us in the middle of a write; the failed
	// write is reported instead.
	std::signal(SIGPIPE, SIG_IGN);
#endif
}

bool StdoutChannel::writeMessage(const QJsonObject &message)
{
	QByteArray line = QJsonDocument(message).toJson(QJsonDocument::Compact);
	line.append('\n');
	if (line.size() > kMaxMessageLine) {
		diagnostic(QStringLiteral("dropping a %1-byte \"%2\" message: longer than %3 bytes")
			       .arg(line.size())
			       .arg(message.value(QStringLiteral("type")).toString())
			       .arg(kMaxMessageLine));
		return false;
	}
	return writeRaw(line);
}

bool StdoutChannel::writeRaw(const QByteArray &bytes)
{
	if (brokenPipe)
		return false;
	if (!writeAll(stdout, bytes)) {
		brokenPipe = true;
		diagnostic(QStringLiteral("stdout is closed: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
		return false;
	}
	return true;
}

void StdoutChannel::diagnostic(const QString &text)
{
	writeAll(stderr, text.toUtf8() + '\n');
}

#ifdef Q_OS_WIN

// Pipes have no readiness notification on Windows, so a thread does the blocking reads and
// hands each chunk to the event loop. The thread is detached: it may sit in ReadFile until the
// process ends, and it only touches the reader while the reader still exists.
struct StdinReader::Shared {
	std::mutex mutex;
	std::condition_variable wake;
	StdinReader *reader = nullptr;
	bool paused = false;
};

StdinReader::StdinReader(QObject *parent) : QObject(parent), shared(std::make_shared<Shared>())
{
	shared->reader = this;
}

StdinReader::~StdinReader()
{
	std::lock_guard<std::mutex> lock(shared->mutex);
	shared->reader = nullptr;
	shared->wake.notify_all();
}

void StdinReader::start()
{
	std::thread([state = shared] {
		HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
		char buffer[4096];
		for (;;) {
			{
				std::unique_lock<std::mutex> lock(state->mutex);
				state->wake.wait(lock, [&] { return !state->paused || !state->reader; });
				if (!state->reader)
					return;
			}
			DWORD got = 0;
			const BOOL ok = ReadFile(input, buffer, sizeof buffer, &got, nullptr);
			const QByteArray chunk(buffer, int(got));
			const bool atEnd = !ok || got == 0;
			std::lock_guard<std::mutex> lock(state->mutex);
			if (!state->reader)
				return;
			StdinReader *reader = state->reader;
			QMetaObject::invokeMethod(
			    reader, [reader, chunk, atEnd] { reader->consume(chunk, atEnd); }, Qt::QueuedConnection);
			if (atEnd)
				return;
		}
	}).detach();
}

void StdinReader::stopReading()
{
	stopped = true;
	std::lock_guard<std::mutex> lock(shared->mutex);
	shared->paused = true;
}

#else

StdinReader::StdinReader(QObject *parent) : QObject(parent) {}

StdinReader::~StdinReader() = default;

void StdinReader::start()
{
	notifier = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, this);
	connect(notifier, &QSocketNotifier::activated, this, &StdinReader::readAvailable);
}

void StdinReader::stopReading()
{
	stopped = true;
	if (notifier)
		notifier->setEnabled(false);
}

void StdinReader::readAvailable()
{
	// One read per notification: the notifier fired, so this read does not block.
	char buffer[4096];
	const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
	if (got < 0 && (errno == EINTR || errno == EAGAIN))
		return;
	if (got <= 0) {
		notifier->setEnabled(false);
		consume(QByteArray(), true);
		return;
	}
	consume(QByteArray(buffer, qsizetype(got)), false);
}

#endif

void StdinReader::consume(const QByteArray &chunk, bool atEnd)
{
	if (ended || stopped)
		return;
	pending.append(chunk);
	qsizetype start = 0;
	for (;;) {
		const qsizetype newline = pending.indexOf('\n', start);
		if (newline < 0)
			break;
		QByteArray line = pending.mid(start, newline - start);
		start = newline + 1;
		if (discardingLine) {
			discardingLine = false;
			continue;
		}
		if (line.endsWith('\r'))
			line.chop(1);
		emit lineReceived(line);
		if (stopped)
			return;
	}
	pending.remove(0, start);
	if (pending.size() > kMaxInputLine) {
		StdoutChannel::diagnostic(
		    QStringLiteral("skipping an input line longer than %1 bytes").arg(kMaxInputLine));
		pending.clear();
		discardingLine = true;
	}
	if (atEnd) {
		ended = true;
		if (!pending.isEmpty() && !discardingLine)
			emit lineReceived(pending);
		pending.clear();
		emit endOfInput();
	}
}
