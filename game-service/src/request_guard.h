#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QPointer>
#include <QTcpServer>

#include <functional>

#include <QTcpSocket>

// A request head as the guard sees it, before the HTTP server reads the request.
struct RequestHead {
	QByteArray method;
	QByteArray target;
	QList<QPair<QByteArray, QByteArray>> headers; // names in lower case

	QByteArray value(const QByteArray &lowerCaseName) const;
	QByteArray path() const { return target.contains('?') ? target.left(target.indexOf('?')) : target; }
	bool isWebSocketUpgrade() const;
};

// The guard's answer to a head: pass it on (status 0), with the largest body it may carry, or
// refuse the request with a complete response and close the connection.
struct HeadVerdict {
	int status = 0;
	qint64 bodyLimit = 0;
	bool upgrade = false; // the connection leaves HTTP: stop watching it
	QByteArray reason;
	QByteArray body; // JSON
	QList<QPair<QByteArray, QByteArray>> headers;
};

// The TCP server the HTTP server is bound to. Each connection gets a guard that looks at the bytes
// before the HTTP server does (it is connected to readyRead first) and frames the requests itself:
// a head above the limit, a body without Content-Length, or a body above the limit its route allows
// is answered here and never buffered, so no request can make the service hold more than its
// limits. The HTTP server on its own would read any body whole into memory.
class GuardedTcpServer : public QTcpServer {
	Q_OBJECT

public:
	using HeadCheck = std::function<HeadVerdict(const RequestHead &head)>;

	explicit GuardedTcpServer(HeadCheck check, QObject *parent = nullptr);

	static constexpr qsizetype kMaxHeadBytes = 16 * 1024;
	static constexpr int kMaxConnections = 64;
	static constexpr int kIdleTimeoutMs = 30000;
	// What a refused request may still send before the connection closes: enough for a client
	// that uploads before it reads to see the answer, never more.
	static constexpr qint64 kMaxDrainBytes = 16 * 1024 * 1024;

	// Writes a complete HTTP/1.1 response with "Connection: close".
	static void writeResponse(QTcpSocket *socket, int status, const QByteArray &reason, const QByteArray &body,
				  const QList<QPair<QByteArray, QByteArray>> &headers = {});

protected:
	void incomingConnection(qintptr descriptor) override;

private:
	HeadCheck check;
	QList<QPointer<QTcpSocket>> sockets;
};
