#include "request_guard.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>
#include <QTimer>

namespace {

QByteArray errorBody(const char *code, const char *description)
{
	return QJsonDocument(QJsonObject{{QStringLiteral("error"), QLatin1String(code)},
					 {QStringLiteral("error_description"), QLatin1String(description)}})
	    .toJson(QJsonDocument::Compact);
}

bool parseHead(const QByteArray &text, RequestHead *head)
{
	const QList<QByteArray> lines = text.split('\n');
	const QList<QByteArray> requestLine = lines.first().trimmed().split(' ');
	if (requestLine.size() != 3 || requestLine.at(0).isEmpty() || !requestLine.at(2).startsWith("HTTP/1."))
		return false;
	head->method = requestLine.at(0);
	head->target = requestLine.at(1);
	for (qsizetype i = 1; i < lines.size(); ++i) {
		const QByteArray line = lines.at(i).trimmed();
		if (line.isEmpty())
			continue;
		const qsizetype colon = line.indexOf(':');
		if (colon <= 0)
			return false;
		head->headers.append({line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed()});
	}
	return true;
}

// Watches one connection until it leaves HTTP or closes.
class ConnectionGuard : public QObject {
public:
	ConnectionGuard(QTcpSocket *socket, const GuardedTcpServer::HeadCheck &check)
	    : QObject(socket), socket(socket), check(check)
	{
		connect(socket, &QTcpSocket::readyRead, this, &ConnectionGuard::inspect);
		idle.setSingleShot(true);
		idle.setInterval(GuardedTcpServer::kIdleTimeoutMs);
		// A client that holds a connection open without finishing a request loses it.
		connect(&idle, &QTimer::timeout, socket, &QTcpSocket::abort);
		idle.start();
	}

private:
	enum class State { Head, Body, Refused, Upgraded };

	void inspect()
	{
		if (state == State::Upgraded)
			return;
		idle.start();
		const QByteArray data = socket->peek(socket->bytesAvailable());
		qsizetype offset = 0;
		while (offset < data.size() && (state == State::Head || state == State::Body)) {
			if (state == State::Body) {
				const qint64 take = qMin<qint64>(remaining, data.size() - offset);
				remaining -= take;
				offset += take;
				if (remaining == 0)
					state = State::Head;
				continue;
			}
			// Blank lines before a request are tolerated, as HTTP allows.
			if (head.isEmpty() && (data.at(offset) == '\r' || data.at(offset) == '\n')) {
				++offset;
				continue;
			}
			// One byte beyond the limit is enough to know that the head is too large.
			const qsizetype before = head.size();
			head += data.mid(offset, GuardedTcpServer::kMaxHeadBytes + 1 - before);
			const qsizetype end = head.indexOf("\r\n\r\n");
			if (end < 0) {
				if (head.size() > GuardedTcpServer::kMaxHeadBytes)
					return refuse(431, "Request Header Fields Too Large",
						      errorBody("request_header_too_large",
								"the request head is larger than 16 KiB"));
				offset = data.size();
				break;
			}
			// What follows the blank line belongs to the body or to the next request.
			offset += end + 4 - before;
			const QByteArray text = head.left(end);
			head.clear();
			if (!admit(text, offset))
				return;
		}
	}

	// False when the request was refused. bodyStart: where the body begins in what the socket holds.
	bool admit(const QByteArray &text, qint64 bodyStart)
	{
		RequestHead parsed;
		if (!parseHead(text, &parsed)) {
			refuse(400, "Bad Request", errorBody("invalid_request", "the request head cannot be read"));
			return false;
		}
		if (!parsed.value("transfer-encoding").isEmpty()) {
			refuse(411, "Length Required",
			       errorBody("length_required", "a body must come with Content-Length"));
			return false;
		}
		qint64 length = 0;
		int lengthHeaders = 0;
		for (const auto &header : parsed.headers) {
			if (header.first != "content-length")
				continue;
			++lengthHeaders;
			bool ok = !header.second.isEmpty();
			for (const char c : header.second)
				ok = ok && c >= '0' && c <= '9';
			length = ok && header.second.size() <= 15 ? header.second.toLongLong() : -1;
		}
		if (lengthHeaders > 1 || length < 0) {
			refuse(400, "Bad Request", errorBody("invalid_request", "Content-Length is not one number"));
			return false;
		}
		const HeadVerdict verdict = check(parsed);
		if (verdict.status != 0) {
			refuse(verdict.status, verdict.reason, verdict.body, verdict.headers);
			return false;
		}
		if (length > verdict.bodyLimit) {
			refuse(413, "Payload Too Large",
			       errorBody("payload_too_large", "the body is larger than this request allows"), {},
			       bodyStart + length);
			return false;
		}
		if (verdict.upgrade) {
			// The WebSocket takes over the connection and limits its own messages.
			state = State::Upgraded;
			idle.stop();
			return false;
		}
		remaining = length;
		state = remaining > 0 ? State::Body : State::Head;
		return true;
	}

