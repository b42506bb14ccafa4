// The shipped helper following the game service: the service runs in this process on a free loopback
// port, the helper as a real process with a pilot whose integration-config.json names it. The test
// plays the plug-in on the helper's pipes (authority and acks) and the host on the console's API.

#include "helper_run.h"

#include "game_follower.h"
#include "game_service.h"
#include "game_service_client.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QJsonArray>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace helper_test;

namespace {

// The grace before the helper gives up on an unreachable service, with room for its reconnect
// attempts and a busy machine.
const int kOutageWaitMs = 15000;

QByteArray png(int width, int height)
{
	QImage image(width, height, QImage::Format_ARGB32);
	image.fill(QColor(200, 120, 40, 255));
	QByteArray bytes;
	QBuffer buffer(&bytes);
	buffer.open(QIODevice::WriteOnly);
	image.save(&buffer, "png");
	return bytes;
}

} // namespace

class HelperGameTest : public QObject {
	Q_OBJECT

private slots:
	void init();
	void cleanup();

	void pairsAndFollowsTheGame();
	void holdDefersAndUnpairingHolds();
	void playerRowShowsThePlayers_data();
	void playerRowShowsThePlayers();
	void unreachableServiceHolds_data();
	void unreachableServiceHolds();
	void serviceKilledMidGame();
	void revocationHoldsAtOnce();
	void backendAddressesRefused_data();
	void backendAddressesRefused();
	void cachePicture_data();
	void cachePicture();
	void artworkIsConvertedOffTheEventLoop();

private:
	void startService(quint16 port = 0);
	void writeConfig(HelperRun &run, const QString &backendUrl);
	bool startHelper(HelperRun &run);
	// Pairs the helper through the console; true once it follows the stream.
	bool pair(HelperRun &run, int codeWaitMs = kWaitMs);
	QJsonObject consoleCall(const QByteArray &method, const QString &path, const QByteArray &body,
				const QByteArray &type = "application/json", int *status = nullptr);
	QJsonObject console(const QString &path, const QJsonObject &body)
	{
		return consoleCall("POST", path, QJsonDocument(body).toJson(QJsonDocument::Compact));
	}
	QJsonArray reports()
	{
		return consoleCall("GET", QStringLiteral("/console/api/state"), {}).value("reports").toArray();
	}
	// The id of the first pairing the console lists.
	qint64 firstPairingId()
	{
		return consoleCall("GET", QStringLiteral("/console/api/state"), {})
		    .value("pairings")
		    .toArray()
		    .first()
		    .toObject()
		    .value("id")
		    .toInteger();
	}
	// The acknowledgements the service has stored, oldest first, once there are at least `count`.
	QList<QJsonObject> waitForReports(int count);
	void ack(HelperRun &run, const QJsonObject &proposal, bool success = true);
	// What the helper's page server answers for the players document under the given capability.
	QJsonObject playerRow(const HelperRun &run, const QString &capability, int *status = nullptr);
	// Waits (bounded) until the helper's players document lists exactly these players.
	bool waitForPlayerRow(const HelperRun &run, const QJsonArray &expected);

	std::unique_ptr<QTemporaryDir> data;
	std::unique_ptr<GameService> service;
	QNetworkAccessManager network;
	QByteArray hostToken;
	quint16 port = 0;
};

void HelperGameTest::init()
{
	data = std::make_unique<QTemporaryDir>();
	hostToken = GameService::newHostToken();
	startService();
}

void HelperGameTest::cleanup()
{
	service.reset();
	network.clearConnectionCache();
}

void HelperGameTest::startService(quint16 wanted)
{
	ServiceOptions options;
	options.dataDir = data->path();
	options.port = wanted;
	options.hostToken = hostToken;
	options.pollIntervalSeconds = 1;
	service = std::make_unique<GameService>(options);
	QString error;
	QVERIFY2(service->start(&error), qPrintable(error));
	port = service->port();
}

void HelperGameTest::writeConfig(HelperRun &run, const QString &backendUrl)
{
	QFile config(QDir(run.root.path()).filePath(QStringLiteral("integration-config.json")));
	QVERIFY(config.open(QIODevice::WriteOnly));
	config.write(QJsonDocument(QJsonObject{{"backendURL", backendUrl},
					       {"keychainAccount", "device-" + run.session},
					       {"layout", "player-row-v1"},
					       {"bindings", QJsonObject()}})
			 .toJson());
}

