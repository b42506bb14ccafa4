/*
 * Keeps the game's persistent state in one SQLite file: the single game row, the players, privacy
 * requests, artwork, device codes, pairings and reports. A store gets its own named connection and
 * must be opened, which creates the file and applies the schema, before any other call. Every game
 * change runs in a transaction that first takes the next value of the shared 'seq' counter, stamps
 * it on the changed data and returns it, so any change in the game can be ordered against any
 * other. Failures return -1, false or nullopt and leave the text in the error member.
 */
#include "game_store.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>
#include <QVariant>

namespace {

const int kSchemaVersion = 1;

// Run in order, once, inside one transaction, by migrate. The 'seq' row starts at 0, so the first
// nextSeq returns 1. The CHECK on game pins it to the single row with id 1, which every game query
// and update relies on. Each part of the game carries a (seq, at) pair telling which change last
// touched it and when.
const char *const kSchema[] = {
    "CREATE TABLE meta (key TEXT PRIMARY KEY, value INTEGER NOT NULL)",
    "INSERT INTO meta (key, value) VALUES ('seq', 0)",
    "CREATE TABLE game (id INTEGER PRIMARY KEY CHECK (id = 1), phase TEXT NOT NULL DEFAULT '', "
    "phase_seq INTEGER NOT NULL DEFAULT 0, phase_at INTEGER NOT NULL DEFAULT 0, "
    "players_seq INTEGER NOT NULL DEFAULT 0, players_at INTEGER NOT NULL DEFAULT 0, music REAL, "
    "music_seq INTEGER NOT NULL DEFAULT 0, music_at INTEGER NOT NULL DEFAULT 0, artwork_id INTEGER)",
    "INSERT INTO game (id) VALUES (1)",
    "CREATE TABLE players (seat INTEGER PRIMARY KEY, name TEXT NOT NULL, in_game INTEGER NOT NULL, "
    "speaking INTEGER NOT NULL)",
    "CREATE TABLE privacy (id INTEGER PRIMARY KEY AUTOINCREMENT, seq INTEGER NOT NULL, at INTEGER NOT NULL, "
    "seat INTEGER NOT NULL)",
    "CREATE TABLE artwork (id INTEGER PRIMARY KEY AUTOINCREMENT, seq INTEGER NOT NULL, at INTEGER NOT NULL, "
    "content_type TEXT NOT NULL, width INTEGER NOT NULL, height INTEGER NOT NULL, sha256 TEXT NOT NULL, "
    "bytes BLOB NOT NULL)",
    "CREATE TABLE device_codes (device_hash TEXT PRIMARY KEY, user_code TEXT NOT NULL UNIQUE, "
    "client_name TEXT NOT NULL, client_address TEXT NOT NULL, created_ms INTEGER NOT NULL, "
    "expires_ms INTEGER NOT NULL, interval_s INTEGER NOT NULL, last_poll_ms INTEGER NOT NULL DEFAULT 0, "
    "state INTEGER NOT NULL, pairing_name TEXT NOT NULL DEFAULT '')",
    "CREATE TABLE pairings (id INTEGER PRIMARY KEY AUTOINCREMENT, key_hash TEXT NOT NULL UNIQUE, "
    "name TEXT NOT NULL, client_name TEXT NOT NULL, created_ms INTEGER NOT NULL, "
    "revoked_ms INTEGER NOT NULL DEFAULT 0, last_seen_ms INTEGER NOT NULL DEFAULT 0)",
    "CREATE TABLE reports (id INTEGER PRIMARY KEY AUTOINCREMENT, pairing_id INTEGER NOT NULL, "
    "received_ms INTEGER NOT NULL, message TEXT NOT NULL)",
};

// Text of the last error on this query, copied into the store's error member by the callers.
QString sqlError(const QSqlQuery &query)
{
	return query.lastError().text();
}

// Reads columns by position, so the order must match kDeviceCodeColumns; the state integer is cast
// straight back to CodeState.
GameStore::DeviceCode deviceCodeFrom(const QSqlQuery &query)
{
	GameStore::DeviceCode code;
	code.deviceHash = query.value(0).toString();
	code.userCode = query.value(1).toString();
	code.clientName = query.value(2).toString();
	code.clientAddress = query.value(3).toString();
	code.createdMs = query.value(4).toLongLong();
	code.expiresMs = query.value(5).toLongLong();
	code.intervalSeconds = query.value(6).toInt();
	code.lastPollMs = query.value(7).toLongLong();
	code.state = GameStore::CodeState(query.value(8).toInt());
	code.pairingName = query.value(9).toString();
	return code;
}

// Select list shared by every device-code query, so that deviceCodeFrom's column indices hold.
const char *const kDeviceCodeColumns = "device_hash, user_code, client_name, client_address, created_ms, expires_ms, "
				       "interval_s, last_poll_ms, state, pairing_name";

// Column positions follow kPairingColumns. The key hash is never selected, so a Pairing never
// carries it.
GameStore::Pairing pairingFrom(const QSqlQuery &query)
{
	GameStore::Pairing pairing;
	pairing.id = query.value(0).toLongLong();
	pairing.name = query.value(1).toString();
	pairing.clientName = query.value(2).toString();
	pairing.createdMs = query.value(3).toLongLong();
	pairing.revokedMs = query.value(4).toLongLong();
	pairing.lastSeenMs = query.value(5).toLongLong();
	return pairing;
}

const char *const kPairingColumns = "id, name, client_name, created_ms, revoked_ms, last_seen_ms";

// Column 7 is length(bytes) in the artwork query, so the bytes field holds the blob's size, not
// its content.
GameStore::Artwork artworkFrom(const QSqlQuery &query)
{
	GameStore::Artwork artwork;
	artwork.id = query.value(0).toLongLong();
	artwork.seq = query.value(1).toLongLong();
	artwork.at = query.value(2).toLongLong();
	artwork.contentType = query.value(3).toString().toLatin1();
	artwork.width = query.value(4).toInt();
	artwork.height = query.value(5).toInt();
	artwork.sha256 = query.value(6).toString();
	artwork.bytes = query.value(7).toLongLong();
	return artwork;
}

} // namespace

