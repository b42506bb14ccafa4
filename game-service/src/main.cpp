// vantorra-game-service: the game's web service and the host's console. See README.md beside the
// src/ directory and docs/game-protocol.md.

#include "game_service.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTextStream>

#include <csignal>
#include <cstdio>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

namespace {

void quitOnSignal(int)
{
	QCoreApplication::quit();
}

} // namespace

int main(int argc, char *argv[])
{
#ifdef Q_OS_UNIX
	// Everything the service writes (the database and SQLite's log beside it) is the user's alone.
	umask(077);
#endif
	QCoreApplication app(argc, argv);
	QCoreApplication::setApplicationName(QStringLiteral("vantorra-game-service"));
	QCoreApplication::setApplicationVersion(QStringLiteral(VT_GAME_SERVICE_VERSION));

	QCommandLineParser parser;
	parser.setApplicationDescription(QStringLiteral("The game's web service and the host's console."));
	parser.addHelpOption();
	parser.addVersionOption();
	const QCommandLineOption dataOption(QStringLiteral("data"),
					    QStringLiteral("Directory of the service's state (game.sqlite)."),
					    QStringLiteral("dir"));
	const QCommandLineOption portOption(
	    QStringLiteral("port"), QStringLiteral("TCP port; 0 picks a free one and prints it (default 8710)."),
	    QStringLiteral("port"), QStringLiteral("8710"));
	const QCommandLineOption listenOption(QStringLiteral("listen"),
					      QStringLiteral("Address to listen on (default 127.0.0.1)."),
					      QStringLiteral("address"), QStringLiteral("127.0.0.1"));
	// Helpers poll for their device key at this pace; the tests that pair a real helper shorten it.
	const QCommandLineOption pollOption(
	    QStringLiteral("poll-interval"),
	    QStringLiteral("Seconds between a helper's polls for its key (1-60, default 5)."),
	    QStringLiteral("seconds"), QStringLiteral("5"));
	parser.addOptions({dataOption, portOption, listenOption, pollOption});
	parser.process(app);

	QTextStream err(stderr);
	bool portOk = false;
	const uint port = parser.value(portOption).toUInt(&portOk);
	const QHostAddress address(parser.value(listenOption));
	bool pollOk = false;
	const int pollSeconds = parser.value(pollOption).toInt(&pollOk);
	if (!parser.isSet(dataOption) || parser.value(dataOption).isEmpty() || !portOk || port > 65535 ||
	    address.isNull() || !pollOk || pollSeconds < 1 || pollSeconds > 60) {
		err << "usage: vantorra-game-service --data DIR [--port N] [--listen ADDRESS]"
		       " [--poll-interval SECONDS]\n";
		return 2;
	}
	if (!address.isLoopback())
		err << "warning: listening on " << address.toString()
		    << ", not a loopback address: the console and the pairing are then reachable from the network\n";

	ServiceOptions options;
	options.dataDir = parser.value(dataOption);
	options.port = quint16(port);
	options.address = address;
	options.pollIntervalSeconds = pollSeconds;
	QByteArray token = GameService::newHostToken();
	options.hostToken = token;
	GameService service(options);
	QString error;
	if (!service.start(&error)) {
		err << "cannot start: " << error << '\n';
		return 1;
	}

	// The host token goes to stdout once, for the host to open the console with; the service itself
	// keeps only its hash. A URL fragment stays in the browser.
	QTextStream out(stdout);
	out << "port " << service.port() << '\n';
	out << "console " << service.consoleUrl() << "#token=" << QString::fromLatin1(token) << '\n';
	out.flush();
	token.fill('\0');

	std::signal(SIGINT, quitOnSignal);
	std::signal(SIGTERM, quitOnSignal);
	return app.exec();
}
