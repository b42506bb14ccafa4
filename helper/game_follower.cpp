/*
 * Follows the game service's snapshot and event stream and turns each phase, privacy, music and
 * artwork item into a proposal for the plug-in, using seq to skip what was already handled. handle
 * routes an item by kind; what cannot be proposed on HOLD goes into held, one item per kind, and
 * is proposed in seq order once authorityChanged reports free. Each proposal waits in inFlight
 * under its id until acknowledged answers it or checkExpiries gives up on it, and a HOLD or epoch
 * change moves it to interrupted. Artwork without a hash is fetched, checked, converted on a
 * worker thread and stored in the cache, then handled again with the hash. Every outcome goes out
 * through report.
 */
#include "game_follower.h"

#include "artwork_cache.h"
#include "message_channel.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDateTime>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QFutureWatcher>
#include <QtConcurrent/QtConcurrentRun>
#include <QJsonArray>
#include <QPainter>
#include <QPointer>

#include <algorithm>
#include <cmath>

namespace {

qint64 nowMs()
{
	return QDateTime::currentMSecsSinceEpoch();
}

// What the plug-in shows: a JPEG of 64 to 1920 by 64 to 1080 pixels.
const int kMinSide = 64;
const int kMaxWidth = 1920;
const int kMaxHeight = 1080;
// Limit on each side as the header announces it, checked before decoding, so a small file that
// claims a huge picture is refused before it is decoded.
const int kMaxDecodedSide = 8192;

} // namespace

GameFollower::GameFollower(const QString &root, Proposer proposer, Reporter reporter, Fetcher fetcher, QObject *parent)
    : QObject(parent), root(root), proposer(std::move(proposer)), reporter(std::move(reporter)),
      fetcher(std::move(fetcher))
{
	// Ticks every 500 ms, so an expiry is reported up to half a second after expiresMs plus
	// kAckMarginMs.
	expiryTimer.setInterval(500);
	connect(&expiryTimer, &QTimer::timeout, this, &GameFollower::checkExpiries);
	expiryTimer.start();
}

void GameFollower::authorityChanged(qint64 newEpoch, bool newHold)
{
	// The first authority message is never an epoch change: there is no earlier epoch to compare.
	const bool epochChanged = authorityKnown && newEpoch != epoch;
	authorityKnown = true;
	epoch = newEpoch;
	hold = newHold;
	if (hold || epochChanged) {
		// Every HOLD drops the plug-in's queue, and a proposal of an older epoch is refused: what is
		// still in flight will not run. It is reported now, and its state waits for the next chance.
		const QHash<QString, InFlight> dropped = std::exchange(inFlight, {});
		for (auto it = dropped.begin(); it != dropped.end(); ++it) {
			report(it->item, it->action, QStringLiteral("hold"), it.key());
			interrupted.insert(it.key(), it.value());
			// Privacy never goes into held, so a dropped privacy proposal is reported as hold and
			// not proposed again. Of two items of the same kind the higher seq stays: a held music
			// at seq 7 and a dropped one at seq 5 leave seq 7.
			if (it->item.kind != QLatin1String("privacy") &&
			    (!held.contains(it->item.kind) || held.value(it->item.kind).seq < it->item.seq))
				held.insert(it->item.kind, it->item);
		}
	}
	// Not free while HOLD lasts or before any authority message: held stays for the next call.
	if (!free())
		return;
	QList<Item> waiting = held.values();
	held.clear();
	// held is ordered by kind, not by time; sorting by seq replays in game order, e.g. music seq 4
	// before phase seq 9.
	std::sort(waiting.begin(), waiting.end(), [](const Item &a, const Item &b) { return a.seq < b.seq; });
	// A replayed night phase goes through proposePhase, so it proposes privacy again before the
	// night look.
	for (const Item &item : waiting)
		handle(item);
}

void GameFollower::restart()
{
	// With lastSeq 0 and no snapshot, the new game's first snapshot is handled in full and its low
	// seq numbers are accepted.
	haveSnapshot = false;
	lastSeq = 0;
	held.clear();
	artworkSeq = 0;
	// Another game's players must not stay on the overlay of this one.
	emit playersChanged(QJsonArray());
}

