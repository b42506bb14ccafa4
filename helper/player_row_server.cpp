/*
 * Serves the player-row page and its players document over HTTP on a loopback port the system
 * picks, one request per connection. readRequest gathers the request head across readyRead signals
 * in a socket property, checks the request line and method, then answers either the cached players
 * bytes or a file that resolveTarget maps inside assetsDir/player-row; respond writes the headers
 * and body and closes. setPlayers rebuilds the cached JSON each time it is called, so requests
 * never build it. Both routes require the capability as the first path segment, compared with
 * sameSecret.
 */
#include "player_row_server.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTextBoundaryFinder>
#include <QTimer>

namespace {

// A head that has not ended within 8192 bytes is answered with 431.
constexpr qsizetype kMaxRequestHead = 8192;
// resolveTarget refuses larger files and the body read is capped at the same size.
constexpr qint64 kMaxServedFile = 4 * 1024 * 1024;
// Bounds both the pending queue and the sockets counted as open.
constexpr int kMaxConnections = 32;
constexpr int kRequestTimeoutMs = 5000;
// Per-socket state lives in properties on the socket itself, so it goes away when the socket is
// deleted.
const char *const kAnsweredProperty = "vtAnswered";
const char *const kHeadProperty = "vtHead";
// The service keeps a name within this many UTF-16 units a character (an emoji sequence takes a
// dozen); a name from elsewhere is held to it too.
constexpr qsizetype kUnitsPerCharacter = 16;

// The first count characters as people count them: never half an emoji or a letter without its
// accent.
QString firstCharacters(const QString &text, qsizetype count)
{
	// Capping at count times 16 units first bounds the grapheme scan; a count of 32 looks at most
	// at 512 units.
	const QString bounded = text.left(count * kUnitsPerCharacter);
	QTextBoundaryFinder characters(QTextBoundaryFinder::Grapheme, bounded);
	qsizetype end = 0;
	for (qsizetype taken = 0; taken < count; ++taken) {
		// toNextBoundary returns -1 past the end, so a shorter text is kept whole: "ab" with a
		// count of 32 gives end 2.
		const qsizetype next = characters.toNextBoundary();
		if (next < 0)
			break;
		end = next;
	}
	return bounded.left(end);
}

QByteArray contentTypeFor(const QString &fileName)
{
	// The suffix is lowercased, so "INDEX.HTML" is served as HTML; an unknown suffix gets
	// octet-stream, which the nosniff header keeps the browser from guessing past.
	const QString suffix = QFileInfo(fileName).suffix().toLower();
	if (suffix == QLatin1String("html") || suffix == QLatin1String("htm"))
		return "text/html; charset=utf-8";
	if (suffix == QLatin1String("css"))
		return "text/css; charset=utf-8";
	if (suffix == QLatin1String("js"))
		return "text/javascript; charset=utf-8";
	if (suffix == QLatin1String("json"))
		return "application/json";
	if (suffix == QLatin1String("svg"))
		return "image/svg+xml";
	if (suffix == QLatin1String("png"))
		return "image/png";
	if (suffix == QLatin1String("jpg") || suffix == QLatin1String("jpeg"))
		return "image/jpeg";
	if (suffix == QLatin1String("woff2"))
		return "font/woff2";
	return "application/octet-stream";
}

// Compares without an early exit, so the capability cannot be guessed byte by byte from timing.
bool sameSecret(const QByteArray &a, const QByteArray &b)
{
	if (a.size() != b.size())
		return false;
	// Differences are ORed over every byte, so the loop runs the full length wherever the first
	// mismatch is.
	unsigned char difference = 0;
	for (qsizetype i = 0; i < a.size(); ++i)
		difference |= static_cast<unsigned char>(a.at(i) ^ b.at(i));
	return difference == 0;
}

} // namespace

PlayerRowServer::PlayerRowServer(const QString &capability, const QString &assetsDir, const QString &layout,
				 QObject *parent)
    : QObject(parent), capability(capability), assetsDir(assetsDir), layout(layout)
{
	// An empty list here makes players.json answer a valid document with the layout and no players
	// before any game data arrives.
	setPlayers(QJsonArray());
	server.setMaxPendingConnections(kMaxConnections);
	connect(&server, &QTcpServer::newConnection, this, &PlayerRowServer::acceptConnections);
}

bool PlayerRowServer::listen(QString *error)
{
	// Port 0 lets the system pick a free port, which port() reports after a successful listen.
	if (server.listen(QHostAddress(QHostAddress::LocalHost), 0))
		return true;
	*error = server.errorString();
	return false;
}

quint16 PlayerRowServer::port() const
{
	return server.serverPort();
}

