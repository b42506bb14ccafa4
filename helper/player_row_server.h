#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QObject>
#include <QString>
#include <QTcpServer>

class QTcpSocket;

// Serves the "player-row" page to the overlay browser source: loopback only, and only under the
// secret first path segment (the capability), so that other local programs and web pages that
// guess the port get nothing. Beside the page's files it answers "players.json" under the same
// capability: the layout and the game's table, which the page polls.
class PlayerRowServer : public QObject {
	Q_OBJECT

public:
	PlayerRowServer(const QString &capability, const QString &assetsDir, const QString &layout,
			QObject *parent = nullptr);

	bool listen(QString *error);
	quint16 port() const;
	void close();

	// The file a request target names, or empty when it names nothing we serve.
	QString resolveTarget(const QByteArray &target) const;
	// Whether a request target names the players document under the capability.
	bool isPlayersTarget(const QByteArray &target) const;

	// The game's table as the service reports it; what "players.json" answers from now on. Entries
	// without a seat from 1 to 20 or a name are left out, the rest ordered by seat.
	void setPlayers(const QJsonArray &list);
	QByteArray playersDocument() const { return players; }

	static constexpr int kMaxSeat = 20;
	static constexpr qsizetype kMaxNameLength = 32;

private:
	void acceptConnections();
	void readRequest(QTcpSocket *socket);
	void respond(QTcpSocket *socket, int status, const QByteArray &reason, const QByteArray &contentType,
		     const QByteArray &body, bool headOnly, const QByteArray &extraHeaders = QByteArray());

	QTcpServer server;
	QString capability;
	QString assetsDir;
	QString layout;
	QByteArray players;
	int openConnections = 0;
};