void GameFollower::snapshot(const QJsonObject &snapshot)
{
	QList<Item> items;
	// A missing or non-object value adds nothing; an object without seq gets seq 0.
	const auto add = [&](const char *kind, const QJsonValue &value) {
		if (value.isObject())
			items.append(Item{QLatin1String(kind),
					  value.toObject().value(QStringLiteral("seq")).toInteger(), value.toObject()});
	};
	add("phase", snapshot.value(QStringLiteral("phase")));
	add("music", snapshot.value(QStringLiteral("music")));
	add("artwork", snapshot.value(QStringLiteral("artwork")));
	for (const QJsonValue &privacy : snapshot.value(QStringLiteral("privacy")).toArray())
		add("privacy", privacy);
	std::sort(items.begin(), items.end(), [](const Item &a, const Item &b) { return a.seq < b.seq; });
	// The table is state, not an action: the snapshot's is the current one even after a reconnection.
	emit playersChanged(
	    snapshot.value(QStringLiteral("players")).toObject().value(QStringLiteral("list")).toArray());
	// The first snapshot brings the broadcast to the game as it is; a later one (after a reconnection)
	// brings only what changed while the stream was down.
	for (const Item &item : items) {
		// Example: lastSeq 40 and a reconnection snapshot with phase seq 38 and music seq 42
		// handle only the music.
		if (!haveSnapshot || item.seq > lastSeq)
			handle(item);
	}
	haveSnapshot = true;
	// qMax keeps lastSeq from moving back when the snapshot's own seq is older or missing (0).
	lastSeq = qMax(lastSeq, snapshot.value(QStringLiteral("seq")).toInteger());
}

void GameFollower::gameEvent(const QJsonObject &event)
{
	const qint64 seq = event.value(QStringLiteral("seq")).toInteger();
	// Events before the first snapshot are dropped, as are repeats and events the snapshot already
	// covered; lastSeq moves on for every accepted event, whatever its type.
	if (!haveSnapshot || seq <= lastSeq)
		return;
	lastSeq = seq;
	const QString type = event.value(QStringLiteral("type")).toString();
	if (type == QLatin1String("players"))
		emit playersChanged(event.value(QStringLiteral("list")).toArray());
	if (type == QLatin1String("phase") || type == QLatin1String("privacy") || type == QLatin1String("music") ||
	    type == QLatin1String("artwork"))
		handle(Item{type, seq, event});
}

void GameFollower::handle(const Item &item)
{
	if (item.kind == QLatin1String("phase")) {
		proposePhase(item);
	} else if (item.kind == QLatin1String("privacy")) {
		// "at" is in milliseconds since the epoch; a missing value reads as 0 and is always past
		// its moment. A fresh request is proposed even on HOLD, since proposePrivacy only needs a
		// known epoch.
		if (nowMs() - item.data.value(QStringLiteral("at")).toInteger() > kPrivacyFreshMs)
			report(item, QStringLiteral("privacy"), QStringLiteral("skipped"), QString(),
			       QStringLiteral("the request is past its moment"));
		else
			proposePrivacy(item, QStringLiteral("privacy"));
	} else if (item.kind == QLatin1String("music")) {
		if (free())
			proposeMusic(item);
		else
			holdItem(item, QStringLiteral("music"));
	} else if (item.kind == QLatin1String("artwork")) {
		// An item held after its conversion keeps its hash, so its replay proposes it without
		// fetching again.
		if (item.data.contains(QStringLiteral("hash")))
			free() ? proposeArtwork(item) : holdItem(item, QStringLiteral("artwork"));
		else
			fetchArtwork(item);
	}
}

void GameFollower::proposePhase(const Item &item)
{
	const QString value = item.data.value(QStringLiteral("value")).toString();
	// Any other value is dropped without a report.
	if (value != QLatin1String("night") && value != QLatin1String("day"))
		return;
	const bool night = value == QLatin1String("night");
	const qint64 now = nowMs();
	// Night hides the table at once (privacy passes even a HOLD), and the night look follows.
	if (night)
		proposePrivacy(item, QStringLiteral("privacy"));
	// The privacy part has gone out already; only the phase itself waits for the HOLD to end.
	if (!free()) {
		holdItem(item, QStringLiteral("phase"));
		return;
	}
	// Night is due 250 ms after the privacy proposal, which is due now, so the table is hidden
	// before the night look is applied.
	propose(item, QStringLiteral("phase"),
		QJsonObject{{QStringLiteral("action"), QStringLiteral("phase")},
			    {QStringLiteral("night"), night},
			    {QStringLiteral("mode"), night ? QStringLiteral("closed") : QStringLiteral("open")},
			    {QStringLiteral("standby"), false}},
		night ? now + kPhaseDelayAfterPrivacyMs : now, now + kExpiresMs);
}

