// The game service in the test process, on a free loopback port with a clock the tests step by hand,
// talked to as the helper and the host's console do: HTTP through QNetworkAccessManager, the event
// stream through QWebSocket, and raw sockets where a client would not send what is being tested.

#include "game_service.h"

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QWebSocket>
#include <QtTest>

#include <memory>

namespace {

// Upper bound, in milliseconds, for every wait in these tests.
const int kWaitMs = 5000;
// Fixed clock value every test starts from, so times in answers can be compared exactly, as with
// the phase event whose "at" must equal kStartMs + 1000.
const qint64 kStartMs = 1765000000000;

// One finished HTTP exchange; status stays 0 when call gave up waiting or no HTTP status came
// back.
struct Reply {
	int status = 0;
	QByteArray body;
	QJsonObject json;
	// call stores header names in lower case, so this lookup matches whatever case the service
	// wrote.
	QByteArray header(const QByteArray &name) const { return headers.value(name.toLower()); }
	QHash<QByteArray, QByteArray> headers;
	// The "error" field of the JSON body; empty when the body had no such field or was not a JSON
	// object.
	QString error() const { return json.value(QStringLiteral("error")).toString(); }
};

// Encodes a flat one-colour image in the given Qt image format, giving a valid picture of known
// size; the format and size decide whether the upload tests expect it accepted.
QByteArray picture(const char *format, int width = 64, int height = 48)
{
	QImage image(width, height, QImage::Format_RGB32);
	image.fill(QColor(40, 30, 90));
	QByteArray bytes;
	QBuffer buffer(&bytes);
	buffer.open(QIODevice::WriteOnly);
	image.save(&buffer, format);
	return bytes;
}

// One event-stream client with everything it has received.
struct StreamClient {
	QWebSocket socket;
	QList<QJsonObject> messages;
	bool closed = false;

	StreamClient()
	{
		// Every text frame is parsed as JSON and kept in arrival order, a non-object becoming an
		// empty object, so tests can look back over the whole history.
		QObject::connect(&socket, &QWebSocket::textMessageReceived, [this](const QString &text) {
			messages.append(QJsonDocument::fromJson(text.toUtf8()).object());
		});
		QObject::connect(&socket, &QWebSocket::disconnected, [this] { closed = true; });
	}

	// Succeeds only once a first message has arrived, the snapshot a new stream starts with; a
	// refused handshake or an early close ends the wait with false.
	bool open(quint16 port, const QByteArray &key)
	{
		QNetworkRequest request(QUrl(QStringLiteral("ws://127.0.0.1:%1/v1/events").arg(port)));
		// An empty key sends no Authorization header at all, which the "no key" case relies on.
		if (!key.isEmpty())
			request.setRawHeader("Authorization", "Bearer " + key);
		socket.open(request);
		return QTest::qWaitFor([&] { return !messages.isEmpty() || closed; }, kWaitMs) && !messages.isEmpty();
	}

	// Returns the oldest received message of that type, or an empty object after kWaitMs; callers
	// notice the empty case through the values they then compare.
	QJsonObject waitFor(const QString &type)
	{
		QJsonObject found;
		(void)QTest::qWaitFor(
		    [&] {
			    for (const QJsonObject &message : messages) {
				    if (message.value(QStringLiteral("type")).toString() == type) {
					    found = message;
					    return true;
				    }
			    }
			    return false;
		    },
		    kWaitMs);
		return found;
	}

	// True once the disconnected signal has set closed; closeCode and closeReason of the socket
	// are read only after this.
	bool waitClosed()
	{
		return QTest::qWaitFor([&] { return closed; }, kWaitMs);
	}

	// Sends compact JSON as one text frame, the form in which the service receives acks and
	// authority messages.
	void send(const QJsonObject &message)
	{
		socket.sendTextMessage(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
	}
};

} // namespace

// Every test runs against a service in this process on a fresh data directory; init and cleanup
// bracket each one, and nowMs is the only clock the service is given.
class GameServiceTest : public QObject {
	Q_OBJECT

private slots:
	void init();
	void cleanup();

	void pairingHappyPath();
	void keysAreStoredOnlyAsHashes();
	void consoleRefusesCodes_data();
	void consoleRefusesCodes();
	void tokenPollingRefusals_data();
	void tokenPollingRefusals();
	void guessedCodesAreRateLimited();
	void slowDownRaisesTheInterval();
	void unpairRevokesTheKey();
	void eventsReachTheStream();
	void streamRefusesBadKeys_data();
	void streamRefusesBadKeys();
	void streamClosesOnBadMessages_data();
	void streamClosesOnBadMessages();
	void newStreamReplacesTheOld();
	void restartKeepsGameAndPairings();
	void playerNamesAsPeopleWriteThem_data();
	void playerNamesAsPeopleWriteThem();
	void uploads_data();
	void uploads();
	void malformedRequestsRefused_data();
	void malformedRequestsRefused();
	void oversizedRequestsRefused_data();
	void oversizedRequestsRefused();
	void consoleNeedsHostTokenAndOwnAddress_data();
	void consoleNeedsHostTokenAndOwnAddress();

private:
	void startService();
	QUrl url(const QString &path) const
	{
		return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(path));
	}
	Reply call(const QByteArray &method, const QString &path, const QByteArray &body = QByteArray(),
		   const QList<QPair<QByteArray, QByteArray>> &headers = {});
	Reply post(const QString &path, const QJsonObject &body)
	{
		return call("POST", path, QJsonDocument(body).toJson(QJsonDocument::Compact),
			    {{"Content-Type", "application/json"}});
	}
	Reply console(const QString &path, const QJsonObject &body)
	{
		return call("POST", path, QJsonDocument(body).toJson(QJsonDocument::Compact),
			    {{"Content-Type", "application/json"}, {"X-Host-Token", hostToken}});
	}
	Reply consoleState()
	{
		return call("GET", QStringLiteral("/console/api/state"), {}, {{"X-Host-Token", hostToken}});
	}
	QJsonObject requestCode()
	{
		return post(QStringLiteral("/v1/device/code"), {{QStringLiteral("client_name"), QStringLiteral("OBS")}})
		    .json;
	}
	Reply poll(const QString &deviceCode)
	{
		return post(
		    QStringLiteral("/v1/device/token"),
		    {{QStringLiteral("grant_type"), QStringLiteral("urn:ietf:params:oauth:grant-type:device_code")},
		     {QStringLiteral("device_code"), deviceCode}});
	}
	// A device code, approved on the console, and the key it brings.
	QByteArray pairBroadcast(const QString &name = QStringLiteral("Основная"));
	QByteArray rawExchange(const QByteArray &request);

	std::unique_ptr<QTemporaryDir> dataDir;
	std::unique_ptr<GameService> service;
	// One manager for every call; cleanup clears its kept-alive connections.
	QNetworkAccessManager network;
	QByteArray hostToken;
	quint16 port = 0;
	// The time the service sees through its clock option; tests add to it instead of sleeping.
	qint64 nowMs = kStartMs;
};

void GameServiceTest::init()
{
	// Each test gets a new empty data directory, a new host token and a clock reset to kStartMs,
	// so nothing carries over between tests.
	dataDir = std::make_unique<QTemporaryDir>();
	QVERIFY(dataDir->isValid());
	nowMs = kStartMs;
	hostToken = GameService::newHostToken();
	startService();
}

void GameServiceTest::cleanup()
{
	// Stops the service; clearing the connection cache drops kept-alive HTTP connections so the
	// next test does not try to reuse one left by a stopped service.
	service.reset();
	network.clearConnectionCache();
}

void GameServiceTest::startService()
{
	ServiceOptions options;
	options.dataDir = dataDir->path();
	// Port 0 lets the system choose a free port; the one chosen is read back after start.
	options.port = 0;
	options.hostToken = hostToken;
	// The clock returns nowMs, so expiry, rate limits and event times move only when a test adds
	// to nowMs.
	options.clock = [this] { return nowMs; };
	service = std::make_unique<GameService>(options);
	QString error;
	QVERIFY2(service->start(&error), qPrintable(error));
	// restartKeepsGameAndPairings calls this again on the same directory, so the port is read anew
	// after every start.
	port = service->port();
	QVERIFY(port != 0);
}