	// drainBytes: what the client is expected to send still (the announced body); the connection
	// closes once it has, so that a client that uploads before it reads still sees the answer.
	void refuse(int status, const QByteArray &reason, const QByteArray &body,
		    const QList<QPair<QByteArray, QByteArray>> &headers = {}, qint64 drainBytes = 0)
	{
		state = State::Refused;
		// The HTTP server never sees this request: its reader is cut off before it runs, and what
		// it may have buffered of an earlier part of the head is dropped.
		QObject::disconnect(socket, &QTcpSocket::readyRead, nullptr, nullptr);
		if (socket->isTransactionStarted())
			socket->commitTransaction();
		GuardedTcpServer::writeResponse(socket, status, reason, body, headers);
		drainTarget = qMin(drainBytes, GuardedTcpServer::kMaxDrainBytes);
		connect(socket, &QTcpSocket::readyRead, this, &ConnectionGuard::drain);
		connect(socket, &QTcpSocket::bytesWritten, this, &ConnectionGuard::closeWhenDone);
		idle.stop();
		QTimer::singleShot(5000, socket, &QTcpSocket::abort);
		drain();
	}

	void drain()
	{
		drained += socket->skip(socket->bytesAvailable());
		closeWhenDone();
	}

	void closeWhenDone()
	{
		if (socket->bytesToWrite() == 0 && drained >= drainTarget)
			socket->disconnectFromHost();
	}

	QTcpSocket *socket;
	GuardedTcpServer::HeadCheck check;
	QTimer idle;
	State state = State::Head;
	QByteArray head;
	qint64 remaining = 0;
	qint64 drainTarget = 0;
	qint64 drained = 0;
};

} // namespace

QByteArray RequestHead::value(const QByteArray &lowerCaseName) const
{
	for (const auto &header : headers) {
		if (header.first == lowerCaseName)
			return header.second;
	}
	return QByteArray();
}

bool RequestHead::isWebSocketUpgrade() const
{
	return value("upgrade").toLower() == "websocket";
}

GuardedTcpServer::GuardedTcpServer(HeadCheck check, QObject *parent) : QTcpServer(parent), check(std::move(check)) {}

void GuardedTcpServer::writeResponse(QTcpSocket *socket, int status, const QByteArray &reason, const QByteArray &body,
				     const QList<QPair<QByteArray, QByteArray>> &headers)
{
	QByteArray response = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason + "\r\n";
	response += "Content-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) +
		    "\r\nConnection: close\r\nCache-Control: no-store\r\n";
	for (const auto &header : headers)
		response += header.first + ": " + header.second + "\r\n";
	response += "\r\n" + body;
	socket->write(response);
}

void GuardedTcpServer::incomingConnection(qintptr descriptor)
{
	auto *socket = new QTcpSocket(this);
	if (!socket->setSocketDescriptor(descriptor)) {
		delete socket;
		return;
	}
	// Counted by looking: the HTTP server cuts every signal of a socket it hands to the WebSocket
	// server, so no disconnect notice could be relied on.
	sockets.removeIf([](const QPointer<QTcpSocket> &open) {
		return !open || open->state() == QAbstractSocket::UnconnectedState;
	});
	if (sockets.size() >= kMaxConnections) {
		writeResponse(socket, 503, "Service Unavailable",
			      errorBody("rate_limited", "too many connections; try again shortly"),
			      {{"Retry-After", "1"}});
		connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
		socket->disconnectFromHost();
		return;
	}
	sockets.append(socket);
	// Connected before the HTTP server takes the socket, so the guard always looks first.
	new ConnectionGuard(socket, check);
	addPendingConnection(socket);
}