bool HelperGameTest::startHelper(HelperRun &run)
{
	writeConfig(run, QStringLiteral("http://127.0.0.1:%1").arg(port));
	QProcessEnvironment environment = HelperRun::defaultEnvironment();
	environment.insert(QStringLiteral("VT_HELPER_KEYCHAIN"), QStringLiteral("memory"));
	return run.startStandard(environment);
}

bool HelperGameTest::pair(HelperRun &run, int codeWaitMs)
{
	QJsonObject pairing;
	do
		pairing = run.next(QStringLiteral("pairing"), codeWaitMs);
	while (!pairing.isEmpty() && !pairing.value("code").toString().startsWith(QStringLiteral("Код: ")));
	const QString code = pairing.value("code").toString().remove(QStringLiteral("Код: "));
	const QJsonArray waiting =
	    consoleCall("GET", QStringLiteral("/console/api/state"), {}).value("codes").toArray();
	if (waiting.size() != 1 || waiting.first().toObject().value("user_code").toString() != code) {
		qWarning() << "the helper showed" << pairing << "while the service waits for" << waiting;
		return false;
	}
	if (!console(QStringLiteral("/console/api/pair"), {{"user_code", code}}).contains("approved"))
		return false;
	return run.next(QStringLiteral("pairing")).value("code").toString() == QStringLiteral("Игра подключена");
}

QJsonObject HelperGameTest::consoleCall(const QByteArray &method, const QString &path, const QByteArray &body,
					const QByteArray &type, int *status)
{
	QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(path)));
	request.setRawHeader("X-Host-Token", hostToken);
	request.setRawHeader("Content-Type", type);
	auto *buffer = new QBuffer;
	buffer->setData(body);
	QNetworkReply *reply = network.sendCustomRequest(request, method, buffer);
	buffer->setParent(reply);
	(void)QTest::qWaitFor([&] { return reply->isFinished(); }, kWaitMs);
	if (status)
		*status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
	const QJsonObject answer = QJsonDocument::fromJson(reply->readAll()).object();
	reply->deleteLater();
	return answer;
}

QList<QJsonObject> HelperGameTest::waitForReports(int count)
{
	QJsonArray stored;
	(void)QTest::qWaitFor(
	    [&] {
		    stored = reports();
		    return stored.size() >= count;
	    },
	    kWaitMs);
	QList<QJsonObject> oldestFirst;
	for (const QJsonValue &report : stored)
		oldestFirst.prepend(report.toObject().value("message").toObject());
	return oldestFirst;
}

void HelperGameTest::ack(HelperRun &run, const QJsonObject &proposal, bool success)
{
	run.send(QJsonObject{{"type", "ack"},
			     {"id", proposal.value("id")},
			     {"success", success},
			     {"epoch", proposal.value("epoch")},
			     {"actual", 1.0},
			     {"effects", QJsonObject()}});
}

QJsonObject HelperGameTest::playerRow(const HelperRun &run, const QString &capability, int *status)
{
	QNetworkRequest request(
	    QUrl(QStringLiteral("http://127.0.0.1:%1/%2/players.json").arg(run.port).arg(capability)));
	QNetworkReply *reply = network.get(request);
	(void)QTest::qWaitFor([&] { return reply->isFinished(); }, kWaitMs);
	if (status)
		*status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
	const QJsonObject answer = QJsonDocument::fromJson(reply->readAll()).object();
	reply->deleteLater();
	return answer;
}

bool HelperGameTest::waitForPlayerRow(const HelperRun &run, const QJsonArray &expected)
{
	QJsonObject last;
	const bool shown = QTest::qWaitFor(
	    [&] {
		    last = playerRow(run, run.capability);
		    return last.value("players").toArray() == expected;
	    },
	    kWaitMs);
	if (!shown)
		qWarning() << "the player row shows" << last << "instead of" << expected;
	return shown;
}

void HelperGameTest::playerRowShowsThePlayers_data()
{
	QTest::addColumn<bool>("beforePairing"); // the table comes with the snapshot, not as an event
	QTest::newRow("players event") << false;
	QTest::newRow("snapshot") << true;
}

