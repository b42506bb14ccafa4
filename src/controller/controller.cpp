#include "controller/controller.h"

#include "controller/clock.h"

#include <QCryptographicHash>

namespace vt {

namespace {
constexpr int kTickIntervalMs = 50;
const QString kInitialStatus = QStringLiteral("Подключение…");
} // namespace

Controller::Controller(const QString &rootDirectory)
    : statusText(kInitialStatus), root(rootDirectory), serverName(serverNameFor(rootDirectory))
{
	tickTimer.setInterval(kTickIntervalMs);
	connect(&tickTimer, &QTimer::timeout, this, &Controller::tick);
	connect(&driverServer, &QLocalServer::newConnection, this, &Controller::acceptDriverConnections);
}

Controller::~Controller() = default;

QString Controller::serverNameFor(const QString &root)
{
	const QByteArray digest = QCryptographicHash::hash(root.toUtf8(), QCryptographicHash::Sha256).toHex();
	return QStringLiteral("Vantorra-Broadcast-") + QString::fromLatin1(digest.left(20));
}

void Controller::start()
{
	QLocalServer::removeServer(serverName);
	driverServer.setSocketOptions(QLocalServer::UserAccessOption);
	if (!driverServer.listen(serverName)) {
		logEvent("driver-listen-failed", {});
		return;
	}
	logEvent("controller-start", {});
	tickTimer.start();
	launchHelper();
}

void Controller::shutdown()
{
	if (closing)
		return;
	closing = true;
	tickTimer.stop();
	driverServer.close();
	pendingProposals.clear();
	logEvent("controller-shutdown", {});
	if (helper.exists())
		helper.killHelper();
	helper.closePipes();
	// An exit that has already happened is released now; one still under way goes with the
	// destructor.
	uint32_t exitCode = 0;
	helper.pollExit(&exitCode);
}

void Controller::tick()
{
	if (closing)
		return;
	const int64_t now = nowMs();
	readHelperPipes();
	uint32_t exitCode = 0;
	if (helper.pollExit(&exitCode))
		handleHelperExit(exitCode);
	checkHeartbeat(now);
	if (killAtMs != 0 && nowMs() >= killAtMs && helper.exists()) {
		helper.killHelper();
		killAtMs = 0;
	}
	if (restartAtMs != 0 && nowMs() >= restartAtMs)
		launchHelper();
}

void Controller::hold(const QString &reason)
{
	epoch += 1;
	holdActive = true;
	pendingProposals.clear();
	logEvent("hold", {{"reason", reason}});
	sendToHelper({{"type", "authority"}, {"epoch", epoch}, {"hold", true}});
}

} // namespace vt