// A fresh UUID per store keeps its connection apart from any other store's in the same process.
GameStore::GameStore() : connectionName(QUuid::createUuid().toString(QUuid::WithoutBraces)) {}

// The inner block makes sure the db handle has been destroyed before removeDatabase runs; Qt warns
// about connections that are still in use when they are removed.
GameStore::~GameStore()
{
	{
		QSqlDatabase db = QSqlDatabase::database(connectionName, false);
		if (db.isValid())
			db.close();
	}
	QSqlDatabase::removeDatabase(connectionName);
}

bool GameStore::open(const QString &dataDir, QString *errorOut)
{
	QDir dir(dataDir);
	// Checked before mkpath, because after it the directory exists either way.
	const bool created = !dir.exists();
	if (!dir.mkpath(QStringLiteral("."))) {
		*errorOut = QStringLiteral("cannot create the data directory %1").arg(dataDir);
		return false;
	}
	// The files hold the key hashes and the game: nobody else on the machine needs to read them. A
	// directory that was there before keeps its permissions (it may be shared); our files do not.
	const QFileDevice::Permissions owner = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
	// Only a directory made here is narrowed to owner-only access.
	if (created)
		QFile::setPermissions(dir.absolutePath(), owner | QFileDevice::ExeOwner);
	const QString path = dir.absoluteFilePath(QStringLiteral("game.sqlite"));
	// The file is created empty ahead of SQLite so that its permissions can be set before any data
	// goes into it.
	if (!QFile::exists(path)) {
		QFile create(path);
		if (!create.open(QIODevice::WriteOnly)) {
			*errorOut = QStringLiteral("cannot create %1: %2").arg(path, create.errorString());
			return false;
		}
	}
	// Also applied to a file that was already there.
	QFile::setPermissions(path, owner);

	// Registered under this store's own name; every later call looks the connection up by that
	// name.
	QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connectionName);
	db.setDatabaseName(path);
	if (!db.open()) {
		*errorOut = QStringLiteral("cannot open %1: %2").arg(path, db.lastError().text());
		return false;
	}
	// WAL with full synchronisation: a change the console was told about survives a power cut.
	if (!exec(QStringLiteral("PRAGMA journal_mode = WAL")) || !exec(QStringLiteral("PRAGMA synchronous = FULL")) ||
	    !exec(QStringLiteral("PRAGMA foreign_keys = ON")) || !migrate()) {
		*errorOut = QStringLiteral("cannot prepare %1: %2").arg(path, error);
		return false;
	}
	// SQLite makes its write-ahead log and index beside the file with the process's umask.
	for (const char *suffix : {"-wal", "-shm"}) {
		if (QFile::exists(path + QLatin1String(suffix)))
			QFile::setPermissions(path + QLatin1String(suffix), owner);
	}
	return true;
}