void HelperGameTest::playerRowShowsThePlayers()
{
	QFETCH(bool, beforePairing);
	// 32 characters as people count them, each an emoji of 11 UTF-16 units: shown whole.
	const QString families =
	    QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466").repeated(32);

	// Out of seat order, with names that would be markup if the page took them as HTML.
	const QJsonObject players{
	    {"players",
	     QJsonArray{QJsonObject{{"seat", 7}, {"name", "Борис & \"Ко\" </li>"}, {"in", false}},
			QJsonObject{{"seat", 2}, {"name", "<img src=x onerror=alert(1)>"}, {"speaking", true}},
			QJsonObject{{"seat", 5}, {"name", "Вера"}, {"in", true}, {"speaking", false}},
			QJsonObject{{"seat", 9}, {"name", families + QStringLiteral("\u00AD")}}}}};
	const QJsonArray expected{
	    QJsonObject{{"seat", 2}, {"name", "<img src=x onerror=alert(1)>"}, {"in", true}, {"speaking", true}},
	    QJsonObject{{"seat", 5}, {"name", "Вера"}, {"in", true}, {"speaking", false}},
	    QJsonObject{{"seat", 7}, {"name", "Борис & \"Ко\" </li>"}, {"in", false}, {"speaking", false}},
	    QJsonObject{{"seat", 9}, {"name", families}, {"in", true}, {"speaking", false}}};

	if (beforePairing)
		QVERIFY(console(QStringLiteral("/console/api/players"), players).contains("seq"));
	HelperRun run;
	QVERIFY(startHelper(run));
	// Before the game is followed the row is empty: no names are made up for it.
	int status = 0;
	QCOMPARE(playerRow(run, run.capability, &status),
		 (QJsonObject{{"layout", "player-row-v1"}, {"players", QJsonArray()}}));
	QCOMPARE(status, 200);
	QVERIFY(pair(run));
	if (!beforePairing)
		QVERIFY(console(QStringLiteral("/console/api/players"), players).contains("seq"));
	QVERIFY(waitForPlayerRow(run, expected));

	// Each later event replaces the whole table: a new speaker, a player out, one gone.
	QVERIFY(console(QStringLiteral("/console/api/players"),
			{{"players", QJsonArray{QJsonObject{{"seat", 5}, {"name", "Вера"}, {"speaking", true}},
						QJsonObject{{"seat", 2}, {"name", "Анна"}, {"in", false}}}}})
		    .contains("seq"));
	QVERIFY(waitForPlayerRow(
	    run, QJsonArray{QJsonObject{{"seat", 2}, {"name", "Анна"}, {"in", false}, {"speaking", false}},
			    QJsonObject{{"seat", 5}, {"name", "Вера"}, {"in", true}, {"speaking", true}}}));

	// The table is only served under the capability; players make no proposal.
	playerRow(run, QStringLiteral("0123456789abcdef0123456789abcdef"), &status);
	QCOMPARE(status, 404);
	playerRow(run, run.capability + "0", &status);
	QCOMPARE(status, 404);
	QCOMPARE(run.countOf(QStringLiteral("propose")), 0);
}