void PlayerRowServer::close()
{
	server.close();
}

bool PlayerRowServer::isPlayersTarget(const QByteArray &target) const
{
	QByteArray path = target;
	const qsizetype query = path.indexOf('?');
	if (query >= 0)
		path.truncate(query);
	const QList<QByteArray> segments = path.split('/');
	// "/CAP/players.json?x=1" splits into "", "CAP" and "players.json" and matches;
	// "/CAP/sub/players.json" has four segments and does not.
	return segments.size() == 3 && segments.at(0).isEmpty() && sameSecret(segments.at(1), capability.toLatin1()) &&
	       segments.at(2) == "players.json";
}

void PlayerRowServer::setPlayers(const QJsonArray &list)
{
	// Keyed by seat so the output comes out in seat order; the first entry for a seat wins and
	// later duplicates are skipped.
	QMap<int, QJsonObject> bySeat;
	for (const QJsonValue &value : list) {
		const QJsonObject player = value.toObject();
		const QJsonValue seat = player.value(QStringLiteral("seat"));
		const QString name = player.value(QStringLiteral("name")).toString();
		const int number = seat.isDouble() ? seat.toInt() : 0;
		// A seat of 2.5 truncates to 2 but fails the equality test, and a string "3" is not a
		// double and becomes 0, so both are dropped. A missing or non-boolean "in" counts as true
		// and "speaking" as false.
		if (number < 1 || number > kMaxSeat || seat.toDouble() != number || name.isEmpty() ||
		    bySeat.contains(number))
			continue;
		// The name stays data: the page sets it as text, so markup in it is shown, never run.
		bySeat.insert(
		    number,
		    QJsonObject{{QStringLiteral("seat"), number},
				{QStringLiteral("name"), firstCharacters(name, kMaxNameLength)},
				{QStringLiteral("in"), player.value(QStringLiteral("in")).toBool(true)},
				{QStringLiteral("speaking"), player.value(QStringLiteral("speaking")).toBool(false)}});
	}
	QJsonArray ordered;
	for (const QJsonObject &player : std::as_const(bySeat))
		ordered.append(player);
	players = QJsonDocument(QJsonObject{{QStringLiteral("layout"), layout}, {QStringLiteral("players"), ordered}})
		      .toJson(QJsonDocument::Compact);
}

QString PlayerRowServer::resolveTarget(const QByteArray &target) const
{
	// Only plain names: no percent escapes (so no encoded slash or dot), no backslashes, no
	// "." or ".." and no hidden files. What is left cannot leave the player-row directory by
	// its spelling; the canonical-path test below catches symbolic links that would.
	static const QRegularExpression segmentPattern(QStringLiteral("^[A-Za-z0-9_-][A-Za-z0-9._-]{0,127}$"));

	QByteArray path = target;
	const qsizetype query = path.indexOf('?');
	if (query >= 0)
		path.truncate(query);
	const QList<QByteArray> segments = path.split('/');
	// "/CAP" alone has two segments and names nothing; "/CAP/" splits into "", "CAP" and "" and is
	// served as index.html.
	if (segments.size() < 3 || !segments.at(0).isEmpty())
		return QString();
	if (!sameSecret(segments.at(1), capability.toLatin1()))
		return QString();

	QStringList relative;
	for (qsizetype i = 2; i < segments.size(); ++i) {
		const QString segment = QString::fromLatin1(segments.at(i));
		// Only an empty segment directly after the capability means index.html; "/CAP/css/" and
		// "a//b" reach the pattern with an empty segment and fail.
		if (segment.isEmpty() && i == segments.size() - 1 && relative.isEmpty()) {
			relative.append(QStringLiteral("index.html"));
			break;
		}
		if (!segmentPattern.match(segment).hasMatch())
			return QString();
		relative.append(segment);
	}

	// An empty canonical path means the player-row directory does not exist, and every file
	// request then gets 404.
	const QString rootDir = QFileInfo(QDir(assetsDir).filePath(QStringLiteral("player-row"))).canonicalFilePath();
	if (rootDir.isEmpty())
		return QString();
	const QFileInfo file(rootDir + QLatin1Char('/') + relative.join(QLatin1Char('/')));
	const QString canonical = file.canonicalFilePath();
	// The trailing slash keeps a sibling such as "player-row-old" from passing the prefix test,
	// and excludes the root directory itself.
	if (canonical.isEmpty() || !canonical.startsWith(rootDir + QLatin1Char('/')))
		return QString();
	const QFileInfo resolved(canonical);
	if (!resolved.isFile() || resolved.size() > kMaxServedFile)
		return QString();
	return canonical;
}