// For statements without bound values; a failure leaves its text in error.
bool GameStore::exec(const QString &statement)
{
	QSqlQuery query(QSqlDatabase::database(connectionName));
	if (!query.exec(statement)) {
		error = sqlError(query);
		return false;
	}
	return true;
}

// Three cases: the current version does nothing, 0 builds the whole schema, and any other version
// is refused rather than guessed at. On a half-built schema the rollback leaves the file at
// version 0, so the next open tries again.
bool GameStore::migrate()
{
	QSqlQuery query(QSqlDatabase::database(connectionName));
	if (!query.exec(QStringLiteral("PRAGMA user_version")) || !query.next()) {
		error = sqlError(query);
		return false;
	}
	const int version = query.value(0).toInt();
	if (version == kSchemaVersion)
		return true;
	if (version != 0) {
		error = QStringLiteral("unknown schema version %1").arg(version);
		return false;
	}
	if (!begin())
		return false;
	for (const char *statement : kSchema) {
		if (!exec(QLatin1String(statement))) {
			rollback();
			return false;
		}
	}
	// Set inside the same transaction as the tables, so the version and the tables are committed
	// together or not at all.
	if (!exec(QStringLiteral("PRAGMA user_version = %1").arg(kSchemaVersion))) {
		rollback();
		return false;
	}
	return commit();
}

bool GameStore::begin()
{
	if (!QSqlDatabase::database(connectionName).transaction()) {
		error = QSqlDatabase::database(connectionName).lastError().text();
		return false;
	}
	return true;
}

// A failed commit rolls back, so no transaction is left open for the next begin.
bool GameStore::commit()
{
	QSqlDatabase db = QSqlDatabase::database(connectionName);
	if (!db.commit()) {
		error = db.lastError().text();
		db.rollback();
		return false;
	}
	return true;
}

void GameStore::rollback()
{
	QSqlDatabase::database(connectionName).rollback();
}

// Must run inside the caller's transaction: if the caller rolls back, the increment is undone too
// and the number is handed out again. Returns -1 with error set on failure, so callers test seq <=
// 0.
qint64 GameStore::nextSeq()
{
	QSqlQuery query(QSqlDatabase::database(connectionName));
	if (!query.exec(QStringLiteral("UPDATE meta SET value = value + 1 WHERE key = 'seq'")) ||
	    !query.exec(QStringLiteral("SELECT value FROM meta WHERE key = 'seq'")) || !query.next()) {
		error = sqlError(query);
		return -1;
	}
	return query.value(0).toLongLong();
}

