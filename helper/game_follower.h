#pragma once

#include <QByteArray>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>

// Turns the game's events into proposals for the plug-in, each event at most once: night (privacy at
// once, then the night phase), day, a privacy request, the artwork the host chose (fetched, checked
// and put in the pilot's artwork cache first) and the music level. Players lead to no proposal; the
// table is passed on as it is for the player-row page.
// What the plug-in cannot take while on HOLD is reported as such and the latest of each kind is
// proposed when the HOLD ends; every outcome goes back to the service as an acknowledgement.
class GameFollower : public QObject {
	Q_OBJECT

public:
	using Proposer = std::function<QString(const QJsonObject &keys)>;
	using Reporter = std::function<void(const QJsonObject &message)>;
	using FetchDone =
	    std::function<void(const QByteArray &bytes, const QByteArray &contentType, const QString &error)>;
	using Fetcher = std::function<void(const QString &path, qint64 maxBytes, FetchDone done)>;

	GameFollower(const QString &root, Proposer proposer, Reporter reporter, Fetcher fetcher,
		     QObject *parent = nullptr);

	void authorityChanged(qint64 epoch, bool hold);
	// A new pairing: its game's events are numbered from its own start.
	void restart();
	void snapshot(const QJsonObject &snapshot);
	void gameEvent(const QJsonObject &event);
	void acknowledged(const QString &id, bool success, qint64 epoch);

	static constexpr int kPrivacyExpiresMs = 5000;
	static constexpr int kPhaseDelayAfterPrivacyMs = 250;
	static constexpr int kExpiresMs = 10000;
	static constexpr int kMusicExpiresMs = 5000;
	static constexpr int kArtworkExpiresMs = 15000;
	// A privacy request older than this is past its moment.
	static constexpr qint64 kPrivacyFreshMs = 10000;
	// The plug-in acknowledges within its tick; past "expires" and this margin nothing will come.
	static constexpr qint64 kAckMarginMs = 2000;
	static constexpr qint64 kMaxArtworkBytes = 8 * 1024 * 1024;

	// The cache's picture for artwork bytes as the service sent them: the bytes themselves when they
	// are a JPEG the plug-in can show, otherwise a JPEG re-encoded to fit 1920 x 1080 (and no smaller
	// than 64 pixels a side). Empty with *error when the bytes are not the picture they claim to be.
	static QByteArray cachePicture(const QByteArray &bytes, const QByteArray &contentType, QString *error);

signals:
	// The game's whole table as the service last reported it (empty before a game has players).
	void playersChanged(const QJsonArray &list);

private:
	struct Item {
		QString kind; // "phase", "privacy", "music", "artwork"
		qint64 seq = 0;
		QJsonObject data;
	};
	struct InFlight {
		Item item;
		QString action;
		qint64 expiresMs = 0;
	};

	bool free() const { return authorityKnown && !hold; }
	void handle(const Item &item);
	void proposePhase(const Item &item);
	void proposePrivacy(const Item &item, const QString &action);
	void proposeMusic(const Item &item);
	void fetchArtwork(const Item &item);
	// The fetched picture made the cache's JPEG off this thread, then stored and proposed.
	void convertArtwork(const Item &item, const QByteArray &bytes, const QByteArray &contentType);
	void proposeArtwork(const Item &item);
	void holdItem(const Item &item, const QString &action);
	QString propose(const Item &item, const QString &action, QJsonObject keys, qint64 dueMs, qint64 expiresMs);
	void report(const Item &item, const QString &action, const QString &result, const QString &proposal = QString(),
		    const QString &reason = QString(), qint64 reportEpoch = -1);
	void checkExpiries();

	QString root;
	Proposer proposer;
	Reporter reporter;
	Fetcher fetcher;

	bool authorityKnown = false;
	qint64 epoch = 0;
	bool hold = true;
	bool haveSnapshot = false;
	qint64 lastSeq = 0;
	QHash<QString, InFlight> inFlight;
	// Proposals the plug-in dropped with its queue when it went on HOLD; a late ack still counts.
	QHash<QString, InFlight> interrupted;
	QMap<QString, Item> held; // the latest item of each kind waiting for the HOLD to end
	qint64 artworkSeq = 0;    // the artwork being fetched; an older fetch that finishes late is dropped
	QTimer expiryTimer;
};
