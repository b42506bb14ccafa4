/*
 * Serves game state over HTTP and WebSocket: a broadcast helper pairs through the device-code flow
 * and gets a bearer key, and the host's loopback console, checked by Host, Origin and a host
 * token, approves codes and changes players, phase, music, privacy and artwork. Each such game
 * change is written to the GameStore first, which returns its sequence number, and only then
 * published as JSON to every open event stream. inspectHead settles body limits and WebSocket
 * upgrades from the request head alone. acceptStreams checks the key again, keeps one stream per
 * pairing and sends a snapshot first. start must succeed before any request is served.
 */
#include "game_service.h"

#include "picture_check.h"
#include "request_guard.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QHttpServerRequest>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QTextBoundaryFinder>
#include <QWebSocket>

#include <cmath>

namespace {

using StatusCode = QHttpServerResponder::StatusCode;
using Method = QHttpServerRequest::Method;

// RFC 8628's alphabet for user codes: consonants only, so no words and no 0/O or 1/I mix-ups.
const QLatin1String kUserCodeAlphabet("BCDFGHJKLMNPQRSTVWXZ");
// Eight letters from the 20-letter alphabet; displayUserCode shows them as two groups of four, and
// normalizeUserCode accepts nothing shorter or longer.
const int kUserCodeLength = 8;
// The only grant_type pollToken accepts; any other value, or none, gets unsupported_grant_type.
const char *const kDeviceGrant = "urn:ietf:params:oauth:grant-type:device_code";
// Every issued key starts with this, so pairingForAuthorization can refuse other bearer values
// without a store lookup.
const char *const kKeyPrefix = "vtk_";

// Lowercase hex of SHA-256, always 64 characters; device codes and keys reach the store, and the
// host token is compared, only as these hashes.
QString sha256Hex(const QByteArray &bytes)
{
	return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// Each byte comes from the system generator and the result is URL-safe base64 without padding; 32
// bytes give 43 characters, well under the 128 that pollToken accepts for device_code.
QByteArray randomBase64Url(int bytes)
{
	QByteArray raw(bytes, Qt::Uninitialized);
	for (int i = 0; i < bytes; ++i)
		raw[i] = char(QRandomGenerator::system()->bounded(256));
	return raw.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

QString randomUserCode()
{
	QString code;
	// Each letter is drawn uniformly from the alphabet; a code may repeat one already stored,
	// which requestDeviceCode handles by drawing again.
	for (int i = 0; i < kUserCodeLength; ++i)
		code += kUserCodeAlphabet.at(QRandomGenerator::system()->bounded(int(kUserCodeAlphabet.size())));
	return code;
}

// The host may type the code in either case, with the dash or spaces; empty when it cannot be one.
QString normalizeUserCode(const QString &typed)
{
	// Example: "bcdf ghjk" and "BCDF-GHJK" both give "BCDFGHJK"; "BCDF-GHJ" has seven letters and
	// gives empty, and any vowel or digit gives empty at once.
	QString code;
	for (const QChar c : typed) {
		if (c == QLatin1Char('-') || c.isSpace())
			continue;
		const QChar upper = c.toUpper();
		if (!QString(kUserCodeAlphabet).contains(upper))
			return QString();
		code += upper;
	}
	return code.size() == kUserCodeLength ? code : QString();
}

// Assumes an eight-letter code: "BCDFGHJK" becomes "BCDF-GHJK", the form both the reply to the
// helper and the console show.
QString displayUserCode(const QString &code)
{
	return code.left(4) + QLatin1Char('-') + code.mid(4);
}

bool sameSecretHash(const QString &a, const QString &b)
{
	// Both are hashes of the same length; compare every character all the same.
	if (a.size() != b.size())
		return false;
	// Any differing character leaves a set bit in difference that later equal characters cannot
	// clear, so the loop never needs to stop early.
	ushort difference = 0;
	for (qsizetype i = 0; i < a.size(); ++i)
		difference |= a.at(i).unicode() ^ b.at(i).unicode();
	return difference == 0;
}

// Builds an OAuth-style error body; extra's fields are copied first and error and
// error_description inserted after, so those two win if extra has the same keys.
QHttpServerResponse failure(StatusCode status, const char *code, const QString &description,
			    const QJsonObject &extra = QJsonObject())
{
	QJsonObject body = extra;
	body.insert(QStringLiteral("error"), QLatin1String(code));
	body.insert(QStringLiteral("error_description"), description);
	return QHttpServerResponse(body, status);
}

// The same error body as raw bytes, for replies written without a QHttpServerResponse: the head
// guard's verdicts, the missing-path handler and the event route's 426.
QByteArray errorJson(const char *code, const char *description)
{
	return QJsonDocument(QJsonObject{{QStringLiteral("error"), QLatin1String(code)},
					 {QStringLiteral("error_description"), QLatin1String(description)}})
	    .toJson(QJsonDocument::Compact);
}

// retryAfter is in seconds and is sent twice, as retry_after in the body and as the Retry-After
// header.
QHttpServerResponse rateLimited(int retryAfter)
{
	QHttpServerResponse response =
	    failure(StatusCode::TooManyRequests, "rate_limited", QStringLiteral("too many attempts; try again later"),
		    QJsonObject{{QStringLiteral("retry_after"), retryAfter}});
	response.addHeader("Retry-After", QByteArray::number(retryAfter));
	return response;
}

// A 401 with a Bearer challenge naming invalid_token, returned when pairingForAuthorization finds
// no live pairing for the helper's request.
QHttpServerResponse unauthorized()
{
	QHttpServerResponse response = failure(StatusCode::Unauthorized, "invalid_token",
					       QStringLiteral("the device key is missing, unknown or revoked"));
	response.addHeader("WWW-Authenticate", "Bearer error=\"invalid_token\"");
	return response;
}

QHttpServerResponse methodNotAllowed()
{
	return failure(StatusCode::MethodNotAllowed, "method_not_allowed",
		       QStringLiteral("this path does not take that method"));
}

// True only for finite numbers with no fraction and magnitude below 2^53, where every integer is
// exact, so toInteger afterwards gives the exact value; 3.0 passes, 3.5 and 2^53 fail, and
// non-numbers fail.
bool isWholeNumber(const QJsonValue &value)
{
	if (!value.isDouble())
		return false;
	const double number = value.toDouble();
	return std::isfinite(number) && std::floor(number) == number && std::fabs(number) < 9007199254740992.0;
}

// Reads a JSON object body. An empty body counts as {} only where that is allowed.
std::optional<QJsonObject> jsonBody(const QHttpServerRequest &request, bool emptyAllowed,
				    std::optional<QHttpServerResponse> *refusal)
{
	// Returns the parsed object, or nullopt with *refusal holding the reply to send; refusal must
	// not be null.
	const QByteArray body = request.body();
	// The empty check comes before the type check, so where it is allowed an empty body needs no
	// Content-Type at all.
	if (body.isEmpty() && emptyAllowed)
		return QJsonObject();
	// Parameters and case are dropped: "Application/JSON; charset=utf-8" becomes
	// "application/json".
	const QByteArray type = request.value("content-type").split(';').first().trimmed().toLower();
	if (type != "application/json") {
		refusal->emplace(failure(StatusCode::UnsupportedMediaType, "unsupported_media_type",
					 QStringLiteral("the body must be application/json")));
		return std::nullopt;
	}
	// inspectHead also hands the guard kMaxJsonBody as these paths' limit; here an oversized body
	// gets a JSON 413 reply.
	if (body.size() > GameService::kMaxJsonBody) {
		refusal->emplace(failure(StatusCode::PayloadTooLarge, "payload_too_large",
					 QStringLiteral("the body is larger than 64 KiB")));
		return std::nullopt;
	}
	QJsonParseError error;
	const QJsonDocument document = QJsonDocument::fromJson(body, &error);
	// Broken JSON, arrays and bare values all fail here and get the same 400.
	if (!document.isObject()) {
		refusal->emplace(failure(StatusCode::BadRequest, "invalid_request",
					 QStringLiteral("the body is not a JSON object")));
		return std::nullopt;
	}
	return document.object();
}

// The peer's IP address as text; the rate limiters count per this string.
QString clientAddress(const QHttpServerRequest &request)
{
	return request.remoteAddress().toString();
}

// url points at the bearer-checked /v1/artwork route; the console fetches the same id under
// /console/api/artwork.
QJsonObject artworkJson(const GameStore::Artwork &artwork)
{
	return QJsonObject{
	    {QStringLiteral("id"), artwork.id},
	    {QStringLiteral("seq"), artwork.seq},
	    {QStringLiteral("at"), artwork.at},
	    {QStringLiteral("url"), QStringLiteral("/v1/artwork/%1").arg(artwork.id)},
	    {QStringLiteral("contentType"), QString::fromLatin1(artwork.contentType)},
	    {QStringLiteral("bytes"), artwork.bytes},
	    {QStringLiteral("width"), artwork.width},
	    {QStringLiteral("height"), artwork.height},
	    {QStringLiteral("sha256"), artwork.sha256},
	};
}

// Keeps the order given; setPlayers sorts by seat before storing and publishing.
QJsonArray playersJson(const QList<GameStore::Player> &players)
{
	QJsonArray list;
	for (const GameStore::Player &player : players)
		list.append(QJsonObject{{QStringLiteral("seat"), player.seat},
					{QStringLiteral("name"), player.name},
					{QStringLiteral("in"), player.in},
					{QStringLiteral("speaking"), player.speaking}});
	return list;
}

// Seat 0 stands for no seat and becomes JSON null, as for a privacy request made without one.
QJsonValue seatJson(int seat)
{
	return seat > 0 ? QJsonValue(seat) : QJsonValue(QJsonValue::Null);
}

// Puts the store's lastError text into the 500's description.
QHttpServerResponse storageFailure(const GameStore &store)
{
	return failure(StatusCode::InternalServerError, "internal_error",
		       QStringLiteral("the service could not store the change: %1").arg(store.lastError()));
}

// The most UTF-16 units a name of maxLength characters may take: an emoji sequence (a family, a
// flag with its tags) takes up to about a dozen, and a bound keeps a character built of hundreds
// of combining marks out.
constexpr int kUnitsPerCharacter = 16;

bool invisibleInName(char32_t c)
{
	// Joiners and emoji tags make emoji and scripts what they are; the other format characters
	// (soft hyphen, zero-width space, word joiner, byte order mark, text-direction controls) are
	// invisible or make a name show as another.
	if (c == 0x200C || c == 0x200D || (c >= 0xE0020 && c <= 0xE007F))
		return false;
	return QChar::category(c) == QChar::Other_Format;
}

// The name as kept: trimmed, without invisible format characters; empty when it is empty then, has a
// control character, or is longer than maxLength characters as people count them (an emoji with its
// joiners and modifiers is one).
QString cleanName(const QString &text, int maxLength)
{
	// Example: "  Ann" followed by a zero-width space and a blank loses the zero-width space, is
	// trimmed to "Ann" and counts three characters; a tab or newline anywhere refuses the whole
	// name at once.
	QString name;
	for (const char32_t c : text.toUcs4()) {
		if (QChar::category(c) == QChar::Other_Control)
			return QString();
		if (!invisibleInName(c))
			name.append(QString::fromUcs4(&c, 1));
	}
	name = name.trimmed();
	// The unit bound runs before the grapheme scan so a huge name is refused cheaply: with
	// maxLength 64, anything over 1024 UTF-16 units fails.
	if (name.isEmpty() || name.size() > maxLength * kUnitsPerCharacter)
		return QString();
	// Each toNextBoundary call steps over one grapheme and returns -1 at the end, so count is the
	// number of characters as people see them; a flag or a joined emoji family counts once.
	QTextBoundaryFinder characters(QTextBoundaryFinder::Grapheme, name);
	int count = 0;
	while (characters.toNextBoundary() >= 0) {
		if (++count > maxLength)
			return QString();
	}
	return name;
}

} // namespace

// hostTokenHash is computed from options.hostToken in the initializer list, before the body wipes
// the clear token; each rate limiter gets its count and 60000, a minute in milliseconds.
GameService::GameService(ServiceOptions serviceOptions, QObject *parent)
    : QObject(parent), options(std::move(serviceOptions)), hostTokenHash(sha256Hex(options.hostToken)),
      codeRequests(kCodeRequestsPerMinute, 60000), pairFailures(kPairFailuresPerMinute, 60000)
{
	// The clear token is not needed any more; only its hash is compared.
	options.hostToken.fill('\0');
	options.hostToken.clear();
	// Without a supplied clock the wall clock is used; every time check in this class reads it
	// through now().
	if (!options.clock)
		options.clock = [] { return QDateTime::currentMSecsSinceEpoch(); };
	// The timer is only started by start, so pings begin once the server listens.
	pingTimer.setInterval(kStreamPingMs);
	connect(&pingTimer, &QTimer::timeout, this, &GameService::pingStreams);
}

// Iterates a copy because closeStream removes entries from streams; each socket is flushed so its
// going-away close frame is written out before destruction continues.
GameService::~GameService()
{
	const QList<Stream> open = streams;
	for (const Stream &stream : open) {
		closeStream(stream.socket, int(QWebSocketProtocol::CloseCodeGoingAway), QStringLiteral("going away"));
		stream.socket->flush();
	}
}

// 64 hex characters from 32 system-random bytes; refuseConsole compares the hash of the
// x-host-token header against the hash of the token in options.
QByteArray GameService::newHostToken()
{
	QByteArray raw(32, Qt::Uninitialized);
	for (int i = 0; i < raw.size(); ++i)
		raw[i] = char(QRandomGenerator::system()->bounded(256));
	return raw.toHex();
}

qint64 GameService::now() const
{
	return options.clock();
}

QString GameService::consoleUrl() const
{
	const QString host = options.address.protocol() == QAbstractSocket::IPv6Protocol
				 ? QStringLiteral("[%1]").arg(options.address.toString())
				 : options.address.toString();
	return QStringLiteral("http://%1:%2/console").arg(host).arg(listeningPort);
}

// The store opens before any request can reach it, and listeningPort holds the real port
// (different from options.port when that is 0) before consoleUrl or refuseConsole can use it.
bool GameService::start(QString *error)
{
	if (!store.open(options.dataDir, error))
		return false;
	// The guard calls inspectHead with each request head before reading the body; the server is
	// parented to this service.
	tcp = new GuardedTcpServer([this](const RequestHead &head) { return inspectHead(head); }, this);
	if (!tcp->listen(options.address, options.port)) {
		*error = QStringLiteral("cannot listen on %1 port %2: %3")
			     .arg(options.address.toString())
			     .arg(options.port)
			     .arg(tcp->errorString());
		return false;
	}
	listeningPort = tcp->serverPort();
	addRoutes();
	http.bind(tcp);
	connect(&http, &QHttpServer::newWebSocketConnection, this, &GameService::acceptStreams);
	pingTimer.start();
	return true;
}

// Every request gets its body limit here: the artwork upload path allows PictureCheck::kMaxBytes,
// all others kMaxJsonBody; requests that are not upgrades are admitted with the default verdict.
HeadVerdict GameService::inspectHead(const RequestHead &head)
{
	HeadVerdict verdict;
	const QByteArray path = head.path();
	verdict.bodyLimit = path == "/console/api/artwork" ? PictureCheck::kMaxBytes : kMaxJsonBody;
	if (!head.isWebSocketUpgrade())
		return verdict;
	// The upgrade is decided here, before the WebSocket handshake: a refused key gets a plain 401
	// instead of a socket that opens and closes at once.
	if (path != "/v1/events") {
		verdict.status = 404;
		verdict.reason = "Not Found";
		verdict.body = errorJson("not_found", "no event stream at this path");
		return verdict;
	}
	// Same key check as the helper's HTTP routes; acceptStreams repeats it once the socket exists.
	if (!pairingForAuthorization(head.value("authorization"))) {
		verdict.status = 401;
		verdict.reason = "Unauthorized";
		verdict.body = errorJson("invalid_token", "the device key is missing, unknown or revoked");
		verdict.headers = {{"WWW-Authenticate", "Bearer error=\"invalid_token\""}};
		return verdict;
	}
	verdict.upgrade = true;
	return verdict;
}

void GameService::addRoutes()
{
	// These routes accept any method, so each handler checks its own.
	http.route("/v1/device/code", [this](const QHttpServerRequest &request) { return requestDeviceCode(request); });
	http.route("/v1/device/token", [this](const QHttpServerRequest &request) { return pollToken(request); });
	http.route("/v1/pairing", [this](const QHttpServerRequest &request) { return describePairing(request); });
	http.route("/v1/artwork/<arg>",
		   [this](const QString &id, const QHttpServerRequest &request) { return fetchArtwork(id, request); });
	// The upgrade itself was admitted by the guard; this route must stay silent for it, or the HTTP
	// server would answer before handing the connection to the WebSocket server.
	http.route("/v1/events", [](const QHttpServerRequest &request, QHttpServerResponder &&responder) {
		if (request.value("upgrade").toLower() == "websocket")
			return;
		// Any other request on this path gets 426 with an Upgrade header naming websocket.
		responder.write(errorJson("upgrade_required", "the event stream is a WebSocket"),
				{{"Content-Type", "application/json"}, {"Upgrade", "websocket"}},
				StatusCode::UpgradeRequired);
	});

	// page builds a handler for one file in the Qt resources; only GET and HEAD are served, other
	// methods get 405.
	const auto page = [](const char *resource, const char *type) {
		return [resource, type](const QHttpServerRequest &request) {
			if (request.method() != Method::Get && request.method() != Method::Head)
				return methodNotAllowed();
			QFile file{QString::fromLatin1(resource)};
			// A missing resource gives a JSON 404 rather than an empty page.
			if (!file.open(QIODevice::ReadOnly))
				return failure(StatusCode::NotFound, "not_found", QStringLiteral("no such page"));
			QHttpServerResponse response(QByteArray(type), file.readAll());
			// The page runs only its own script and style, and shows only pictures it fetched.
			response.addHeader("Content-Security-Policy",
					   "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' "
					   "blob:; connect-src 'self'; base-uri 'none'; form-action 'none'; "
					   "frame-ancestors 'none'");
			response.addHeader("Referrer-Policy", "no-referrer");
			return response;
		};
	};
	http.route("/console", page(":/console/index.html", "text/html; charset=utf-8"));
	http.route("/console/console.js", page(":/console/console.js", "text/javascript; charset=utf-8"));
	http.route("/console/console.css", page(":/console/console.css", "text/css; charset=utf-8"));

	using Handler = std::function<Response(const QHttpServerRequest &)>;
	// refuseConsole runs before the method check, so a request with a wrong Host, Origin or token
	// gets 403 even if its method is also wrong.
	const auto console = [this](Method method, Handler handler) {
		return [this, method, handler](const QHttpServerRequest &request) {
			if (std::optional<Response> refusal = refuseConsole(request))
				return std::move(*refusal);
			if (request.method() != method)
				return methodNotAllowed();
			return handler(request);
		};
	};
	http.route("/console/api/state",
		   console(Method::Get, [this](const QHttpServerRequest &) { return consoleState(); }));
	http.route("/console/api/pair", console(Method::Post, [this](const QHttpServerRequest &request) {
			   return approveCode(request, true);
		   }));
	http.route("/console/api/deny", console(Method::Post, [this](const QHttpServerRequest &request) {
			   return approveCode(request, false);
		   }));
	http.route("/console/api/unpair",
		   console(Method::Post, [this](const QHttpServerRequest &request) { return unpair(request); }));
	http.route("/console/api/players",
		   console(Method::Post, [this](const QHttpServerRequest &request) { return setPlayers(request); }));
	http.route("/console/api/phase",
		   console(Method::Post, [this](const QHttpServerRequest &request) { return setPhase(request); }));
	http.route("/console/api/privacy", console(Method::Post, [this](const QHttpServerRequest &request) {
			   return requestPrivacy(request);
		   }));
	http.route("/console/api/music",
		   console(Method::Post, [this](const QHttpServerRequest &request) { return setMusic(request); }));
	http.route("/console/api/artwork",
		   console(Method::Post, [this](const QHttpServerRequest &request) { return uploadArtwork(request); }));
	// Not wrapped by console because fetchArtwork checks the method itself, and the /console/
	// prefix makes it skip the bearer check that refuseConsole replaces.
	http.route("/console/api/artwork/<arg>", [this](const QString &id, const QHttpServerRequest &request) {
		if (std::optional<Response> refusal = refuseConsole(request))
			return std::move(*refusal);
		return fetchArtwork(id, request);
	});

	// Paths without a route get a JSON 404 in the same error shape as the rest.
	http.setMissingHandler([](const QHttpServerRequest &, QHttpServerResponder &&responder) {
		responder.write(errorJson("not_found", "no such path"), {{"Content-Type", "application/json"}},
				StatusCode::NotFound);
	});
	// Added to each response a route handler returns, so those replies are not cached or
	// content-sniffed.
	http.afterRequest([](QHttpServerResponse &&response) {
		response.addHeader("Cache-Control", "no-store");
		response.addHeader("X-Content-Type-Options", "nosniff");
		return std::move(response);
	});
}

// Pairing ------------------------------------------------------------------------------------------

GameService::Response GameService::requestDeviceCode(const QHttpServerRequest &request)
{
	if (request.method() != Method::Post)
		return methodNotAllowed();
	// The attempt is recorded before the body is read, so malformed requests use up the address's
	// budget too.
	const qint64 time = now();
	const QString address = clientAddress(request);
	if (!codeRequests.allows(address, time))
		return rateLimited(codeRequests.retryAfterSeconds(address, time));
	codeRequests.record(address, time);

	std::optional<Response> refusal;
	const std::optional<QJsonObject> body = jsonBody(request, true, &refusal);
	if (!body)
		return std::move(*refusal);
	const QJsonValue nameValue = body->value(QStringLiteral("client_name"));
	QString clientName;
	// An absent client_name is fine; a present one must be a string, and a non-blank one must
	// survive cleanName. Example: 5 fails, "   " gives an empty name, 65 characters fail.
	if (!nameValue.isUndefined()) {
		const QString given = nameValue.toString().trimmed();
		clientName = cleanName(given, 64);
		if (!nameValue.isString() || (!given.isEmpty() && clientName.isEmpty()))
			return failure(StatusCode::BadRequest, "invalid_request",
				       QStringLiteral("client_name must be text of at most 64 characters"));
	}

	// Codes long expired give their user codes back; the rest stay for the console's history.
	store.pruneDeviceCodes(time - 3600 * 1000);
	// At kMaxLiveCodes unexpired codes no new one is made; the caller is told to wait one code
	// lifetime, by which point every code now live has expired.
	if (store.countLiveDeviceCodes(time) >= kMaxLiveCodes)
		return rateLimited(kCodeLifetimeSeconds);

	// Only the hash of the device code is stored; the clear value goes out only in this reply, and
	// pollToken finds the code again by hashing what the helper sends.
	const QByteArray deviceCode = randomBase64Url(32);
	GameStore::DeviceCode code;
	code.deviceHash = sha256Hex(deviceCode);
	code.clientName = clientName;
	code.clientAddress = address;
	code.createdMs = time;
	// The lifetime is turned into milliseconds to match the clock.
	code.expiresMs = time + kCodeLifetimeSeconds * 1000;
	code.intervalSeconds = options.pollIntervalSeconds;
	bool stored = false;
	// A user code already in use is drawn again; with 20^8 codes a second collision is unheard of.
	for (int attempt = 0; attempt < 5 && !stored; ++attempt) {
		code.userCode = randomUserCode();
		// A failed insert is retried with a fresh user code; after five failures the store's error
		// is reported.
		stored = store.insertDeviceCode(code);
	}
	if (!stored)
		return storageFailure(store);

	const QString userCode = displayUserCode(code.userCode);
	return Response(QJsonObject{
	    {QStringLiteral("device_code"), QString::fromLatin1(deviceCode)},
	    {QStringLiteral("user_code"), userCode},
	    {QStringLiteral("verification_uri"), consoleUrl()},
	    {QStringLiteral("verification_uri_complete"), consoleUrl() + QStringLiteral("#code=") + userCode},
	    {QStringLiteral("expires_in"), kCodeLifetimeSeconds},
	    {QStringLiteral("interval"), options.pollIntervalSeconds},
	});
}

GameService::Response GameService::pollToken(const QHttpServerRequest &request)
{
	if (request.method() != Method::Post)
		return methodNotAllowed();
	std::optional<Response> refusal;
	const std::optional<QJsonObject> body = jsonBody(request, false, &refusal);
	if (!body)
		return std::move(*refusal);
	// A missing or non-string grant_type reads as empty and fails this comparison.
	if (body->value(QStringLiteral("grant_type")).toString() != QLatin1String(kDeviceGrant))
		return failure(StatusCode::BadRequest, "unsupported_grant_type",
			       QStringLiteral("only the device code grant is offered"));
	const QJsonValue deviceCode = body->value(QStringLiteral("device_code"));
	// The 128 bound limits what gets hashed; codes from requestDeviceCode are 43 characters.
	if (!deviceCode.isString() || deviceCode.toString().isEmpty() || deviceCode.toString().size() > 128)
		return failure(StatusCode::BadRequest, "invalid_request", QStringLiteral("device_code is missing"));

	const qint64 time = now();
	const QString hash = sha256Hex(deviceCode.toString().toUtf8());
	const std::optional<GameStore::DeviceCode> code = store.deviceCodeByHash(hash);
	// An unknown code and one whose key was already handed out get the same answer, before expiry
	// or interval are looked at.
	if (!code || code->state == GameStore::CodeState::Issued)
		return failure(StatusCode::BadRequest, "invalid_grant",
			       QStringLiteral("unknown device code, or its key was already handed out"));
	if (time > code->expiresMs)
		return failure(StatusCode::BadRequest, "expired_token", QStringLiteral("the device code has expired"));
	// Polling before the interval is up gets slow_down, and the longer interval is stored with
	// this poll time. Example: interval 5 and a poll 3 s after the last give 5 plus
	// kSlowDownStepSeconds, and the next poll is measured against that.
	if (code->lastPollMs > 0 && time - code->lastPollMs < qint64(code->intervalSeconds) * 1000) {
		const int interval = code->intervalSeconds + kSlowDownStepSeconds;
		if (!store.recordPoll(hash, time, interval))
			return storageFailure(store);
		return failure(StatusCode::BadRequest, "slow_down",
			       QStringLiteral("polled sooner than the interval; wait %1 s").arg(interval),
			       QJsonObject{{QStringLiteral("interval"), interval}});
	}
	// A timely poll is recorded with the interval unchanged before the code's state picks the
	// reply.
	if (!store.recordPoll(hash, time, code->intervalSeconds))
		return storageFailure(store);

	switch (code->state) {
	case GameStore::CodeState::Pending:
		return failure(StatusCode::BadRequest, "authorization_pending",
			       QStringLiteral("the host has not entered the code yet"));
	case GameStore::CodeState::Denied:
		return failure(StatusCode::BadRequest, "access_denied", QStringLiteral("the host refused the code"));
	case GameStore::CodeState::Issued:
		break;
	// The key is vtk_ plus 43 base64url characters; the store gets only its hash along with the
	// device-code hash, and a non-positive id means storing failed.
	case GameStore::CodeState::Approved: {
		QByteArray key = kKeyPrefix + randomBase64Url(32);
		const qint64 pairingId = store.issuePairing(hash, sha256Hex(key), time);
		if (pairingId <= 0)
			return storageFailure(store);
		Response response(QJsonObject{{QStringLiteral("access_token"), QString::fromLatin1(key)},
					      {QStringLiteral("token_type"), QStringLiteral("Bearer")},
					      {QStringLiteral("pairing_id"), pairingId}});
		// fromLatin1 already made the reply's own copy of the key, so the clear bytes can be
		// wiped.
		key.fill('\0');
		return response;
	}
	}
	return failure(StatusCode::BadRequest, "invalid_grant", QStringLiteral("the key was already handed out"));
}

// Accepts "Bearer <key>" with the scheme in any case, at most 256 bytes in all and the key
// starting with vtk_, then looks up a live pairing by the key's hash. Example: "bearer  vtk_abc "
// passes the shape checks as vtk_abc after trimming.
std::optional<GameStore::Pairing> GameService::pairingForAuthorization(const QByteArray &authorization) const
{
	const QByteArray scheme = "bearer ";
	// The size test also refuses a bare "Bearer " with nothing after it.
	if (authorization.size() <= scheme.size() || authorization.size() > 256 ||
	    authorization.left(scheme.size()).toLower() != scheme)
		return std::nullopt;
	const QByteArray key = authorization.mid(scheme.size()).trimmed();
	if (!key.startsWith(kKeyPrefix))
		return std::nullopt;
	return store.livePairingByKeyHash(sha256Hex(key));
}

GameService::Response GameService::fetchArtwork(const QString &id, const QHttpServerRequest &request)
{
	if (request.method() != Method::Get)
		return methodNotAllowed();
	// The console's copy is reached with the host token (checked by the caller), the broadcast's with
	// its key.
	if (!request.url().path().startsWith(QLatin1String("/console/")) &&
	    !pairingForAuthorization(request.value("authorization"))) {
		// Reached only outside the /console/ prefix without a live key; the console route has
		// already run refuseConsole before calling here.
		return unauthorized();
	}
	bool ok = false;
	// Ids that are not decimal integers or not positive are answered 404 without a store read.
	const qint64 number = id.toLongLong(&ok);
	QByteArray bytes;
	const std::optional<GameStore::Artwork> artwork =
	    ok && number > 0 ? store.artwork(number, &bytes) : std::nullopt;
	if (!artwork)
		return failure(StatusCode::NotFound, "not_found", QStringLiteral("no such artwork"));
	Response response(artwork->contentType, bytes);
	response.addHeader("ETag", '"' + artwork->sha256.toLatin1() + '"');
	return response;
}

GameService::Response GameService::describePairing(const QHttpServerRequest &request)
{
	if (request.method() != Method::Get)
		return methodNotAllowed();
	const std::optional<GameStore::Pairing> pairing = pairingForAuthorization(request.value("authorization"));
	if (!pairing) {
		return unauthorized();
	}
	return Response(QJsonObject{{QStringLiteral("pairing_id"), pairing->id},
				    {QStringLiteral("name"), pairing->name},
				    {QStringLiteral("protocol"), QStringLiteral("v1")}});
}

// The host's console ---------------------------------------------------------------------------------

std::optional<GameService::Response> GameService::refuseConsole(const QHttpServerRequest &request) const
{
	// Another site's page may make the browser send requests here, and a rebinding name may even
	// make them same-origin; neither can name our host and port in Host, nor add the token header.
	const QString port = QString::number(listeningPort);
	// The accepted hosts, each with the real port: the three loopback forms and consoleUrl's
	// authority, so a non-loopback bind address is accepted too. Example: port 8080 allows
	// localhost:8080 but not other.example:8080.
	QStringList hosts{QStringLiteral("127.0.0.1:") + port, QStringLiteral("localhost:") + port,
			  QStringLiteral("[::1]:") + port};
	hosts.append(QUrl(consoleUrl()).authority());
	const QString host = QString::fromLatin1(request.value("host")).toLower();
	const QString origin = QString::fromLatin1(request.value("origin")).toLower();
	const bool originOk = origin.isEmpty() || (origin.startsWith(QLatin1String("http://")) &&
						   hosts.contains(origin.mid(int(qstrlen("http://")))));
	if (!hosts.contains(host) || !originOk)
		return failure(StatusCode::Forbidden, "forbidden",
			       QStringLiteral("the console answers only its own loopback address"));
	const QByteArray token = request.value("x-host-token");
	// The header is hashed first, so sameSecretHash always compares two 64-character hex strings;
	// the 256-byte bound limits the hashing work.
	if (token.isEmpty() || token.size() > 256 || !sameSecretHash(sha256Hex(token), hostTokenHash))
		return failure(StatusCode::Forbidden, "forbidden", QStringLiteral("missing or wrong host token"));
	return std::nullopt;
}

GameService::Response GameService::consoleState()
{
	// One now() serves the whole reply, so expires_in and now agree.
	const qint64 time = now();
	QJsonArray pairings;
	for (const GameStore::Pairing &pairing : store.pairings()) {
		// A pairing counts as connected when an open stream carries its id; streams closeStream
		// removed no longer count.
		bool connected = false;
		for (const Stream &stream : streams)
			connected = connected || stream.pairingId == pairing.id;
		pairings.append(QJsonObject{{QStringLiteral("id"), pairing.id},
					    {QStringLiteral("name"), pairing.name},
					    {QStringLiteral("client_name"), pairing.clientName},
					    {QStringLiteral("created"), pairing.createdMs},
					    {QStringLiteral("revoked"), pairing.revokedMs},
					    {QStringLiteral("last_seen"), pairing.lastSeenMs},
					    {QStringLiteral("connected"), connected}});
	}
	QJsonArray codes;
	// expires_in is in seconds rounded up: 1500 ms left gives 2, 1000 ms gives 1.
	for (const GameStore::DeviceCode &code : store.liveDeviceCodes(time))
		codes.append(QJsonObject{{QStringLiteral("user_code"), displayUserCode(code.userCode)},
					 {QStringLiteral("client_name"), code.clientName},
					 {QStringLiteral("client_address"), code.clientAddress},
					 {QStringLiteral("expires_in"), int((code.expiresMs - time + 999) / 1000)}});
	QJsonArray reports;
	// The store is asked for 100 recent reports.
	for (const GameStore::Report &report : store.recentReports(100))
		reports.append(QJsonObject{{QStringLiteral("pairing"), report.pairingId},
					   {QStringLiteral("received"), report.receivedMs},
					   {QStringLiteral("message"), report.message}});
	return Response(QJsonObject{{QStringLiteral("game"), snapshot()},
				    {QStringLiteral("pairings"), pairings},
				    {QStringLiteral("codes"), codes},
				    {QStringLiteral("reports"), reports},
				    {QStringLiteral("now"), time}});
}

GameService::Response GameService::approveCode(const QHttpServerRequest &request, bool approve)
{
	const qint64 time = now();
	const QString address = clientAddress(request);
	// The budget is checked first, but only the failed attempts below are recorded, so correct
	// approvals and denials do not use it up.
	if (!pairFailures.allows(address, time))
		return rateLimited(pairFailures.retryAfterSeconds(address, time));
	std::optional<Response> refusal;
	const std::optional<QJsonObject> body = jsonBody(request, false, &refusal);
	if (!body)
		return std::move(*refusal);
	const QJsonValue nameValue = body->value(QStringLiteral("name"));
	const QString given = nameValue.toString().trimmed();
	const QString name = cleanName(given, 64);
	// name may be absent; if present it must be a string, and a non-blank one must survive
	// cleanName.
	if (!nameValue.isUndefined() && (!nameValue.isString() || (!given.isEmpty() && name.isEmpty())))
		return failure(StatusCode::BadRequest, "invalid_request",
			       QStringLiteral("name must be text of at most 64 characters"));

	// A missing or malformed user_code normalizes to empty and counts as a failure without a store
	// lookup.
	const QString userCode = normalizeUserCode(body->value(QStringLiteral("user_code")).toString());
	const std::optional<GameStore::DeviceCode> code =
	    userCode.isEmpty() ? std::nullopt : store.deviceCodeByUserCode(userCode);
	// Only a Pending code can be decided; approved, denied and issued codes are answered like
	// unknown ones.
	if (!code || code->state != GameStore::CodeState::Pending) {
		pairFailures.record(address, time);
		return failure(StatusCode::BadRequest, "invalid_user_code", QStringLiteral("no such code is waiting"));
	}
	if (time > code->expiresMs) {
		pairFailures.record(address, time);
		return failure(StatusCode::BadRequest, "expired_token", QStringLiteral("the code has expired"));
	}
	// The pairing's name: the host's name, else the name the helper sent, else a fixed default.
	const QString pairingName =
	    !name.isEmpty() ? name : (!code->clientName.isEmpty() ? code->clientName : QStringLiteral("Трансляция"));
	if (!store.decideDeviceCode(
		code->deviceHash, approve ? GameStore::CodeState::Approved : GameStore::CodeState::Denied, pairingName))
		return storageFailure(store);
	// A denial replies with an empty object; the helper learns of it as access_denied on its next
	// poll.
	if (!approve)
		return Response(QJsonObject());
	return Response(QJsonObject{
	    {QStringLiteral("approved"), QJsonObject{{QStringLiteral("user_code"), displayUserCode(code->userCode)},
						     {QStringLiteral("name"), pairingName},
						     {QStringLiteral("client_name"), code->clientName}}}});
}

GameService::Response GameService::unpair(const QHttpServerRequest &request)
{
	std::optional<Response> refusal;
	const std::optional<QJsonObject> body = jsonBody(request, false, &refusal);
	if (!body)
		return std::move(*refusal);
	const QJsonValue id = body->value(QStringLiteral("pairing"));
	// isWholeNumber keeps toInteger exact; a fraction or a string gives 400.
	if (!isWholeNumber(id))
		return failure(StatusCode::BadRequest, "invalid_request", QStringLiteral("pairing must be a number"));
	// A false from revokePairing is answered as no such live pairing.
	if (!store.revokePairing(id.toInteger(), now()))
		return failure(StatusCode::NotFound, "not_found", QStringLiteral("no such live pairing"));
	// From here on the key is refused everywhere; the open stream learns why before it closes.
	const QList<Stream> open = streams;
	// Iterates a copy because closeStream edits streams; the revoked message is sent before the
	// close so the reason arrives as a message as well as in the close code.
	for (const Stream &stream : open) {
		if (stream.pairingId != id.toInteger())
			continue;
		stream.socket->sendTextMessage(
		    QString::fromUtf8(QJsonDocument(QJsonObject{{QStringLiteral("type"), QStringLiteral("revoked")},
								{QStringLiteral("reason"), QStringLiteral("unpaired")}})
					  .toJson(QJsonDocument::Compact)));
		closeStream(stream.socket, kCloseRevoked, QStringLiteral("revoked"));
	}
	return Response(QJsonObject());
}

GameService::Response GameService::setPlayers(const QHttpServerRequest &request)
{
	std::optional<Response> refusal;
	const std::optional<QJsonObject> body = jsonBody(request, false, &refusal);
	if (!body)
		return std::move(*refusal);
	const QJsonValue listValue = body->value(QStringLiteral("players"));
	// The whole list is replaced in one request; at most kMaxPlayers entries, and an empty list is
	// accepted.
	if (!listValue.isArray() || listValue.toArray().size() > kMaxPlayers)
		return failure(StatusCode::BadRequest, "invalid_request",
			       QStringLiteral("players must be a list of at most %1").arg(kMaxPlayers));
	QList<GameStore::Player> players;
	QList<int> seats;
	for (const QJsonValue &entry : listValue.toArray()) {
		const QJsonObject object = entry.toObject();
		const QJsonValue seat = object.value(QStringLiteral("seat"));
		const QJsonValue name = object.value(QStringLiteral("name"));
		const QJsonValue in = object.value(QStringLiteral("in"));
		const QJsonValue speaking = object.value(QStringLiteral("speaking"));
		GameStore::Player player;
		// Seats are clamped to 0..kMaxPlayers+1 before the int cast so huge numbers cannot
		// overflow; out-of-range values land on an end and fail below. Example: 3.0 gives 3, 2.5
		// gives 0, 1e12 gives kMaxPlayers+1.
		player.seat =
		    isWholeNumber(seat) ? int(qBound<qint64>(0, seat.toInteger(), qint64(kMaxPlayers) + 1)) : 0;
		player.name = cleanName(name.toString(), kMaxNameLength);
		// in is true when absent; speaking is false when absent.
		player.in = in.isUndefined() || in.toBool();
		player.speaking = speaking.toBool();
		// One bad entry refuses the whole request; seats must be unique, and a non-object entry,
		// read as an empty object above, is refused by isObject.
		if (!entry.isObject() || player.seat < 1 || player.seat > kMaxPlayers || seats.contains(player.seat) ||
		    !name.isString() || player.name.isEmpty() || !(in.isUndefined() || in.isBool()) ||
		    !(speaking.isUndefined() || speaking.isBool()))
			return failure(StatusCode::BadRequest, "invalid_request",
				       QStringLiteral("each player needs a seat from 1 to %1 of its own and a name of "
						      "1 to %2 characters (an emoji counts as one) without control "
						      "characters; in and speaking are true or false")
					   .arg(kMaxPlayers)
					   .arg(kMaxNameLength));
		seats.append(player.seat);
		players.append(player);
	}
	// Sorted by seat so the stored and published list is in seat order whatever order the console
	// sent.
	std::sort(players.begin(), players.end(),
		  [](const GameStore::Player &a, const GameStore::Player &b) { return a.seat < b.seat; });
	const qint64 time = now();
	// A negative seq means the store could not write; nothing is published then.
	const qint64 seq = store.setPlayers(players, time);
	if (seq < 0)
		return storageFailure(store);
	publish(QJsonObject{{QStringLiteral("type"), QStringLiteral("players")},
			    {QStringLiteral("seq"), seq},
			    {QStringLiteral("at"), time},
			    {QStringLiteral("list"), playersJson(players)}});
	return Response(QJsonObject{{QStringLiteral("seq"), seq}});
}

GameService::Response GameService::setPhase(const QHttpServerRequest &request)
{
	std::optional<Response> refusal;
	const std::optional<QJsonObject> body = jsonBody(request, false, &refusal);
	if (!body)
		return std::move(*refusal);
	const QString phase = body->value(QStringLiteral("phase")).toString();
	if (phase != QLatin1String("night") && phase != QLatin1String("day"))
		return failure(StatusCode::BadRequest, "invalid_request",
			       QStringLiteral("phase is \"night\" or \"day\""));
	const qint64 time = now();
	// The same phase as stored returns its existing seq with changed false, with no store write
	// and no event.
	const GameStore::Game game = store.game(time, 0);
	if (game.phase == phase)
		return Response(
		    QJsonObject{{QStringLiteral("seq"), game.phaseStamp.seq}, {QStringLiteral("changed"), false}});
	const qint64 seq = store.setPhase(phase, time);
	if (seq < 0)
		return storageFailure(store);
	publish(QJsonObject{{QStringLiteral("type"), QStringLiteral("phase")},
			    {QStringLiteral("seq"), seq},
			    {QStringLiteral("at"), time},
			    {QStringLiteral("value"), phase}});
	return Response(QJsonObject{{QStringLiteral("seq"), seq}, {QStringLiteral("changed"), true}});
}

GameService::Response GameService::requestPrivacy(const QHttpServerRequest &request)
{
	std::optional<Response> refusal;
	const std::optional<QJsonObject> body = jsonBody(request, true, &refusal);
	if (!body)
		return std::move(*refusal);
	const QJsonValue seatValue = body->value(QStringLiteral("seat"));
	int seat = 0;
	// Absent and null both leave seat 0, published as null; an empty body is accepted and means no
	// seat.
	if (!seatValue.isUndefined() && !seatValue.isNull()) {
		if (!isWholeNumber(seatValue) || seatValue.toInteger() < 1 || seatValue.toInteger() > kMaxPlayers)
			return failure(StatusCode::BadRequest, "invalid_request",
				       QStringLiteral("seat is a number from 1 to %1, or null").arg(kMaxPlayers));
		seat = int(seatValue.toInteger());
	}
	const qint64 time = now();
	qint64 id = 0;
	// The store writes the new request's id into id and returns the change's seq.
	const qint64 seq = store.addPrivacy(seat, time, &id);
	if (seq < 0)
		return storageFailure(store);
	publish(QJsonObject{{QStringLiteral("type"), QStringLiteral("privacy")},
			    {QStringLiteral("seq"), seq},
			    {QStringLiteral("at"), time},
			    {QStringLiteral("id"), id},
			    {QStringLiteral("seat"), seatJson(seat)}});
	return Response(QJsonObject{{QStringLiteral("seq"), seq}, {QStringLiteral("id"), id}});
}

GameService::Response GameService::setMusic(const QHttpServerRequest &request)
{
	std::optional<Response> refusal;
	const std::optional<QJsonObject> body = jsonBody(request, false, &refusal);
	if (!body)
		return std::move(*refusal);
	const QJsonValue levelValue = body->value(QStringLiteral("level"));
	// The -1 default makes a missing value fail the range test too; the negated test also refuses
	// NaN.
	const double level = levelValue.toDouble(-1);
	if (!levelValue.isDouble() || !(level >= 0.0 && level <= 1.0))
		return failure(StatusCode::BadRequest, "invalid_request",
			       QStringLiteral("level is a number from 0 to 1"));
	const qint64 time = now();
	const GameStore::Game game = store.game(time, 0);
	// The comparison is exact: 0.5 sent twice is unchanged, but 0.5 then 0.50001 is a change.
	if (game.music && *game.music == level)
		return Response(
		    QJsonObject{{QStringLiteral("seq"), game.musicStamp.seq}, {QStringLiteral("changed"), false}});
	const qint64 seq = store.setMusic(level, time);
	if (seq < 0)
		return storageFailure(store);
	publish(QJsonObject{{QStringLiteral("type"), QStringLiteral("music")},
			    {QStringLiteral("seq"), seq},
			    {QStringLiteral("at"), time},
			    {QStringLiteral("level"), level}});
	return Response(QJsonObject{{QStringLiteral("seq"), seq}, {QStringLiteral("changed"), true}});
}

GameService::Response GameService::uploadArtwork(const QHttpServerRequest &request)
{
	// The body is the picture itself, not JSON; inspectHead gave this path PictureCheck::kMaxBytes
	// as its limit.
	const QByteArray bytes = request.body();
	if (bytes.size() > PictureCheck::kMaxBytes)
		return failure(StatusCode::PayloadTooLarge, "payload_too_large",
			       QStringLiteral("the picture is larger than 8 MiB"));
	PictureCheck::Picture picture;
	QString reason;
	// PictureCheck decides from the bytes and the declared Content-Type, filling picture with
	// type, size and hash, or reason with why it refused.
	if (!PictureCheck::check(bytes, request.value("content-type"), &picture, &reason))
		return failure(StatusCode::UnsupportedMediaType, "unsupported_media_type", reason);
	GameStore::Artwork artwork;
	artwork.contentType = picture.contentType;
	artwork.width = picture.width;
	artwork.height = picture.height;
	artwork.sha256 = picture.sha256;
	artwork.bytes = bytes.size();
	const qint64 time = now();
	// addArtwork writes the new id into artwork.id and returns the seq, or a negative value on
	// failure.
	const qint64 seq = store.addArtwork(bytes, artwork, time, &artwork.id);
	if (seq < 0)
		return storageFailure(store);
	artwork.seq = seq;
	artwork.at = time;
	// One object serves both: type is added for the streams and removed again for the console's
	// reply.
	QJsonObject event = artworkJson(artwork);
	event.insert(QStringLiteral("type"), QStringLiteral("artwork"));
	publish(event);
	event.remove(QStringLiteral("type"));
	return Response(event);
}

// Event streams ------------------------------------------------------------------------------------

QJsonObject GameService::snapshot() const
{
	const qint64 time = now();
	// Privacy requests are read with kPrivacyWindowMs here, while setPhase and setMusic pass 0
	// since they use only phase or music.
	const GameStore::Game game = store.game(time, kPrivacyWindowMs);
	QJsonArray privacy;
	for (const GameStore::Privacy &request : game.privacy)
		privacy.append(QJsonObject{{QStringLiteral("id"), request.id},
					   {QStringLiteral("seq"), request.seq},
					   {QStringLiteral("at"), request.at},
					   {QStringLiteral("seat"), seatJson(request.seat)}});
	// stamped pairs a value with the seq and time of its own last change, next to the snapshot's
	// overall seq.
	const auto stamped = [](const QString &key, const QJsonValue &value, const GameStore::Stamp &stamp) {
		return QJsonObject{{key, value}, {QStringLiteral("seq"), stamp.seq}, {QStringLiteral("at"), stamp.at}};
	};
	// Phase, music and artwork are null until first set; players is always an object, with an
	// empty list when none are set.
	return QJsonObject{
	    {QStringLiteral("type"), QStringLiteral("snapshot")},
	    {QStringLiteral("protocol"), QStringLiteral("v1")},
	    {QStringLiteral("seq"), game.seq},
	    {QStringLiteral("at"), time},
	    {QStringLiteral("phase"), game.phase.isEmpty()
					  ? QJsonValue(QJsonValue::Null)
					  : QJsonValue(stamped(QStringLiteral("value"), game.phase, game.phaseStamp))},
	    {QStringLiteral("players"), stamped(QStringLiteral("list"), playersJson(game.players), game.playersStamp)},
	    {QStringLiteral("music"), game.music
					  ? QJsonValue(stamped(QStringLiteral("level"), *game.music, game.musicStamp))
					  : QJsonValue(QJsonValue::Null)},
	    {QStringLiteral("artwork"),
	     game.artwork ? QJsonValue(artworkJson(*game.artwork)) : QJsonValue(QJsonValue::Null)},
	    {QStringLiteral("privacy"), privacy},
	};
}

// The pointer is into streams and stays valid only until streams next changes.
GameService::Stream *GameService::streamOf(QWebSocket *socket)
{
	for (Stream &stream : streams) {
		if (stream.socket == socket)
			return &stream;
	}
	return nullptr;
}

void GameService::acceptStreams()
{
	while (http.hasPendingWebSocketConnections()) {
		// release takes the socket from the server's unique_ptr; parenting it to this service
		// makes it owned here.
		QWebSocket *socket = http.nextPendingWebSocketConnection().release();
		socket->setParent(this);
		// Connected before the key check, so refused sockets are also deleted when they
		// disconnect; removeIf then finds nothing, as it does for streams closeStream already
		// removed.
		connect(socket, &QWebSocket::disconnected, this, [this, socket] {
			streams.removeIf([socket](const Stream &stream) { return stream.socket == socket; });
			socket->deleteLater();
		});
		// The guard admitted the key a moment ago; the host may have unpaired in between.
		const std::optional<GameStore::Pairing> pairing =
		    pairingForAuthorization(socket->request().rawHeader("Authorization"));
		if (!pairing) {
			socket->close(QWebSocketProtocol::CloseCode(kCloseUnauthorized),
				      QStringLiteral("unauthorized"));
			continue;
		}
		// Set only on admitted sockets; QWebSocket refuses incoming frames or messages above
		// kMaxStreamMessage.
		socket->setMaxAllowedIncomingMessageSize(kMaxStreamMessage);
		socket->setMaxAllowedIncomingFrameSize(kMaxStreamMessage);
		// One stream per pairing: an older stream of the same pairing is closed as replaced,
		// iterating a copy since closeStream edits streams.
		const QList<Stream> open = streams;
		for (const Stream &stream : open) {
			if (stream.pairingId == pairing->id)
				closeStream(stream.socket, kCloseReplaced, QStringLiteral("replaced"));
		}
		const qint64 time = now();
		// lastHeardMs starts at the accept time, so a stream that never answers is closed by
		// pingStreams once kStreamIdleMs has passed.
		streams.append(Stream{socket, pairing->id, time});
		store.touchPairing(pairing->id, time);
		connect(socket, &QWebSocket::textMessageReceived, this,
			[this, socket](const QString &text) { handleStreamMessage(socket, text); });
		// The protocol is text only; any binary message closes the stream.
		connect(socket, &QWebSocket::binaryMessageReceived, this,
			[this, socket] { closeStream(socket, kCloseBadMessage, QStringLiteral("bad message")); });
		connect(socket, &QWebSocket::pong, this, [this, socket] {
			if (Stream *stream = streamOf(socket))
				stream->lastHeardMs = now();
		});
		// The socket was appended just above in this same call, so the snapshot goes out before
		// any published event can reach it.
		socket->sendTextMessage(QString::fromUtf8(QJsonDocument(snapshot()).toJson(QJsonDocument::Compact)));
	}
}

// Removes the stream first, so publish, pingStreams and consoleState stop counting it during the
// close handshake; the disconnected handler then finds nothing left to remove.
void GameService::closeStream(QWebSocket *socket, int code, const QString &reason)
{
	streams.removeIf([socket](const Stream &stream) { return stream.socket == socket; });
	socket->close(QWebSocketProtocol::CloseCode(code), reason);
}

// Serializes once and sends the same text to every open stream.
void GameService::publish(const QJsonObject &event)
{
	const QString text = QString::fromUtf8(QJsonDocument(event).toJson(QJsonDocument::Compact));
	for (const Stream &stream : streams)
		stream.socket->sendTextMessage(text);
}

// Runs every kStreamPingMs; streams heard from within kStreamIdleMs are pinged, the rest closed as
// idle, iterating a copy since closeStream edits streams.
void GameService::pingStreams()
{
	const qint64 time = now();
	const QList<Stream> open = streams;
	for (const Stream &stream : open) {
		if (time - stream.lastHeardMs > kStreamIdleMs)
			closeStream(stream.socket, kCloseIdle, QStringLiteral("idle"));
		else
			stream.socket->ping();
	}
}

void GameService::handleStreamMessage(QWebSocket *socket, const QString &text)
{
	// Messages from a socket that closeStream already dropped are ignored.
	Stream *stream = streamOf(socket);
	if (!stream)
		return;
	const qint64 time = now();
	// Any text counts as being heard, even a message refused below.
	stream->lastHeardMs = time;
	const qint64 pairingId = stream->pairingId;

	// Text that is not a JSON object yields an empty message: type is empty, valid is false, and
	// the stream is closed below.
	const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8());
	const QJsonObject message = document.object();
	const QString type = message.value(QStringLiteral("type")).toString();
	QJsonObject report{{QStringLiteral("type"), type}};
	bool valid = document.isObject();
	const QJsonValue at = message.value(QStringLiteral("at"));
	// at is optional, but when present it must be a whole number.
	if (isWholeNumber(at))
		report.insert(QStringLiteral("at"), at.toInteger());
	else
		valid = valid && at.isUndefined();
	const QJsonValue epoch = message.value(QStringLiteral("epoch"));
	// epoch is copied when whole; whether it is required depends on the type below.
	if (isWholeNumber(epoch))
		report.insert(QStringLiteral("epoch"), epoch.toInteger());

	if (type == QLatin1String("ack")) {
		static const QStringList actions{QStringLiteral("privacy"), QStringLiteral("phase"),
						 QStringLiteral("artwork"), QStringLiteral("music")};
		static const QStringList results{QStringLiteral("applied"), QStringLiteral("refused"),
						 QStringLiteral("hold"), QStringLiteral("expired"),
						 QStringLiteral("skipped")};
		const QJsonValue seq = message.value(QStringLiteral("seq"));
		const QString action = message.value(QStringLiteral("action")).toString();
		const QString result = message.value(QStringLiteral("result")).toString();
		const QJsonValue proposal = message.value(QStringLiteral("proposal"));
		const QJsonValue reason = message.value(QStringLiteral("reason"));
		// Every ack field is checked before anything is stored: seq a non-negative whole number,
		// action and result from the lists, epoch whole if present, proposal at most 128 and
		// reason at most 200 UTF-16 units.
		valid = valid && isWholeNumber(seq) && seq.toInteger() >= 0 && actions.contains(action) &&
			results.contains(result) && (epoch.isUndefined() || isWholeNumber(epoch)) &&
			(proposal.isUndefined() || (proposal.isString() && proposal.toString().size() <= 128)) &&
			(reason.isUndefined() || (reason.isString() && reason.toString().size() <= 200));
		// Inserted even for an invalid ack; that report is never stored, since the stream closes
		// below.
		report.insert(QStringLiteral("seq"), seq.toInteger());
		report.insert(QStringLiteral("action"), action);
		report.insert(QStringLiteral("result"), result);
		if (proposal.isString())
			report.insert(QStringLiteral("proposal"), proposal.toString());
		if (reason.isString())
			report.insert(QStringLiteral("reason"), reason.toString());
	} else if (type == QLatin1String("authority")) {
		const QJsonValue hold = message.value(QStringLiteral("hold"));
		// authority needs a whole epoch and a boolean hold.
		valid = valid && isWholeNumber(epoch) && hold.isBool();
		report.insert(QStringLiteral("hold"), hold.toBool());
	} else if (valid) {
		// A later helper may say more than this service understands.
		return;
	}
	// A non-object message, or an ack or authority with bad fields, closes the stream instead of
	// being stored.
	if (!valid) {
		closeStream(socket, kCloseBadMessage, QStringLiteral("bad message"));
		return;
	}
	// Only valid ack and authority messages reach here, and reportStored is emitted only when the
	// store accepted the report. Example:
	// {"type":"ack","seq":7,"action":"phase","result":"applied","at":1000} is stored with those
	// same five fields.
	store.touchPairing(pairingId, time);
	if (store.addReport(pairingId, time, report))
		emit reportStored(pairingId, report);
}