void HelperGameTest::pairsAndFollowsTheGame()
{
	HelperRun run;
	QVERIFY(startHelper(run));
	// "ready", then a first line for the dock while the code is on its way.
	// It may come after "ready" has been taken: waited for, not read at once.
	QCOMPARE(run.next(QStringLiteral("pairing")).value("code").toString(), QStringLiteral("Подключение к игре…"));
	QVERIFY(pair(run));
	run.sendAuthority(3, false);
	QCOMPARE(
	    waitForReports(1).last(),
	    (QJsonObject{
		{"type", "authority"}, {"epoch", 3}, {"hold", false}, {"at", waitForReports(1).last().value("at")}}));

	// Night: the table is hidden at once, and the night look follows.
	console(QStringLiteral("/console/api/phase"), {{"phase", "night"}});
	const QJsonObject privacy = run.next(QStringLiteral("propose"));
	const QJsonObject night = run.next(QStringLiteral("propose"));
	QCOMPARE(privacy.value("action").toString(), QStringLiteral("privacy"));
	QCOMPARE(privacy.value("epoch").toInt(), 3);
	QCOMPARE(privacy.value("expires").toInteger() - privacy.value("due").toInteger(), 5000);
	QCOMPARE(night.value("action").toString(), QStringLiteral("phase"));
	QCOMPARE(night.value("night").toBool(), true);
	QCOMPARE(night.value("mode").toString(), QStringLiteral("closed"));
	QCOMPARE(night.value("standby").toBool(), false);
	QVERIFY(night.value("due").toInteger() > privacy.value("due").toInteger());
	QVERIFY(qAbs(night.value("due").toInteger() - QDateTime::currentMSecsSinceEpoch()) < 5000);
	ack(run, privacy);
	ack(run, night, false);
	QList<QJsonObject> stored = waitForReports(3);
	QCOMPARE(stored.size(), 3);
	QCOMPARE(stored.at(1).value("proposal"), privacy.value("id"));
	QCOMPARE(stored.at(1).value("result").toString(), QStringLiteral("applied"));
	QCOMPARE(stored.at(2).value("proposal"), night.value("id"));
	QCOMPARE(stored.at(2).value("action").toString(), QStringLiteral("phase"));
	QCOMPARE(stored.at(2).value("result").toString(), QStringLiteral("refused"));
	QCOMPARE(stored.at(2).value("seq"), stored.at(1).value("seq"));

	// Players make no proposal; the music level that follows is the next one.
	console(QStringLiteral("/console/api/players"),
		{{"players", QJsonArray{QJsonObject{{"seat", 1}, {"name", "Анна"}}}}});
	console(QStringLiteral("/console/api/music"), {{"level", 0.4}});
	const QJsonObject music = run.next(QStringLiteral("propose"));
	QCOMPARE(music.value("action").toString(), QString());
	QCOMPARE(music.value("gain").toDouble(), 0.4);
	QVERIFY(!music.contains("volume"));

	// Artwork: fetched with the key, put in the pilot's cache as a JPEG the plug-in can show.
	int status = 0;
	const QByteArray picture = png(2400, 1200);
	consoleCall("POST", QStringLiteral("/console/api/artwork"), picture, "image/png", &status);
	QCOMPARE(status, 200);
	const QJsonObject artwork = run.next(QStringLiteral("propose"));
	QCOMPARE(artwork.value("action").toString(), QStringLiteral("artwork"));
	const QString hash = artwork.value("hash").toString();
	QFile cached(QDir(run.root.path()).filePath(QStringLiteral("artwork-cache/%1.jpg").arg(hash)));
	QVERIFY(cached.open(QIODevice::ReadOnly));
	const QByteArray jpeg = cached.readAll();
	QVERIFY(jpeg.startsWith("\xff\xd8\xff"));
	QCOMPARE(QString::fromLatin1(QCryptographicHash::hash(jpeg, QCryptographicHash::Sha256).toHex()), hash);
	QCOMPARE(QImage::fromData(jpeg, "jpeg").size(), QSize(1920, 960));

	console(QStringLiteral("/console/api/phase"), {{"phase", "day"}});
	const QJsonObject day = run.next(QStringLiteral("propose"));
	QCOMPARE(day.value("action").toString(), QStringLiteral("phase"));
	QCOMPARE(day.value("night").toBool(), false);
	QCOMPARE(day.value("mode").toString(), QStringLiteral("open"));

	// Each event made its proposals once; nothing else was sent, no HOLD asked for.
	QCOMPARE(run.countOf(QStringLiteral("propose")), 5);
	QCOMPARE(run.countOf(QStringLiteral("backend-hold")), 0);
	// The key never reaches stderr (the plug-in's log file).
	QVERIFY(!run.stderrText.contains("vtk_"));

	// Left without an ack, the music proposal is reported expired once its time has passed.
	const qint64 expires = music.value("expires").toInteger();
	QVERIFY(QTest::qWaitFor(
	    [&] {
		    for (const QJsonValue &report : reports()) {
			    const QJsonObject message = report.toObject().value("message").toObject();
			    if (message.value("proposal") == music.value("id"))
				    return message.value("result").toString() == QLatin1String("expired") &&
					   message.value("at").toInteger() > expires;
		    }
		    return false;
	    },
	    GameFollower::kMusicExpiresMs + GameFollower::kAckMarginMs + kWaitMs));
}

