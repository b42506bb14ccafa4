// The command set shared by the driver socket and the operator dock, and the status snapshot that
// answers every command but "pairing-code".
#include "controller/controller.h"

#include <obs-frontend-api.h>

#include <QCoreApplication>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QTimer>

#include <functional>

namespace vt {

namespace {

// One request line; a longer line is cut here, so its JSON does not parse.
constexpr qint64 kMaxRequestLine = 8192;
constexpr int kQuitDelayMs = 100;
constexpr const char *kServedProperty = "vt-request-served";

struct Command {
	const char *op;
	std::function<bool()> precondition;
	std::function<void()> run;
};

bool always()
{
	return true;
}

} // namespace

void Controller::acceptDriverConnections()
{
	while (driverServer.hasPendingConnections()) {
		QLocalSocket *socket = driverServer.nextPendingConnection();
		connect(socket, &QLocalSocket::readyRead, this, [this, socket] { serveDriverRequest(socket); });
		connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
	}
}

void Controller::serveDriverRequest(QLocalSocket *socket)
{
	// One connection carries one request; whatever follows the first line goes with the connection.
	if (socket->property(kServedProperty).toBool())
		return;
	// A client that never ends its line is not buffered without bound: past the limit the line is
	// cut, exactly like an over-long line that does end.
	if (!socket->canReadLine() && socket->bytesAvailable() < kMaxRequestLine)
		return;
	socket->setProperty(kServedProperty, true);
	const QByteArray line = socket->readLine(kMaxRequestLine);
	const QJsonObject reply = handleCommand(QJsonDocument::fromJson(line).object());
	socket->write(QJsonDocument(reply).toJson(QJsonDocument::Compact) + '\n');
	socket->flush();
	socket->disconnectFromServer();
}

QJsonObject Controller::handleCommand(const QJsonObject &request)
{
	// OBS tears scenes down before EXIT; nothing may act on a Controller that has shut down.
	if (closing)
		return statusSnapshot();

	const QString op = request.value("op").toString();
	if (op == QLatin1String("pairing-code"))
		return {{"code", statusText}};

	const Command commands[] = {
	    {"hold", always, [this] { hold("operator-HOLD"); }},
	    {"fixture", always,
	     [this, &request] {
		     QJsonObject fixture = request;
		     fixture.insert("type", "fixture");
		     sendToHelper(fixture);
	     }},
	    {"kill", [this] { return helper.exists(); }, [this] { helper.killHelper(); }},
	    {"hang", [this] { return helper.exists() && !helper.suspended(); },
	     [this] { helper.setThreadsSuspended(true); }},
	    {"restart", [this] { return !helper.exists(); },
	     [this] {
		     hold("operator-retry");
		     launchAttempts = 0;
		     launchHelper();
	     }},
	    {"record", always, [] { obs_frontend_recording_start(); }},
	    {"stop-record", always, [] { obs_frontend_recording_stop(); }},
	    {"quit", always,
	     [] {
		     QTimer::singleShot(kQuitDelayMs, QCoreApplication::instance(), [] {
			     QMetaObject::invokeMethod(QCoreApplication::instance(), "quit", Qt::QueuedConnection);
		     });
	     }},
	};
	for (const Command &command : commands) {
		if (op != QLatin1String(command.op))
			continue;
		if (command.precondition())
			command.run();
		break;
	}
	logEvent("driver", {{"op", op}});
	return statusSnapshot();
}

QJsonObject Controller::statusSnapshot() const
{
	return {
	    {"hold", holdActive},
	    {"epoch", epoch},
	    {"online", helperOnline},
	    {"pid", static_cast<double>(helper.pid())},
	    {"attempts", launchAttempts},
	    {"pending", int(pendingProposals.size())},
	    {"port", helperPort},
	    {"capability", helperCapability},
	    {"recording", obs_frontend_recording_active()},
	};
}

} // namespace vt
