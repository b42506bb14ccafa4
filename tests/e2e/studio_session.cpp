#include "studio_session.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QTest>
#include <QUuid>

namespace vt::test {

QString studioHostPath()
{
	return qEnvironmentVariable("VT_RUNDIR") + "/bin/studio-host";
}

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

StudioSession::StudioSession(const QString &data, const QString &pilotRoot)
    : dataDir(data), root(pilotRoot.isEmpty() ? data + "/plugin_config/vantorra-broadcast/pilot" : pilotRoot),
      controlName("vt-e2e-" + QUuid::createUuid().toString(QUuid::Id128).left(12)),
      env(QProcessEnvironment::systemEnvironment())
{
	env.remove("VT_BROADCAST_PROBE_ROOT");
	env.remove("VT_PROBE_PYTHON");
	if (!pilotRoot.isEmpty())
		env.insert("VT_BROADCAST_PROBE_ROOT", pilotRoot);
	env.insert("QT_QPA_PLATFORM", "offscreen");
	host.setProcessChannelMode(QProcess::ForwardedErrorChannel);
}

StudioSession::~StudioSession()
{
	if (host.state() != QProcess::NotRunning) {
		host.kill();
		host.waitForFinished(10000);
	}
}

bool StudioSession::start(const QStringList &extraArguments)
{
	host.setProcessEnvironment(env);
	host.start(studioHostPath(),
		   QStringList{"--headless", "--data", dataDir, "--control", controlName} + extraArguments);
	return host.waitForStarted(10000);
}

int StudioSession::waitForExit(int timeoutMs)
{
	if (!QTest::qWaitFor([&] { return host.state() == QProcess::NotRunning; }, timeoutMs))
		return -1;
	return host.exitStatus() == QProcess::NormalExit ? host.exitCode() : -1;
}

QString StudioSession::driverSocket() const
{
	const QByteArray digest = QCryptographicHash::hash(root.toUtf8(), QCryptographicHash::Sha256).toHex();
	return "Vantorra-Broadcast-" + QString::fromLatin1(digest.left(20));
}

QJsonObject StudioSession::driver(const QJsonObject &request, int timeoutMs) const
{
	return requestLine(driverSocket(), request, timeoutMs);
}

bool StudioSession::waitForDriver(int timeoutMs) const
{
	return QTest::qWaitFor([&] { return driver({{"op", "pairing-code"}}, 1000).contains("code"); }, timeoutMs);
}

QJsonObject StudioSession::waitForStatus(const std::function<bool(const QJsonObject &)> &predicate, int timeoutMs) const
{
	QJsonObject status;
	const bool reached = QTest::qWaitFor(
	    [&] {
		    status = driver({{"op", "status"}}, 2000);
		    return predicate(status);
	    },
	    timeoutMs);
	Q_UNUSED(reached); // the caller checks the snapshot it gets back
	return status;
}

QJsonObject StudioSession::control(const QJsonObject &request, int timeoutMs) const
{
	return requestLine(controlName, request, timeoutMs);
}

QString StudioSession::studioLog() const
{
	QFile file(dataDir + "/studio.log");
	return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

QList<QJsonObject> StudioSession::events() const
{
	QList<QJsonObject> lines;
	QFile file(root + "/native.jsonl");
	if (!file.open(QIODevice::ReadOnly))
		return lines;
	while (!file.atEnd()) {
		const QByteArray line = file.readLine().trimmed();
		if (!line.isEmpty())
			lines.append(QJsonDocument::fromJson(line).object());
	}
	return lines;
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

} // namespace vt::test
