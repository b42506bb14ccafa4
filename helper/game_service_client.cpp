/*
 * Connects the helper to the game service over HTTPS and a WebSocket. Starting loads the stored
 * device key: a key with the expected prefix opens the event stream at once, otherwise device-code
 * pairing runs, with requestCode, then pollToken at each interval until keyIssued keeps a key and
 * opens the stream. The stream's first snapshot makes it live; events are then passed on and
 * queued reports flushed. A close either forgets the key, stops on being replaced, or checks the
 * key and reconnects with doubling backoff. A 250 ms watchdog pings a live stream, drops one that
 * stays silent or never opens, and asks the plug-in to hold once the grace runs out; guard bounds
 * every HTTP reply in size and time.
 */
#include "game_service_client.h"

#include "key_store.h"
#include "message_channel.h"

#include <QFile>
#include <QHostAddress>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QWebSocket>

namespace {

// The grant type sent with the device code on each poll.
const char *const kDeviceGrant = "urn:ietf:params:oauth:grant-type:device_code";
const int kReplacedClose = 4409; // a newer stream of ours took over: do not fight it
// Name of the reply property where guard records why it aborted; failure reads it before anything
// else, as the abort itself reports only a cancellation.
const char *const kFailureProperty = "vtFailure";

// The JSON answer of a reply; nothing of one that was cut short.
QJsonObject replyJson(QNetworkReply *reply)
{
	// An unopened or cancelled reply, or one with more waiting than the limit, gives an empty
	// object, so every field read from it is empty and callers treat it as failure.
	if (!reply->isOpen() || reply->error() == QNetworkReply::OperationCanceledError ||
	    reply->bytesAvailable() > GameServiceClient::kMaxMessageBytes)
		return QJsonObject();
	return QJsonDocument::fromJson(reply->read(GameServiceClient::kMaxMessageBytes)).object();
}

// An error code of the service's for the log: it is the service's text, so only as a plain word.
QString printableError(const QString &error)
{
	// Example: "slow_down" is printed as it is; "Bad Code" or anything over 64 characters is
	// replaced.
	static const QRegularExpression word(QStringLiteral("^[a-z_]{1,64}$"));
	return word.match(error).hasMatch() ? error : QStringLiteral("an error the helper does not know");
}

int statusOf(QNetworkReply *reply)
{
	// 0 when no HTTP status came, e.g. when the connection failed.
	return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

} // namespace

bool GameServiceClient::usableBackend(const QString &text, QUrl *base, QString *why)
{
	const QUrl url(text, QUrl::StrictMode);
	if (!url.isValid() || url.host().isEmpty()) {
		*why = QStringLiteral("not a URL with a host");
		return false;
	}
	if (!url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment()) {
		*why = QStringLiteral("a backend URL carries no user, query or fragment");
		return false;
	}
	const QString scheme = url.scheme().toLower();
	if (scheme == QLatin1String("http")) {
		const QHostAddress address(url.host());
		const bool loopback = url.host().compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0 ||
				      (!address.isNull() && address.isLoopback());
		if (!loopback) {
			*why = QStringLiteral("plain http is accepted for a loopback host only");
			return false;
		}
	} else if (scheme != QLatin1String("https")) {
		*why = QStringLiteral("the scheme must be https (or http on loopback)");
		return false;
	}
	*base = url.adjusted(QUrl::StripTrailingSlash);
	return true;
}

GameServiceClient::GameServiceClient(const QUrl &base, KeyStore *keys, const QString &caFile, QObject *parent)
    : QObject(parent), base(base), keys(keys), tls(QSslConfiguration::defaultConfiguration())
{
	// Peer verification stays on whatever happens; a test authority is added to the system's, never
	// put in their place.
	tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
	if (!caFile.isEmpty()) {
		const QList<QSslCertificate> extra = QSslCertificate::fromPath(caFile);
		// An empty file is only logged: the system's authorities stay in place either way.
		if (extra.isEmpty())
			StdoutChannel::diagnostic(QStringLiteral("game service: no certificate in %1").arg(caFile));
		tls.addCaCertificates(extra);
	}
	// Redirects are not followed, so the bearer key goes only to the base URL; failure reports a
	// 3xx status as a redirect.
	network.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
	network.setStrictTransportSecurityEnabled(true);

	pairingTimer.setSingleShot(true);
	// A coarse timer may fire up to 5 % early, and a poll sooner than the service's interval is
	// answered with slow_down and five seconds more to wait.
	pairingTimer.setTimerType(Qt::PreciseTimer);
	reconnectTimer.setSingleShot(true);
	connect(&reconnectTimer, &QTimer::timeout, this, &GameServiceClient::connectStream);
	watchdog.setInterval(250);
	connect(&watchdog, &QTimer::timeout, this, &GameServiceClient::watch);

	connect(keys, &KeyStore::loaded, this, [this](const QByteArray &stored, const QString &error) {
		if (!error.isEmpty())
			StdoutChannel::diagnostic(
			    QStringLiteral("game service: cannot read the device key: %1").arg(error));
		// Anything without the prefix, including an empty key after a read error, starts pairing.
		if (stored.startsWith("vtk_")) {
			key = stored;
			// The grace for reaching the service runs from now: this key was authorised before.
			sinceAlive.start();
			connectStream();
		} else {
			requestCode();
		}
	});
	connect(keys, &KeyStore::saved, this, [](bool ok, const QString &error) {
		if (!ok)
			StdoutChannel::diagnostic(
			    QStringLiteral("game service: the device key could not be stored (%1); "
					   "it lives in memory until the helper ends")
				.arg(error));
	});
}

GameServiceClient::~GameServiceClient()
{
	if (socket) {
		// Disconnected first, so the abort does not call streamClosed on a client being destroyed.
		socket->disconnect(this);
		socket->abort();
	}
	// The key's bytes are overwritten before the buffer is released.
	key.fill('\0');
}

void GameServiceClient::start()
{
	if (started)
		return;
	started = true;
	StdoutChannel::diagnostic(QStringLiteral("game service: %1, key %2")
				      .arg(base.toString(), keys->persistent()
								? QStringLiteral("in the system's credential store")
								: QStringLiteral("in memory only")));
	watchdog.start();
	// The answer comes through KeyStore::loaded, handled in the constructor.
	keys->load();
}

QUrl GameServiceClient::endpoint(const QString &path) const
{
	QUrl url = base;
	url.setPath(base.path() + path);
	return url;
}

QNetworkRequest GameServiceClient::request(const QString &path, bool withKey) const
{
	QNetworkRequest request(endpoint(path));
	request.setSslConfiguration(tls);
	request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
	// Qt's transfer timeout ends a request only after that long without data; guard adds the
	// overall deadline.
	request.setTransferTimeout(10000);
	if (withKey)
		request.setRawHeader("Authorization", "Bearer " + key);
	return request;
}

QNetworkReply *GameServiceClient::postJson(const QString &path, const QJsonObject &body)
{
	QNetworkRequest post = request(path, false);
	post.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
	QNetworkReply *reply = network.post(post, QJsonDocument(body).toJson(QJsonDocument::Compact));
	guard(reply, kMaxMessageBytes, requestDeadlineMs);
	return reply;
}

void GameServiceClient::setRequestDeadline(int ms)
{
	requestDeadlineMs = ms;
	fetchDeadlineMs = ms;
}

void GameServiceClient::guard(QNetworkReply *reply, qint64 maxBytes, int deadlineMs)
{
	// The reply buffers whatever comes until it is read: a service that answers without end must
	// not fill the helper's memory, nor keep it waiting for ever with a byte now and then.
	const auto stop = [reply](const QString &why) {
		if (reply->isFinished())
			return;
		reply->setProperty(kFailureProperty, why);
		reply->abort();
	};
	// The timer's context is the reply, so the deadline dies with the reply and never touches a
	// deleted one.
	QTimer::singleShot(deadlineMs, reply, [stop, deadlineMs] {
		stop(QStringLiteral("no complete answer within %1 ms").arg(deadlineMs));
	});
	connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, stop, maxBytes] {
		// A missing Content-Length reads as 0 and passes; the checks below catch what actually
		// arrives.
		const qint64 announced = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong();
		if (announced > maxBytes)
			stop(QStringLiteral("larger than %1 bytes (%2 announced)").arg(maxBytes).arg(announced));
	});
	// Progress is reported at intervals only: what waits unread is looked at on every arrival and at the
	// end, and the reply holds no more than that limit and a little unread.
	reply->setReadBufferSize(maxBytes + 64 * 1024);
	const auto tooLarge = [reply, stop, maxBytes] {
		if (reply->bytesAvailable() > maxBytes)
			stop(QStringLiteral("larger than %1 bytes").arg(maxBytes));
	};
	connect(reply, &QNetworkReply::readyRead, reply, tooLarge);
	connect(reply, &QNetworkReply::downloadProgress, reply, [stop, maxBytes](qint64 received, qint64) {
		if (received > maxBytes)
			stop(QStringLiteral("larger than %1 bytes").arg(maxBytes));
	});
	// At the end, data over the limit that no earlier check caught is recorded as a failure, so
	// failure reports it.
	connect(reply, &QNetworkReply::finished, reply, [reply, maxBytes] {
		if (reply->isOpen() && reply->bytesAvailable() > maxBytes &&
		    !reply->property(kFailureProperty).isValid())
			reply->setProperty(kFailureProperty, QStringLiteral("larger than %1 bytes").arg(maxBytes));
	});
}