void GameFollower::proposePrivacy(const Item &item, const QString &action)
{
	// Without an epoch from the plug-in there is nothing a proposal could claim.
	if (!authorityKnown) {
		// Reported as hold but not kept in held, so it is never proposed later.
		report(item, action, QStringLiteral("hold"));
		return;
	}
	const qint64 now = nowMs();
	propose(item, action, QJsonObject{{QStringLiteral("action"), QStringLiteral("privacy")}}, now,
		now + kPrivacyExpiresMs);
}

void GameFollower::proposeMusic(const Item &item)
{
	// A missing or non-numeric level reads as -1 and fails the range check below.
	const double level = item.data.value(QStringLiteral("level")).toDouble(-1);
	if (!(level >= 0.0 && level <= 1.0)) {
		report(item, QStringLiteral("music"), QStringLiteral("skipped"), QString(),
		       QStringLiteral("no level from 0 to 1"));
		return;
	}
	const qint64 now = nowMs();
	// The game's level is relative to the operator's own music level.
	propose(item, QStringLiteral("music"),
		QJsonObject{{QStringLiteral("action"), QString()}, {QStringLiteral("gain"), level}}, now,
		now + kMusicExpiresMs);
}

void GameFollower::fetchArtwork(const Item &item)
{
	// Set before the fetch starts: only the fetch whose seq still matches artworkSeq may go on, so
	// a newer artwork item overrides an older one.
	artworkSeq = item.seq;
	const QString path = item.data.value(QStringLiteral("url")).toString();
	// The fetcher may call back after the follower is destroyed; the guarded pointer is null then.
	QPointer<GameFollower> self(this);
	fetcher(path, kMaxArtworkBytes,
		[self, item](const QByteArray &bytes, const QByteArray &contentType, const QString &error) {
			if (!self)
				return;
			const QString action = QStringLiteral("artwork");
			if (item.seq != self->artworkSeq) {
				self->report(item, action, QStringLiteral("skipped"), QString(),
					     QStringLiteral("a newer artwork replaced it"));
				return;
			}
			if (!error.isEmpty()) {
				self->report(item, action, QStringLiteral("skipped"), QString(), error);
				return;
			}
			const QString expectedHash = item.data.value(QStringLiteral("sha256")).toString();
			const QByteArray expectedType =
			    item.data.value(QStringLiteral("contentType")).toString().toLatin1();
			// Size, SHA-256 and content type must all match the event. The header's type loses its
			// parameters and case, e.g. "image/PNG; charset=x" becomes "image/png".
			if (bytes.size() != item.data.value(QStringLiteral("bytes")).toInteger() ||
			    QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex()) !=
				expectedHash ||
			    contentType.split(';').first().trimmed().toLower() != expectedType) {
				self->report(item, action, QStringLiteral("skipped"), QString(),
					     QStringLiteral("the picture is not the one the event announced"));
				return;
			}
			self->convertArtwork(item, bytes, expectedType);
		});
}

