/*
 * The helper process behind the plug-in: it speaks newline-delimited JSON on stdin and stdout,
 * announces itself with "ready", keeps a heartbeat going and answers "authority", "ack" and
 * "fixture" messages. Every outgoing message passes through write(), which stops the process once
 * stdout breaks. With a usable backend URL it also builds a KeyStore, a GameServiceClient and a
 * GameFollower, and wires the client's signals into the follower and the follower's players into
 * the PlayerRowServer. Without one, only the demo game can make proposals. shutdown() is the one
 * way out, and it runs at most once.
 */
#include "helper_app.h"

#include "game_follower.h"
#include "game_service_client.h"
#include "key_store.h"
#include "player_row_server.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QUrl>

#include <csignal>
#include <cstdlib>

namespace {

// Fills bytes / 4 words of 32 bits from the system generator and hex-encodes them at two
// characters per byte: randomHex(16) gives 32 hex characters and randomHex(4) gives 8.
QString randomHex(int bytes)
{
	QByteArray raw(bytes, Qt::Uninitialized);
	QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(raw.data()), bytes / 4);
	return QString::fromLatin1(raw.toHex());
}

QString pairingCode()
{
	// bounded() excludes its upper limit, so the number runs from 1000 to 9999 and always has four
	// digits.
	return QStringLiteral("Код: %1").arg(QRandomGenerator::system()->bounded(1000, 10000));
}

// The null write below is the point; a sanitizer build must not turn it into an orderly exit.
#if defined(__GNUC__) || defined(__clang__)
#define VT_NO_SANITIZE_NULL __attribute__((no_sanitize("null")))
#else
#define VT_NO_SANITIZE_NULL
#endif

[[noreturn]] VT_NO_SANITIZE_NULL void crashNow()
{
	StdoutChannel::diagnostic(QStringLiteral("crashing on request"));
	// A real access violation, not an orderly abort: the plug-in must cope with the way helpers
	// actually die. Any handler installed for it (a sanitizer's, say) is put aside first.
	std::signal(SIGSEGV, SIG_DFL);
	// The volatile pointer makes the compiler emit the store instead of reasoning it away. raise()
	// and _Exit() only run if the write somehow did not end the process; 139 is the status a shell
	// reports for a SIGSEGV death (128 + 11).
	int *volatile nowhere = nullptr;
	*nowhere = 1;
	std::raise(SIGSEGV);
	std::_Exit(139);
}

} // namespace

// capability and idSuffix are fresh per process. The demo game proposes through the same propose()
// as the follower. An early return below leaves keys, game and follower null, and start(),
// handleAuthority() and handleAck() check for that.
HelperApp::HelperApp(const HelperOptions &options, QObject *parent)
    : QObject(parent), options(options), capability(randomHex(16)), idSuffix(randomHex(4)),
      demo(options.root, options.demoPaceMs, [this](const QJsonObject &keys) { return propose(keys); })
{
	heartbeat.setInterval(kHeartbeatIntervalMs);
	connect(&heartbeat, &QTimer::timeout, this, [this] { send(QStringLiteral("heartbeat")); });
	connect(&in, &StdinReader::lineReceived, this, &HelperApp::handleLine);
	connect(&in, &StdinReader::endOfInput, this, [this] {
		StdoutChannel::diagnostic(QStringLiteral("stdin closed: the plug-in gave up on us; stopping"));
		shutdown(0, kEndOfInputGraceMs);
	});

	QUrl base;
	QString why;
	// No backend configured: the helper runs without a game service.
	if (options.backendUrl.isEmpty())
		return;
	if (!GameServiceClient::usableBackend(options.backendUrl, &base, &why)) {
		StdoutChannel::diagnostic(QStringLiteral("not following the game service: %1").arg(why));
		return;
	}
	// Each object is parented to this, so it lives exactly as long as the app.
	keys = new KeyStore(options.keychainAccount, options.keychainMemoryOnly, this);
	game = new GameServiceClient(base, keys, options.backendCaFile, this);
	if (options.requestDeadlineMs > 0)
		game->setRequestDeadline(options.requestDeadlineMs);
	// The follower reaches the service only through these callbacks: proposals go to propose(),
	// reports and fetches go to game, which has already been created.
	follower = new GameFollower(
	    options.root, [this](const QJsonObject &keys) { return propose(keys); },
	    [this](const QJsonObject &message) { game->report(message); },
	    [this](const QString &path, qint64 maxBytes, const GameFollower::FetchDone &done) {
		    game->fetch(path, maxBytes, done);
	    },
	    this);
	connect(game, &GameServiceClient::status, this, [this](const QString &text) {
		send(QStringLiteral("pairing"), QJsonObject{{QStringLiteral("code"), text}});
	});
	connect(game, &GameServiceClient::backendHold, this, [this] { send(QStringLiteral("backend-hold")); });
	// A new pairing makes the follower drop everything it knew of the earlier game.
	connect(game, &GameServiceClient::paired, follower, &GameFollower::restart);
	connect(game, &GameServiceClient::snapshotReceived, follower, &GameFollower::snapshot);
	connect(game, &GameServiceClient::eventReceived, follower, &GameFollower::gameEvent);
}

