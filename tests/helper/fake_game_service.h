#pragma once

// A game service of the test's own on a loopback port: just enough of the protocol for the helper to
// pair (the first poll gets the key), follow a stream and fetch artwork, with hooks through which a
// test makes it misbehave. Plain http, or https with the certificate a test gives it.

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QPointer>
#include <QRandomGenerator>
#include <QSslConfiguration>
#include <QSslServer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <functional>
#include <memory>

namespace helper_test {

struct FakeRequest {
	QByteArray method;
	QByteArray path;
	QHash<QByteArray, QByteArray> headers; // names in lower case
};

// Writes a whole HTTP answer and closes the connection once it is out.
inline void answerHttp(QTcpSocket *socket, int status, const QByteArray &type, const QByteArray &body,
		       const QByteArray &extraHeaders = {})
{
	socket->write("HTTP/1.1 " + QByteArray::number(status) + " X\r\nContent-Type: " + type +
		      "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n" +
		      extraHeaders + "\r\n" + body);
	socket->disconnectFromHost();
}

// Writes the head at once and then the body a byte at a time, for as long as the peer listens.
inline void drip(QTcpSocket *socket, const QByteArray &head, const QByteArray &body, int intervalMs = 100)
{
	socket->write(head);
	auto *timer = new QTimer(socket);
	auto sent = std::make_shared<qsizetype>(0);
	QObject::connect(timer, &QTimer::timeout, socket, [socket, timer, body, sent] {
		if (socket->state() != QAbstractSocket::ConnectedState || *sent >= body.size()) {
			timer->stop();
			return;
		}
		socket->write(body.mid((*sent)++, 1));
	});
	timer->start(intervalMs);
}

// Counts the connections made to an address that must never be contacted (a redirect's target).
class Elsewhere {
public:
	Elsewhere()
	{
		server.listen(QHostAddress::LocalHost);
		QObject::connect(&server, &QTcpServer::pendingConnectionAvailable, [this] {
			while (QTcpSocket *socket = server.nextPendingConnection()) {
				++connections;
				socket->abort();
			}
		});
	}
	QByteArray url(const QByteArray &path = "/v1/artwork/7") const
	{
		return "http://127.0.0.1:" + QByteArray::number(server.serverPort()) + path;
	}

	QTcpServer server;
	int connections = 0;
};

class FakeGameService : public QObject {
public:
	// Writes an answer of its own to the connection (or none at all).
	using Responder = std::function<void(QTcpSocket *socket, const FakeRequest &request)>;
	// Runs on a new stream after its snapshot; returns whether the stream is still fit for events.
	using StreamHook = std::function<bool(QWebSocket *stream, QTcpSocket *raw)>;

	explicit FakeGameService(const QSslConfiguration *tls = nullptr)
	    : key("vtk_" + randomText()), ws(QStringLiteral("fake"), QWebSocketServer::NonSecureMode)
	{
		if (tls) {
			auto *secure = new QSslServer(this);
			secure->setSslConfiguration(*tls);
			server = secure;
		} else {
			server = new QTcpServer(this);
		}
		connect(server, &QTcpServer::pendingConnectionAvailable, this, &FakeGameService::accept);
		connect(&ws, &QWebSocketServer::newConnection, this, &FakeGameService::streamOpened);
	}

	bool listen(quint16 port = 0) { return server->listen(QHostAddress::LocalHost, port); }
	quint16 port() const { return server->serverPort(); }

	// The next request to the path gets this answer instead of the usual one.
	void fault(const QByteArray &path, Responder responder) { faults[path].append(std::move(responder)); }
	// The next stream runs this after its snapshot.
	void streamFault(StreamHook hook) { streamFaults.append(std::move(hook)); }

	// An event of the game on the current stream, numbered after the last one.
	void sendEvent(QJsonObject event)
	{
		event.insert(QStringLiteral("seq"), ++seq);
		event.insert(QStringLiteral("at"), QDateTime::currentMSecsSinceEpoch());
		if (current)
			current->sendTextMessage(
			    QString::fromUtf8(QJsonDocument(event).toJson(QJsonDocument::Compact)));
	}

	int requestsTo(const QByteArray &path) const
	{
		int count = 0;
		for (const FakeRequest &request : requests)
			count += request.path == path;
		return count;
	}

	static QByteArray randomText()
	{
		QByteArray raw(32, Qt::Uninitialized);
		for (char &c : raw)
			c = char(QRandomGenerator::global()->bounded(256));
		return raw.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
	}