void HelperGameTest::holdDefersAndUnpairingHolds()
{
	HelperRun run;
	QVERIFY(startHelper(run));
	QVERIFY(pair(run));
	run.sendAuthority(4, true);
	QCOMPARE(waitForReports(1).size(), 1); // the helper has taken the HOLD in

	// On HOLD the music waits (reported as such); privacy passes.
	console(QStringLiteral("/console/api/music"), {{"level", 0.7}});
	console(QStringLiteral("/console/api/privacy"), {{"seat", 2}});
	const QJsonObject privacy = run.next(QStringLiteral("propose"));
	QCOMPARE(privacy.value("action").toString(), QStringLiteral("privacy"));
	QCOMPARE(privacy.value("epoch").toInt(), 4);
	QList<QJsonObject> stored = waitForReports(2);
	QCOMPARE(stored.at(1).value("action").toString(), QStringLiteral("music"));
	QCOMPARE(stored.at(1).value("result").toString(), QStringLiteral("hold"));
	QCOMPARE(run.countOf(QStringLiteral("propose")), 1);

	// The operator hands control back: the level the game asked for goes out, once.
	run.sendAuthority(5, false);
	const QJsonObject music = run.next(QStringLiteral("propose"));
	QCOMPARE(music.value("gain").toDouble(), 0.7);
	QCOMPARE(music.value("epoch").toInt(), 5);
	run.sendAuthority(5, false);
	console(QStringLiteral("/console/api/phase"), {{"phase", "day"}});
	QCOMPARE(run.next(QStringLiteral("propose")).value("action").toString(), QStringLiteral("phase"));
	QCOMPARE(run.countOf(QStringLiteral("propose")), 3);

	// The host unpairs: the plug-in is asked to hold, and the helper offers a new code.
	const qint64 id = firstPairingId();
	console(QStringLiteral("/console/api/unpair"), {{"pairing", id}});
	QVERIFY(!run.next(QStringLiteral("backend-hold")).isEmpty());
	QCOMPARE(run.next(QStringLiteral("pairing")).value("code").toString(),
		 QStringLiteral("Трансляция отключена от игры"));
	const QString code = run.next(QStringLiteral("pairing")).value("code").toString();
	QVERIFY2(QRegularExpression(QStringLiteral("^Код: [A-Z]{4}-[A-Z]{4}$")).match(code).hasMatch(),
		 qPrintable(code));
	QCOMPARE(run.countOf(QStringLiteral("backend-hold")), 1);
}

void HelperGameTest::unreachableServiceHolds_data()
{
	QTest::addColumn<bool>("keepData");

	QTest::newRow("back with its state") << true;
	QTest::newRow("back without it") << false;
}

void HelperGameTest::unreachableServiceHolds()
{
	QFETCH(bool, keepData);

	HelperRun run;
	QVERIFY(startHelper(run));
	QVERIFY(pair(run));
	run.sendAuthority(1, false);
	QCOMPARE(waitForReports(1).size(), 1);
	console(QStringLiteral("/console/api/music"), {{"level", 0.5}});
	ack(run, run.next(QStringLiteral("propose")));
	QCOMPARE(waitForReports(2).size(), 2);

	// The service goes away: past the grace the plug-in is asked to hold, once.
	const quint16 samePort = port;
	service.reset();
	QVERIFY(!run.next(QStringLiteral("backend-hold"), kOutageWaitMs).isEmpty());
	QCOMPARE(run.next(QStringLiteral("pairing")).value("code").toString(), QStringLiteral("Нет связи с игрой"));

	if (!keepData) {
		// A service that no longer knows the key refuses the stream; the helper learns that the key
		// is gone and pairs again.
		data = std::make_unique<QTemporaryDir>();
		startService(samePort);
		QCOMPARE(port, samePort);
		QVERIFY(pair(run, kOutageWaitMs));
		QCOMPARE(run.countOf(QStringLiteral("backend-hold")), 1);
		// A new pairing is a new game: its events count from its own start.
		console(QStringLiteral("/console/api/music"), {{"level", 0.3}});
		QCOMPARE(run.next(QStringLiteral("propose")).value("gain").toDouble(), 0.3);
		return;
	}
	// Back on the same address with the same state: the helper reconnects with its key and proposes
	// nothing it had already proposed; the next change goes out as usual.
	startService(samePort);
	QCOMPARE(port, samePort);
	QCOMPARE(run.next(QStringLiteral("pairing"), kOutageWaitMs).value("code").toString(),
		 QStringLiteral("Игра подключена"));
	console(QStringLiteral("/console/api/music"), {{"level", 0.25}});
	QCOMPARE(run.next(QStringLiteral("propose")).value("gain").toDouble(), 0.25);
	QCOMPARE(run.countOf(QStringLiteral("propose")), 2);
	QCOMPARE(run.countOf(QStringLiteral("backend-hold")), 1);
}

