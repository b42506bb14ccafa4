// One studio-host process with the real plug-in and helper, driven from outside as an operator
// (studio-host's control socket) and a driver (the plug-in's socket) would.
#pragma once

#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

namespace vt::test {

class StudioSession {
public:
	// dataDir: studio-host's data directory; pilotRoot: VT_BROADCAST_PROBE_ROOT (empty: unset).
	StudioSession(const QString &dataDir, const QString &pilotRoot);
	~StudioSession();

	QProcessEnvironment &environment() { return env; }
	bool start(const QStringList &extraArguments = {});
	// Waits for the process to end; returns its exit code, or -1 on timeout.
	int waitForExit(int timeoutMs = 30000);
	QProcess &process() { return host; }

	// The plug-in's driver socket; an empty object when there is no answer.
	QJsonObject driver(const QJsonObject &request, int timeoutMs = 10000) const;
	// Waits until the driver socket answers.
	bool waitForDriver(int timeoutMs = 30000) const;
	// Polls "status" until the predicate holds; returns the last snapshot.
	QJsonObject waitForStatus(const std::function<bool(const QJsonObject &)> &predicate,
				  int timeoutMs = 30000) const;
	// studio-host's operator control socket.
	QJsonObject control(const QJsonObject &request, int timeoutMs = 10000) const;

	QString driverSocket() const;
	QString pilotRoot() const { return root; }
	QString studioLog() const;
	QList<QJsonObject> events() const;
	QList<QJsonObject> events(const QString &name) const;
	bool waitForEvent(const QString &name, int count = 1, int timeoutMs = 30000) const;

private:
	QString dataDir;
	QString root;
	QString controlName;
	QProcessEnvironment env;
	QProcess host;
};

QString studioHostPath();
QJsonObject requestLine(const QString &socketName, const QJsonObject &request, int timeoutMs);

} // namespace vt::test
