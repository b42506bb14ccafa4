// The helper program's side: arbitrary bytes from the plug-in through its stdin line reader
// (StdinReader::consume, in reads of any size) and every line through HelperApp::handleLine, which
// parses it and acts on "authority", "ack" and "fixture" messages.
//
// Input: byte 0 is the size of each read (0: all in one); the rest is what the plug-in wrote.
//
// Left out: the "crash" fixture, which crashes the helper on purpose, and "flood", which only
// writes up to 64 MiB to stdout. The line is parsed as handleLine parses it to tell.
//
// Checked: the reader hands over exactly the lines of the bytes, in order, each without its line
// feed and with one carriage return before it dropped, and an unfinished last line at the end;
// after an "authority" line with a numeric epoch the helper holds that epoch and is on HOLD unless
// the line said "hold": false; no other line changes what it knows of the authority, and nothing
// does once it is stopping.
#include "fuzz_support.h"
#include "helper_app.h"
#include "message_channel.h"

#include <QJsonDocument>

#include <sanitizer/common_interface_defs.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

struct HelperProbe {
	static void consume(StdinReader &reader, const QByteArray &chunk, bool atEnd) { reader.consume(chunk, atEnd); }
	static void handleLine(HelperApp &app, const QByteArray &line) { app.handleLine(line); }
	static bool authorityKnown(const HelperApp &app) { return app.authorityKnown; }
	static qint64 epoch(const HelperApp &app) { return app.epoch; }
	static bool hold(const HelperApp &app) { return app.hold; }
	static bool stopping(const HelperApp &app) { return app.stopping; }
};

using namespace vt::fuzz;

namespace {

constexpr qsizetype kMaxInputLine = 1024 * 1024;

QString root;
int realStderr = -1;
int nullFd = -1;

// The helper writes its messages to stdout and its diagnostics to stderr; while it runs here both
// go nowhere, and sanitizer reports to the real stderr.
struct QuietStreams {
	int savedOut;
	int savedErr;
	QuietStreams()
	{
		std::fflush(stdout);
		std::fflush(stderr);
		savedOut = dup(STDOUT_FILENO);
		savedErr = dup(STDERR_FILENO);
		dup2(nullFd, STDOUT_FILENO);
		dup2(nullFd, STDERR_FILENO);
	}
	~QuietStreams()
	{
		std::fflush(stdout);
		std::fflush(stderr);
		dup2(savedOut, STDOUT_FILENO);
		dup2(savedErr, STDERR_FILENO);
		close(savedOut);
		close(savedErr);
	}
};

QList<QByteArray> expectedLines(const QByteArray &bytes)
{
	QList<QByteArray> lines;
	qsizetype start = 0;
	for (qsizetype end; (end = bytes.indexOf('\n', start)) >= 0; start = end + 1) {
		QByteArray line = bytes.sliced(start, end - start);
		if (line.endsWith('\r'))
			line.chop(1);
		lines.append(line);
	}
	if (start < bytes.size())
		lines.append(bytes.sliced(start));
	return lines;
}

bool excludedFixture(const QByteArray &line)
{
	const QJsonObject message = QJsonDocument::fromJson(line).object();
	const QString fixture = message.value("fixture").toString();
	return message.value("type").toString() == QLatin1String("fixture") &&
	       (fixture == QLatin1String("crash") || fixture == QLatin1String("flood"));
}

QString describe(const QByteArray &line)
{
	return QString::fromUtf8(line.left(300));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	startProcess(argc, argv, false);
	root = scratchDirectory(QStringLiteral("helper-stdin"));
	realStderr = dup(STDERR_FILENO);
	nullFd = open("/dev/null", O_WRONLY);
	if (realStderr < 0 || nullFd < 0)
		fail("the target opens its streams");
	__sanitizer_set_report_fd(reinterpret_cast<void *>(intptr_t(realStderr)));
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return -1;
	const qsizetype readSize = data[0];
	const QByteArray bytes(reinterpret_cast<const char *>(data) + 1, qsizetype(size) - 1);
	if (bytes.size() > kMaxInputLine)
		return -1;

	// The reader on its own.
	QList<QByteArray> lines;
	bool ended = false;
	{
		StdinReader reader;
		QObject::connect(&reader, &StdinReader::lineReceived,
				 [&](const QByteArray &line) { lines.append(line); });
		QObject::connect(&reader, &StdinReader::endOfInput, [&] { ended = true; });
		const qsizetype step = readSize == 0 ? qMax<qsizetype>(bytes.size(), 1) : readSize;
		for (qsizetype at = 0; at < bytes.size(); at += step)
			HelperProbe::consume(reader, bytes.sliced(at, qMin(step, bytes.size() - at)), false);
		HelperProbe::consume(reader, QByteArray(), true);
	}
	const QList<QByteArray> expected = expectedLines(bytes);
	VT_FUZZ_CHECK(ended, QStringLiteral("no end of input"));
	VT_FUZZ_CHECK(lines == expected,
		      QStringLiteral("%1 lines, %2 expected").arg(lines.size()).arg(expected.size()));

	// Every line through the helper.
	HelperOptions options;
	options.root = root;
	options.session = QStringLiteral("session");
	HelperApp app(options);
	for (const QByteArray &line : lines) {
		if (excludedFixture(line))
			continue;
		const bool known = HelperProbe::authorityKnown(app);
		const qint64 epoch = HelperProbe::epoch(app);
		const bool hold = HelperProbe::hold(app);
		const bool stopping = HelperProbe::stopping(app);
		{
			QuietStreams quiet;
			HelperProbe::handleLine(app, line);
		}
		const QJsonDocument document = QJsonDocument::fromJson(line);
		const QJsonObject message = document.object();
		const bool authority = !stopping && document.isObject() &&
				       message.value("type").toString() == QLatin1String("authority") &&
				       message.value("epoch").isDouble();
		if (authority) {
			VT_FUZZ_CHECK(HelperProbe::authorityKnown(app), describe(line));
			VT_FUZZ_CHECK(HelperProbe::epoch(app) == message.value("epoch").toInteger(), describe(line));
			VT_FUZZ_CHECK(HelperProbe::hold(app) == message.value("hold").toBool(true), describe(line));
			VT_FUZZ_CHECK(HelperProbe::hold(app) || message.value("hold") == QJsonValue(false),
				      describe(line));
		} else {
			VT_FUZZ_CHECK(HelperProbe::authorityKnown(app) == known && HelperProbe::epoch(app) == epoch &&
					  HelperProbe::hold(app) == hold,
				      describe(line));
		}
	}
	return 0;
}
