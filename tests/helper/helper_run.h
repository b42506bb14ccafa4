/*
 * Runs the helper executable as a child process with a fresh temporary root directory and a random
 * session id, and records everything it writes. pump splits standard output into lines and keeps
 * each line that parses as a non-empty JSON object, stamped with milliseconds since construction.
 * next moves a shared cursor forward through those messages, so repeated calls take them in order,
 * while countOf only reads. The usual order is start or startStandard, then announce, then send
 * and wait. The wait helpers spin the event loop through QTest::qWaitFor, which is what lets the
 * readyRead handlers fill the buffers.
 */
#pragma once

// The shipped helper run as a real process with a temporary pilot root, the way the plug-in runs
// it, and everything it has said so far. Shared by the helper's test programs.

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QUuid>
#include <QtTest>

namespace helper_test {

const int kWaitMs = 5000;

inline QByteArray compact(const QJsonObject &object)
{
	return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

inline QJsonObject parseObject(const QByteArray &text)
{
	return QJsonDocument::fromJson(text).object();
}

// One helper process with everything it has said so far.
class HelperRun {
public:
	struct Message {
		QJsonObject object;
		qint64 receivedMs;
	};

	// The clock starts here, so every receivedMs counts from construction.
	HelperRun() : session(QUuid::createUuid().toString(QUuid::WithoutBraces))
	{
		QObject::connect(&process, &QProcess::readyReadStandardOutput, [this] { pump(); });
		QObject::connect(&process, &QProcess::readyReadStandardError,
				 [this] { stderrText += process.readAllStandardError(); });
		clock.start();
	}

	// The destructor body runs before members are destroyed, so the child is stopped before root's
	// directory goes away.
	~HelperRun()
	{
		if (process.state() != QProcess::NotRunning) {
			process.kill();
			process.waitForFinished(kWaitMs);
		}
	}

	void start(const QStringList &arguments, const QProcessEnvironment &environment = defaultEnvironment())
	{
		process.setProcessEnvironment(environment);
		process.start(QStringLiteral(VT_HELPER_PATH), arguments);
	}

	// The plug-in's usual command line for this run.
	QStringList standardArguments(const QString &assets = QStringLiteral(VT_HELPER_MODULE_DATA_DIR)) const
	{
		return {QStringLiteral("--root"),   root.path(), QStringLiteral("--session"), session,
			QStringLiteral("--assets"), assets};
	}

	static QProcessEnvironment defaultEnvironment()
	{
		// Copies the caller's environment and overrides only these two variables, so runs do not
		// depend on how the tests were launched.
		QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
		environment.remove(QStringLiteral("VT_HELPER_AUTOPLAY"));
		environment.insert(QStringLiteral("VT_HELPER_DEMO_PACE_MS"), QStringLiteral("0"));
		return environment;
	}

	// Waits for "ready" and keeps its port and capability.
	bool announce()
	{
		const QJsonObject ready = next(QStringLiteral("ready"));
		port = quint16(ready.value(QStringLiteral("port")).toInt());
		capability = ready.value(QStringLiteral("capability")).toString();
		// If no ready arrives within kWaitMs, next returns an empty object, port stays 0 and this
		// returns false.
		return port != 0 && !capability.isEmpty();
	}

	bool startStandard(const QProcessEnvironment &environment = defaultEnvironment())
	{
		start(standardArguments(), environment);
		return announce();
	}

	// Compact output contains no newlines, so the appended newline ends exactly one message.
	void send(const QJsonObject &message) { process.write(compact(message) + '\n'); }

	void sendFixture(QJsonObject request)
	{
		request.insert(QStringLiteral("type"), QStringLiteral("fixture"));
		request.insert(QStringLiteral("op"), QStringLiteral("fixture"));
		send(request);
	}

	void sendAuthority(qint64 epoch, bool hold)
	{
		send(QJsonObject{{QStringLiteral("type"), QStringLiteral("authority")},
				 {QStringLiteral("epoch"), epoch},
				 {QStringLiteral("hold"), hold}});
	}

	// The next message of the given type after the last one taken; empty after the timeout.
	QJsonObject next(const QString &type, int timeoutMs = kWaitMs)
	{
		QJsonObject found;
		(void)QTest::qWaitFor(
		    [&] {
			    // The cursor stays where the scan stopped, even on timeout, so earlier messages
			    // are never scanned again and the match itself is skipped next time.
			    for (; cursor < messages.size(); ++cursor) {
				    if (messages.at(cursor).object.value(QStringLiteral("type")).toString() == type) {
					    found = messages.at(cursor++).object;
					    return true;
				    }
			    }
			    return false;
		    },
		    timeoutMs);
		return found;
	}

	// Passing a from taken earlier from messages.size() counts only the messages that arrived
	// since.
	int countOf(const QString &type, qsizetype from = 0) const
	{
		int count = 0;
		for (qsizetype i = from; i < messages.size(); ++i)
			count += messages.at(i).object.value(QStringLiteral("type")).toString() == type;
		return count;
	}

	bool waitForStderr(const QString &text, int timeoutMs = kWaitMs)
	{
		return QTest::qWaitFor([&] { return QString::fromUtf8(stderrText).contains(text); }, timeoutMs);
	}

	bool waitForLine(const QByteArray &line, int timeoutMs = kWaitMs)
	{
		return QTest::qWaitFor([&] { return lines.contains(line); }, timeoutMs);
	}

	bool waitForExit(int timeoutMs = kWaitMs)
	{
		return QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, timeoutMs);
	}

	QTemporaryDir root;
	QString session;
	QProcess process;
	quint16 port = 0;
	QString capability;
	QByteArray stdoutBytes;
	QList<QByteArray> lines;
	QList<Message> messages;
	QByteArray stderrText;
	qsizetype cursor = 0;

private:
	void pump()
	{
		const QByteArray chunk = process.readAllStandardOutput();
		stdoutBytes += chunk;
		pending += chunk;
		// A trailing partial line stays in pending until a later chunk completes it: "a\nb"
		// appends "a" and keeps "b".
		for (qsizetype newline; (newline = pending.indexOf('\n')) >= 0;) {
			const QByteArray line = pending.left(newline);
			pending.remove(0, newline + 1);
			lines.append(line);
			const QJsonObject object = parseObject(line);
			// Lines that are not JSON objects still go into lines, which waitForLine can match.
			if (!object.isEmpty())
				messages.append({object, clock.elapsed()});
		}
	}

	QByteArray pending;
	QElapsedTimer clock;
};

} // namespace helper_test
