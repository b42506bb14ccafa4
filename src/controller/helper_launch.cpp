// Launching the helper within its restart budget: three launches in all, the second 1 s and the
// third 2 s after the previous one ended; only the operator's restart resets the count.
#include "controller/helper_launch.h"

#include "base/clock.h"
#include "controller/controller.h"
#include "base/module_file.h"

#include <QFileInfo>
#include <QUuid>

namespace vt {

namespace {

#ifdef _WIN32
constexpr const char *kHelperExecutable = "helper/vantorra-broadcast-helper.exe";
#else
constexpr const char *kHelperExecutable = "helper/vantorra-broadcast-helper";
#endif

std::vector<std::string> toUtf8(const QStringList &texts)
{
	std::vector<std::string> result;
	result.reserve(size_t(texts.size()));
	for (const QString &text : texts)
		result.push_back(text.toStdString());
	return result;
}

} // namespace

QString helperProgram()
{
	const QString python = qEnvironmentVariable(kProbePythonVariable);
	return python.isEmpty() ? moduleFilePath(kHelperExecutable) : python;
}

QStringList helperArguments(const QString &root, const QString &session)
{
	const bool python = !qEnvironmentVariable(kProbePythonVariable).isEmpty();
	QStringList arguments;
	if (python)
		arguments << root + "/package/helper.py";
	arguments << "--root" << root << "--session" << session;
	if (!python) {
		// Without the shipped page there is no assets directory to name: an empty value rather
		// than whatever directory "/.." would resolve to.
		const QString page = moduleFilePath("player-row/index.html");
		const QString assets =
		    page.isEmpty() ? QString() : QFileInfo(QFileInfo(page).absolutePath() + "/..").canonicalFilePath();
		arguments << "--assets" << assets;
	}
	return arguments;
}

void Controller::scheduleRelaunch()
{
	if (launchAttempts >= kLaunchBudget) {
		logEvent("restart-budget-exhausted", {});
		return;
	}
	restartAtMs = nowMs() + 1000 * (int64_t(1) << (launchAttempts - 1));
}

void Controller::launchHelper()
{
	if (closing || helper.exists())
		return;
	if (launchAttempts >= kLaunchBudget)
		return;
	launchAttempts += 1;
	sessionId = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
	lastHeartbeatMs = nowMs();
	heartbeatFault = false;
	helperReadBuffer.clear();
	restartAtMs = 0;
	killAtMs = 0;
	const bool spawned = helper.spawn(helperProgram().toStdString(), toUtf8(helperArguments(root, sessionId)));
	logEvent("helper-launch", {{"attempt", launchAttempts}, {"session", sessionId}, {"spawned", spawned}});
	if (spawned)
		return;
	hold("spawn-failed");
	scheduleRelaunch();
}

} // namespace vt