QString GameServiceClient::failure(QNetworkReply *reply)
{
	const QVariant recorded = reply->property(kFailureProperty);
	if (recorded.isValid())
		return recorded.toString();
	const int status = statusOf(reply);
	// Order matters: a recorded abort reason first, then a redirect, which is no network error
	// with manual redirects, then other errors, then any status but 200.
	if (status >= 300 && status < 400)
		return QStringLiteral("HTTP %1, a redirect, not followed").arg(status);
	if (reply->error() != QNetworkReply::NoError)
		return reply->errorString();
	if (status != 200)
		return QStringLiteral("HTTP %1").arg(status);
	return QString();
}

void GameServiceClient::note(const QString &text)
{
	// A repeated message is printed once until a different one comes.
	if (text == lastNote)
		return;
	lastNote = text;
	StdoutChannel::diagnostic(text);
}

// Pairing ------------------------------------------------------------------------------------------

void GameServiceClient::requestCode()
{
	// Disconnecting removes whichever slot was attached, pollToken or requestCode, so the timer
	// runs one handler.
	pairingTimer.stop();
	pairingTimer.disconnect();
	deviceCode.clear();
	QNetworkReply *reply = postJson(QStringLiteral("/v1/device/code"),
					{{QStringLiteral("client_name"), QStringLiteral("Vantorra Broadcast")}});
	connect(reply, &QNetworkReply::finished, this, [this, reply] {
		reply->deleteLater();
		const QJsonObject body = replyJson(reply);
		const QString userCode = body.value(QStringLiteral("user_code")).toString();
		if (statusOf(reply) != 200 || body.value(QStringLiteral("device_code")).toString().isEmpty() ||
		    userCode.isEmpty() || userCode.size() > 16) {
			// On 429, Retry-After in seconds clamped to 1..120: "30" waits 30000 ms, a missing or
			// non-numeric value 1000 ms. Otherwise the current backoff, which then doubles up to
			// kMaxBackoffMs.
			const int retryMs = statusOf(reply) == 429
						? qBound(1, reply->rawHeader("Retry-After").toInt(), 120) * 1000
						: backoffMs;
			backoffMs = qMin(backoffMs * 2, kMaxBackoffMs);
			const QString why = failure(reply);
			StdoutChannel::diagnostic(
			    QStringLiteral("game service: no device code (%1); again in %2 ms")
				.arg(why.isEmpty() ? QStringLiteral("no usable code in the answer") : why)
				.arg(retryMs));
			setStatus(QStringLiteral("Нет связи с игрой"));
			connect(&pairingTimer, &QTimer::timeout, this, &GameServiceClient::requestCode);
			pairingTimer.start(retryMs);
			return;
		}
		backoffMs = kFirstBackoffMs;
		deviceCode = body.value(QStringLiteral("device_code")).toString();
		// interval is clamped to 1..60 s (default 5 s), expires_in to 10..3600 s (default 120 s).
		pollIntervalMs = qBound(1, body.value(QStringLiteral("interval")).toInt(5), 60) * 1000;
		codeLifetimeMs = qBound(10, body.value(QStringLiteral("expires_in")).toInt(120), 3600) * 1000LL;
		codeAge.start();
		setStatus(QStringLiteral("Код: %1").arg(userCode));
		connect(&pairingTimer, &QTimer::timeout, this, &GameServiceClient::pollToken);
		pairingTimer.start(pollIntervalMs);
	});
}