	const QByteArray key;
	QHash<QByteArray, QPair<QByteArray, QByteArray>> artwork; // path: content type, bytes
	QList<FakeRequest> requests;
	QList<QString> received; // what the helper said on its streams
	qint64 seq = 10;
	int streamsOpened = 0;
	QPointer<QWebSocket> current;
	bool ready = false; // the current stream has had its snapshot and takes events

private:
	void accept()
	{
		while (QTcpSocket *socket = server->nextPendingConnection()) {
			connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readRequest(socket); });
			if (socket->bytesAvailable())
				readRequest(socket);
		}
	}

	void readRequest(QTcpSocket *socket)
	{
		const QByteArray peeked = socket->peek(64 * 1024);
		const qsizetype end = peeked.indexOf("\r\n\r\n");
		if (end < 0)
			return;
		FakeRequest request;
		const QList<QByteArray> lines = peeked.left(end).split('\n');
		const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
		request.method = first.value(0);
		request.path = first.value(1);
		for (qsizetype i = 1; i < lines.size(); ++i) {
			const qsizetype colon = lines.at(i).indexOf(':');
			if (colon > 0)
				request.headers.insert(lines.at(i).left(colon).trimmed().toLower(),
						       lines.at(i).mid(colon + 1).trimmed());
		}
		if (request.path == "/v1/events") {
			// The upgrade is the WebSocket server's to read: hand over the connection untouched.
			socket->disconnect(this);
			requests.append(request);
			if (!faults.value(request.path).isEmpty()) {
				faults[request.path].takeFirst()(socket, request);
				return;
			}
			if (request.headers.value("authorization") != "Bearer " + key) {
				answerHttp(socket, 401, "application/json", R"({"error":"invalid_token"})");
				return;
			}
			raw = socket;
			ws.handleConnection(socket);
			return;
		}
		const qint64 length = request.headers.value("content-length").toLongLong();
		if (socket->bytesAvailable() < end + 4 + length)
			return;
		socket->read(end + 4 + length);
		socket->disconnect(this);
		requests.append(request);
		if (!faults.value(request.path).isEmpty()) {
			faults[request.path].takeFirst()(socket, request);
			return;
		}
		respond(socket, request);
	}

	void respond(QTcpSocket *socket, const FakeRequest &request)
	{
		const auto json = [socket](int status, const QJsonObject &body) {
			answerHttp(socket, status, "application/json",
				   QJsonDocument(body).toJson(QJsonDocument::Compact));
		};
		const bool keyed = request.headers.value("authorization") == "Bearer " + key;
		if (request.path == "/v1/device/code") {
			json(200, {{"device_code", QString::fromLatin1("dc-" + randomText())},
				   {"user_code", "WDJB-MJHT"},
				   {"expires_in", 120},
				   {"interval", 1}});
		} else if (request.path == "/v1/device/token") {
			json(200,
			     {{"access_token", QString::fromLatin1(key)}, {"token_type", "Bearer"}, {"pairing_id", 1}});
		} else if (request.path == "/v1/pairing") {
			keyed ? json(200, {{"pairing_id", 1}, {"protocol", "v1"}})
			      : json(401, {{"error", "invalid_token"}});
		} else if (keyed && artwork.contains(request.path)) {
			answerHttp(socket, 200, artwork.value(request.path).first, artwork.value(request.path).second);
		} else {
			json(404, {{"error", "not_found"}});
		}
	}

	void streamOpened()
	{
		while (QWebSocket *stream = ws.nextPendingConnection()) {
			// The server hands a stream over without an owner; one still open goes with the fake.
			stream->setParent(this);
			++streamsOpened;
			current = stream;
			ready = false;
			connect(stream, &QWebSocket::textMessageReceived, this,
				[this](const QString &message) { received.append(message); });
			connect(stream, &QWebSocket::disconnected, this, [this, stream] {
				if (current == stream)
					ready = false;
				stream->deleteLater();
			});
			const QJsonObject snapshot{
			    {"type", "snapshot"},
			    {"protocol", "v1"},
			    {"seq", seq},
			    {"at", QDateTime::currentMSecsSinceEpoch()},
			    {"phase", QJsonValue::Null},
			    {"players", QJsonObject{{"seq", 0}, {"at", 0}, {"list", QJsonArray()}}},
			    {"music", QJsonValue::Null},
			    {"artwork", QJsonValue::Null},
			    {"privacy", QJsonArray()}};
			stream->sendTextMessage(
			    QString::fromUtf8(QJsonDocument(snapshot).toJson(QJsonDocument::Compact)));
			ready = streamFaults.isEmpty() ? true : streamFaults.takeFirst()(stream, raw);
		}
	}

	QTcpServer *server = nullptr;
	QWebSocketServer ws;
	QPointer<QTcpSocket> raw;
	QHash<QByteArray, QList<Responder>> faults;
	QList<StreamHook> streamFaults;
};

} // namespace helper_test