// Builds a snapshot that never reports failure: a query that fails leaves that part of the game at
// its default. The privacy list holds only the recent requests. With now 100000 and a 60000
// window, only rows with at >= 40000 are returned.
GameStore::Game GameStore::game(qint64 now, qint64 privacyWindowMs) const
{
	Game game;
	QSqlDatabase db = QSqlDatabase::database(connectionName);
	QSqlQuery query(db);
	if (query.exec(QStringLiteral("SELECT value FROM meta WHERE key = 'seq'")) && query.next())
		game.seq = query.value(0).toLongLong();
	qint64 artworkId = 0;
	if (query.exec(QStringLiteral("SELECT phase, phase_seq, phase_at, players_seq, players_at, music, music_seq, "
				      "music_at, artwork_id FROM game WHERE id = 1")) &&
	    query.next()) {
		game.phase = query.value(0).toString();
		game.phaseStamp = {query.value(1).toLongLong(), query.value(2).toLongLong()};
		game.playersStamp = {query.value(3).toLongLong(), query.value(4).toLongLong()};
		// NULL music means no level has been set yet, and game.music is then left unset.
		if (!query.value(5).isNull())
			game.music = query.value(5).toDouble();
		game.musicStamp = {query.value(6).toLongLong(), query.value(7).toLongLong()};
		artworkId = query.value(8).toLongLong();
	}
	if (query.exec(QStringLiteral("SELECT seat, name, in_game, speaking FROM players ORDER BY seat"))) {
		while (query.next())
			game.players.append(Player{query.value(0).toInt(), query.value(1).toString(),
						   query.value(2).toBool(), query.value(3).toBool()});
	}
	// A game whose artwork_id is NULL or 0 has no artwork. Only the description is loaded here,
	// never the blob.
	if (artworkId > 0)
		game.artwork = artwork(artworkId, nullptr);
	query.prepare(QStringLiteral("SELECT id, seq, at, seat FROM privacy WHERE at >= :since ORDER BY seq"));
	query.bindValue(QStringLiteral(":since"), now - privacyWindowMs);
	if (query.exec()) {
		while (query.next())
			game.privacy.append(Privacy{query.value(0).toLongLong(), query.value(1).toLongLong(),
						    query.value(2).toLongLong(), query.value(3).toInt()});
	}
	return game;
}

// Replaces the whole players table in one transaction. Every seat is removed, then the given list
// is inserted, and one seq stamps the lot. An empty list clears the table, and a duplicate seat
// fails on the primary key and rolls everything back.
qint64 GameStore::setPlayers(const QList<Player> &players, qint64 now)
{
	if (!begin())
		return -1;
	QSqlQuery query(QSqlDatabase::database(connectionName));
	const qint64 seq = nextSeq();
	// The loop tests ok first, so a failed seq or DELETE skips every insert.
	bool ok = seq > 0 && query.exec(QStringLiteral("DELETE FROM players"));
	for (const Player &player : players) {
		if (!ok)
			break;
		query.prepare(QStringLiteral("INSERT INTO players (seat, name, in_game, speaking) "
					     "VALUES (:seat, :name, :in, :speaking)"));
		query.bindValue(QStringLiteral(":seat"), player.seat);
		query.bindValue(QStringLiteral(":name"), player.name);
		query.bindValue(QStringLiteral(":in"), player.in);
		query.bindValue(QStringLiteral(":speaking"), player.speaking);
		ok = query.exec();
	}
	if (ok) {
		query.prepare(QStringLiteral("UPDATE game SET players_seq = :seq, players_at = :at WHERE id = 1"));
		query.bindValue(QStringLiteral(":seq"), seq);
		query.bindValue(QStringLiteral(":at"), now);
		ok = query.exec();
	}
	if (!ok) {
		// If nextSeq failed, its own error text is kept; otherwise the failing statement's text is
		// used.
		error = seq <= 0 ? error : sqlError(query);
		rollback();
		return -1;
	}
	return commit() ? seq : -1;
}

// The phase text goes into :value. updateGame supplies the seq and the time.
qint64 GameStore::setPhase(const QString &phase, qint64 now)
{
	return updateGame(
	    QStringLiteral("UPDATE game SET phase = :value, phase_seq = :seq, phase_at = :at WHERE id = 1"), phase,
	    now);
}

qint64 GameStore::setMusic(double level, qint64 now)
{
	return updateGame(
	    QStringLiteral("UPDATE game SET music = :value, music_seq = :seq, music_at = :at WHERE id = 1"), level,
	    now);
}