void HelperGameTest::serviceKilledMidGame()
{
	// The real program this time, so that it can die the hard way; its poll interval is its own 5 s.
	service.reset();
	QProcess program;
	const auto startProgram = [&](quint16 wanted) {
		program.start(
		    QStringLiteral(VT_GAME_SERVICE_PATH),
		    {QStringLiteral("--data"), data->path(), QStringLiteral("--port"), QString::number(wanted)});
		QByteArray out;
		if (!QTest::qWaitFor(
			[&] {
				out += program.readAllStandardOutput();
				return out.count('\n') >= 2;
			},
			kWaitMs))
			return false;
		const QRegularExpressionMatch started =
		    QRegularExpression(QStringLiteral("^port (\\d+)\nconsole .*#token=([0-9a-f]{64})\n"))
			.match(QString::fromLatin1(out));
		port = quint16(started.captured(1).toUInt());
		hostToken = started.captured(2).toLatin1();
		return started.hasMatch();
	};
	QVERIFY(startProgram(0));
	const quint16 samePort = port;

	HelperRun run;
	QVERIFY(startHelper(run));
	QString code;
	QVERIFY(QTest::qWaitFor(
	    [&] {
		    for (const HelperRun::Message &message : run.messages)
			    if (message.object.value("code").toString().startsWith(QStringLiteral("Код: ")))
				    code = message.object.value("code").toString().mid(5);
		    return !code.isEmpty();
	    },
	    kWaitMs));
	QVERIFY(console(QStringLiteral("/console/api/pair"), {{"user_code", code}}).contains("approved"));
	QVERIFY(run.waitForLine(compact({{"code", "Игра подключена"}, {"session", run.session}, {"type", "pairing"}}),
				kOutageWaitMs));
	run.sendAuthority(1, false);
	QCOMPARE(waitForReports(1).size(), 1);
	console(QStringLiteral("/console/api/phase"), {{"phase", "night"}});
	ack(run, run.next(QStringLiteral("propose")));
	ack(run, run.next(QStringLiteral("propose")));
	QCOMPARE(waitForReports(3).size(), 3);

	// SIGKILL: no close frame, no goodbye.
	program.kill();
	QVERIFY(program.waitForFinished(kWaitMs));
	QElapsedTimer sinceKill;
	sinceKill.start();
	const qsizetype killedAt = run.messages.size();
	const QJsonObject hold = run.next(QStringLiteral("backend-hold"), kOutageWaitMs);
	QVERIFY(!hold.isEmpty());
	// Not before the grace: the last sign of life was at most one ping interval before the kill.
	QVERIFY2(sinceKill.elapsed() >= GameServiceClient::kGraceMs - GameServiceClient::kPingIntervalMs - 500,
		 qPrintable(QString::number(sinceKill.elapsed())));
	QVERIFY(run.waitForStderr(QStringLiteral("authorisation unavailable")));
	QVERIFY(run.next(QStringLiteral("heartbeat")).value("session").toString() == run.session);
	QVERIFY(run.countOf(QStringLiteral("heartbeat"), killedAt) >= 2);
	QCOMPARE(run.countOf(QStringLiteral("propose"), killedAt), 0);

	// Back on the same port and database: the game went on meanwhile, and the helper reconnects with
	// the key it has, without pairing again.
	QVERIFY(startProgram(samePort));
	QCOMPARE(port, samePort);
	QCOMPARE(consoleCall("GET", QStringLiteral("/console/api/state"), {}).value("pairings").toArray().size(), 1);
	console(QStringLiteral("/console/api/music"), {{"level", 0.3}});
	QVERIFY(run.waitForLine(compact({{"code", "Игра подключена"}, {"session", run.session}, {"type", "pairing"}}),
				kOutageWaitMs));
	const QJsonObject music = run.next(QStringLiteral("propose"), kOutageWaitMs);
	QCOMPARE(music.value("gain").toDouble(), 0.3);
	ack(run, music);
	console(QStringLiteral("/console/api/phase"), {{"phase", "day"}});
	const QJsonObject day = run.next(QStringLiteral("propose"));
	QCOMPARE(day.value("night").toBool(true), false);

	// The night went out once, before the kill; nothing was proposed twice and no code was shown again.
	QCOMPARE(run.countOf(QStringLiteral("propose")), 4);
	QCOMPARE(run.countOf(QStringLiteral("backend-hold")), 1);
	int codes = 0;
	for (const HelperRun::Message &message : run.messages)
		codes += message.object.value("code").toString().startsWith(QStringLiteral("Код: "));
	QCOMPARE(codes, 1);
	program.terminate();
	QVERIFY(program.waitForFinished(kWaitMs));
}