void GameServiceClient::pollToken()
{
	// An expired code cannot be granted: a new one is asked for.
	if (codeAge.elapsed() > codeLifetimeMs) {
		requestCode();
		return;
	}
	QNetworkReply *reply =
	    postJson(QStringLiteral("/v1/device/token"), {{QStringLiteral("grant_type"), QLatin1String(kDeviceGrant)},
							  {QStringLiteral("device_code"), deviceCode}});
	connect(reply, &QNetworkReply::finished, this, [this, reply] {
		reply->deleteLater();
		const QJsonObject body = replyJson(reply);
		const QString error = body.value(QStringLiteral("error")).toString();
		const QString failed = failure(reply);
		// An answer cut short (too large, too slow) is no answer, whatever its status said.
		if (statusOf(reply) == 200 && failed.isEmpty()) {
			// The token is checked in keyIssued; a missing one arrives empty and fails there.
			keyIssued(body.value(QStringLiteral("access_token")).toString().toLatin1());
			return;
		}
		if (error == QLatin1String("expired_token") || error == QLatin1String("invalid_grant")) {
			requestCode();
			return;
		}
		if (error == QLatin1String("access_denied")) {
			setStatus(QStringLiteral("Код отклонён ведущим"));
			// Polling stops; after kDeniedPauseMs a new code is asked for.
			pairingTimer.disconnect();
			connect(&pairingTimer, &QTimer::timeout, this, &GameServiceClient::requestCode);
			pairingTimer.start(kDeniedPauseMs);
			return;
		}
		// slow_down: the larger of the current interval plus 5 s and the service's interval, at
		// most 120 s. E.g. 5000 ms and interval 10 gives 10000 ms; interval 20 gives 20000 ms.
		if (error == QLatin1String("slow_down"))
			pollIntervalMs = qBound(pollIntervalMs + 5000,
						body.value(QStringLiteral("interval")).toInt(0) * 1000, 120000);
		else if (error != QLatin1String("authorization_pending"))
			note(QStringLiteral("game service: polling for the key failed (%1)")
				 .arg(error.isEmpty() ? failed : printableError(error)));
		// Pending, slowed down, or a passing failure: ask again after the interval.
		pairingTimer.start(pollIntervalMs);
	});
}