// Shared by the single-column game updates. The SQL must use :value, :seq and :at and target row
// 1. A failed nextSeq is only checked after the prepare, but no statement runs in that case.
qint64 GameStore::updateGame(const QString &sql, const QVariant &value, qint64 now)
{
	if (!begin())
		return -1;
	const qint64 seq = nextSeq();
	QSqlQuery query(QSqlDatabase::database(connectionName));
	query.prepare(sql);
	query.bindValue(QStringLiteral(":value"), value);
	query.bindValue(QStringLiteral(":seq"), seq);
	query.bindValue(QStringLiteral(":at"), now);
	if (seq <= 0 || !query.exec()) {
		error = seq <= 0 ? error : sqlError(query);
		rollback();
		return -1;
	}
	return commit() ? seq : -1;
}

// Adds a privacy request under a new seq and writes the new row id to *id. The returned seq, not
// the id, is what orders it against other changes.
qint64 GameStore::addPrivacy(int seat, qint64 now, qint64 *id)
{
	if (!begin())
		return -1;
	const qint64 seq = nextSeq();
	QSqlQuery query(QSqlDatabase::database(connectionName));
	query.prepare(QStringLiteral("INSERT INTO privacy (seq, at, seat) VALUES (:seq, :at, :seat)"));
	query.bindValue(QStringLiteral(":seq"), seq);
	query.bindValue(QStringLiteral(":at"), now);
	query.bindValue(QStringLiteral(":seat"), seat);
	if (seq <= 0 || !query.exec()) {
		error = seq <= 0 ? error : sqlError(query);
		rollback();
		return -1;
	}
	*id = query.lastInsertId().toLongLong();
	return commit() ? seq : -1;
}

// Stores the blob and makes it the game's current artwork in one transaction. Earlier artwork rows
// are kept, so their ids can still be fetched; only the pointer in the game row moves.
qint64 GameStore::addArtwork(const QByteArray &bytes, const Artwork &description, qint64 now, qint64 *id)
{
	if (!begin())
		return -1;
	const qint64 seq = nextSeq();
	QSqlQuery query(QSqlDatabase::database(connectionName));
	query.prepare(QStringLiteral("INSERT INTO artwork (seq, at, content_type, width, height, sha256, bytes) "
				     "VALUES (:seq, :at, :type, :width, :height, :sha, :bytes)"));
	query.bindValue(QStringLiteral(":seq"), seq);
	query.bindValue(QStringLiteral(":at"), now);
	query.bindValue(QStringLiteral(":type"), QString::fromLatin1(description.contentType));
	query.bindValue(QStringLiteral(":width"), description.width);
	query.bindValue(QStringLiteral(":height"), description.height);
	query.bindValue(QStringLiteral(":sha"), description.sha256);
	query.bindValue(QStringLiteral(":bytes"), bytes);
	bool ok = seq > 0 && query.exec();
	if (ok) {
		*id = query.lastInsertId().toLongLong();
		query.prepare(QStringLiteral("UPDATE game SET artwork_id = :id WHERE id = 1"));
		query.bindValue(QStringLiteral(":id"), *id);
		ok = query.exec();
	}
	if (!ok) {
		error = seq <= 0 ? error : sqlError(query);
		rollback();
		return -1;
	}
	return commit() ? seq : -1;
}

// The blob column is selected only when bytes is given, so a call for the description alone never
// loads the image. Without bytes the query has 8 columns; with it, a ninth at index 8.
std::optional<GameStore::Artwork> GameStore::artwork(qint64 id, QByteArray *bytes) const
{
	QSqlQuery query(QSqlDatabase::database(connectionName));
	query.prepare(QStringLiteral("SELECT id, seq, at, content_type, width, height, sha256, length(bytes)%1 "
				     "FROM artwork WHERE id = :id")
			  .arg(bytes ? QStringLiteral(", bytes") : QString()));
	query.bindValue(QStringLiteral(":id"), id);
	if (!query.exec() || !query.next())
		return std::nullopt;
	if (bytes)
		*bytes = query.value(8).toByteArray();
	return artworkFrom(query);
}