void PlayerRowServer::acceptConnections()
{
	while (QTcpSocket *socket = server.nextPendingConnection()) {
		// Connections beyond the counted limit are aborted at once rather than queued.
		if (!socket->peerAddress().isLoopback() || openConnections >= kMaxConnections) {
			socket->abort();
			socket->deleteLater();
			continue;
		}
		++openConnections;
		// With the server as parent, every socket still open is deleted along with it.
		socket->setParent(this);
		connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readRequest(socket); });
		connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
		// The count drops on destruction, so every path that ends in deleting the socket, whether
		// closed, aborted or timed out, gives its slot back.
		connect(socket, &QObject::destroyed, this, [this] { --openConnections; });
		// A client that never finishes its request must not hold a connection for ever.
		QTimer::singleShot(kRequestTimeoutMs, socket, [socket] { socket->abort(); });
	}
}

void PlayerRowServer::readRequest(QTcpSocket *socket)
{
	if (socket->property(kAnsweredProperty).toBool())
		return; // already answered; ignore whatever else arrives
	QByteArray head = socket->property(kHeadProperty).toByteArray();
	// Reading at most 8193 minus what is held keeps the head from passing one byte over the limit,
	// and that one byte is what signals too large; with 8000 bytes held, at most 193 more are
	// read.
	head.append(socket->read(kMaxRequestHead + 1 - head.size()));
	socket->readAll(); // a body, or bytes past the bound, are never looked at

	// Both CRLF and bare LF line endings end the head.
	qsizetype end = head.indexOf("\r\n\r\n");
	if (end < 0)
		end = head.indexOf("\n\n");
	if (end < 0) {
		if (head.size() > kMaxRequestHead) {
			respond(socket, 431, "Request Header Fields Too Large", "text/plain; charset=utf-8",
				"Request too large\n", false);
			return;
		}
		socket->setProperty(kHeadProperty, head);
		return;
	}

	const qsizetype lineEnd = head.indexOf('\n');
	// Trimming drops the trailing carriage return; "GET /x HTTP/1.1" passes, while "GET /x" or an
	// absolute URL as target gets 400.
	const QByteArray requestLine = head.left(lineEnd).trimmed();
	const QList<QByteArray> parts = requestLine.split(' ');
	if (parts.size() != 3 || !parts.at(2).startsWith("HTTP/1.") || !parts.at(1).startsWith('/')) {
		respond(socket, 400, "Bad Request", "text/plain; charset=utf-8", "Bad request\n", false);
		return;
	}
	const QByteArray &method = parts.at(0);
	// HEAD gets the same status and Content-Length as GET, but no body.
	const bool headOnly = method == "HEAD";
	if (method != "GET" && !headOnly) {
		respond(socket, 405, "Method Not Allowed", "text/plain; charset=utf-8", "Method not allowed\n", false,
			"Allow: GET, HEAD\r\n");
		return;
	}

	// Checked before files, so a players.json file inside player-row is never served in place of
	// the live document.
	if (isPlayersTarget(parts.at(1))) {
		respond(socket, 200, "OK", "application/json; charset=utf-8", players, headOnly);
		return;
	}
	const QString fileName = resolveTarget(parts.at(1));
	QFile file(fileName);
	if (fileName.isEmpty() || !file.open(QIODevice::ReadOnly)) {
		respond(socket, 404, "Not Found", "text/plain; charset=utf-8", "Not found\n", headOnly);
		return;
	}
	// The read is capped again, since the file may have grown after resolveTarget checked its
	// size.
	respond(socket, 200, "OK", contentTypeFor(fileName), file.read(kMaxServedFile), headOnly);
}

void PlayerRowServer::respond(QTcpSocket *socket, int status, const QByteArray &reason, const QByteArray &contentType,
			      const QByteArray &body, bool headOnly, const QByteArray &extraHeaders)
{
	// Marked first, so bytes that arrive after the answer are ignored by readRequest.
	socket->setProperty(kAnsweredProperty, true);
	QByteArray response = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason + "\r\n";
	response += "Content-Type: " + contentType + "\r\n";
	response += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
	response += "Cache-Control: no-store\r\n";
	response += "X-Content-Type-Options: nosniff\r\n";
	response += "Connection: close\r\n";
	// Extra headers must be complete lines ending in CRLF, as the 405 answer's "Allow" line is.
	response += extraHeaders;
	response += "\r\n";
	if (!headOnly)
		response += body;
	socket->write(response);
	// One request per connection: disconnectFromHost lets the written bytes drain, then
	// disconnected leads to deleteLater.
	socket->disconnectFromHost();
}