void GameServiceClient::keyIssued(const QByteArray &issued)
{
	pairingTimer.stop();
	pairingTimer.disconnect();
	deviceCode.clear();
	// A key needs the prefix and at most 256 bytes; an empty token fails here and pairing starts
	// over.
	if (!issued.startsWith("vtk_") || issued.size() > 256) {
		StdoutChannel::diagnostic(QStringLiteral("game service: the token answer holds no usable key"));
		requestCode();
		return;
	}
	key = issued;
	// The outcome comes through KeyStore::saved; on failure the key lives on in memory only.
	keys->save(key);
	StdoutChannel::diagnostic(QStringLiteral("game service: paired"));
	emit paired();
	// The grace runs from the pairing, and holdSent is cleared so a later outage asks the plug-in
	// to hold again.
	sinceAlive.start();
	holdSent = false;
	connectStream();
}

// The stream ---------------------------------------------------------------------------------------

void GameServiceClient::connectStream()
{
	// One socket at a time, and none without a key.
	if (key.isEmpty() || socket)
		return;
	// live turns true only with the stream's snapshot.
	live = false;
	revokedByService = false;
	QUrl url = endpoint(QStringLiteral("/v1/events"));
	// https gives wss, anything else ws.
	url.setScheme(base.scheme().toLower() == QLatin1String("https") ? QStringLiteral("wss") : QStringLiteral("ws"));
	QNetworkRequest open(url);
	open.setRawHeader("Authorization", "Bearer " + key);
	socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
	socket->setSslConfiguration(tls);
	// A frame is refused by its header already, before its bytes are buffered.
	socket->setMaxAllowedIncomingMessageSize(kMaxMessageBytes);
	socket->setMaxAllowedIncomingFrameSize(kMaxMessageBytes);
	connect(socket, &QWebSocket::textMessageReceived, this, &GameServiceClient::streamMessage);
	connect(socket, &QWebSocket::binaryMessageReceived, this, [this](const QByteArray &bytes) {
		StdoutChannel::diagnostic(
		    QStringLiteral("game service: a binary message (%1 bytes) on the stream; dropping the stream")
			.arg(bytes.size()));
		dropStream();
	});
	// A pong counts as a sign of life for the watchdog's grace.
	connect(socket, &QWebSocket::pong, this, [this] { sinceAlive.start(); });
	connect(socket, &QWebSocket::disconnected, this, &GameServiceClient::streamClosed);
	sincePing.start();
	// watch measures the handshake from this moment against requestDeadlineMs.
	sinceOpen.start();
	ignoredMessageNoted = false;
	socket->open(open);
}

