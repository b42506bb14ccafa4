#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QObject>

#include <memory>

class QSocketNotifier;
struct HelperProbe;

// Largest line the plug-in takes from us, line feed included; its read buffer is cleared (and we
// are killed) once more than 65,536 unsplit bytes pile up.
constexpr qsizetype kMaxMessageLine = 65535;

// Writes to the helper's stdout and stderr. Writes block until the bytes are in the pipe: the
// plug-in drains stdout on every tick, and a stalled reader is the plug-in's problem to detect.
class StdoutChannel {
public:
	StdoutChannel();

	// One compact JSON object and a line feed. Refuses (and reports on stderr) a line that
	// the plug-in would not accept as a message.
	bool writeMessage(const QJsonObject &message);
	// Bytes exactly as given, for fault fixtures.
	bool writeRaw(const QByteArray &bytes);
	bool broken() const { return brokenPipe; }

	static void diagnostic(const QString &text);

private:
	bool brokenPipe = false;
};

// Reads the plug-in's JSON lines from stdin without blocking the event loop.
class StdinReader : public QObject {
	Q_OBJECT

public:
	explicit StdinReader(QObject *parent = nullptr);
	~StdinReader() override;

	void start();
	// Stops taking bytes from the pipe, so that the plug-in's writes eventually fail.
	void stopReading();

signals:
	void lineReceived(const QByteArray &line);
	void endOfInput();

private:
	friend struct HelperProbe; // white-box access for the fuzz target of the stdin lines

	void consume(const QByteArray &chunk, bool atEnd);

	QByteArray pending;
	bool discardingLine = false;
	bool stopped = false;
	bool ended = false;
#ifdef Q_OS_WIN
	struct Shared;
	std::shared_ptr<Shared> shared;
#else
	QSocketNotifier *notifier = nullptr;
	void readAvailable();
#endif
};