Reply GameServiceTest::call(const QByteArray &method, const QString &path, const QByteArray &body,
			    const QList<QPair<QByteArray, QByteArray>> &headers)
{
	QNetworkRequest request(url(path));
	for (const auto &header : headers)
		request.setRawHeader(header.first, header.second);
	// sendCustomRequest takes the body as a device; reparenting the buffer to the reply frees it
	// together with the reply.
	QBuffer *data = new QBuffer;
	data->setData(body);
	QNetworkReply *reply = network.sendCustomRequest(request, method, data);
	data->setParent(reply);
	Reply result;
	// An event loop rather than qWaitFor, which sleeps between rounds: client and service share this
	// thread, and a large upload would crawl.
	QEventLoop loop;
	QTimer timeout;
	timeout.setSingleShot(true);
	QObject::connect(&timeout, &QTimer::timeout, &loop, &QEventLoop::quit);
	QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
	timeout.start(kWaitMs);
	// finished may already have fired, so the loop is entered only while the reply is still open.
	if (!reply->isFinished())
		loop.exec();
	// A reply still open after kWaitMs is aborted and an empty Reply with status 0 returned, which
	// fails the caller's status comparison.
	if (!reply->isFinished()) {
		reply->abort();
		reply->deleteLater();
		return result;
	}
	result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
	// A finished reply with status 0 carried no HTTP status line, for example because the
	// connection closed; the warning shows the network error.
	if (result.status == 0)
		qWarning() << "no answer:" << reply->errorString();
	result.body = reply->readAll();
	// Non-JSON or array bodies give an empty object, so callers can query json on any reply.
	result.json = QJsonDocument::fromJson(result.body).object();
	for (const auto &pair : reply->rawHeaderPairs())
		result.headers.insert(pair.first.toLower(), pair.second);
	reply->deleteLater();
	return result;
}

// Requests a code, approves it on the console under the given name, then polls once; returns an
// empty key when approval is refused, and otherwise the poll's access_token, which is also empty
// if the poll failed.
QByteArray GameServiceTest::pairBroadcast(const QString &name)
{
	const QJsonObject code = requestCode();
	const Reply approved = console(
	    QStringLiteral("/console/api/pair"),
	    {{QStringLiteral("user_code"), code.value(QStringLiteral("user_code"))}, {QStringLiteral("name"), name}});
	if (approved.status != 200)
		return QByteArray();
	return poll(code.value(QStringLiteral("device_code")).toString())
	    .json.value(QStringLiteral("access_token"))
	    .toString()
	    .toLatin1();
}

// Sends the bytes exactly as written over a plain TCP socket, for requests QNetworkAccessManager
// would change or not send; returns what arrived, empty if the connection failed.
QByteArray GameServiceTest::rawExchange(const QByteArray &request)
{
	QTcpSocket socket;
	socket.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
	if (!socket.waitForConnected(kWaitMs))
		return QByteArray();
	socket.write(request);
	QByteArray response;
	(void)QTest::qWaitFor(
	    [&] {
		    response += socket.readAll();
		    // Stops once the head has ended and either the server has closed or the data ends with
		    // '}', the last byte of a JSON error body; a body still being read would otherwise
		    // wait out the timeout.
		    return response.contains("\r\n\r\n") &&
			   (socket.state() == QAbstractSocket::UnconnectedState || response.endsWith('}'));
	    },
	    kWaitMs);
	return response;
}

void GameServiceTest::pairingHappyPath()
{
	const QJsonObject code = requestCode();
	const QString userCode = code.value(QStringLiteral("user_code")).toString();
	const QString deviceCode = code.value(QStringLiteral("device_code")).toString();
	// Two groups of four letters from a twenty-letter alphabet without vowels, for example
	// "BCDF-GHJK".
	QVERIFY2(QRegularExpression(QStringLiteral("^[BCDFGHJKLMNPQRSTVWXZ]{4}-[BCDFGHJKLMNPQRSTVWXZ]{4}$"))
		     .match(userCode)
		     .hasMatch(),
		 qPrintable(userCode));
	QCOMPARE(deviceCode.size(), 43);
	// The code lives 120 s and the helper is told to poll every 5 s; the refusal tests step 120001
	// ms, one millisecond past that lifetime.
	QCOMPARE(code.value(QStringLiteral("expires_in")).toInt(), 120);
	QCOMPARE(code.value(QStringLiteral("interval")).toInt(), 5);
	QCOMPARE(code.value(QStringLiteral("verification_uri")).toString(), url(QStringLiteral("/console")).toString());
	QCOMPARE(code.value(QStringLiteral("verification_uri_complete")).toString(),
		 url(QStringLiteral("/console#code=")).toString() + userCode);

	// Polling before approval answers 400 with authorization_pending, the error that tells the
	// helper to keep polling.
	Reply reply = poll(deviceCode);
	QCOMPARE(reply.status, 400);
	QCOMPARE(reply.error(), QStringLiteral("authorization_pending"));

	// The console lists the waiting code; the host types it in lower case without the dash.
	const QJsonArray codes = consoleState().json.value(QStringLiteral("codes")).toArray();
	QCOMPARE(codes.size(), 1);
	QCOMPARE(codes.first().toObject().value(QStringLiteral("user_code")).toString(), userCode);
	// 30 s later, well inside the 120 s lifetime, the host approves.
	nowMs += 30000;
	// The code typed in lower case without its dash, for example "bcdfghjk", must still match the
	// stored one.
	reply = console(QStringLiteral("/console/api/pair"),
			{{QStringLiteral("user_code"), userCode.toLower().remove(QLatin1Char('-'))},
			 {QStringLiteral("name"), QStringLiteral("Основная")}});
	QCOMPARE(reply.status, 200);

	// 5 s since the last poll keeps to the announced interval, so this poll is not answered with
	// slow_down.
	nowMs += 5000;
	reply = poll(deviceCode);
	QCOMPARE(reply.status, 200);
	const QString key = reply.json.value(QStringLiteral("access_token")).toString();
	// Keys begin with "vtk_"; keysAreStoredOnlyAsHashes also checks the part after this prefix.
	QVERIFY(key.startsWith(QLatin1String("vtk_")));
	QCOMPARE(reply.json.value(QStringLiteral("token_type")).toString(), QStringLiteral("Bearer"));
	const qint64 pairingId = reply.json.value(QStringLiteral("pairing_id")).toInteger();
	QVERIFY(pairingId > 0);

	// The key is handed out once.
	nowMs += 5000;
	// Another interval has passed, so this invalid_grant comes from the spent code and not from
	// polling too fast.
	reply = poll(deviceCode);
	QCOMPARE(reply.error(), QStringLiteral("invalid_grant"));

	const QJsonArray pairings = consoleState().json.value(QStringLiteral("pairings")).toArray();
	QCOMPARE(pairings.size(), 1);
	QCOMPARE(pairings.first().toObject().value(QStringLiteral("name")).toString(), QStringLiteral("Основная"));
	QCOMPARE(pairings.first().toObject().value(QStringLiteral("id")).toInteger(), pairingId);

	StreamClient stream;
	// The key from the token poll opens the event stream, whose first message is a snapshot for
	// protocol v1.
	QVERIFY(stream.open(port, key.toLatin1()));
	const QJsonObject snapshot = stream.messages.first();
	QCOMPARE(snapshot.value(QStringLiteral("type")).toString(), QStringLiteral("snapshot"));
	QCOMPARE(snapshot.value(QStringLiteral("protocol")).toString(), QStringLiteral("v1"));
}

