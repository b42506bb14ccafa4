#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QVariant>

#include <optional>

// Everything the service must not lose across a restart, in one SQLite file in the data
// directory: the game, the device codes and pairings, and what the broadcasts reported back.
// Every change is one transaction; SQL only with bound parameters. Times are wall-clock ms
// handed in by the caller, so tests decide what "now" is.
class GameStore {
public:
	struct Player {
		int seat = 0;
		QString name;
		bool in = true;
		bool speaking = false;
		bool operator==(const Player &other) const
		{
			return seat == other.seat && name == other.name && in == other.in && speaking == other.speaking;
		}
	};

	struct Artwork {
		qint64 id = 0;
		qint64 seq = 0;
		qint64 at = 0;
		QByteArray contentType;
		qint64 bytes = 0;
		int width = 0;
		int height = 0;
		QString sha256;
	};

	struct Privacy {
		qint64 id = 0;
		qint64 seq = 0;
		qint64 at = 0;
		int seat = 0; // 0: the whole table
	};

	// A value of the game with the change that set it.
	struct Stamp {
		qint64 seq = 0;
		qint64 at = 0;
	};

	struct Game {
		qint64 seq = 0;
		QString phase; // empty before the first night or day
		Stamp phaseStamp;
		QList<Player> players;
		Stamp playersStamp;
		std::optional<double> music;
		Stamp musicStamp;
		std::optional<Artwork> artwork;
		QList<Privacy> privacy; // the recent ones only
	};

	enum class CodeState { Pending, Approved, Denied, Issued };

	struct DeviceCode {
		QString deviceHash; // SHA-256 of the device code; the code itself is never stored
		QString userCode;   // normalized: 8 letters, no dash
		QString clientName;
		QString clientAddress;
		qint64 createdMs = 0;
		qint64 expiresMs = 0;
		int intervalSeconds = 5;
		qint64 lastPollMs = 0;
		CodeState state = CodeState::Pending;
		QString pairingName; // given by the host on approval
	};

	struct Pairing {
		qint64 id = 0;
		QString name;
		QString clientName;
		qint64 createdMs = 0;
		qint64 revokedMs = 0; // 0: live
		qint64 lastSeenMs = 0;
	};

	struct Report {
		qint64 id = 0;
		qint64 pairingId = 0;
		qint64 receivedMs = 0;
		QJsonObject message;
	};

	GameStore();
	~GameStore();
	GameStore(const GameStore &) = delete;
	GameStore &operator=(const GameStore &) = delete;

	// Opens (creating when needed) dataDir/game.sqlite. The directory is made private to the user.
	bool open(const QString &dataDir, QString *error);
	QString lastError() const { return error; }

	// The game. Each change takes the next seq and returns it, or -1 on a storage failure.
	Game game(qint64 now, qint64 privacyWindowMs) const;
	qint64 setPlayers(const QList<Player> &players, qint64 now);
	qint64 setPhase(const QString &phase, qint64 now);
	qint64 setMusic(double level, qint64 now);
	qint64 addPrivacy(int seat, qint64 now, qint64 *id);
	qint64 addArtwork(const QByteArray &bytes, const Artwork &description, qint64 now, qint64 *id);
	std::optional<Artwork> artwork(qint64 id, QByteArray *bytes) const;

	// Device codes.
	bool insertDeviceCode(const DeviceCode &code);
	std::optional<DeviceCode> deviceCodeByHash(const QString &deviceHash) const;
	std::optional<DeviceCode> deviceCodeByUserCode(const QString &userCode) const;
	bool recordPoll(const QString &deviceHash, qint64 now, int intervalSeconds);
	bool decideDeviceCode(const QString &deviceHash, CodeState state, const QString &pairingName);
	QList<DeviceCode> liveDeviceCodes(qint64 now) const;
	int countLiveDeviceCodes(qint64 now) const;
	// Forgets codes that expired long ago, so that their user codes can be given out again.
	bool pruneDeviceCodes(qint64 before);

	// Issues the key of an approved code: stores a pairing under the key's hash and marks the code
	// issued, in one transaction. Returns the pairing id, or 0 when the code was not approved.
	qint64 issuePairing(const QString &deviceHash, const QString &keyHash, qint64 now);
	std::optional<Pairing> livePairingByKeyHash(const QString &keyHash) const;
	std::optional<Pairing> pairing(qint64 id) const;
	bool revokePairing(qint64 id, qint64 now);
	bool touchPairing(qint64 id, qint64 now);
	QList<Pairing> pairings() const;

	// Acknowledgements and authority reports from the broadcasts.
	bool addReport(qint64 pairingId, qint64 now, const QJsonObject &message);
	QList<Report> recentReports(int count) const;

	static constexpr int kKeptReports = 1000;

private:
	bool exec(const QString &statement);
	bool migrate();
	qint64 nextSeq();
	// One value of the game row changed with the next sequence number, in one transaction: the
	// sequence number, or -1.
	qint64 updateGame(const QString &sql, const QVariant &value, qint64 now);
	bool begin();
	bool commit();
	void rollback();

	QString connectionName;
	mutable QString error;
};
