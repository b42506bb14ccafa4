// vt-driver: sends one JSON request to a local socket (the plug-in's driver socket or studio-host's
// control socket) and prints the one reply line. For scripts and operators.
//
//   vt-driver [--timeout MS] SOCKET-NAME REQUEST-JSON
//   vt-driver --pilot-socket ROOT        prints the driver socket name of a pilot root
#include "controller/driver_socket.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QStringList>

#include <cstdio>

namespace {

int usage()
{
	std::fprintf(stderr, "usage: vt-driver [--timeout MS] SOCKET-NAME REQUEST-JSON\n"
			     "       vt-driver --pilot-socket PILOT-ROOT\n");
	return 2;
}

} // namespace

int main(int argc, char **argv)
{
	QCoreApplication app(argc, argv);
	QStringList args = app.arguments().mid(1);
	int timeoutMs = 5000;
	if (args.size() >= 2 && args[0] == "--timeout") {
		bool ok = false;
		timeoutMs = args[1].toInt(&ok);
		if (!ok || timeoutMs <= 0)
			return usage();
		args = args.mid(2);
	}
	if (args.size() == 2 && args[0] == "--pilot-socket") {
		std::printf("%s\n", qPrintable(vt::driverSocketName(args[1])));
		return 0;
	}
	if (args.size() != 2)
		return usage();
	QJsonParseError error{};
	const QJsonDocument request = QJsonDocument::fromJson(args[1].toUtf8(), &error);
	if (error.error != QJsonParseError::NoError || !request.isObject()) {
		std::fprintf(stderr, "vt-driver: the request is not a JSON object: %s\n",
			     qPrintable(error.errorString()));
		return 2;
	}

	QLocalSocket socket;
	socket.connectToServer(args[0]);
	if (!socket.waitForConnected(timeoutMs)) {
		std::fprintf(stderr, "vt-driver: cannot connect to %s: %s\n", qPrintable(args[0]),
			     qPrintable(socket.errorString()));
		return 1;
	}
	socket.write(request.toJson(QJsonDocument::Compact) + '\n');
	socket.flush();
	QElapsedTimer timer;
	timer.start();
	while (!socket.canReadLine()) {
		const qint64 left = timeoutMs - timer.elapsed();
		if (left <= 0 || !socket.waitForReadyRead(int(left))) {
			std::fprintf(stderr, "vt-driver: no reply from %s\n", qPrintable(args[0]));
			return 1;
		}
	}
	const QByteArray reply = socket.readLine();
	std::fwrite(reply.constData(), 1, size_t(reply.size()), stdout);
	return 0;
}