void GameServiceTest::keysAreStoredOnlyAsHashes()
{
	const QJsonObject code = requestCode();
	const QByteArray deviceCode = code.value(QStringLiteral("device_code")).toString().toLatin1();
	QVERIFY(console(QStringLiteral("/console/api/pair"), {{QStringLiteral("user_code"), code.value("user_code")}})
		    .status == 200);
	const QByteArray key = poll(QString::fromLatin1(deviceCode)).json.value("access_token").toString().toLatin1();
	QVERIFY(!key.isEmpty());
	// The service is stopped first so its files are closed and everything it wrote can be read
	// back.
	service.reset();

	QByteArray stored;
	// Concatenates every file in the data directory, so the checks below hold for the whole store
	// whatever its file layout.
	for (const QString &name : QDir(dataDir->path()).entryList(QDir::Files)) {
		QFile file(QDir(dataDir->path()).filePath(name));
		QVERIFY(file.open(QIODevice::ReadOnly));
		stored += file.readAll();
	}
	QVERIFY(!stored.isEmpty());
	QVERIFY(!stored.contains(key));
	// key.mid(4) drops the "vtk_" prefix: neither the whole key nor the part after it may appear
	// in plain form.
	QVERIFY(!stored.contains(key.mid(4)));
	QVERIFY(!stored.contains(deviceCode));
	QVERIFY(!stored.contains(hostToken));
	// What is stored in its place is the hex SHA-256 of the full key, prefix included.
	QVERIFY(stored.contains(QCryptographicHash::hash(key, QCryptographicHash::Sha256).toHex()));
	// Every file in the data directory must be readable and writable by its owner and no one else.
	for (const QString &name : QDir(dataDir->path()).entryList(QDir::Files))
		QCOMPARE(QFile::permissions(QDir(dataDir->path()).filePath(name)),
			 QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser |
			     QFileDevice::WriteUser);
}

void GameServiceTest::consoleRefusesCodes_data()
{
	// Each row types a code into the pair endpoint and expects 400 with the row's error and a
	// non-empty error_description.
	QTest::addColumn<QString>("typed"); // "CODE" stands for the live code
	QTest::addColumn<qint64>("laterMs");
	QTest::addColumn<QString>("before"); // a console call made with the live code first
	QTest::addColumn<QString>("error");

	// Well formed but never issued, so it is unknown rather than malformed.
	QTest::newRow("never given out") << QStringLiteral("BCDF-GHJK") << qint64(0) << QString()
					 << QStringLiteral("invalid_user_code");
	QTest::newRow("not from the alphabet")
	    << QStringLiteral("AEIO-U123") << qint64(0) << QString() << QStringLiteral("invalid_user_code");
	// Three letters cannot be a code at all, yet the answer is the same invalid_user_code as for
	// an unknown one.
	QTest::newRow("too short") << QStringLiteral("BCD") << qint64(0) << QString()
				   << QStringLiteral("invalid_user_code");
	// One millisecond past the 120 s lifetime the live code answers expired_token, which tells it
	// apart from a code never issued.
	QTest::newRow("expired") << QStringLiteral("CODE") << qint64(120001) << QString()
				 << QStringLiteral("expired_token");
	// Once approved or denied, a code is no longer accepted by the console; both answer
	// invalid_user_code as for a code never issued.
	QTest::newRow("already approved") << QStringLiteral("CODE") << qint64(0) << QStringLiteral("/console/api/pair")
					  << QStringLiteral("invalid_user_code");
	QTest::newRow("already denied") << QStringLiteral("CODE") << qint64(0) << QStringLiteral("/console/api/deny")
					<< QStringLiteral("invalid_user_code");
}

void GameServiceTest::consoleRefusesCodes()
{
	QFETCH(QString, typed);
	QFETCH(qint64, laterMs);
	QFETCH(QString, before);
	QFETCH(QString, error);

	const QJsonObject code = requestCode();
	const QString live = code.value(QStringLiteral("user_code")).toString();
	// The earlier call must succeed on its own, so its failure is not mistaken for the refusal
	// under test.
	if (!before.isEmpty())
		QCOMPARE(console(before, {{QStringLiteral("user_code"), live}}).status, 200);
	nowMs += laterMs;
	const Reply reply = console(QStringLiteral("/console/api/pair"),
				    {{QStringLiteral("user_code"), typed == QLatin1String("CODE") ? live : typed}});
	QCOMPARE(reply.status, 400);
	QCOMPARE(reply.error(), error);
	QVERIFY(!reply.json.value(QStringLiteral("error_description")).toString().isEmpty());
}

void GameServiceTest::tokenPollingRefusals_data()
{
	// The console call made before polling: empty for none, "pair" or "deny".
	QTest::addColumn<QString>("decision"); // console call before polling: "", "pair", "deny"
	QTest::addColumn<qint64>("laterMs");
	QTest::addColumn<QString>("grantType");
	QTest::addColumn<bool>("knownCode");
	QTest::addColumn<QString>("error");

	const QString grant = QStringLiteral("urn:ietf:params:oauth:grant-type:device_code");
	// Each row polls once and must get 400 with the row's error and no access_token.
	QTest::newRow("pending") << QString() << qint64(0) << grant << true << QStringLiteral("authorization_pending");
	QTest::newRow("denied") << QStringLiteral("deny") << qint64(0) << grant << true
				<< QStringLiteral("access_denied");
	QTest::newRow("expired") << QString() << qint64(120001) << grant << true << QStringLiteral("expired_token");
	// An approval does not outlast the code: polled past its 120 s lifetime an approved code also
	// answers expired_token.
	QTest::newRow("approved but expired")
	    << QStringLiteral("pair") << qint64(120001) << grant << true << QStringLiteral("expired_token");
	// The device code in this row is a fixed string that the service never issued.
	QTest::newRow("unknown device code")
	    << QString() << qint64(0) << grant << false << QStringLiteral("invalid_grant");
	// A grant type other than the device-code one is refused with unsupported_grant_type even
	// though the device code is valid.
	QTest::newRow("other grant") << QString() << qint64(0) << QStringLiteral("authorization_code") << true
				     << QStringLiteral("unsupported_grant_type");
}

void GameServiceTest::tokenPollingRefusals()
{
	QFETCH(QString, decision);
	QFETCH(qint64, laterMs);
	QFETCH(QString, grantType);
	QFETCH(bool, knownCode);
	QFETCH(QString, error);

	const QJsonObject code = requestCode();
	if (!decision.isEmpty())
		QCOMPARE(console(QStringLiteral("/console/api/") + decision,
				 {{QStringLiteral("user_code"), code.value(QStringLiteral("user_code"))}})
			     .status,
			 200);
	nowMs += laterMs;
	const Reply reply = post(QStringLiteral("/v1/device/token"),
				 {{QStringLiteral("grant_type"), grantType},
				  {QStringLiteral("device_code"),
				   knownCode ? code.value(QStringLiteral("device_code")).toString()
					     : QStringLiteral("Q2hlY2sgdGhlIHRva2VuIGVuZHBvaW50IGZvciB0aGlz")}});
	QCOMPARE(reply.status, 400);
	QCOMPARE(reply.error(), error);
	// No refusal may carry a key.
	QVERIFY(reply.json.value(QStringLiteral("access_token")).isUndefined());
}

void GameServiceTest::guessedCodesAreRateLimited()
{
	const QJsonObject code = requestCode();
	const QString live = code.value(QStringLiteral("user_code")).toString();
	// Five guesses that differ from the live code in their last letter: never given out.
	const QString alphabet = QStringLiteral("BCDFGHJKLMNPQRSTVWXZ");
	QStringList guesses;
	// Builds kPairFailuresPerMinute guesses that share all but the last letter with the live code,
	// skipping the live code's own last letter, so none of them was issued.
	for (const QChar letter : alphabet) {
		if (letter != live.back() && guesses.size() < GameService::kPairFailuresPerMinute)
			guesses.append(live.left(live.size() - 1) + letter);
	}
	for (const QString &guess : guesses) {
		QCOMPARE(console(QStringLiteral("/console/api/pair"), {{QStringLiteral("user_code"), guess}}).error(),
			 QStringLiteral("invalid_user_code"));
		// One second between guesses: they land at 0, 1, 2, 3 and 4 s, and the clock ends at 5 s.
		nowMs += 1000;
	}
	// Five failures within the minute: even the right code waits until the first one has aged out.
	Reply reply = console(QStringLiteral("/console/api/pair"), {{QStringLiteral("user_code"), live}});
	// The limit counts failed attempts, so even the live code is refused once it is reached.
	QCOMPARE(reply.status, 429);
	QCOMPARE(reply.error(), QStringLiteral("rate_limited"));
	const int retryAfter = reply.header("Retry-After").toInt();
	// The first failure, at 0 s, leaves the one-minute window at 60 s; the clock is at 5 s, so 60
	// - 5 = 55.
	QCOMPARE(retryAfter, 55); // the first guess was 5 s ago
	// The JSON body repeats the Retry-After header as a number.
	QCOMPARE(reply.json.value(QStringLiteral("retry_after")).toInt(), retryAfter);
	// The deny endpoint is held back by the same limit as pair.
	QCOMPARE(console(QStringLiteral("/console/api/deny"), {{QStringLiteral("user_code"), live}}).status, 429);

	// Waiting exactly Retry-After lets the first failure age out, and the live code is approved.
	nowMs += retryAfter * 1000;
	reply = console(QStringLiteral("/console/api/pair"), {{QStringLiteral("user_code"), live}});
	QCOMPARE(reply.status, 200);

	// Device code requests have their own limit: ten a minute per address (the first one, a minute
	// ago, has aged out).
	for (int i = 0; i < GameService::kCodeRequestsPerMinute; ++i)
		QCOMPARE(post(QStringLiteral("/v1/device/code"), {}).status, 200);
	// The clock is now 60 s past the first code request, so that request has aged out, all
	// kCodeRequestsPerMinute fit, and the next one is refused.
	QCOMPARE(post(QStringLiteral("/v1/device/code"), {}).status, 429);
}