void GameFollower::convertArtwork(const Item &item, const QByteArray &bytes, const QByteArray &contentType)
{
	// Decoding and scaling a phone's photo takes longer than the plug-in waits for a heartbeat: it
	// runs on a worker thread, and its result comes back to this one. The watcher goes with the
	// follower, so a result never reaches one that is gone.
	struct Converted {
		QByteArray jpeg;
		QString why;
	};
	// Parented to the follower, so the watcher and its connection go with it.
	auto *conversion = new QFutureWatcher<Converted>(this);
	connect(conversion, &QFutureWatcher<Converted>::finished, this, [this, conversion, item] {
		// The result is copied before the watcher is scheduled for deletion.
		const Converted converted = conversion->result();
		conversion->deleteLater();
		const QString action = QStringLiteral("artwork");
		// Checked again: a newer artwork item may have come in while the worker ran.
		if (item.seq != artworkSeq) {
			report(item, action, QStringLiteral("skipped"), QString(),
			       QStringLiteral("a newer artwork replaced it"));
			return;
		}
		QString why = converted.why;
		// Storing is tried only for a non-empty JPEG; otherwise the worker's reason is the one
		// reported.
		const QString hash =
		    converted.jpeg.isEmpty() ? QString() : ArtworkCache::store(root, converted.jpeg, &why);
		if (hash.isEmpty()) {
			report(item, action, QStringLiteral("skipped"), QString(), why.left(200));
			return;
		}
		Item cached = item;
		cached.data.insert(QStringLiteral("hash"), hash);
		// With the hash present, handle proposes the artwork or holds it.
		handle(cached);
	});
	// The worker gets copies of the bytes and type and calls only the static cachePicture,
	// touching no member of the follower.
	conversion->setFuture(QtConcurrent::run([bytes, contentType] {
		Converted converted;
		converted.jpeg = cachePicture(bytes, contentType, &converted.why);
		return converted;
	}));
}

void GameFollower::proposeArtwork(const Item &item)
{
	const qint64 now = nowMs();
	propose(item, QStringLiteral("artwork"),
		QJsonObject{{QStringLiteral("action"), QStringLiteral("artwork")},
			    {QStringLiteral("hash"), item.data.value(QStringLiteral("hash")).toString()}},
		now, now + kArtworkExpiresMs);
}

void GameFollower::holdItem(const Item &item, const QString &action)
{
	// Replaces whatever of the same kind was held: only the latest waits.
	held.insert(item.kind, item);
	report(item, action, QStringLiteral("hold"));
}

QString GameFollower::propose(const Item &item, const QString &action, QJsonObject keys, qint64 dueMs, qint64 expiresMs)
{
	// Both times are milliseconds since the epoch, as nowMs gives them.
	keys.insert(QStringLiteral("due"), dueMs);
	keys.insert(QStringLiteral("expires"), expiresMs);
	const QString id = proposer(keys);
	// The id the proposer returns is the key under which acknowledged finds this entry.
	inFlight.insert(id, InFlight{item, action, expiresMs});
	return id;
}

void GameFollower::acknowledged(const QString &id, bool success, qint64 ackEpoch)
{
	const QString result = success ? QStringLiteral("applied") : QStringLiteral("refused");
	if (inFlight.contains(id)) {
		const InFlight done = inFlight.take(id);
		report(done.item, done.action, result, id, QString(), ackEpoch);
		return;
	}
	if (interrupted.contains(id)) {
		// It ran after all, just before the HOLD: its state must not be proposed again.
		const InFlight done = interrupted.take(id);
		report(done.item, done.action, result, id, QString(), ackEpoch);
		// The held item is dropped only when it is this very item; a newer one of the same kind
		// stays held.
		if (success && held.value(done.item.kind).seq == done.item.seq)
			held.remove(done.item.kind);
	}
}

void GameFollower::report(const Item &item, const QString &action, const QString &result, const QString &proposal,
			  const QString &reason, qint64 reportEpoch)
{
	// seq is the game's number of the item, so the service can match the outcome to its event.
	QJsonObject message{{QStringLiteral("type"), QStringLiteral("ack")},
			    {QStringLiteral("seq"), item.seq},
			    {QStringLiteral("action"), action},
			    {QStringLiteral("result"), result},
			    {QStringLiteral("at"), nowMs()}};
	// The epoch the plug-in executed under, or else the one it told us last.
	if (reportEpoch >= 0)
		message.insert(QStringLiteral("epoch"), reportEpoch);
	else if (authorityKnown)
		message.insert(QStringLiteral("epoch"), epoch);
	if (!proposal.isEmpty())
		message.insert(QStringLiteral("proposal"), proposal);
	if (!reason.isEmpty())
		message.insert(QStringLiteral("reason"), reason.left(200));
	// The operator's log says why an event of the game changed nothing on the broadcast.
	if (result == QLatin1String("skipped"))
		StdoutChannel::diagnostic(
		    QStringLiteral("game: %1 (seq %2) skipped: %3").arg(action).arg(item.seq).arg(reason.left(200)));
	// Every outcome, including hold, skipped and expired, reaches the service through reporter.
	reporter(message);
}

