// A headless Chromium driven over the W3C WebDriver protocol: chromedriver as a child process and
// its HTTP API, asked synchronously. Each wait runs a nested event loop, so the demo's program
// watch keeps collecting frames while the browser works.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QString>

namespace vt::demo {

class WebDriver {
public:
	WebDriver() = default;
	~WebDriver();
	WebDriver(const WebDriver &) = delete;
	WebDriver &operator=(const WebDriver &) = delete;

	// Starts chromedriver on a free loopback port (its log goes to logFile) and a browser session
	// with a window of this size; profileDir holds the browser's profile.
	bool start(const QString &logFile, const QString &profileDir, int width, int height);
	// Ends the browser session and chromedriver.
	void stop();

	bool open(const QString &url);
	// The element's WebDriver id for a CSS selector; empty when there is none.
	QString find(const QString &selector);
	bool click(const QString &selector);
	bool clear(const QString &selector);
	bool type(const QString &selector, const QString &text);
	// Runs the script as a function body with these arguments; its return value.
	QJsonValue script(const QString &body, const QJsonArray &arguments = {});
	bool screenshot(const QString &pngFile);

	// Why the last call failed.
	QString error() const { return lastError; }

private:
	// One WebDriver command; "value" of the answer, or undefined with lastError set.
	QJsonValue command(const QByteArray &method, const QString &path, const QJsonObject &body = {},
			   int timeoutMs = 15000);
	QJsonValue elementCommand(const QString &selector, const QString &action, const QJsonObject &body);

	QProcess driver;
	QNetworkAccessManager network;
	QString base;
	QString session;
	QString lastError;
};

} // namespace vt::demo