void HelperGameTest::revocationHoldsAtOnce()
{
	HelperRun run;
	QVERIFY(startHelper(run));
	QVERIFY(pair(run));
	run.sendAuthority(1, false);
	QCOMPARE(waitForReports(1).size(), 1);
	const qint64 id = firstPairingId();
	// The service tells the stream at once; the helper must not wait for its grace to pass on.
	console(QStringLiteral("/console/api/unpair"), {{"pairing", id}});
	QVERIFY(!run.next(QStringLiteral("backend-hold"), 1000).isEmpty());
	QVERIFY(run.waitForStderr(QStringLiteral("the host unpaired this broadcast")));
}

void HelperGameTest::backendAddressesRefused_data()
{
	QTest::addColumn<QString>("url");
	QTest::addColumn<QString>("reason");

	QTest::newRow("plain http elsewhere") << QStringLiteral("http://192.0.2.10:8710")
					      << QStringLiteral("plain http is accepted for a loopback host only");
	QTest::newRow("plain http by name") << QStringLiteral("http://game.example/")
					    << QStringLiteral("plain http is accepted for a loopback host only");
	QTest::newRow("another scheme") << QStringLiteral("ftp://127.0.0.1/")
					<< QStringLiteral("the scheme must be https (or http on loopback)");
	QTest::newRow("credentials in the address")
	    << QStringLiteral("https://user:secret@game.example/")
	    << QStringLiteral("a backend URL carries no user, query or fragment");
}

void HelperGameTest::backendAddressesRefused()
{
	QFETCH(QString, url);
	QFETCH(QString, reason);

	HelperRun run;
	writeConfig(run, url);
	QVERIFY(run.startStandard());
	// The stand-in's own code, and no attempt to reach anything.
	QVERIFY(QRegularExpression(QStringLiteral("^Код: \\d{4}$"))
		    .match(run.next(QStringLiteral("pairing")).value("code").toString())
		    .hasMatch());
	QVERIFY(run.waitForStderr(QStringLiteral("not following the game service: ") + reason));
	QVERIFY(!run.stderrText.contains("secret"));
}

void HelperGameTest::cachePicture_data()
{
	QTest::addColumn<QSize>("size");
	QTest::addColumn<QByteArray>("format");
	QTest::addColumn<QSize>("cached"); // empty: refused

	QTest::newRow("JPEG that fits, kept as it is") << QSize(640, 360) << QByteArray("jpeg") << QSize(640, 360);
	QTest::newRow("PNG that fits, re-encoded") << QSize(640, 360) << QByteArray("png") << QSize(640, 360);
	QTest::newRow("too wide, scaled down") << QSize(3840, 1080) << QByteArray("jpeg") << QSize(1920, 540);
	QTest::newRow("too tall, scaled down") << QSize(1000, 2000) << QByteArray("png") << QSize(540, 1080);
	QTest::newRow("too small, scaled up") << QSize(32, 16) << QByteArray("png") << QSize(128, 64);
	QTest::newRow("a sliver that fits nowhere") << QSize(4000, 20) << QByteArray("png") << QSize();
	QTest::newRow("a phone's photo, scaled down") << QSize(4000, 3000) << QByteArray("jpeg") << QSize(1440, 1080);
}