void GameServiceTest::slowDownRaisesTheInterval()
{
	const QString deviceCode = requestCode().value(QStringLiteral("device_code")).toString();
	// The first poll comes right after the code is issued and is on time.
	QCOMPARE(poll(deviceCode).error(), QStringLiteral("authorization_pending"));
	nowMs += 1000;
	Reply reply = poll(deviceCode);
	// A poll 1 s after the last one is too soon: the interval rises from 5 to 10 s.
	QCOMPARE(reply.error(), QStringLiteral("slow_down"));
	QCOMPARE(reply.json.value(QStringLiteral("interval")).toInt(), 10);
	// Five seconds were enough before, no longer.
	nowMs += 6000;
	// 6 s after the last poll is under the raised 10 s, so the interval rises by another 5, to 15
	// s.
	reply = poll(deviceCode);
	QCOMPARE(reply.error(), QStringLiteral("slow_down"));
	QCOMPARE(reply.json.value(QStringLiteral("interval")).toInt(), 15);
	nowMs += 15000;
	// Waiting the full 15 s is accepted again and answers authorization_pending.
	QCOMPARE(poll(deviceCode).error(), QStringLiteral("authorization_pending"));
}

void GameServiceTest::unpairRevokesTheKey()
{
	const QByteArray key = pairBroadcast();
	const QByteArray other = pairBroadcast(QStringLiteral("Запасная"));
	QVERIFY(!key.isEmpty() && !other.isEmpty());
	// An empty JSON body is not a picture, so any status but 200 passes; the PNG upload that
	// follows gives /v1/artwork/1 for the checks after unpairing.
	QVERIFY(console(QStringLiteral("/console/api/artwork"), {}).status != 200); // not a picture
	QCOMPARE(call("POST", QStringLiteral("/console/api/artwork"), picture("png"),
		      {{"Content-Type", "image/png"}, {"X-Host-Token", hostToken}})
		     .status,
		 200);
	QCOMPARE(call("GET", QStringLiteral("/v1/pairing"), {}, {{"Authorization", "Bearer " + key}}).status, 200);
	StreamClient stream;
	StreamClient otherStream;
	QVERIFY(stream.open(port, key));
	QVERIFY(otherStream.open(port, other));
	// Two pairings, each with one open stream.
	QCOMPARE(service->openStreams(), 2);

	const QJsonArray pairings = consoleState().json.value(QStringLiteral("pairings")).toArray();
	// The first listed pairing belongs to key: it is key's stream that the checks below expect to
	// be revoked.
	const qint64 id = pairings.first().toObject().value(QStringLiteral("id")).toInteger();
	QCOMPARE(console(QStringLiteral("/console/api/unpair"), {{QStringLiteral("pairing"), id}}).status, 200);

	// The revoked stream first receives a "revoked" message with reason "unpaired", then a close
	// with kCloseRevoked and reason "revoked".
	QCOMPARE(stream.waitFor(QStringLiteral("revoked")).value(QStringLiteral("reason")).toString(),
		 QStringLiteral("unpaired"));
	QVERIFY(stream.waitClosed());
	QCOMPARE(int(stream.socket.closeCode()), GameService::kCloseRevoked);
	QCOMPARE(stream.socket.closeReason(), QStringLiteral("revoked"));

	// Refused everywhere from now on; the other broadcast keeps its stream and its key.
	const QByteArray handshake =
	    rawExchange("GET /v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
			"Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
			"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nAuthorization: Bearer " +
			key + "\r\n\r\n");
	// The handshake is sent raw because QWebSocket would not show the refusal's status and body;
	// the revoked key gets a plain 401 and no upgrade.
	QVERIFY2(handshake.startsWith("HTTP/1.1 401"), handshake.constData());
	QVERIFY(handshake.contains("invalid_token"));
	// Artwork is fetched by key too, so it is a third place where the revoked key must fail.
	QCOMPARE(call("GET", QStringLiteral("/v1/artwork/1"), {}, {{"Authorization", "Bearer " + key}}).status, 401);
	QCOMPARE(call("GET", QStringLiteral("/v1/pairing"), {}, {{"Authorization", "Bearer " + key}}).error(),
		 QStringLiteral("invalid_token"));
	QCOMPARE(call("GET", QStringLiteral("/v1/pairing"), {}, {{"Authorization", "Bearer " + other}})
		     .json.value(QStringLiteral("name"))
		     .toString(),
		 QStringLiteral("Запасная"));
	QCOMPARE(call("GET", QStringLiteral("/v1/artwork/1"), {}, {{"Authorization", "Bearer " + other}}).status, 200);
	// Unpairing one broadcast leaves the other's stream open and its key working for pairing info
	// and artwork.
	QVERIFY(!otherStream.closed);
	QCOMPARE(service->openStreams(), 1);
	// Unpairing an id that is already gone answers 404.
	QCOMPARE(console(QStringLiteral("/console/api/unpair"), {{QStringLiteral("pairing"), id}}).status, 404);
}