// The server is created here rather than in the constructor. When listening fails, the method
// returns false before any message is sent or any timer started.
bool HelperApp::start()
{
	const QString assetsDir = effectiveAssetsDir(options, QCoreApplication::applicationDirPath());
	server = new PlayerRowServer(capability, assetsDir, options.layout, this);
	if (follower)
		connect(follower, &GameFollower::playersChanged, server, &PlayerRowServer::setPlayers);
	QString error;
	if (!server->listen(&error)) {
		StdoutChannel::diagnostic(QStringLiteral("cannot listen on 127.0.0.1: %1").arg(error));
		return false;
	}
	StdoutChannel::diagnostic(
	    QStringLiteral("vantorra-broadcast-helper %1: session %2, root %3, assets %4, port %5, "
			   "layout %6, backend %7")
		.arg(QLatin1String(VT_HELPER_VERSION), options.session, options.root, assetsDir)
		.arg(server->port())
		.arg(options.layout,
		     // Only scheme and host: a configured URL may carry credentials, and stderr
		     // ends up in a log file.
		     options.backendUrl.isEmpty() ? QStringLiteral("(none)")
						  : QUrl(options.backendUrl)
							.adjusted(QUrl::RemoveUserInfo | QUrl::RemovePath |
								  QUrl::RemoveQuery | QUrl::RemoveFragment)
							.toString()));

	// "ready" goes first so that the port and capability reach the plug-in before any pairing line
	// or heartbeat.
	send(QStringLiteral("ready"),
	     QJsonObject{{QStringLiteral("port"), int(server->port())}, {QStringLiteral("capability"), capability}});
	// With a game service the code is the one it gives out, and the dock shows that it is on its
	// way until then; the stand-in makes one up.
	send(QStringLiteral("pairing"),
	     QJsonObject{{QStringLiteral("code"), game ? QStringLiteral("Подключение к игре…") : pairingCode()}});
	// Heartbeats and stdin reading start only after the announcements, and the game service starts
	// last.
	heartbeat.start();
	in.start();
	if (game)
		game->start();
	return true;
}

void HelperApp::send(const QString &type, const QJsonObject &fields)
{
	// type and session are inserted after the caller's fields, so a field by either name is
	// overwritten.
	QJsonObject message = fields;
	message.insert(QStringLiteral("type"), type);
	message.insert(QStringLiteral("session"), options.session);
	write(message);
}

void HelperApp::write(const QJsonObject &message)
{
	// Once stopping with a broken stdout, further messages are dropped. A break found after a
	// write asks for an immediate exit, which shutdown() ignores if one is already under way.
	if (stopping && out.broken())
		return;
	out.writeMessage(message);
	if (out.broken())
		shutdown(0, 0);
}

