#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTcpServer>

class QTcpSocket;

// Serves the "player-row" page to the overlay browser source: loopback only, and only under the
// secret first path segment (the capability), so that other local programs and web pages that
// guess the port get nothing.
class PlayerRowServer : public QObject {
	Q_OBJECT

public:
	PlayerRowServer(const QString &capability, const QString &assetsDir, QObject *parent = nullptr);

	bool listen(QString *error);
	quint16 port() const;
	void close();

	// The file a request target names, or empty when it names nothing we serve.
	QString resolveTarget(const QByteArray &target) const;

private:
	void acceptConnections();
	void readRequest(QTcpSocket *socket);
	void respond(QTcpSocket *socket, int status, const QByteArray &reason, const QByteArray &contentType,
		     const QByteArray &body, bool headOnly, const QByteArray &extraHeaders = QByteArray());

	QTcpServer server;
	QString capability;
	QString assetsDir;
	int openConnections = 0;
};
