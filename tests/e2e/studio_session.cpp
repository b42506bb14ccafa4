/*
 * Runs one studio-host process for the end-to-end tests and talks to it from outside. The
 * constructor builds the environment and a control socket name, and start() launches the host with
 * them. driver() and control() each send one JSON line through requestLine, to the plug-in's
 * driver socket or to the host's control socket. The wait helpers poll those sockets, or the
 * plug-in's event log, with QTest::qWaitFor until a condition holds or time runs out.
 * holdHelperBack() must run before start(), because it only changes the environment that start()
 * hands to the process.
 */
#include "studio_session.h"

#include "controller/driver_socket.h"
#include "controller/event_log.h"
#include "obs_configuration.h"
#include "probe_sounds.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QTest>
#include <QUuid>

namespace vt::test {

namespace {

// A missing or non-array value gives an empty list, so the lookups below find nothing rather than
// fail.
QList<QJsonObject> objects(const QJsonValue &array)
{
	QList<QJsonObject> list;
	for (const QJsonValue &value : array.toArray())
		list.append(value.toObject());
	return list;
}

} // namespace

QString studioHostPath()
{
	return qEnvironmentVariable("VT_RUNDIR") + "/bin/studio-host";
}

// Sends one request per connection and reads one reply line. The wait ends early if the server
// drops the connection; an empty read then parses to an empty object. timeoutMs applies once to
// connecting and again to the reply, so a call can take up to twice that.
QJsonObject requestLine(const QString &socketName, const QJsonObject &request, int timeoutMs)
{
	QLocalSocket socket;
	socket.connectToServer(socketName);
	if (!socket.waitForConnected(timeoutMs))
		return {};
	socket.write(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n');
	socket.flush();
	if (!QTest::qWaitFor([&] { return socket.canReadLine() || socket.state() != QLocalSocket::ConnectedState; },
			     timeoutMs))
		return {};
	return QJsonDocument::fromJson(socket.readLine()).object();
}

// The control name takes 12 hex digits of a fresh UUID. With an empty pilotRoot, root falls back
// to the pilot directory under the data directory.
StudioSession::StudioSession(const QString &data, const QString &pilotRoot)
    : dataDir(data),
      root(pilotRoot.isEmpty() ? data + "/config/obs-studio/plugin_config/vantorra-broadcast/pilot" : pilotRoot),
      controlName("vt-e2e-" + QUuid::createUuid().toString(QUuid::Id128).left(12)),
      env(QProcessEnvironment::systemEnvironment())
{
	// Inherited values are dropped, so only what this session sets reaches the host.
	env.remove("VT_BROADCAST_PROBE_ROOT");
	env.remove("VT_PROBE_PYTHON");
	if (!pilotRoot.isEmpty())
		env.insert("VT_BROADCAST_PROBE_ROOT", pilotRoot);
	// Lets the host run its Qt side without a display.
	env.insert("QT_QPA_PLATFORM", "offscreen");
	host.setProcessChannelMode(QProcess::ForwardedErrorChannel);
}

StudioSession::~StudioSession()
{
	// A host still running when the test ends is killed, with up to 10 s for it to finish.
	if (host.state() != QProcess::NotRunning) {
		host.kill();
		host.waitForFinished(10000);
	}
}

bool StudioSession::writeProbeSounds() const
{
	// The directory is made first, because the sounds are written into it.
	return QDir().mkpath(root) && vt::writeProbeSounds(root);
}

// The script polls for the gate at most 600 times, 0.05 s apart, so it waits about 30 s. shift
// drops the first argument before the real helper is run.
bool StudioSession::holdHelperBack(const QString &scriptDir)
{
	const QString moduleData = qEnvironmentVariable("VT_MODULE_DATA_DIR");
	const QString helper = moduleData + "/helper/vantorra-broadcast-helper";
	gatePath = scriptDir + "/helper-gate";
	const QString scriptPath = scriptDir + "/late-helper.sh";
	// The plug-in runs VT_PROBE_PYTHON with the pilot's script first; the real helper takes the
	// rest. The wait is bounded so that a failed test leaves no script waiting.
	const QString script = QString("#!/bin/sh\n"
				       "n=0\n"
				       "while [ ! -e '%1' ] && [ \"$n\" -lt 600 ]; do sleep 0.05; n=$((n + 1)); done\n"
				       "shift\n"
				       "exec '%2' \"$@\" --assets '%3'\n")
				   .arg(gatePath, helper, moduleData);
	QFile file(scriptPath);
	if (!file.open(QIODevice::WriteOnly) || file.write(script.toUtf8()) < 0)
		return false;
	file.close();
	// The plug-in runs the script directly, so it must be executable by its owner.
	if (!file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner))
		return false;
	env.insert("VT_PROBE_PYTHON", scriptPath);
	return true;
}

// Opening for write creates the gate file the script polls for. This returns false if
// holdHelperBack() never set a gate path.
bool StudioSession::releaseHelper() const
{
	QFile gate(gatePath);
	return !gatePath.isEmpty() && gate.open(QIODevice::WriteOnly);
}

bool StudioSession::start(const QStringList &extraArguments)
{
	host.setProcessEnvironment(env);
	host.start(studioHostPath(),
		   QStringList{"--headless", "--data", dataDir, "--control", controlName} + extraArguments);
	return host.waitForStarted(10000);
}

bool StudioSession::startResumed()
{
	if (!writeProbeSounds() || !start())
		return false;
	if (!waitForArmed().value("online").toBool())
		return false;
	// The reply to "resume" is a status snapshot; "hold" false in it means automation now has
	// control.
	return !driver({{"op", "resume"}}).value("hold").toBool();
}

int StudioSession::waitForExit(int timeoutMs)
{
	// A timeout and a crash both give -1, so 0 means a normal, successful exit.
	if (!QTest::qWaitFor([&] { return host.state() == QProcess::NotRunning; }, timeoutMs))
		return -1;
	return host.exitStatus() == QProcess::NormalExit ? host.exitCode() : -1;
}

QString StudioSession::driverSocket() const
{
	return driverSocketName(root);
}

QJsonObject StudioSession::driver(const QJsonObject &request, int timeoutMs) const
{
	return requestLine(driverSocket(), request, timeoutMs);
}

bool StudioSession::waitForDriver(int timeoutMs) const
{
	// "pairing-code" is used as the probe because only its reply has a "code" key. A failed
	// attempt gives an empty object, and each attempt waits at most 1 s.
	return QTest::qWaitFor([&] { return driver({{"op", "pairing-code"}}, 1000).contains("code"); }, timeoutMs);
}

QJsonObject StudioSession::waitForStatus(const std::function<bool(const QJsonObject &)> &predicate, int timeoutMs) const
{
	QJsonObject status;
	const bool reached = QTest::qWaitFor(
	    [&] {
		    // Each poll waits up to 2 s for a reply. On timeout, the last snapshot is returned
		    // even though the predicate failed.
		    status = driver({{"op", "status"}}, 2000);
		    return predicate(status);
	    },
	    timeoutMs);
	Q_UNUSED(reached); // the caller checks the snapshot it gets back
	return status;
}

QJsonObject StudioSession::waitForArmed(int timeoutMs) const
{
	return waitForStatus(
	    [](const QJsonObject &s) {
		    // Armed means the helper is online, the ownership journal is not busy, and it has
		    // given a reason.
		    const QJsonObject ownership = s["ownership"].toObject();
		    return s["online"].toBool() && !ownership["busy"].toBool() &&
			   !ownership["reason"].toString().isEmpty();
	    },
	    timeoutMs);
}

QJsonObject StudioSession::resume(int timeoutMs) const
{
	// The result of the wait is ignored: "resume" is sent even if the journal stayed busy, and the
	// caller judges the reply.
	waitForStatus([](const QJsonObject &s) { return !s["ownership"]["busy"].toBool(); }, timeoutMs);
	return driver({{"op", "resume"}});
}

QJsonObject StudioSession::propose(const QJsonObject &proposal) const
{
	return driver({{"op", "fixture"}, {"fixture", "propose"}, {"proposal", proposal}});
}

QJsonObject StudioSession::control(const QJsonObject &request, int timeoutMs) const
{
	return requestLine(controlName, request, timeoutMs);
}

QJsonObject StudioSession::obsState() const
{
	return control({{"op", "state"}}).value("state").toObject();
}

QJsonObject StudioSession::grab(const QJsonObject &options) const
{
	QJsonObject request = options;
	// For example, a count of 4 allows 15000 + 1000 = 16000 ms; without a count it is 15250 ms.
	request.insert("op", "grab");
	// studio-host gives up on a grab after 10 s and a quarter of a second per frame.
	return control(request, 15000 + 250 * options.value("count").toInt(1));
}

QJsonObject StudioSession::levels(const QJsonObject &options) const
{
	QJsonObject request = options;
	// Without "ms", the default window of 500 ms allows 15500 ms.
	request.insert("op", "levels");
	// ... and on a levels window 10 s after its length.
	return control(request, 15000 + options.value("ms").toInt(500));
}

QString StudioSession::studioLog() const
{
	return studio::obsLog(dataDir);
}

QList<QJsonObject> StudioSession::events() const
{
	// The log is read again on each call, so every poll in the waits below rereads the whole file.
	return readEventLog(root);
}

QString StudioSession::eventSummary() const
{
	QStringList lines;
	for (const QJsonObject &event : events())
		lines.append(QString::fromUtf8(QJsonDocument(event).toJson(QJsonDocument::Compact)));
	return lines.join('\n');
}

QList<QJsonObject> StudioSession::events(const QString &name) const
{
	QList<QJsonObject> matching;
	for (const QJsonObject &line : events()) {
		if (line.value("event").toString() == name)
			matching.append(line);
	}
	return matching;
}

bool StudioSession::waitForEvent(const QString &name, int count, int timeoutMs) const
{
	return QTest::qWaitFor([&] { return events(name).size() >= count; }, timeoutMs);
}

// Matches are checked in log order, so the earliest matching event wins.
QJsonObject StudioSession::eventFor(const QString &name, const QString &id) const
{
	for (const QJsonObject &line : events(name)) {
		if (line.value("id").toString() == id)
			return line;
	}
	return {};
}

bool StudioSession::waitForEventFor(const QString &name, const QString &id, int timeoutMs) const
{
	return QTest::qWaitFor([&] { return !eventFor(name, id).isEmpty(); }, timeoutMs);
}

QList<QJsonObject> StudioSession::holds(const QString &reason) const
{
	QList<QJsonObject> matching;
	for (const QJsonObject &line : events("hold")) {
		if (line.value("reason").toString() == reason)
			matching.append(line);
	}
	return matching;
}

bool StudioSession::waitForHold(const QString &reason, int timeoutMs) const
{
	return QTest::qWaitFor([&] { return !holds(reason).isEmpty(); }, timeoutMs);
}

// Every source with that name, in the order the state lists them.
QList<QJsonObject> sourcesNamed(const QJsonObject &state, const QString &name)
{
	QList<QJsonObject> matching;
	for (const QJsonObject &source : objects(state.value("sources"))) {
		if (source.value("name").toString() == name)
			matching.append(source);
	}
	return matching;
}

QJsonObject sceneNamed(const QJsonObject &state, const QString &name)
{
	for (const QJsonObject &scene : objects(state.value("scenes"))) {
		if (scene.value("name").toString() == name)
			return scene;
	}
	return {};
}

QStringList itemNames(const QJsonObject &scene)
{
	QStringList names;
	for (const QJsonObject &item : objects(scene.value("items")))
		names.append(item.value("source_name").toString());
	return names;
}

QJsonObject itemNamed(const QJsonObject &scene, const QString &name)
{
	for (const QJsonObject &item : objects(scene.value("items"))) {
		if (item.value("source_name").toString() == name)
			return item;
	}
	return {};
}

QJsonObject audioNamed(const QJsonObject &effects, const QString &name)
{
	for (const QJsonObject &audio : objects(effects.value("audio"))) {
		if (audio.value("name").toString() == name)
			return audio;
	}
	return {};
}

} // namespace vt::test