// Builds the proposal defaults, merges the caller's keys over them, writes it and returns its id.
// The third proposal with idSuffix "a1b2c3d4" gets the id "p-3-a1b2c3d4", a due time of now, and
// an expiry of now + DemoGame::kExpiresAfterMs.
QString HelperApp::propose(const QJsonObject &keys)
{
	const qint64 now = QDateTime::currentMSecsSinceEpoch();
	QJsonObject message{
	    {QStringLiteral("type"), QStringLiteral("propose")},
	    {QStringLiteral("session"), options.session},
	    {QStringLiteral("id"), QStringLiteral("p-%1-%2").arg(++proposalCount).arg(idSuffix)},
	    {QStringLiteral("due"), now},
	    {QStringLiteral("expires"), now + DemoGame::kExpiresAfterMs},
	};
	// Until the plug-in has told us an epoch there is none to claim; the plug-in refuses a
	// proposal without one.
	if (authorityKnown)
		message.insert(QStringLiteral("epoch"), epoch);
	// A null value deletes the field, so a caller can strip "epoch" or "due". Any other value
	// replaces the default, "id" included, and the id returned is the one finally sent.
	for (auto it = keys.begin(); it != keys.end(); ++it) {
		if (it.value().isNull())
			message.remove(it.key());
		else
			message.insert(it.key(), it.value());
	}
	write(message);
	// The whole proposal as sent, "due" included: the plug-in's log has when it arrived, this
	// says when it left and what it asked for.
	StdoutChannel::diagnostic(QStringLiteral("propose ") +
				  QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
	return message.value(QStringLiteral("id")).toString();
}

void HelperApp::handleLine(const QByteArray &line)
{
	// Once shutting down, input is no longer acted on. Blank lines are skipped without a
	// diagnostic.
	if (stopping || line.trimmed().isEmpty())
		return;
	QJsonParseError error;
	const QJsonDocument document = QJsonDocument::fromJson(line, &error);
	// Both malformed JSON and valid non-object JSON land here. Only the size is logged, never the
	// content.
	if (!document.isObject()) {
		StdoutChannel::diagnostic(
		    QStringLiteral("ignoring an input line that is not a JSON object (%1 bytes)").arg(line.size()));
		return;
	}
	const QJsonObject message = document.object();
	const QString type = message.value(QStringLiteral("type")).toString();
	if (type == QLatin1String("authority"))
		handleAuthority(message);
	else if (type == QLatin1String("ack"))
		handleAck(message);
	else if (type == QLatin1String("fixture"))
		handleFixture(message);
	else
		StdoutChannel::diagnostic(QStringLiteral("ignoring a message of type \"%1\"").arg(type));
}

void HelperApp::handleAuthority(const QJsonObject &message)
{
	const QJsonValue epochValue = message.value(QStringLiteral("epoch"));
	if (!epochValue.isDouble()) {
		StdoutChannel::diagnostic(QStringLiteral("ignoring an authority message without a numeric epoch"));
		return;
	}
	const qint64 newEpoch = epochValue.toInteger();
	// Anything but an explicit false counts as HOLD: proposing into a HOLD only gets refused.
	const bool newHold = message.value(QStringLiteral("hold")).toBool(true);
	// The first authority message never counts as an epoch change, even though it sets the epoch;
	// wasKnown tells that case apart below.
	const bool epochChanged = authorityKnown && newEpoch != epoch;
	const bool wasKnown = authorityKnown;
	const bool wasHold = hold;
	authorityKnown = true;
	epoch = newEpoch;
	hold = newHold;
	StdoutChannel::diagnostic(
	    QStringLiteral("authority: epoch %1, hold %2").arg(epoch).arg(hold ? "true" : "false"));

	// The demo hears every authority message. The service and the follower hear only about a first
	// message, a new epoch or a flipped hold, so a repeated identical message reports nothing.
	demo.authorityChanged(!hold, epochChanged);
	if (follower && (epochChanged || !wasKnown || hold != wasHold)) {
		game->report(QJsonObject{{QStringLiteral("type"), QStringLiteral("authority")},
					 {QStringLiteral("epoch"), epoch},
					 {QStringLiteral("hold"), hold},
					 {QStringLiteral("at"), QDateTime::currentMSecsSinceEpoch()}});
		follower->authorityChanged(epoch, hold);
	}
	// Autoplay happens at most once, on the first authority that is not a hold. A later hold does
	// not undo it, and an unknown game name still uses up the chance.
	if (!hold && !autoplayStarted && !options.autoplay.isEmpty()) {
		autoplayStarted = true;
		if (options.autoplay == QLatin1String("demo"))
			demo.start(true);
		else
			StdoutChannel::diagnostic(
			    QStringLiteral("no game named \"%1\" to autoplay").arg(options.autoplay));
	}
}

void HelperApp::handleAck(const QJsonObject &message)
{
	// A missing "success" reads as false and a missing "epoch" as 0, both in the log and for the
	// follower.
	const QString id = message.value(QStringLiteral("id")).toString();
	const QJsonValue actual = message.value(QStringLiteral("actual"));
	StdoutChannel::diagnostic(
	    QStringLiteral("ack %1: success %2, epoch %3, actual %4")
		.arg(id, message.value(QStringLiteral("success")).toBool() ? QStringLiteral("true")
									   : QStringLiteral("false"))
		.arg(message.value(QStringLiteral("epoch")).toInteger())
		.arg(actual.isDouble() ? QString::number(actual.toDouble()) : QStringLiteral("null")));
	demo.acknowledged(id);
	if (follower)
		follower->acknowledged(id, message.value(QStringLiteral("success")).toBool(),
				       message.value(QStringLiteral("epoch")).toInteger());
}

// The table is built once on first use. Its values are member pointers called on this by
// handleFixture().
const QHash<QString, HelperApp::FixtureHandler> &HelperApp::fixtureTable()
{
	static const QHash<QString, FixtureHandler> table{
	    {QStringLiteral("propose"), &HelperApp::fixturePropose},
	    {QStringLiteral("raw"), &HelperApp::fixtureRaw},
	    {QStringLiteral("flood"), &HelperApp::fixtureFlood},
	    {QStringLiteral("stderr"), &HelperApp::fixtureStderr},
	    {QStringLiteral("silence"), &HelperApp::fixtureSilence},
	    {QStringLiteral("stop-reading"), &HelperApp::fixtureStopReading},
	    {QStringLiteral("exit"), &HelperApp::fixtureExit},
	    {QStringLiteral("crash"), &HelperApp::fixtureCrash},
	    {QStringLiteral("backend-hold"), &HelperApp::fixtureBackendHold},
	    {QStringLiteral("pairing"), &HelperApp::fixturePairing},
	    {QStringLiteral("game"), &HelperApp::fixtureGame},
	};
	return table;
}

void HelperApp::handleFixture(const QJsonObject &message)
{
	const QString name = message.value(QStringLiteral("fixture")).toString();
	// value() returns a null member pointer for a name that is not in the table.
	const FixtureHandler handler = fixtureTable().value(name);
	if (!handler) {
		StdoutChannel::diagnostic(QStringLiteral("unknown fixture \"%1\"").arg(name));
		return;
	}
	(this->*handler)(message);
}

void HelperApp::fixturePropose(const QJsonObject &request)
{
	propose(request.value(QStringLiteral("proposal")).toObject());
}

void HelperApp::fixtureRaw(const QJsonObject &request)
{
	// Written as given, bypassing the JSON framing of writeMessage(); only a newline is added.
	out.writeRaw(request.value(QStringLiteral("line")).toString().toUtf8() + '\n');
	if (out.broken())
		shutdown(0, 0);
}

void HelperApp::fixtureFlood(const QJsonObject &request)
{
	// A negative or missing count becomes 0, and anything above kFloodLimit is cut to it. No
	// newline is added.
	const qint64 bytes = qBound<qint64>(0, request.value(QStringLiteral("bytes")).toInteger(), kFloodLimit);
	out.writeRaw(QByteArray(qsizetype(bytes), 'x'));
	if (out.broken())
		shutdown(0, 0);
}

void HelperApp::fixtureStderr(const QJsonObject &request)
{
	StdoutChannel::diagnostic(request.value(QStringLiteral("text")).toString());
}

void HelperApp::fixtureSilence(const QJsonObject &)
{
	// Only heartbeats stop; other messages still go out.
	heartbeat.stop();
	StdoutChannel::diagnostic(QStringLiteral("heartbeats stopped"));
}

void HelperApp::fixtureStopReading(const QJsonObject &)
{
	StdoutChannel::diagnostic(QStringLiteral("no longer reading stdin"));
	in.stopReading();
}

void HelperApp::fixtureExit(const QJsonObject &request)
{
	// A missing or non-integer code exits with 0.
	const int code = request.value(QStringLiteral("code")).toInt(0);
	StdoutChannel::diagnostic(QStringLiteral("exiting with code %1 on request").arg(code));
	shutdown(code, 0);
}

void HelperApp::fixtureCrash(const QJsonObject &)
{
	crashNow();
}

void HelperApp::fixtureBackendHold(const QJsonObject &)
{
	// Sends the same message the game service's backendHold signal causes, without any service.
	send(QStringLiteral("backend-hold"));
}

void HelperApp::fixturePairing(const QJsonObject &request)
{
	send(QStringLiteral("pairing"),
	     QJsonObject{{QStringLiteral("code"), request.value(QStringLiteral("code")).toString()}});
}

void HelperApp::fixtureGame(const QJsonObject &request)
{
	const QString name = request.value(QStringLiteral("name")).toString();
	if (name != QLatin1String("demo")) {
		StdoutChannel::diagnostic(QStringLiteral("unknown game \"%1\"").arg(name));
		return;
	}
	// The demo is told whether proposals may go out right now. That is false until some authority
	// has arrived and while it holds.
	demo.start(authorityKnown && !hold);
}

// Stops heartbeats, the demo, input and the server at once, and quits the event loop after
// graceMs. Even with 0 the exit waits for the current handler to return. Later calls do nothing,
// so the first exit code wins.
void HelperApp::shutdown(int exitCode, int graceMs)
{
	if (stopping)
		return;
	stopping = true;
	heartbeat.stop();
	demo.stop();
	in.stopReading();
	if (server)
		server->close();
	QTimer::singleShot(graceMs, this, [exitCode] { QCoreApplication::exit(exitCode); });
}