void GameServiceTest::eventsReachTheStream()
{
	const QByteArray key = pairBroadcast();
	StreamClient stream;
	QVERIFY(stream.open(port, key));
	// The snapshot's seq is the base; each event that follows must carry the next number.
	const qint64 startSeq = stream.messages.first().value(QStringLiteral("seq")).toInteger();

	// Seat 2 is sent before seat 1; the players event below starts with the seat 1 name, so the
	// list is sent ordered by seat.
	const QJsonArray players{
	    QJsonObject{{"seat", 2}, {"name", QStringLiteral("Борис")}, {"in", false}, {"speaking", false}},
	    QJsonObject{{"seat", 1}, {"name", QStringLiteral("Анна")}, {"in", true}, {"speaking", true}}};
	QCOMPARE(console(QStringLiteral("/console/api/players"), {{"players", players}}).status, 200);
	nowMs += 1000;
	QCOMPARE(console(QStringLiteral("/console/api/phase"), {{"phase", "night"}}).json.value("changed").toBool(),
		 true);
	// Repeating the current phase answers changed false and sends no event, so the stream below
	// ends with five events, not six.
	QCOMPARE(console(QStringLiteral("/console/api/phase"), {{"phase", "night"}}).json.value("changed").toBool(),
		 false);
	QCOMPARE(console(QStringLiteral("/console/api/privacy"), {{"seat", 2}}).status, 200);
	QCOMPARE(console(QStringLiteral("/console/api/music"), {{"level", 0.4}}).status, 200);
	const QByteArray jpeg = picture("jpeg", 320, 180);
	const Reply upload = call("POST", QStringLiteral("/console/api/artwork"), jpeg,
				  {{"Content-Type", "image/jpeg"}, {"X-Host-Token", hostToken}});
	QCOMPARE(upload.status, 200);

	// The snapshot plus five events: players, phase, privacy, music and artwork.
	QVERIFY(QTest::qWaitFor([&] { return stream.messages.size() == 6; }, kWaitMs));
	QStringList types;
	qint64 seq = startSeq;
	for (qsizetype i = 1; i < stream.messages.size(); ++i) {
		const QJsonObject event = stream.messages.at(i);
		types.append(event.value(QStringLiteral("type")).toString());
		// Numbers have no gaps: the event at index i must carry startSeq + i.
		QCOMPARE(event.value(QStringLiteral("seq")).toInteger(), ++seq);
	}
	QCOMPARE(types, QStringList({"players", "phase", "privacy", "music", "artwork"}));
	const QJsonArray list = stream.messages.at(1).value(QStringLiteral("list")).toArray();
	QCOMPARE(list.first().toObject().value(QStringLiteral("name")).toString(), QStringLiteral("Анна"));
	QCOMPARE(stream.messages.at(2).value(QStringLiteral("value")).toString(), QStringLiteral("night"));
	QCOMPARE(stream.messages.at(2).value(QStringLiteral("at")).toInteger(), kStartMs + 1000);
	QCOMPARE(stream.messages.at(3).value(QStringLiteral("seat")).toInt(), 2);
	QCOMPARE(stream.messages.at(4).value(QStringLiteral("level")).toDouble(), 0.4);
	const QJsonObject artwork = stream.messages.at(5);
	QCOMPARE(artwork.value(QStringLiteral("contentType")).toString(), QStringLiteral("image/jpeg"));
	QCOMPARE(artwork.value(QStringLiteral("width")).toInt(), 320);
	// bytes is the size of the upload as sent, and sha256 the hex digest of those bytes.
	QCOMPARE(artwork.value(QStringLiteral("bytes")).toInteger(), jpeg.size());
	QCOMPARE(artwork.value(QStringLiteral("sha256")).toString(),
		 QString::fromLatin1(QCryptographicHash::hash(jpeg, QCryptographicHash::Sha256).toHex()));

	// The picture by the key, as uploaded.
	const Reply fetched =
	    call("GET", artwork.value(QStringLiteral("url")).toString(), {}, {{"Authorization", "Bearer " + key}});
	// The url in the artwork event, fetched with the key, returns the upload byte for byte with
	// its content type.
	QCOMPARE(fetched.status, 200);
	QCOMPARE(fetched.body, jpeg);
	QCOMPARE(fetched.header("Content-Type"), QByteArray("image/jpeg"));

	// What the broadcast did, reported back and shown on the console.
	QSignalSpy stored(service.get(), &GameService::reportStored);
	// seq - 2 is the privacy event: artwork carries seq, music seq - 1, privacy seq - 2.
	stream.send({{"type", "ack"},
		     {"seq", seq - 2},
		     {"action", "privacy"},
		     {"proposal", "p-1-abcd0123"},
		     {"result", "applied"},
		     {"epoch", 4},
		     {"at", nowMs}});
	stream.send({{"type", "authority"}, {"epoch", 5}, {"hold", true}, {"at", nowMs}});
	stream.send({{"type", "ack"}, {"seq", seq}, {"action", "artwork"}, {"result", "hold"}, {"epoch", 5}});
	stream.send({{"type", "greeting"}, {"text", "from a later helper"}});
	// Three reports: two acks and the authority message, while the unknown greeting was ignored.
	QVERIFY(QTest::qWaitFor([&] { return stored.size() == 3; }, kWaitMs));
	const QJsonArray reports = consoleState().json.value(QStringLiteral("reports")).toArray();
	QCOMPARE(reports.size(), 3);
	// Reports are listed newest first: the artwork hold, then the authority message, then the
	// privacy ack.
	const QJsonObject newest = reports.at(0).toObject().value(QStringLiteral("message")).toObject();
	QCOMPARE(newest.value(QStringLiteral("result")).toString(), QStringLiteral("hold"));
	QCOMPARE(reports.at(1).toObject().value("message").toObject().value("hold").toBool(), true);
	const QJsonObject oldest = reports.at(2).toObject().value(QStringLiteral("message")).toObject();
	QCOMPARE(oldest.value(QStringLiteral("proposal")).toString(), QStringLiteral("p-1-abcd0123"));
	QCOMPARE(oldest.value(QStringLiteral("result")).toString(), QStringLiteral("applied"));
	QVERIFY(!stream.closed);

	// A snapshot after a reconnection holds all of it, each with the change that set it.
	StreamClient again;
	QVERIFY(again.open(port, key));
	const QJsonObject snapshot = again.messages.first();
	// A new stream's snapshot carries the latest seq and each part with the seq of the event that
	// set it; the phase was the second event, so startSeq + 2.
	QCOMPARE(snapshot.value(QStringLiteral("seq")).toInteger(), seq);
	QCOMPARE(snapshot.value("phase").toObject().value("value").toString(), QStringLiteral("night"));
	QCOMPARE(snapshot.value("phase").toObject().value("seq").toInteger(), startSeq + 2);
	QCOMPARE(snapshot.value("music").toObject().value("level").toDouble(), 0.4);
	QCOMPARE(snapshot.value("artwork").toObject().value("sha256"), artwork.value("sha256"));
	QCOMPARE(snapshot.value("privacy").toArray().size(), 1);
	QCOMPARE(snapshot.value("players").toObject().value("list").toArray().size(), 2);
	// Privacy requests are momentary: a minute later a new stream no longer hears of them.
	nowMs += GameService::kPrivacyWindowMs + 1;
	StreamClient later;
	QVERIFY(later.open(port, key));
	// kPrivacyWindowMs + 1 after the request the privacy list is empty, while the other parts of
	// the snapshot remain.
	QCOMPARE(later.messages.first().value("privacy").toArray().size(), 0);
}

void GameServiceTest::streamRefusesBadKeys_data()
{
	QTest::addColumn<QByteArray>("authorization");
	QTest::addColumn<QByteArray>("path");
	QTest::addColumn<QByteArray>("status");

	// Every row sends a raw handshake and expects the row's status with no stream opened.
	QTest::newRow("no key") << QByteArray() << QByteArray("/v1/events") << QByteArray("401");
	// Has the shape of a key but was never issued.
	QTest::newRow("unknown key") << QByteArray("Bearer vtk_AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA")
				     << QByteArray("/v1/events") << QByteArray("401");
	QTest::newRow("another scheme") << QByteArray("Basic dXNlcjpwYXNz") << QByteArray("/v1/events")
					<< QByteArray("401");
	// A live device code, which is not a key, is refused like any unknown bearer value.
	QTest::newRow("the key of a device code")
	    << QByteArray("Bearer DEVICE") << QByteArray("/v1/events") << QByteArray("401");
	// A valid key on a path other than the event stream answers 404, so an upgrade request alone
	// opens nothing elsewhere.
	QTest::newRow("another path") << QByteArray("Bearer KEY") << QByteArray("/v1/device/code") << QByteArray("404");
}

void GameServiceTest::streamRefusesBadKeys()
{
	QFETCH(QByteArray, authorization);
	QFETCH(QByteArray, path);
	QFETCH(QByteArray, status);

	const QByteArray key = pairBroadcast();
	const QJsonObject code = requestCode();
	// The placeholders become a real key and a live device code, which exist only once the test
	// has run the pairing.
	authorization.replace("KEY", key).replace("DEVICE", code.value("device_code").toString().toLatin1());
	const QByteArray response =
	    rawExchange("GET " + path +
			" HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
			"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
			(authorization.isEmpty() ? QByteArray() : "Authorization: " + authorization + "\r\n") + "\r\n");
	QVERIFY2(response.startsWith("HTTP/1.1 " + status), response.constData());
	if (status == "401")
		QVERIFY(response.contains("WWW-Authenticate: Bearer error=\"invalid_token\""));
	// None of the refused handshakes leaves a stream counted as open.
	QCOMPARE(service->openStreams(), 0);
}

