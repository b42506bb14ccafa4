// One studio-host process with the real plug-in and helper, driven from outside as an operator
// (studio-host's control socket) and a driver (the plug-in's socket) would.
#pragma once

#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

#include <functional>

namespace vt::test {

class StudioSession {
public:
	// dataDir: studio-host's data directory; pilotRoot: VT_BROADCAST_PROBE_ROOT (empty: unset).
	StudioSession(const QString &dataDir, const QString &pilotRoot);
	~StudioSession();

	QProcessEnvironment &environment() { return env; }
	// Creates the pilot root with the two sounds of the probe scene (music and room), which probe
	// mode needs to have two audio sources to drive.
	bool writeProbeSounds() const;
	// Keeps the helper from starting until releaseHelper(): VT_PROBE_PYTHON names a script in
	// scriptDir that waits for a gate file and then runs the real helper.
	bool holdHelperBack(const QString &scriptDir);
	bool releaseHelper() const;
	bool start(const QStringList &extraArguments = {});
	// Writes the probe sounds, starts, waits until the helper is online and the ownership has taken
	// its first record, and hands control to the automation.
	bool startResumed();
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
	// Waits until the helper is online and the ownership has been taken (recovery ran and its
	// first record is written); returns the last snapshot.
	QJsonObject waitForArmed(int timeoutMs = 30000) const;
	// "resume" once the journal has settled what came before (a busy journal refuses it); returns
	// the reply.
	QJsonObject resume(int timeoutMs = 30000) const;
	// Has the helper send this proposal through its "propose" fixture, stamped with its last
	// epoch, due now and expiring in 10 s; keys of the proposal replace the stamps.
	QJsonObject propose(const QJsonObject &proposal) const;
	// studio-host's operator control socket.
	QJsonObject control(const QJsonObject &request, int timeoutMs = 10000) const;
	// The whole scene collection as studio-host shows it ("state").
	QJsonObject obsState() const;
	// "grab" and "levels" on the control socket with these options, given as long as studio-host
	// may take to answer them; an empty object when there is no answer.
	QJsonObject grab(const QJsonObject &options = {}) const;
	QJsonObject levels(const QJsonObject &options = {}) const;

	QString driverSocket() const;
	QString controlSocket() const { return controlName; }
	QString pilotRoot() const { return root; }
	// OBS's own log of the latest run.
	QString studioLog() const;
	QList<QJsonObject> events() const;
	// Every event as one compact line, for failure messages.
	QString eventSummary() const;
	QList<QJsonObject> events(const QString &name) const;
	bool waitForEvent(const QString &name, int count = 1, int timeoutMs = 30000) const;
	// The first event of that name about proposal id; an empty object when there is none.
	QJsonObject eventFor(const QString &name, const QString &id) const;
	bool waitForEventFor(const QString &name, const QString &id, int timeoutMs = 30000) const;
	// The "hold" events with that reason.
	QList<QJsonObject> holds(const QString &reason) const;
	bool waitForHold(const QString &reason, int timeoutMs = 30000) const;

private:
	QString dataDir;
	QString root;
	QString controlName;
	QString gatePath;
	QProcessEnvironment env;
	QProcess host;
};

QString studioHostPath();
QJsonObject requestLine(const QString &socketName, const QJsonObject &request, int timeoutMs);

// Lookups in a scene collection state.
QList<QJsonObject> sourcesNamed(const QJsonObject &state, const QString &name);
QJsonObject sceneNamed(const QJsonObject &state, const QString &name);
QStringList itemNames(const QJsonObject &scene);
QJsonObject itemNamed(const QJsonObject &scene, const QString &name);
// An audio entry of a snapshot's "effects" by source name.
QJsonObject audioNamed(const QJsonObject &effects, const QString &name);

} // namespace vt::test