void GameServiceClient::dropStream()
{
	// Kept aside: the abort may emit disconnected at once, and streamClosed then clears socket.
	QWebSocket *stale = socket;
	if (!stale)
		return;
	stale->abort();
	// A socket still connecting says nothing when aborted: close the books on it here.
	if (socket == stale) {
		// Disconnected so a disconnected signal that still comes later cannot close the books a
		// second time.
		stale->disconnect(this);
		streamClosed();
	}
}

void GameServiceClient::streamMessage(const QString &text)
{
	// Text that is not JSON, or not an object, gives an empty type and lands in the branch below.
	const QJsonObject message = QJsonDocument::fromJson(text.toUtf8()).object();
	const QString type = message.value(QStringLiteral("type")).toString();
	if (type.isEmpty()) {
		// Once a stream: a service that sends nothing else must not flood the plug-in's log.
		if (!ignoredMessageNoted)
			StdoutChannel::diagnostic(
			    QStringLiteral("game service: ignoring a stream message that is not a "
					   "JSON object with a type (%1 bytes)")
				.arg(text.size()));
		ignoredMessageNoted = true;
		return;
	}
	// Any message with a type counts as a sign of life.
	sinceAlive.start();
	if (type == QLatin1String("revoked")) {
		// Only noted here: the close that follows makes streamClosed forget the key.
		revokedByService = true;
		return;
	}
	if (type == QLatin1String("snapshot")) {
		live = true;
		// The backoff resets only on a snapshot, not on a bare open that then fails.
		backoffMs = kFirstBackoffMs;
		holdSent = false;
		setStatus(QStringLiteral("Игра подключена"));
		// Reports queued while the stream was down go out before the follower handles the new
		// snapshot.
		flushReports();
		emit snapshotReceived(message);
		return;
	}
	// Events before the stream's snapshot are dropped.
	if (live)
		emit eventReceived(message);
}