void GameServiceTest::streamClosesOnBadMessages_data()
{
	QTest::addColumn<QString>("text");
	QTest::addColumn<int>("closeCode");

	QTest::newRow("not JSON") << QStringLiteral("ack please") << GameService::kCloseBadMessage;
	QTest::newRow("JSON array") << QStringLiteral("[1,2]") << GameService::kCloseBadMessage;
	// A message of a known type with a required field missing or a value outside the accepted set
	// closes the stream with kCloseBadMessage.
	QTest::newRow("ack without seq") << QStringLiteral(R"({"type":"ack","action":"phase","result":"applied"})")
					 << GameService::kCloseBadMessage;
	QTest::newRow("ack with unknown result")
	    << QStringLiteral(R"({"type":"ack","seq":1,"action":"phase","result":"maybe"})")
	    << GameService::kCloseBadMessage;
	QTest::newRow("authority without hold")
	    << QStringLiteral(R"({"type":"authority","epoch":3})") << GameService::kCloseBadMessage;
	// 5000 letters take the message past 4 KiB; the close then uses the WebSocket too-much-data
	// code instead of kCloseBadMessage.
	QTest::newRow("above 4 KiB") << QStringLiteral(R"({"type":"ack","reason":"%1"})").arg(QString(5000, 'x'))
				     << int(QWebSocketProtocol::CloseCodeTooMuchData);
}

void GameServiceTest::streamClosesOnBadMessages()
{
	QFETCH(QString, text);
	QFETCH(int, closeCode);

	StreamClient stream;
	QVERIFY(stream.open(port, pairBroadcast()));
	QSignalSpy stored(service.get(), &GameService::reportStored);
	stream.socket.sendTextMessage(text);
	QVERIFY(stream.waitClosed());
	QCOMPARE(int(stream.socket.closeCode()), closeCode);
	// A message that closes the stream is not kept as a report, neither by the signal nor on the
	// console.
	QCOMPARE(stored.size(), 0);
	QCOMPARE(consoleState().json.value(QStringLiteral("reports")).toArray().size(), 0);
}

void GameServiceTest::newStreamReplacesTheOld()
{
	const QByteArray key = pairBroadcast();
	StreamClient first;
	QVERIFY(first.open(port, key));
	StreamClient second;
	QVERIFY(second.open(port, key));
	// A second stream with the same key closes the first with kCloseReplaced, and exactly one
	// stream stays counted.
	QVERIFY(first.waitClosed());
	QCOMPARE(int(first.socket.closeCode()), GameService::kCloseReplaced);
	QCOMPARE(service->openStreams(), 1);
	QCOMPARE(console(QStringLiteral("/console/api/phase"), {{"phase", "day"}}).status, 200);
	// Events then reach the second stream.
	QCOMPARE(second.waitFor(QStringLiteral("phase")).value(QStringLiteral("value")).toString(),
		 QStringLiteral("day"));
}

void GameServiceTest::playerNamesAsPeopleWriteThem_data()
{
	QTest::addColumn<QString>("name");
	// An empty kept value means the name is refused with 400.
	QTest::addColumn<QString>("kept"); // empty: refused

	// A woman emoji and a laptop emoji joined by a zero-width joiner, shown as one character.
	const QString coder = QStringLiteral("\U0001F469\u200D\U0001F4BB"); // woman technologist
	const QString family = QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466");
	const QString rainbow = QStringLiteral("\U0001F3F3\uFE0F\u200D\U0001F308");
	QTest::newRow("emoji joined by ZWJ") << coder + " Лиза" << coder + " Лиза";
	QTest::newRow("rainbow flag") << rainbow << rainbow;
	// Each family is four emoji joined by three zero-width joiners, eleven UTF-16 units; 32 copies
	// are 352 units but 32 characters, exactly at the limit, while 33 are refused.
	QTest::newRow("32 family emoji") << family.repeated(32) << family.repeated(32);
	QTest::newRow("33 family emoji") << family.repeated(33) << QString();
	// E followed by a combining diaeresis counts as one character and is kept as sent, not
	// composed.
	QTest::newRow("accents as combining marks") << QStringLiteral("Е\u0308лка") << QStringLiteral("Е\u0308лка");
	QTest::newRow("soft hyphen dropped")
	    << QStringLiteral("Ели\u00ADза\u00ADве\u00ADта") << QStringLiteral("Елизавета");
	QTest::newRow("zero-width space dropped") << QStringLiteral("Анна\u200B") << QStringLiteral("Анна");
	// The direction override at the start is dropped and the rest is kept as written.
	QTest::newRow("text-direction override dropped") << QStringLiteral("\u202EанnA") << QStringLiteral("анnA");
	// A name with nothing left once invisible characters are dropped is refused.
	QTest::newRow("only invisible characters") << QStringLiteral("\u200B\u00AD") << QString();
	// A control character refuses the whole name instead of being dropped.
	QTest::newRow("a control character") << QStringLiteral("Анна\u0007") << QString();
	// Sixty letters are far over the 32-character limit.
	QTest::newRow("60 letters") << QString(60, QChar(u'я')) << QString();
}

// Names are counted as people count characters: an emoji sequence is one, and the invisible
// characters pasted with a name from a document are dropped rather than refuse the whole table.
void GameServiceTest::playerNamesAsPeopleWriteThem()
{
	QFETCH(QString, name);
	QFETCH(QString, kept);
	const Reply reply = console(QStringLiteral("/console/api/players"),
				    {{"players", QJsonArray{QJsonObject{{"seat", 1}, {"name", name}}}}});
	if (kept.isEmpty()) {
		QCOMPARE(reply.status, 400);
		// Every refusal names the 32-character limit in its description.
		QVERIFY2(reply.json.value("error_description").toString().contains("32 characters"),
			 reply.body.constData());
		return;
	}
	QCOMPARE(reply.status, 200);
	const QJsonArray list =
	    consoleState().json.value("game").toObject().value("players").toObject().value("list").toArray();
	QCOMPARE(list.size(), 1);
	QCOMPARE(list.first()["name"].toString(), kept);
}

void GameServiceTest::restartKeepsGameAndPairings()
{
	const QByteArray key = pairBroadcast();
	const QJsonObject waiting = requestCode();
	QVERIFY(console(QStringLiteral("/console/api/players"),
			{{"players", QJsonArray{QJsonObject{{"seat", 3}, {"name", QStringLiteral("Вера")}}}}})
		    .status == 200);
	QVERIFY(console(QStringLiteral("/console/api/phase"), {{"phase", "night"}}).status == 200);
	QVERIFY(console(QStringLiteral("/console/api/music"), {{"level", 0.25}}).status == 200);
	const QByteArray png = picture("png");
	QVERIFY(call("POST", QStringLiteral("/console/api/artwork"), png,
		     {{"Content-Type", "image/png"}, {"X-Host-Token", hostToken}})
		    .status == 200);
	StreamClient stream;
	QVERIFY(stream.open(port, key));
	// A single ack, stored as a report, lets the test check that reports survive the restart.
	stream.send({{"type", "ack"}, {"seq", 2}, {"action", "phase"}, {"result", "applied"}, {"epoch", 1}});
	// Waits until the report is on the console, so the state captured next includes it.
	QVERIFY(QTest::qWaitFor([&] { return !consoleState().json.value("reports").toArray().isEmpty(); }, kWaitMs));
	QJsonObject before = consoleState().json;

	// The service stops: its streams are told it is going away.
	service.reset();
	QVERIFY(stream.waitClosed());
	// Stopping the service closes open streams with the WebSocket going-away code.
	QCOMPARE(int(stream.socket.closeCode()), int(QWebSocketProtocol::CloseCodeGoingAway));
	// 10 s pass while it is stopped, still well inside the waiting code's 120 s lifetime.
	nowMs += 10000;
	startService();

	QJsonObject after = consoleState().json;
	// seq and each part of the game are read back from the store unchanged.
	QCOMPARE(after.value("game").toObject().value("seq"), before.value("game").toObject().value("seq"));
	for (const char *key : {"phase", "players", "music", "artwork"})
		QCOMPARE(after.value("game").toObject().value(QLatin1String(key)),
			 before.value("game").toObject().value(QLatin1String(key)));
	QJsonObject pairing = before.value("pairings").toArray().first().toObject();
	pairing.insert(QStringLiteral("connected"), false); // its stream closed with the service
	// Apart from connected, the pairing reads back exactly as before the stop.
	QCOMPARE(after.value("pairings"), QJsonValue(QJsonArray{pairing}));
	QCOMPARE(after.value("reports"), before.value("reports"));
	// The waiting code survives the restart and is approved below.
	QCOMPARE(after.value("codes").toArray().size(), 1);

	// The key still works, the waiting code can still be approved, and the sequence goes on.
	StreamClient again;
	QVERIFY(again.open(port, key));
	// The new snapshot describes the stored picture, and /v1/artwork/1 returns the same bytes.
	QCOMPARE(again.messages.first().value("artwork").toObject().value("bytes").toInteger(), png.size());
	QCOMPARE(call("GET", QStringLiteral("/v1/artwork/1"), {}, {{"Authorization", "Bearer " + key}}).body, png);
	QCOMPARE(console(QStringLiteral("/console/api/pair"), {{"user_code", waiting.value("user_code")}}).status, 200);
	QCOMPARE(poll(waiting.value("device_code").toString()).status, 200);
	const Reply day = console(QStringLiteral("/console/api/phase"), {{"phase", "day"}});
	// The next change is one above the last seq before the stop, so numbering continues across
	// restarts.
	QCOMPARE(day.json.value("seq").toInteger(), before.value("game").toObject().value("seq").toInteger() + 1);
}