void GameFollower::checkExpiries()
{
	const qint64 now = nowMs();
	for (auto it = inFlight.begin(); it != inFlight.end();) {
		// Example: a music proposal expiring at T+5000 is reported expired on the first tick after
		// T+7000.
		if (now > it->expiresMs + kAckMarginMs) {
			report(it->item, it->action, QStringLiteral("expired"), it.key());
			it = inFlight.erase(it);
		} else {
			++it;
		}
	}
	// Interrupted entries were already reported as hold; past their expiry no ack can come, so
	// they go without a report.
	for (auto it = interrupted.begin(); it != interrupted.end();)
		it = now > it->expiresMs + kAckMarginMs ? interrupted.erase(it) : std::next(it);
}

QByteArray GameFollower::cachePicture(const QByteArray &bytes, const QByteArray &contentType, QString *error)
{
	QByteArray format;
	// A format is picked only when the declared type and the file's leading bytes agree.
	if (contentType == "image/jpeg" && bytes.startsWith("\xff\xd8\xff"))
		format = "jpeg";
	else if (contentType == "image/png" && bytes.startsWith("\x89PNG\r\n\x1a\n"))
		format = "png";
	// Checked here too, as the function is public and may be given any bytes.
	if (format.isEmpty() || bytes.size() > kMaxArtworkBytes) {
		*error = QStringLiteral("not a PNG or JPEG picture of at most 8 MiB");
		return QByteArray();
	}
	QBuffer buffer;
	buffer.setData(bytes);
	buffer.open(QIODevice::ReadOnly);
	QImageReader reader(&buffer, format);
	// The reader keeps the declared format and does not guess another from the content.
	reader.setDecideFormatFromContent(false);
	const QSize size = reader.size();
	// The size comes from the header, before any pixel is decoded.
	if (!size.isValid() || size.isEmpty() || size.width() > kMaxDecodedSide || size.height() > kMaxDecodedSide) {
		*error = QStringLiteral("the picture's size is missing or too large");
		return QByteArray();
	}
	const QImage image = reader.read();
	if (image.isNull()) {
		*error = QStringLiteral("the picture does not decode");
		return QByteArray();
	}
	const bool fits = size.width() >= kMinSide && size.height() >= kMinSide && size.width() <= kMaxWidth &&
			  size.height() <= kMaxHeight;
	// A JPEG already in range is kept byte for byte, so the stored hash is the one the event
	// announced.
	if (format == "jpeg" && fits)
		return bytes;

	// Example: 4000 x 3000 gives min(1, 0.48, 0.36) = 0.36 and a target of 1440 x 1080.
	double scale = std::min({1.0, double(kMaxWidth) / size.width(), double(kMaxHeight) / size.height()});
	// Too small after that: e.g. 32 x 48 gives scale max(2, 1.33) = 2, so 64 x 96.
	if (size.width() * scale < kMinSide || size.height() * scale < kMinSide)
		scale = std::max(double(kMinSide) / size.width(), double(kMinSide) / size.height());
	const QSize target(int(std::lround(size.width() * scale)), int(std::lround(size.height() * scale)));
	// A picture too long for both limits is refused: 8000 x 100 ends at scale 0.64, 5120 x 64,
	// wider than 1920.
	if (target.width() < kMinSide || target.height() < kMinSide || target.width() > kMaxWidth ||
	    target.height() > kMaxHeight) {
		*error = QStringLiteral("the picture's proportions do not fit the broadcast");
		return QByteArray();
	}
	// JPEG has no transparency: what was transparent shows black, as over the night curtain.
	QImage flat(target, QImage::Format_RGB32);
	flat.fill(Qt::black);
	QPainter painter(&flat);
	painter.setRenderHint(QPainter::SmoothPixmapTransform);
	// Both sides use the same scale, so the picture keeps its proportions up to rounding.
	painter.drawImage(QRect(QPoint(0, 0), target), image);
	painter.end();
	QByteArray jpeg;
	QBuffer out(&jpeg);
	out.open(QIODevice::WriteOnly);
	QImageWriter writer(&out, "jpeg");
	writer.setQuality(90);
	if (!writer.write(flat)) {
		*error = QStringLiteral("the picture could not be encoded: %1").arg(writer.errorString());
		return QByteArray();
	}
	return jpeg;
}
