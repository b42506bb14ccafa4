#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QList>
#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>
#include <QSslConfiguration>
#include <QTimer>
#include <QUrl>

#include <functional>

class KeyStore;
class QNetworkReply;
class QWebSocket;

// The helper's side of the game protocol (docs/game-protocol.md): pairs by device code, keeps the
// device key in the KeyStore, follows the event stream, fetches artwork with the key and reports
// acknowledgements back. It tells the plug-in, through its signals, what the operator should read
// and when the game's authorisation is gone (revoked, or the service unreachable beyond the grace).
class GameServiceClient : public QObject {
	Q_OBJECT

public:
	// https (verified against the system's authorities) anywhere, http only on a loopback host.
	// False with the reason in *why for anything else.
	static bool usableBackend(const QString &text, QUrl *base, QString *why);

	// caFile: an extra authority to trust besides the system's (tests); empty for none.
	GameServiceClient(const QUrl &base, KeyStore *keys, const QString &caFile, QObject *parent = nullptr);
	~GameServiceClient() override;

	void start();
	// An acknowledgement or authority report; kept while the stream is down (the newest ones).
	void report(const QJsonObject &message);
	using FetchDone =
	    std::function<void(const QByteArray &bytes, const QByteArray &contentType, const QString &error)>;
	// GET of a path the service named (relative to the base URL) with the key, at most maxBytes.
	void fetch(const QString &path, qint64 maxBytes, FetchDone done);
	// The most one request may take, the stream's opening handshake included (tests shorten it).
	void setRequestDeadline(int ms);

	static constexpr int kGraceMs = 5000;
	static constexpr int kPingIntervalMs = 2000;
	static constexpr int kFirstBackoffMs = 500;
	static constexpr int kMaxBackoffMs = 8000;
	static constexpr int kDeniedPauseMs = 10000;
	static constexpr int kMaxQueuedReports = 200;
	static constexpr int kMaxMessageBytes = 1024 * 1024;
	// A slow drip defeats the transfer timeout (it only counts silence): every request has a deadline.
	static constexpr int kRequestDeadlineMs = 15000;
	static constexpr int kFetchDeadlineMs = 60000;

signals:
	// A line for the operator's dock ("Код: WDJB-MJHT", "Игра подключена", …).
	void status(const QString &text);
	// The game's authorisation is gone: revoked, or the service unreachable for longer than the grace.
	void backendHold();
	// A new key: whatever was known of an earlier pairing's game no longer applies.
	void paired();
	void snapshotReceived(const QJsonObject &snapshot);
	void eventReceived(const QJsonObject &event);

private:
	QUrl endpoint(const QString &path) const;
	QNetworkRequest request(const QString &path, bool withKey) const;
	QNetworkReply *postJson(const QString &path, const QJsonObject &body);
	// Aborts the reply when its answer grows beyond maxBytes or it outlasts deadlineMs; failure()
	// then says which.
	void guard(QNetworkReply *reply, qint64 maxBytes, int deadlineMs);
	static QString failure(QNetworkReply *reply);
	// A diagnostic on stderr, unless it repeats the previous one (a service down for long is
	// reported once, not at every attempt).
	void note(const QString &text);

	void requestCode();
	void pollToken();
	void keyIssued(const QByteArray &issued);
	void connectStream();
	void streamMessage(const QString &text);
	void streamClosed();
	// Aborts the stream, and closes the books on it even when the socket says nothing.
	void dropStream();
	void checkKey();
	void keyRevoked();
	void scheduleReconnect();
	void watch();
	// Tells the plug-in, and the operator why, once per outage.
	void holdOnce(const QString &why);
	void setStatus(const QString &text);
	void flushReports();

	QUrl base;
	KeyStore *keys;
	QSslConfiguration tls;
	QNetworkAccessManager network;
	QByteArray key;
	bool started = false;

	// Pairing.
	QString deviceCode;
	int pollIntervalMs = 5000;
	QElapsedTimer codeAge;
	qint64 codeLifetimeMs = 0;
	QTimer pairingTimer;
	int requestDeadlineMs = kRequestDeadlineMs;
	int fetchDeadlineMs = kFetchDeadlineMs;
	QString lastNote;

	// The stream.
	QPointer<QWebSocket> socket;
	bool live = false;
	bool revokedByService = false;
	bool replaced = false;
	int backoffMs = kFirstBackoffMs;
	QTimer reconnectTimer;
	QTimer watchdog;
	QElapsedTimer sinceAlive;
	QElapsedTimer sincePing;
	QElapsedTimer sinceOpen;
	bool ignoredMessageNoted = false;
	bool holdSent = false;
	QList<QJsonObject> pendingReports;
	QString lastStatus;
};