void GameServiceClient::streamClosed()
{
	QWebSocket *closed = socket;
	if (!closed)
		return;
	// Cleared first, so a second call returns at once and connectStream may open a new socket.
	socket = nullptr;
	const bool wasLive = live;
	live = false;
	const int code = int(closed->closeCode());
	const QString reason =
	    (closed->closeReason().isEmpty() ? closed->errorString() : closed->closeReason()).left(200);
	closed->deleteLater();
	// The service's revoked message, or close code 4403 or 4401, ends the key and starts pairing
	// over.
	if (revokedByService || code == 4403 || code == 4401) {
		keyRevoked();
		return;
	}
	if (code == kReplacedClose) {
		// While replaced is set, watch and scheduleReconnect return at once: neither reconnects
		// nor asks for a hold.
		replaced = true;
		StdoutChannel::diagnostic(QStringLiteral("game service: another stream took this key over"));
		return;
	}
	if (wasLive) {
		// Cleared so the next failure is printed even if its text repeats an earlier note.
		lastNote.clear();
		StdoutChannel::diagnostic(
		    QStringLiteral("game service: the stream closed (%1 %2); reconnecting").arg(code).arg(reason));
	} else {
		note(QStringLiteral("game service: the stream did not open (%1)").arg(reason));
	}
	// A refused handshake looks like any other failure: ask whether the key itself still holds.
	checkKey();
}

void GameServiceClient::checkKey()
{
	if (key.isEmpty())
		return;
	QNetworkReply *reply = network.get(request(QStringLiteral("/v1/pairing"), true));
	guard(reply, kMaxMessageBytes, requestDeadlineMs);
	connect(reply, &QNetworkReply::finished, this, [this, reply] {
		reply->deleteLater();
		// Only 401 counts as revoked; any other answer, success included, leads to a reconnect
		// after the backoff.
		if (statusOf(reply) == 401) {
			keyRevoked();
			return;
		}
		const QString why = failure(reply);
		if (!why.isEmpty())
			note(QStringLiteral("game service: cannot ask after the key (%1); trying again").arg(why));
		scheduleReconnect();
	});
}

void GameServiceClient::keyRevoked()
{
	if (key.isEmpty())
		return;
	StdoutChannel::diagnostic(QStringLiteral("game service: the host unpaired this broadcast; pairing again"));
	// The bytes are zeroed before the key is emptied; an empty key makes connectStream, checkKey
	// and watch do nothing.
	key.fill('\0');
	key.clear();
	keys->forget();
	holdOnce(QStringLiteral("Трансляция отключена от игры"));
	reconnectTimer.stop();
	// keyRevoked returns at once once the key is empty, so a second revocation signal changes
	// nothing.
	requestCode();
}

void GameServiceClient::scheduleReconnect()
{
	if (key.isEmpty() || replaced)
		return;
	// Each reconnect waits the current backoff, which then doubles up to kMaxBackoffMs until a
	// snapshot resets it.
	reconnectTimer.start(backoffMs);
	backoffMs = qMin(backoffMs * 2, kMaxBackoffMs);
}