// The unpolled and unapproved columns take their defaults (last_poll_ms 0, pairing_name ''). A
// repeated device hash or user code breaks the primary key or the UNIQUE constraint, and the call
// returns false.
bool GameStore::insertDeviceCode(const DeviceCode &code)
{
	QSqlQuery query(QSqlDatabase::database(connectionName));
	query.prepare(QStringLiteral("INSERT INTO device_codes (device_hash, user_code, client_name, client_address, "
				     "created_ms, expires_ms, interval_s, state) VALUES (:hash, :user, :client, "
				     ":address, :created, :expires, :interval, :state)"));
	query.bindValue(QStringLiteral(":hash"), code.deviceHash);
	query.bindValue(QStringLiteral(":user"), code.userCode);
	// A null QString binds as NULL; "no name" is stored as the empty text.
	query.bindValue(QStringLiteral(":client"), code.clientName.isNull() ? QStringLiteral("") : code.clientName);
	query.bindValue(QStringLiteral(":address"), code.clientAddress);
	query.bindValue(QStringLiteral(":created"), code.createdMs);
	query.bindValue(QStringLiteral(":expires"), code.expiresMs);
	query.bindValue(QStringLiteral(":interval"), code.intervalSeconds);
	query.bindValue(QStringLiteral(":state"), int(code.state));
	if (!query.exec()) {
		error = sqlError(query);
		return false;
	}
	return true;
}

// Looks up by the stored hash; the caller hashes the device code first.
std::optional<GameStore::DeviceCode> GameStore::deviceCodeByHash(const QString &deviceHash) const
{
	QSqlQuery query(QSqlDatabase::database(connectionName));
	query.prepare(QStringLiteral("SELECT %1 FROM device_codes WHERE device_hash = :hash")
			  .arg(QLatin1String(kDeviceCodeColumns)));
	query.bindValue(QStringLiteral(":hash"), deviceHash);
	if (!query.exec() || !query.next())
		return std::nullopt;
	return deviceCodeFrom(query);
}

std::optional<GameStore::DeviceCode> GameStore::deviceCodeByUserCode(const QString &userCode) const
{
	QSqlQuery query(QSqlDatabase::database(connectionName));
	query.prepare(QStringLiteral("SELECT %1 FROM device_codes WHERE user_code = :user")
			  .arg(QLatin1String(kDeviceCodeColumns)));
	query.bindValue(QStringLiteral(":user"), userCode);
	if (!query.exec() || !query.next())
		return std::nullopt;
	return deviceCodeFrom(query);
}

// Stores the poll time and the interval, which the caller may have raised, for the next poll to be
// checked against.
bool GameStore::recordPoll(const QString &deviceHash, qint64 now, int intervalSeconds)
{
	QSqlQuery query(QSqlDatabase::database(connectionName));
	query.prepare(QStringLiteral(
	    "UPDATE device_codes SET last_poll_ms = :now, interval_s = :interval WHERE device_hash = :hash"));
	query.bindValue(QStringLiteral(":now"), now);
	query.bindValue(QStringLiteral(":interval"), intervalSeconds);
	query.bindValue(QStringLiteral(":hash"), deviceHash);
	if (!query.exec()) {
		error = sqlError(query);
		return false;
	}
	return true;
}

// Returns false both on an SQL error, with error set, and when no pending row matched. That covers
// an unknown hash or a code already decided, and in that case error is left unchanged.
bool GameStore::decideDeviceCode(const QString &deviceHash, CodeState state, const QString &pairingName)
{
	QSqlQuery query(QSqlDatabase::database(connectionName));
	// Only a pending code can be decided, once.
	query.prepare(QStringLiteral("UPDATE device_codes SET state = :state, pairing_name = :name "
				     "WHERE device_hash = :hash AND state = :pending"));
	query.bindValue(QStringLiteral(":state"), int(state));
	query.bindValue(QStringLiteral(":name"), pairingName);
	query.bindValue(QStringLiteral(":hash"), deviceHash);
	query.bindValue(QStringLiteral(":pending"), int(CodeState::Pending));
	if (!query.exec()) {
		error = sqlError(query);
		return false;
	}
	// device_hash is the primary key, so at most one row can change.
	return query.numRowsAffected() == 1;
}

