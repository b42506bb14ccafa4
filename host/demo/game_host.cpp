#include "game_host.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QJsonObject>
#include <QTimer>

#include <ctime>

namespace vt::demo {

namespace {

constexpr int kAnswerWaitMs = 15000;

void pause(int ms)
{
	QEventLoop loop;
	QTimer::singleShot(ms, &loop, &QEventLoop::quit);
	loop.exec();
}

// Keeps the time of every click the page dispatches, from the event itself: the press as the page
// saw it, whatever WebDriver's own round trip costs.
const char *const kClickRecorder = R"(
	if (!window.vtClicks) {
		window.vtClicks = [];
		document.addEventListener("click", (event) => {
			window.vtClicks.push(performance.timeOrigin + event.timeStamp);
		}, true);
	}
	return true;)";

} // namespace

double wallNowMs()
{
	timespec now{};
	clock_gettime(CLOCK_REALTIME, &now);
	return double(now.tv_sec) * 1000.0 + double(now.tv_nsec) / 1e6;
}

GameServiceProcess::~GameServiceProcess()
{
	stop();
}

bool GameServiceProcess::start(const QString &program, const QString &dataDir, const QString &logFile)
{
	process.setStandardErrorFile(logFile);
	process.start(program, {"--data", dataDir, "--port", "0"});
	if (!process.waitForStarted(10000)) {
		lastError = "cannot start " + program + ": " + process.errorString();
		return false;
	}
	QElapsedTimer waited;
	waited.start();
	while (console.isEmpty() && waited.elapsed() < 15000 && process.state() == QProcess::Running) {
		if (!process.canReadLine() && !process.waitForReadyRead(200))
			continue;
		while (process.canReadLine()) {
			const QString line = QString::fromUtf8(process.readLine()).trimmed();
			if (line.startsWith("port "))
				servicePort = quint16(line.mid(5).toUInt());
			else if (line.startsWith("console "))
				console = line.mid(8);
		}
	}
	if (console.isEmpty() || servicePort == 0) {
		lastError = "the game service did not announce its console (see " + logFile + ")";
		return false;
	}
	return true;
}

void GameServiceProcess::stop()
{
	if (process.state() == QProcess::NotRunning)
		return;
	process.terminate();
	if (!process.waitForFinished(10000))
		process.kill();
	process.waitForFinished(2000);
}

bool ConsoleHost::open(const QString &consoleUrl, const QString &driverLog, const QString &profileDir)
{
	// Wide enough for the console's three columns, tall enough for the game's sections.
	if (!browser.start(driverLog, profileDir, 1280, 1000) || !browser.open(consoleUrl)) {
		lastError = browser.error();
		return false;
	}
	QElapsedTimer waited;
	waited.start();
	while (!browser.script("return !document.getElementById('main').hidden;").toBool()) {
		if (waited.elapsed() > kAnswerWaitMs) {
			lastError =
			    "the console did not open: " + browser.script("return document.body.innerText;").toString();
			return false;
		}
		pause(100);
	}
	if (!browser.script(kClickRecorder).toBool()) {
		lastError = browser.error();
		return false;
	}
	return true;
}

void ConsoleHost::close()
{
	browser.stop();
}

Click ConsoleHost::clickAndWait(const QString &what, const QString &selector)
{
	Click click;
	click.what = what;
	// The line is emptied first, so that the same answer twice in a row is still seen as new.
	browser.script("document.getElementById('status').textContent = '';");
	const int before = browser.script("return window.vtClicks.length;").toInt();
	click.askedMs = wallNowMs();
	if (!browser.click(selector)) {
		lastError = browser.error();
		return click;
	}
	const QJsonArray seen = browser.script("return window.vtClicks;").toArray();
	click.clickMs = seen.size() > before ? seen.last().toDouble() : click.askedMs;
	// The page's clock is the same wall clock; a stamp outside the request's round trip is not.
	if (click.clickMs < click.askedMs - 5 || click.clickMs > wallNowMs() + 5)
		click.clickMs = click.askedMs;
	QElapsedTimer waited;
	waited.start();
	QJsonObject line;
	while (waited.elapsed() < kAnswerWaitMs) {
		line = browser
			   .script("const s = document.getElementById('status');"
				   "return {text: s.textContent, error: s.classList.contains('error')};")
			   .toObject();
		if (!line.value("text").toString().isEmpty())
			break;
		pause(20);
	}
	click.status = line.value("text").toString();
	click.ok = !click.status.isEmpty() && !line.value("error").toBool();
	if (!click.ok)
		lastError = click.status.isEmpty() ? "the console did not answer " + what : click.status;
	return click;
}

Click ConsoleHost::pair(const QString &userCode, const QString &name)
{
	browser.clear("#user-code");
	browser.type("#user-code", userCode);
	browser.clear("#pair-name");
	browser.type("#pair-name", name);
	return clickAndWait("pair", "#pair-form button[type=submit]");
}

Click ConsoleHost::savePlayers(const QStringList &names)
{
	for (int i = 0; i < names.size(); ++i) {
		browser.click("#add-player");
		const QString row = QString("#players tr:nth-child(%1) ").arg(i + 1);
		browser.clear(row + "input[type=text]");
		browser.type(row + "input[type=text]", names.at(i));
	}
	// Someone speaks and someone is out, as in a game under way: the columns are "in" and "speaking".
	if (names.size() > 1) {
		browser.click("#players tr:nth-child(1) td:nth-child(4) input");
		browser.click(QString("#players tr:nth-child(%1) td:nth-child(3) input").arg(names.size()));
	}
	return clickAndWait("players", "#save-players");
}

Click ConsoleHost::night()
{
	return clickAndWait("night", "#night-button");
}

Click ConsoleHost::day()
{
	return clickAndWait("day", "#day-button");
}

Click ConsoleHost::privacy()
{
	browser.script("document.getElementById('privacy-seat').value = '';");
	return clickAndWait("privacy", "#privacy-button");
}

Click ConsoleHost::uploadArtwork(const QString &pictureFile)
{
	browser.script("document.getElementById('artwork-file').value = '';");
	// A file input takes the file's path as typed keys.
	if (!browser.type("#artwork-file", QFileInfo(pictureFile).absoluteFilePath())) {
		lastError = browser.error();
		return Click{"artwork", 0, 0, {}, false};
	}
	return clickAndWait("artwork", "#artwork-form button[type=submit]");
}

Click ConsoleHost::music(int percent)
{
	// A range input has no keys to type a value with; set it as a drag would, with its input event.
	browser.script("const s = document.getElementById('music-level'); s.value = arguments[0];"
		       "s.dispatchEvent(new Event('input', {bubbles: true}));",
		       {percent});
	return clickAndWait("music", "#music-button");
}

} // namespace vt::demo
