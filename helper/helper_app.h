#pragma once

#include "demo_game.h"
#include "helper_options.h"
#include "message_channel.h"

#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QTimer>

class GameFollower;
class GameServiceClient;
class KeyStore;
class PlayerRowServer;
struct HelperProbe;

// The helper's side of the conversation with the plug-in: announces itself, keeps the heartbeat,
// remembers the authority it was last told, and carries out the driver's fixtures.
class HelperApp : public QObject {
	Q_OBJECT

public:
	explicit HelperApp(const HelperOptions &options, QObject *parent = nullptr);

	// Opens the page server and sends "ready" and "pairing". False when the server cannot
	// listen (reported on stderr): without a page there is nothing to offer the plug-in.
	bool start();

	static constexpr int kHeartbeatIntervalMs = 500;
	static constexpr int kEndOfInputGraceMs = 200;
	static constexpr qint64 kFloodLimit = 64 * 1024 * 1024;

private:
	friend struct HelperProbe; // white-box access for the fuzz target of the stdin lines

	using FixtureHandler = void (HelperApp::*)(const QJsonObject &request);

	void send(const QString &type, const QJsonObject &fields = QJsonObject());
	void write(const QJsonObject &message);
	QString propose(const QJsonObject &keys);

	void handleLine(const QByteArray &line);
	void handleAuthority(const QJsonObject &message);
	void handleAck(const QJsonObject &message);
	void handleFixture(const QJsonObject &message);
	void shutdown(int exitCode, int graceMs);

	void fixturePropose(const QJsonObject &request);
	void fixtureRaw(const QJsonObject &request);
	void fixtureFlood(const QJsonObject &request);
	void fixtureStderr(const QJsonObject &request);
	void fixtureSilence(const QJsonObject &request);
	void fixtureStopReading(const QJsonObject &request);
	void fixtureExit(const QJsonObject &request);
	void fixtureCrash(const QJsonObject &request);
	void fixtureBackendHold(const QJsonObject &request);
	void fixturePairing(const QJsonObject &request);
	void fixtureGame(const QJsonObject &request);

	static const QHash<QString, FixtureHandler> &fixtureTable();

	HelperOptions options;
	QString capability;
	QString idSuffix;
	quint64 proposalCount = 0;
	StdoutChannel out;
	StdinReader in;
	PlayerRowServer *server = nullptr;
	QTimer heartbeat;
	DemoGame demo;
	// Present when the pilot names a usable game service; otherwise the helper plays stand-in.
	KeyStore *keys = nullptr;
	GameServiceClient *game = nullptr;
	GameFollower *follower = nullptr;

	bool authorityKnown = false;
	qint64 epoch = 0;
	bool hold = true;
	bool autoplayStarted = false;
	bool stopping = false;
};
