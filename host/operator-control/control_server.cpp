#include "control_server.h"

#include <obs-frontend-api.h>

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMetaObject>
#include <QPointer>
#include <QTimer>

#include <unistd.h>

namespace studio {

/* Exit code of the "crash" action: the process ends without EXIT, unload or save. */
constexpr int CrashExitCode = 86;
/* How long a reply may take to reach the peer before quitting or crashing goes ahead anyway. */
constexpr int ReplyFlushMs = 2000;
/* A held-back reply is checked this often. */
constexpr int ReadyPollMs = 5;

/* The main window's close: OBS's own clean way out (save, SCRIPTING_SHUTDOWN, collection cleanup,
 * EXIT, module unload). */
static void closeMainWindow()
{
	QMetaObject::invokeMethod(static_cast<QObject *>(obs_frontend_get_main_window()), "close",
				  Qt::QueuedConnection);
}

static ControlReply tooLong()
{
	return {{{"ok", false}, {"error", "request line longer than 1 MiB"}}};
}

ControlServer::ControlServer(Handler handler, QObject *parent)
    : QObject(parent), handler(std::move(handler)), server(new QLocalServer(this))
{
	server->setSocketOptions(QLocalServer::UserAccessOption);
	connect(server, &QLocalServer::newConnection, this, &ControlServer::acceptConnections);
}

ControlServer::~ControlServer()
{
	for (QLocalSocket *socket : server->findChildren<QLocalSocket *>()) {
		if (socket->state() != QLocalSocket::UnconnectedState && socket->bytesToWrite() > 0)
			socket->waitForBytesWritten(ReplyFlushMs);
	}
}

bool ControlServer::listen(const QString &name, QString *error)
{
	QLocalServer::removeServer(name);
	if (!server->listen(name)) {
		*error = server->errorString();
		return false;
	}
	return true;
}

void ControlServer::acceptConnections()
{
	while (QLocalSocket *socket = server->nextPendingConnection()) {
		connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
		connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readRequest(socket); });
		if (socket->bytesAvailable() > 0)
			readRequest(socket);
	}
}

void ControlServer::readRequest(QLocalSocket *socket)
{
	const bool complete = socket->canReadLine();
	if (!complete && socket->bytesAvailable() <= MaxRequestBytes)
		return;
	/* One request per connection: whatever else the peer sends is not read, even if the action
	 * runs a nested event loop. */
	disconnect(socket, &QLocalSocket::readyRead, this, nullptr);
	if (!complete) {
		answer(socket, tooLong());
		return;
	}
	QByteArray line = socket->readLine(MaxRequestBytes + 3);
	if (line.endsWith('\n'))
		line.chop(1);
	if (line.endsWith('\r'))
		line.chop(1);
	if (line.size() > MaxRequestBytes) {
		answer(socket, tooLong());
		return;
	}
	const QPointer<QLocalSocket> peer(socket);
	const ControlReply reply = handler(line);
	/* A nested event loop in the action may have seen the peer go. */
	if (peer)
		answerWhenReady(peer, reply);
	else if (reply.then == ControlReply::Then::Quit)
		closeMainWindow();
	else if (reply.then == ControlReply::Then::Crash)
		_exit(CrashExitCode);
}

void ControlServer::answerWhenReady(QLocalSocket *socket, const ControlReply &reply)
{
	if (!reply.readyWhen || reply.readyWhen()) {
		answer(socket, reply);
		return;
	}
	auto *poll = new QTimer(socket);
	auto waited = std::make_shared<QElapsedTimer>();
	waited->start();
	connect(poll, &QTimer::timeout, socket, [this, socket, poll, reply, waited] {
		const bool ready = reply.readyWhen();
		if (!ready && waited->elapsed() < reply.readyTimeoutMs)
			return;
		poll->stop();
		poll->deleteLater();
		if (ready)
			answer(socket, reply);
		else
			answer(socket, {{{"ok", false}, {"error", "timed out"}}});
	});
	poll->start(ReadyPollMs);
}

void ControlServer::answer(QLocalSocket *socket, const ControlReply &reply)
{
	const QJsonObject body = reply.bodyWhenReady ? reply.bodyWhenReady() : reply.body;
	socket->write(QJsonDocument(body).toJson(QJsonDocument::Compact) + '\n');
	socket->flush();

	switch (reply.then) {
	case ControlReply::Then::Nothing:
		socket->disconnectFromServer();
		break;
	case ControlReply::Then::Quit:
		/* OBS closes next, so the reply has to leave now. */
		if (socket->bytesToWrite() > 0)
			socket->waitForBytesWritten(ReplyFlushMs);
		socket->disconnectFromServer();
		closeMainWindow();
		break;
	case ControlReply::Then::Crash:
		if (socket->bytesToWrite() > 0)
			socket->waitForBytesWritten(ReplyFlushMs);
		_exit(CrashExitCode);
	}
}

} // namespace studio