void GameServiceTest::uploads_data()
{
	QTest::addColumn<QByteArray>("body");
	QTest::addColumn<QByteArray>("type");
	QTest::addColumn<int>("status");
	QTest::addColumn<QString>("error");

	const QByteArray png = picture("png", 200, 100);
	const QByteArray jpeg = picture("jpeg", 200, 100);
	QTest::newRow("png") << png << QByteArray("image/png") << 200 << QString();
	QTest::newRow("jpeg") << jpeg << QByteArray("image/jpeg") << 200 << QString();
	// The declared type must match the bytes: text or a PNG labelled as JPEG are refused with 415.
	QTest::newRow("text called png") << QByteArray("not a picture at all") << QByteArray("image/png") << 415
					 << QStringLiteral("unsupported_media_type");
	QTest::newRow("png called jpeg") << png << QByteArray("image/jpeg") << 415
					 << QStringLiteral("unsupported_media_type");
	QTest::newRow("gif") << picture("gif") << QByteArray("image/gif") << 415
			     << QStringLiteral("unsupported_media_type");
	// Only the first 16 bytes of the PNG, with no image data behind them.
	QTest::newRow("png signature, nothing behind")
	    << png.left(16) << QByteArray("image/png") << 415 << QStringLiteral("unsupported_media_type");
	QByteArray corrupt = png;
	// Overwrites everything from byte 40 to 12 bytes before the end, keeping the start and the
	// last 12 bytes as the encoder wrote them, so only decoding the image finds the damage.
	for (qsizetype i = 40; i < corrupt.size() - 12; ++i)
		corrupt[i] = char(i * 7);
	QTest::newRow("png with broken data")
	    << corrupt << QByteArray("image/png") << 415 << QStringLiteral("unsupported_media_type");
	// An 8 by 8 PNG is valid but refused; the 64 by 48 and 200 by 100 pictures elsewhere are
	// accepted.
	QTest::newRow("too small to see")
	    << picture("png", 8, 8) << QByteArray("image/png") << 415 << QStringLiteral("unsupported_media_type");
	// Pads the PNG with zeros to 8 MiB + 1 = 8388609 bytes, one over the limit, answered 413
	// rather than 415.
	QTest::newRow("one byte above 8 MiB") << png + QByteArray(8 * 1024 * 1024 + 1 - png.size(), '\0')
					      << QByteArray("image/png") << 413 << QStringLiteral("payload_too_large");
}

void GameServiceTest::uploads()
{
	QFETCH(QByteArray, body);
	QFETCH(QByteArray, type);
	QFETCH(int, status);
	QFETCH(QString, error);

	StreamClient stream;
	// With a stream open, an accepted upload must show up as an artwork event and a refused one
	// must send nothing.
	QVERIFY(stream.open(port, pairBroadcast()));
	const Reply reply = call("POST", QStringLiteral("/console/api/artwork"), body,
				 {{"Content-Type", type}, {"X-Host-Token", hostToken}});
	QCOMPARE(reply.status, status);
	QCOMPARE(reply.error(), error);
	const QJsonValue artwork = consoleState().json.value("game").toObject().value("artwork");
	if (status == 200) {
		QCOMPARE(artwork.toObject().value("bytes").toInteger(), body.size());
		QVERIFY(!stream.waitFor(QStringLiteral("artwork")).isEmpty());
	} else {
		// A refused upload leaves the game without artwork, and the stream has only its snapshot.
		QVERIFY(artwork.isNull());
		QCOMPARE(stream.messages.size(), 1);
	}
}

void GameServiceTest::malformedRequestsRefused_data()
{
	QTest::addColumn<QByteArray>("method");
	QTest::addColumn<QString>("path");
	QTest::addColumn<QByteArray>("body");
	QTest::addColumn<QByteArray>("type");
	QTest::addColumn<int>("status");
	QTest::addColumn<QString>("error");

	const QByteArray json = "application/json";
	// The JSON is cut short after the key.
	QTest::newRow("not JSON") << QByteArray("POST") << "/console/api/phase" << QByteArray("{\"phase\":") << json
				  << 400 << "invalid_request";
	QTest::newRow("JSON array") << QByteArray("POST") << "/console/api/phase" << QByteArray("[\"night\"]") << json
				    << 400 << "invalid_request";
	// Valid JSON declared as text/plain is refused with 415.
	QTest::newRow("not declared JSON")
	    << QByteArray("POST") << "/console/api/phase" << QByteArray("{\"phase\":\"night\"}")
	    << QByteArray("text/plain") << 415 << "unsupported_media_type";
	QTest::newRow("unknown phase") << QByteArray("POST") << "/console/api/phase"
				       << QByteArray("{\"phase\":\"dusk\"}") << json << 400 << "invalid_request";
	// 1.5 is refused, while 0.4 and 0.25 pass in other tests.
	QTest::newRow("music above 1") << QByteArray("POST") << "/console/api/music" << QByteArray("{\"level\":1.5}")
				       << json << 400 << "invalid_request";
	QTest::newRow("music as text") << QByteArray("POST") << "/console/api/music"
				       << QByteArray("{\"level\":\"0.5\"}") << json << 400 << "invalid_request";
	QTest::newRow("two players on one seat")
	    << QByteArray("POST") << "/console/api/players"
	    << QByteArray(R"({"players":[{"seat":1,"name":"A"},{"seat":1,"name":"B"}]})") << json << 400
	    << "invalid_request";
	// Seat 21 is refused as out of range.
	QTest::newRow("seat out of range")
	    << QByteArray("POST") << "/console/api/players" << QByteArray(R"({"players":[{"seat":21,"name":"A"}]})")
	    << json << 400 << "invalid_request";
	// 33 ASCII letters, one over the 32-character limit.
	QTest::newRow("name too long") << QByteArray("POST") << "/console/api/players"
				       << QByteArray(R"({"players":[{"seat":1,"name":")") + QByteArray(33, 'a') +
					      QByteArray(R"("}]})")
				       << json << 400 << "invalid_request";
	QTest::newRow("privacy seat as text") << QByteArray("POST") << "/console/api/privacy"
					      << QByteArray(R"({"seat":"3"})") << json << 400 << "invalid_request";
	QTest::newRow("unpair without id")
	    << QByteArray("POST") << "/console/api/unpair" << QByteArray("{}") << json << 400 << "invalid_request";
	QTest::newRow("token poll not JSON")
	    << QByteArray("POST") << "/v1/device/token" << QByteArray("device_code=x")
	    << QByteArray("application/x-www-form-urlencoded") << 415 << "unsupported_media_type";
	QTest::newRow("token poll without code")
	    << QByteArray("POST") << "/v1/device/token"
	    << QByteArray(R"({"grant_type":"urn:ietf:params:oauth:grant-type:device_code"})") << json << 400
	    << "invalid_request";
	QTest::newRow("code request with a bad name")
	    << QByteArray("POST") << "/v1/device/code" << QByteArray(R"({"client_name":42})") << json << 400
	    << "invalid_request";
	// Known paths answer 405 to the wrong method; 404 is only for paths that do not exist.
	QTest::newRow("read a write endpoint")
	    << QByteArray("GET") << "/console/api/phase" << QByteArray() << json << 405 << "method_not_allowed";
	QTest::newRow("read the code endpoint")
	    << QByteArray("GET") << "/v1/device/code" << QByteArray() << json << 405 << "method_not_allowed";
	QTest::newRow("no such path") << QByteArray("GET") << "/v1/nothing" << QByteArray() << json << 404
				      << "not_found";
	// A plain GET on the event stream answers 426.
	QTest::newRow("events without upgrade")
	    << QByteArray("GET") << "/v1/events" << QByteArray() << json << 426 << "upgrade_required";
}