// Only codes still pending and not yet expired are returned, oldest first. A code expiring exactly
// at now still counts.
QList<GameStore::DeviceCode> GameStore::liveDeviceCodes(qint64 now) const
{
	QList<DeviceCode> codes;
	QSqlQuery query(QSqlDatabase::database(connectionName));
	query.prepare(QStringLiteral("SELECT %1 FROM device_codes WHERE expires_ms >= :now AND state = :pending "
				     "ORDER BY created_ms")
			  .arg(QLatin1String(kDeviceCodeColumns)));
	query.bindValue(QStringLiteral(":now"), now);
	query.bindValue(QStringLiteral(":pending"), int(CodeState::Pending));
	if (query.exec()) {
		while (query.next())
			codes.append(deviceCodeFrom(query));
	}
	return codes;
}

// Counts unexpired codes in every state, unlike liveDeviceCodes, which keeps only the pending
// ones. A failed query gives 0.
int GameStore::countLiveDeviceCodes(qint64 now) const
{
	QSqlQuery query(QSqlDatabase::database(connectionName));
	query.prepare(QStringLiteral("SELECT count(*) FROM device_codes WHERE expires_ms >= :now"));
	query.bindValue(QStringLiteral(":now"), now);
	if (!query.exec() || !query.next())
		return 0;
	return query.value(0).toInt();
}

// Removes codes whose expiry is strictly before the given time; approved and issued ones go too.
bool GameStore::pruneDeviceCodes(qint64 before)
{
	QSqlQuery query(QSqlDatabase::database(connectionName));
	query.prepare(QStringLiteral("DELETE FROM device_codes WHERE expires_ms < :before"));
	query.bindValue(QStringLiteral(":before"), before);
	if (!query.exec()) {
		error = sqlError(query);
		return false;
	}
	return true;
}

// Turns an approved code into a pairing once. The conditional update moves Approved to Issued, so
// a second call for the same code matches no row. Returns 0 when the code is not approved, -1 on a
// failure, or the new pairing id.
qint64 GameStore::issuePairing(const QString &deviceHash, const QString &keyHash, qint64 now)
{
	if (!begin())
		return -1;
	QSqlQuery query(QSqlDatabase::database(connectionName));
	query.prepare(QStringLiteral("UPDATE device_codes SET state = :issued WHERE device_hash = :hash AND "
				     "state = :approved"));
	query.bindValue(QStringLiteral(":issued"), int(CodeState::Issued));
	query.bindValue(QStringLiteral(":hash"), deviceHash);
	query.bindValue(QStringLiteral(":approved"), int(CodeState::Approved));
	if (!query.exec() || query.numRowsAffected() != 1) {
		error = sqlError(query);
		rollback();
		return 0;
	}
	// Name and client name are copied from the code's row, so the pairing carries what the console
	// approved.
	query.prepare(QStringLiteral("INSERT INTO pairings (key_hash, name, client_name, created_ms) SELECT :key, "
				     "pairing_name, client_name, :now FROM device_codes WHERE device_hash = :hash"));
	query.bindValue(QStringLiteral(":key"), keyHash);
	query.bindValue(QStringLiteral(":now"), now);
	query.bindValue(QStringLiteral(":hash"), deviceHash);
	if (!query.exec()) {
		error = sqlError(query);
		rollback();
		return -1;
	}
	const qint64 id = query.lastInsertId().toLongLong();
	return commit() ? id : -1;
}

// A revoked pairing no longer matches, both through revoked_ms and because its hash has been
// overwritten.
std::optional<GameStore::Pairing> GameStore::livePairingByKeyHash(const QString &keyHash) const
{
	QSqlQuery query(QSqlDatabase::database(connectionName));
	query.prepare(QStringLiteral("SELECT %1 FROM pairings WHERE key_hash = :key AND revoked_ms = 0")
			  .arg(QLatin1String(kPairingColumns)));
	query.bindValue(QStringLiteral(":key"), keyHash);
	if (!query.exec() || !query.next())
		return std::nullopt;
	return pairingFrom(query);
}

// Finds revoked pairings as well.
std::optional<GameStore::Pairing> GameStore::pairing(qint64 id) const
{
	QSqlQuery query(QSqlDatabase::database(connectionName));
	query.prepare(QStringLiteral("SELECT %1 FROM pairings WHERE id = :id").arg(QLatin1String(kPairingColumns)));
	query.bindValue(QStringLiteral(":id"), id);
	if (!query.exec() || !query.next())
		return std::nullopt;
	return pairingFrom(query);
}