void GameServiceClient::watch()
{
	if (key.isEmpty() || replaced)
		return;
	// Only a live stream is pinged, at most once each kPingIntervalMs.
	if (socket && live && sincePing.elapsed() >= kPingIntervalMs) {
		sincePing.start();
		socket->ping();
	}
	// A handshake that trickles in would keep the stream opening for ever.
	if (socket && !live && sinceOpen.elapsed() > requestDeadlineMs) {
		// A stream not live within requestDeadlineMs of opening is dropped, which leads through
		// streamClosed to a key check and a reconnect.
		StdoutChannel::diagnostic(
		    QStringLiteral("game service: the stream did not open within %1 ms; trying again")
			.arg(requestDeadlineMs));
		dropStream();
	}
	// Within the grace since the last sign of life nothing more is done.
	if (sinceAlive.elapsed() <= kGraceMs)
		return;
	// Silent beyond the grace: a stream that still looks open is dead all the same.
	if (socket && live) {
		StdoutChannel::diagnostic(
		    QStringLiteral("game service: nothing from the stream for %1 ms; dropping it").arg(kGraceMs));
		dropStream();
	}
	// Called on every tick past the grace, but holdOnce acts once until a snapshot or a new key
	// clears holdSent.
	holdOnce(QStringLiteral("Нет связи с игрой"));
}

void GameServiceClient::holdOnce(const QString &why)
{
	if (holdSent)
		return;
	holdSent = true;
	StdoutChannel::diagnostic(
	    QStringLiteral("game service: authorisation unavailable; asking the plug-in to hold"));
	emit backendHold();
	setStatus(why);
}

void GameServiceClient::setStatus(const QString &text)
{
	// The dock's line changes when there is news, not on every retry.
	if (text == lastStatus)
		return;
	lastStatus = text;
	emit status(text);
}

void GameServiceClient::report(const QJsonObject &message)
{
	pendingReports.append(message);
	// When more than kMaxQueuedReports wait, the oldest are dropped.
	while (pendingReports.size() > kMaxQueuedReports)
		pendingReports.removeFirst();
	flushReports();
}

void GameServiceClient::flushReports()
{
	// Reports wait for a live stream and go out in the order they came.
	if (!socket || !live)
		return;
	for (const QJsonObject &message : pendingReports)
		socket->sendTextMessage(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
	pendingReports.clear();
}

void GameServiceClient::fetch(const QString &path, qint64 maxBytes, FetchDone done)
{
	// Only a path of the service's own under the base URL: the key goes nowhere else.
	static const QRegularExpression safe(QStringLiteral("^/v1/[A-Za-z0-9/_.-]{1,200}$"));
	// The path must be "/v1/" and 1 to 200 of letters, digits, "/", "_", "." or "-"; ".." is
	// refused apart because dots are allowed. E.g. "/v1/artwork/a.png" passes and "/v1/../x" does
	// not; done is called at once on refusal.
	if (key.isEmpty() || !safe.match(path).hasMatch() || path.contains(QLatin1String(".."))) {
		done(QByteArray(), QByteArray(), QStringLiteral("not a path of the service's"));
		return;
	}
	QNetworkReply *reply = network.get(request(path, true));
	guard(reply, maxBytes, fetchDeadlineMs);
	// On the heap, shared by the two handlers below; the finished handler deletes it.
	auto *bytes = new QByteArray;
	connect(reply, &QNetworkReply::readyRead, this, [reply, bytes, maxBytes] {
		*bytes += reply->read(maxBytes + 1 - bytes->size());
		if (bytes->size() > maxBytes) {
			reply->setProperty(kFailureProperty, QStringLiteral("larger than %1 bytes").arg(maxBytes));
			reply->abort();
		}
	});
	connect(reply, &QNetworkReply::finished, this, [reply, bytes, maxBytes, done] {
		reply->deleteLater();
		// The rest still waiting is read with the same one-byte margin.
		const QByteArray body =
		    *bytes +
		    (reply->isOpen() ? reply->read(qMax<qint64>(0, maxBytes + 1 - bytes->size())) : QByteArray());
		delete bytes;
		// Over the limit is checked first, as such a reply may otherwise look successful.
		const QString why =
		    body.size() > maxBytes ? QStringLiteral("larger than %1 bytes").arg(maxBytes) : failure(reply);
		if (!why.isEmpty())
			done(QByteArray(), QByteArray(), QStringLiteral("fetch failed: %1").arg(why));
		else
			done(body, reply->header(QNetworkRequest::ContentTypeHeader).toByteArray(), QString());
	});
}