void HelperGameTest::cachePicture()
{
	QFETCH(QSize, size);
	QFETCH(QByteArray, format);
	QFETCH(QSize, cached);

	QImage image(size, QImage::Format_RGB32);
	image.fill(Qt::darkCyan);
	QByteArray bytes;
	QBuffer buffer(&bytes);
	buffer.open(QIODevice::WriteOnly);
	QVERIFY(image.save(&buffer, format));

	// The helper's own conversion, exercised through the real helper: the service's event carries the
	// picture, and the cache shows what became of it.
	HelperRun run;
	QVERIFY(startHelper(run));
	QVERIFY(pair(run));
	run.sendAuthority(1, false);
	QCOMPARE(waitForReports(1).size(), 1);
	int status = 0;
	consoleCall("POST", QStringLiteral("/console/api/artwork"), bytes, "image/" + format, &status);
	QCOMPARE(status, 200);
	if (cached.isEmpty()) {
		const QList<QJsonObject> stored = waitForReports(2);
		QCOMPARE(stored.last().value("result").toString(), QStringLiteral("skipped"));
		QVERIFY(!stored.last().value("reason").toString().isEmpty());
		QCOMPARE(run.countOf(QStringLiteral("propose")), 0);
		return;
	}
	const QString hash = run.next(QStringLiteral("propose")).value("hash").toString();
	QFile file(QDir(run.root.path()).filePath(QStringLiteral("artwork-cache/%1.jpg").arg(hash)));
	QVERIFY(file.open(QIODevice::ReadOnly));
	const QByteArray jpeg = file.readAll();
	QCOMPARE(QImage::fromData(jpeg, "jpeg").size(), cached);
	if (format == "jpeg" && cached == size)
		QCOMPARE(jpeg, bytes);
}

// A large picture takes its time to decode and scale: the follower's thread goes on meanwhile (its
// heartbeats with it), and the proposal follows once the conversion is back; a newer artwork that came
// in the meantime replaces it.
void HelperGameTest::artworkIsConvertedOffTheEventLoop()
{
	QImage image(QSize(4000, 3000), QImage::Format_RGB32);
	image.fill(Qt::darkCyan);
	QByteArray bytes;
	QBuffer buffer(&bytes);
	buffer.open(QIODevice::WriteOnly);
	QVERIFY(image.save(&buffer, "png"));
	const QString sha256 = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();

	QTemporaryDir root;
	QList<QJsonObject> proposals;
	QList<QJsonObject> reports;
	GameFollower follower(
	    root.path(),
	    [&](const QJsonObject &keys) {
		    proposals.append(keys);
		    return QStringLiteral("p-%1").arg(proposals.size());
	    },
	    [&](const QJsonObject &message) { reports.append(message); },
	    [&](const QString &, qint64, const GameFollower::FetchDone &done) { done(bytes, "image/png", QString()); });
	follower.authorityChanged(1, false);
	follower.snapshot({{"seq", 0}});
	const auto artwork = [&](qint64 seq) {
		return QJsonObject{{"type", "artwork"},      {"seq", seq},
				   {"url", "/v1/artwork/1"}, {"sha256", sha256},
				   {"bytes", bytes.size()},  {"contentType", "image/png"}};
	};
	follower.gameEvent(artwork(1));
	follower.gameEvent(artwork(2));
	// Fetched at once, but nothing proposed before the event loop has run again.
	QVERIFY(proposals.isEmpty());
	QTRY_COMPARE_WITH_TIMEOUT(proposals.size(), 1, 30000);
	QCOMPARE(proposals.first().value("action").toString(), QStringLiteral("artwork"));
	QVERIFY(QFile::exists(
	    root.filePath(QStringLiteral("artwork-cache/%1.jpg").arg(proposals.first().value("hash").toString()))));
	QTRY_VERIFY_WITH_TIMEOUT(std::any_of(reports.cbegin(), reports.cend(),
					     [](const QJsonObject &report) {
						     return report.value("seq").toInteger() == 1 &&
							    report.value("result").toString() ==
								QLatin1String("skipped");
					     }),
				 30000);
}

QTEST_MAIN(HelperGameTest)
#include "helper_game_test.moc"