// revoked_ms 0 means live, so now is raised to at least 1: a clock at 0 would otherwise store 0
// and leave the pairing live. The key hash becomes 'revoked-' followed by the id, which stays
// unique under the column's UNIQUE constraint. Returns false for an unknown or already revoked id.
bool GameStore::revokePairing(qint64 id, qint64 now)
{
	QSqlQuery query(QSqlDatabase::database(connectionName));
	// The hash goes too: nothing of a revoked key is worth keeping.
	query.prepare(QStringLiteral("UPDATE pairings SET revoked_ms = :now, key_hash = 'revoked-' || id "
				     "WHERE id = :id AND revoked_ms = 0"));
	query.bindValue(QStringLiteral(":now"), qMax<qint64>(now, 1));
	query.bindValue(QStringLiteral(":id"), id);
	if (!query.exec()) {
		error = sqlError(query);
		return false;
	}
	return query.numRowsAffected() == 1;
}

// Does not check revocation and does not set error on failure; the result is exec's alone.
bool GameStore::touchPairing(qint64 id, qint64 now)
{
	QSqlQuery query(QSqlDatabase::database(connectionName));
	query.prepare(QStringLiteral("UPDATE pairings SET last_seen_ms = :now WHERE id = :id"));
	query.bindValue(QStringLiteral(":now"), now);
	query.bindValue(QStringLiteral(":id"), id);
	return query.exec();
}

// All pairings, revoked ones included, in creation order.
QList<GameStore::Pairing> GameStore::pairings() const
{
	QList<Pairing> list;
	QSqlQuery query(QSqlDatabase::database(connectionName));
	if (query.exec(QStringLiteral("SELECT %1 FROM pairings ORDER BY id").arg(QLatin1String(kPairingColumns)))) {
		while (query.next())
			list.append(pairingFrom(query));
	}
	return list;
}

// Stores the message as compact JSON text and trims the table in the same transaction. Inserting
// id 1000 deletes every row with id <= 1000 - kKeptReports, so at most the latest kKeptReports ids
// remain.
bool GameStore::addReport(qint64 pairingId, qint64 now, const QJsonObject &message)
{
	if (!begin())
		return false;
	QSqlQuery query(QSqlDatabase::database(connectionName));
	query.prepare(
	    QStringLiteral("INSERT INTO reports (pairing_id, received_ms, message) VALUES (:pairing, :now, :message)"));
	query.bindValue(QStringLiteral(":pairing"), pairingId);
	query.bindValue(QStringLiteral(":now"), now);
	query.bindValue(QStringLiteral(":message"),
			QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
	bool ok = query.exec();
	if (ok) {
		// Reports only feed the console's recent history; an old night is of no use to anyone.
		const qint64 id = query.lastInsertId().toLongLong();
		query.prepare(QStringLiteral("DELETE FROM reports WHERE id <= :oldest"));
		query.bindValue(QStringLiteral(":oldest"), id - kKeptReports);
		ok = query.exec();
	}
	if (!ok) {
		error = sqlError(query);
		rollback();
		return false;
	}
	return commit();
}

// Newest first, at most count rows. Each message is parsed back from its JSON text, and text that
// fails to parse gives an empty object.
QList<GameStore::Report> GameStore::recentReports(int count) const
{
	QList<Report> reports;
	QSqlQuery query(QSqlDatabase::database(connectionName));
	query.prepare(
	    QStringLiteral("SELECT id, pairing_id, received_ms, message FROM reports ORDER BY id DESC LIMIT :count"));
	query.bindValue(QStringLiteral(":count"), count);
	if (query.exec()) {
		while (query.next())
			reports.append(Report{query.value(0).toLongLong(), query.value(1).toLongLong(),
					      query.value(2).toLongLong(),
					      QJsonDocument::fromJson(query.value(3).toString().toUtf8()).object()});
	}
	return reports;
}