void GameServiceTest::malformedRequestsRefused()
{
	QFETCH(QByteArray, method);
	QFETCH(QString, path);
	QFETCH(QByteArray, body);
	QFETCH(QByteArray, type);
	QFETCH(int, status);
	QFETCH(QString, error);

	// seq is compared as text before and after; equal values mean the refused request changed no
	// game state.
	const QByteArray seqBefore =
	    consoleState().json.value("game").toObject().value("seq").toVariant().toByteArray();
	const Reply reply = call(method, path, body, {{"Content-Type", type}, {"X-Host-Token", hostToken}});
	QCOMPARE(reply.status, status);
	QCOMPARE(reply.error(), error);
	QVERIFY(!reply.json.value(QStringLiteral("error_description")).toString().isEmpty());
	QCOMPARE(consoleState().json.value("game").toObject().value("seq").toVariant().toByteArray(), seqBefore);
}

void GameServiceTest::oversizedRequestsRefused_data()
{
	QTest::addColumn<QByteArray>("request");
	QTest::addColumn<QByteArray>("status");
	QTest::addColumn<QByteArray>("error");

	// Rows are sent raw, since the framing under test is what a client library would not send.
	const QByteArray head =
	    "POST /console/api/phase HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
	// 65537 is 64 KiB + 1; only a few body bytes follow, so the refusal rests on the announced
	// length alone.
	QTest::newRow("JSON body above 64 KiB") << head + "Content-Length: 65537\r\n\r\n{\"phase\":\"night\""
						<< QByteArray("413") << QByteArray("payload_too_large");
	// 8388609 is 8 MiB + 1, the artwork route's limit; again only a few body bytes are sent.
	QTest::newRow("announced upload above 8 MiB")
	    << QByteArray("POST /console/api/artwork HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: image/png\r\n"
			  "Content-Length: 8388609\r\n\r\n\x89PNG")
	    << QByteArray("413") << QByteArray("payload_too_large");
	// A chunked body has no Content-Length and is refused with 411.
	QTest::newRow("chunked body") << head + "Transfer-Encoding: chunked\r\n\r\n10\r\n{\"phase\":\"night\"}\r\n"
				      << QByteArray("411") << QByteArray("length_required");
	// Two Content-Length headers are refused even though the first matches the two body bytes.
	QTest::newRow("two lengths") << head + "Content-Length: 2\r\nContent-Length: 17\r\n\r\n{}" << QByteArray("400")
				     << QByteArray("invalid_request");
	// The 17 KiB filler pushes the head past kMaxHeadBytes, 16 KiB, so it is refused with 431.
	QTest::newRow("head above 16 KiB") << head + "X-Filler: " + QByteArray(17 * 1024, 'a') + "\r\n\r\n"
					   << QByteArray("431") << QByteArray("request_header_too_large");
	QTest::newRow("not HTTP") << QByteArray("HELLO\r\n\r\n") << QByteArray("400") << QByteArray("invalid_request");
}

void GameServiceTest::oversizedRequestsRefused()
{
	QFETCH(QByteArray, request);
	QFETCH(QByteArray, status);
	QFETCH(QByteArray, error);

	const QByteArray response = rawExchange(request);
	QVERIFY2(response.startsWith("HTTP/1.1 " + status), response.left(200).constData());
	// Every refusal here closes the connection.
	QVERIFY(response.contains("Connection: close"));
	QCOMPARE(
	    QJsonDocument::fromJson(response.mid(response.indexOf("\r\n\r\n") + 4)).object().value("error").toString(),
	    QString::fromLatin1(error));
	// The phase is still unset, so no refused request reached the phase handler.
	QVERIFY(consoleState().json.value("game").toObject().value("phase").isNull());

	// The same limits hold for a client that sends everything it has: the answer still arrives.
	if (status == "413") {
		// QNetworkAccessManager sends the whole 100 KiB body before reading; the 413 must still
		// arrive, as kMaxDrainBytes allows.
		const Reply reply = call("POST", QStringLiteral("/console/api/phase"), QByteArray(100 * 1024, ' '),
					 {{"Content-Type", "application/json"}, {"X-Host-Token", hostToken}});
		QCOMPARE(reply.status, 413);
	}
}

void GameServiceTest::consoleNeedsHostTokenAndOwnAddress_data()
{
	QTest::addColumn<QByteArray>("token");
	QTest::addColumn<QByteArray>("host");
	QTest::addColumn<QByteArray>("origin");
	QTest::addColumn<int>("status");

	// Placeholders are filled in the test: TOKEN is the host token, CHANGED that token with its
	// first character altered, and PORT the service's port.
	QTest::newRow("all right") << QByteArray("TOKEN") << QByteArray() << QByteArray() << 200;
	// An Origin naming the service's own address is accepted.
	QTest::newRow("same origin") << QByteArray("TOKEN") << QByteArray() << QByteArray("http://127.0.0.1:PORT")
				     << 200;
	// localhost with the right port is accepted like 127.0.0.1.
	QTest::newRow("localhost") << QByteArray("TOKEN") << QByteArray("localhost:PORT") << QByteArray() << 200;
	QTest::newRow("no token") << QByteArray() << QByteArray() << QByteArray() << 403;
	QTest::newRow("wrong token") << QByteArray("0123456789abcdef") << QByteArray() << QByteArray() << 403;
	// The token differs in one character, so a check that compares only part of the token fails
	// this row.
	QTest::newRow("token with one digit changed") << QByteArray("CHANGED") << QByteArray() << QByteArray() << 403;
	// A Host naming another name, even with the right port, is refused.
	QTest::newRow("rebound name") << QByteArray("TOKEN") << QByteArray("evil.example:PORT") << QByteArray() << 403;
	QTest::newRow("other port") << QByteArray("TOKEN") << QByteArray("127.0.0.1:1") << QByteArray() << 403;
	// An Origin of another site is refused even with the right token.
	QTest::newRow("foreign page") << QByteArray("TOKEN") << QByteArray() << QByteArray("https://evil.example")
				      << 403;
}

void GameServiceTest::consoleNeedsHostTokenAndOwnAddress()
{
	QFETCH(QByteArray, token);
	QFETCH(QByteArray, host);
	QFETCH(QByteArray, origin);
	QFETCH(int, status);

	QByteArray changed = hostToken;
	// The first character always differs: '0' becomes '1', anything else becomes '0'.
	changed[0] = changed[0] == '0' ? '1' : '0';
	token.replace("TOKEN", hostToken).replace("CHANGED", changed);
	const QByteArray portText = QByteArray::number(port);
	QList<QPair<QByteArray, QByteArray>> headers{{"Content-Type", "application/json"}};
	if (!token.isEmpty())
		headers.append({"X-Host-Token", token});
	if (!host.isEmpty())
		headers.append({"Host", host.replace("PORT", portText)});
	if (!origin.isEmpty())
		headers.append({"Origin", origin.replace("PORT", portText)});

	const Reply reply = call("POST", QStringLiteral("/console/api/phase"), R"({"phase":"night"})", headers);
	QCOMPARE(reply.status, status);
	const QJsonValue phase = consoleState().json.value("game").toObject().value("phase");
	if (status == 200) {
		QCOMPARE(phase.toObject().value("value").toString(), QStringLiteral("night"));
	} else {
		// Every refusal here uses the error forbidden and leaves the phase unset.
		QCOMPARE(reply.error(), QStringLiteral("forbidden"));
		QVERIFY(phase.isNull());
	}
	// Reading is guarded the same way.
	QList<QPair<QByteArray, QByteArray>> readHeaders = headers;
	// The same headers on the state read must give the same status, so reading is gated like
	// writing.
	QCOMPARE(call("GET", QStringLiteral("/console/api/state"), {}, readHeaders).status, status);
}

QTEST_MAIN(GameServiceTest)
#include "game_service_test.moc"
