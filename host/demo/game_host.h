// The game's side of the demo: the game service as a child process with its own database, and the
// game host, who runs the game by clicking in the service's console in a headless Chromium.
#pragma once

#include "web_driver.h"

#include <QProcess>
#include <QString>

namespace vt::demo {

// Wall-clock milliseconds since the Unix epoch, to the microsecond: the clock of the plug-in's
// event log and of the helper's "due".
double wallNowMs();

class GameServiceProcess {
public:
	~GameServiceProcess();
	// Starts the service on a free loopback port with its database in dataDir; its diagnostics go
	// to logFile. Waits for the two lines it prints at start.
	bool start(const QString &program, const QString &dataDir, const QString &logFile);
	// SIGTERM: the service closes its streams and its database cleanly.
	void stop();

	quint16 port() const { return servicePort; }
	// The console's address with the host token in its fragment.
	QString consoleUrl() const { return console; }
	QString error() const { return lastError; }

private:
	QProcess process;
	quint16 servicePort = 0;
	QString console;
	QString lastError;
};

// One click of the host in the console.
struct Click {
	QString what;
	// Wall clock right before the click was asked of the browser and when the page saw it (the
	// click event's own time stamp, the moment the press was dispatched).
	double askedMs = 0;
	double clickMs = 0;
	// What the console's status line said once the click's request was answered.
	QString status;
	bool ok = false;
};

class ConsoleHost {
public:
	// Starts the browser (chromedriver's log to driverLog) and opens the console.
	bool open(const QString &consoleUrl, const QString &driverLog, const QString &profileDir);
	void close();

	// Types the broadcast's user code and confirms it («Подключить трансляцию»).
	Click pair(const QString &userCode, const QString &name);
	// Adds a seat for each name, marks one speaking and one out, and saves the table.
	Click savePlayers(const QStringList &names);
	Click night();
	Click day();
	Click privacy();
	// Chooses the picture file and uploads it («Загрузить обложку»).
	Click uploadArtwork(const QString &pictureFile);
	// Sets the level slider (0–100) and confirms it («Установить»).
	Click music(int percent);

	bool screenshot(const QString &pngFile) { return browser.screenshot(pngFile); }
	QString error() const { return lastError; }

private:
	// Clicks the element and waits until the console's status line reports the request's answer.
	Click clickAndWait(const QString &what, const QString &selector);

	WebDriver browser;
	QString lastError;
};

} // namespace vt::demo
