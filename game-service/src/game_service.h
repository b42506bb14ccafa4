#pragma once

#include "game_store.h"
#include "rate_limiter.h"

#include <QHostAddress>
#include <QHttpServer>
#include <QHttpServerResponse>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QTimer>

#include <functional>
#include <optional>

class GuardedTcpServer;
class QWebSocket;
struct HeadVerdict;
struct RequestHead;

struct ServiceOptions {
	QString dataDir;
	QHostAddress address = QHostAddress(QHostAddress::LocalHost);
	quint16 port = 8710; // 0: any free port
	// The host's console token in clear; the service keeps only its hash.
	QByteArray hostToken;
	// Wall-clock ms since the Unix epoch; tests step it by hand.
	std::function<qint64()> clock;
	// The polling interval a device code starts with (RFC 8628 suggests 5 s); tests shorten it.
	int pollIntervalSeconds = 5;
};

// The game's web service: the device pairing of broadcasts, their event streams and artwork, and the
// host's console. docs/game-protocol.md is its contract.
class GameService : public QObject {
	Q_OBJECT

public:
	explicit GameService(ServiceOptions options, QObject *parent = nullptr);
	~GameService() override;

	bool start(QString *error);
	quint16 port() const { return listeningPort; }
	// The console's address, without the token.
	QString consoleUrl() const;
	// Streams currently open (one per pairing at most).
	int openStreams() const { return int(streams.size()); }

	// A fresh host token: 32 bytes from the system's random source, in hex.
	static QByteArray newHostToken();

	static constexpr int kCodeLifetimeSeconds = 120;
	static constexpr int kSlowDownStepSeconds = 5;
	static constexpr int kPairFailuresPerMinute = 5;
	static constexpr int kCodeRequestsPerMinute = 10;
	static constexpr int kMaxLiveCodes = 256;
	static constexpr qint64 kMaxJsonBody = 64 * 1024;
	static constexpr qint64 kPrivacyWindowMs = 60000;
	static constexpr int kMaxPlayers = 20;
	static constexpr int kMaxNameLength = 32;
	static constexpr int kMaxStreamMessage = 4096;
	static constexpr int kStreamPingMs = 30000;
	static constexpr qint64 kStreamIdleMs = 90000;

	// Close codes of the event stream.
	static constexpr int kCloseBadMessage = 4400;
	static constexpr int kCloseUnauthorized = 4401;
	static constexpr int kCloseRevoked = 4403;
	static constexpr int kCloseIdle = 4408;
	static constexpr int kCloseReplaced = 4409;

signals:
	// A broadcast's acknowledgement or authority report has been stored.
	void reportStored(qint64 pairingId, const QJsonObject &message);

private:
	struct Stream {
		QWebSocket *socket = nullptr;
		qint64 pairingId = 0;
		qint64 lastHeardMs = 0;
	};

	using Response = QHttpServerResponse;

	qint64 now() const;
	void addRoutes();
	HeadVerdict inspectHead(const RequestHead &head);

	// Device pairing.
	Response requestDeviceCode(const QHttpServerRequest &request);
	Response pollToken(const QHttpServerRequest &request);
	Response fetchArtwork(const QString &id, const QHttpServerRequest &request);
	Response describePairing(const QHttpServerRequest &request);
	std::optional<GameStore::Pairing> pairingForAuthorization(const QByteArray &authorization) const;

	// The host's console.
	std::optional<Response> refuseConsole(const QHttpServerRequest &request) const;
	Response consoleState();
	Response approveCode(const QHttpServerRequest &request, bool approve);
	Response unpair(const QHttpServerRequest &request);
	Response setPlayers(const QHttpServerRequest &request);
	Response setPhase(const QHttpServerRequest &request);
	Response requestPrivacy(const QHttpServerRequest &request);
	Response setMusic(const QHttpServerRequest &request);
	Response uploadArtwork(const QHttpServerRequest &request);

	// Event streams.
	void acceptStreams();
	void handleStreamMessage(QWebSocket *socket, const QString &text);
	void closeStream(QWebSocket *socket, int code, const QString &reason);
	void publish(const QJsonObject &event);
	void pingStreams();
	QJsonObject snapshot() const;
	Stream *streamOf(QWebSocket *socket);

	ServiceOptions options;
	QString hostTokenHash;
	GameStore store;
	QHttpServer http;
	GuardedTcpServer *tcp = nullptr;
	quint16 listeningPort = 0;
	RateLimiter codeRequests;
	RateLimiter pairFailures;
	QList<Stream> streams;
	QTimer pingTimer;
};
