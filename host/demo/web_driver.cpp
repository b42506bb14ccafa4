/*
 * Drives a headless Chromium through a chromedriver child process by sending W3C WebDriver
 * commands as JSON over HTTP on a loopback port. start launches chromedriver, waits until it
 * reports ready, then opens a session; every later call puts that session id in its path. stop
 * deletes the session and ends the process. Each action goes through command, which blocks in a
 * local event loop until the reply comes or a timeout passes. A failed action yields an undefined
 * value, with the reason left in lastError. Element actions first turn a CSS selector into an
 * element id with find.
 */
#include "web_driver.h"

#include <QEventLoop>
#include <QFile>
#include <QHostAddress>
#include <QJsonDocument>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTimer>
#include <QUrl>
#include <QElapsedTimer>

#include <unistd.h>

namespace vt::demo {

namespace {

// The W3C name of an element reference in WebDriver answers.
const char *const kElementKey = "element-6066-11e4-a52e-4f735466cecf";

// Listening on port 0 lets the system pick a free port. The result is 0 when listening fails,
// which start treats as an error.
quint16 freeLoopbackPort()
{
	QTcpServer probe;
	if (!probe.listen(QHostAddress::LocalHost, 0))
		return 0;
	return probe.serverPort();
}

} // namespace

WebDriver::~WebDriver()
{
	// Ending the session and the process here means a destroyed object leaves no chromedriver
	// running.
	stop();
}

bool WebDriver::start(const QString &logFile, const QString &profileDir, int width, int height)
{
	// Everything is on loopback; a proxy from the environment must not come in between.
	network.setProxy(QNetworkProxy::NoProxy);
	const QString chromedriver = QStandardPaths::findExecutable("chromedriver");
	const QString chromium = QStandardPaths::findExecutable("chromium");
	if (chromedriver.isEmpty() || chromium.isEmpty()) {
		lastError = "chromium and chromedriver are not installed";
		return false;
	}
	const quint16 port = freeLoopbackPort();
	if (port == 0) {
		lastError = "no free loopback port for chromedriver";
		return false;
	}
	// The console is Russian, and so is the host's browser: on Linux Chromium takes its interface
	// language (the file chooser's button, say) from the environment, not from --lang.
	QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
	environment.insert("LANGUAGE", "ru");
	driver.setProcessEnvironment(environment);
	// Output truncates the log and errors append to it, so both streams land in the same file.
	driver.setStandardOutputFile(logFile);
	driver.setStandardErrorFile(logFile, QIODevice::Append);
	driver.start(chromedriver, {QString("--port=%1").arg(port), "--log-level=WARNING"});
	if (!driver.waitForStarted(10000)) {
		lastError = "chromedriver did not start";
		return false;
	}
	base = QString("http://127.0.0.1:%1").arg(port);
	QElapsedTimer waited;
	waited.start();
	// Polls every 100 ms, with each poll allowed 2 s. It gives up after 20 s or as soon as
	// chromedriver has exited, keeping the failed poll's reason in lastError.
	while (!command("GET", "/status", {}, 2000).toObject().value("ready").toBool()) {
		if (waited.elapsed() > 20000 || driver.state() != QProcess::Running) {
			lastError = "chromedriver did not get ready: " + lastError;
			return false;
		}
		QEventLoop loop;
		QTimer::singleShot(100, &loop, &QEventLoop::quit);
		loop.exec();
	}
	QJsonArray arguments = {"--headless=new",
				"--disable-gpu",
				"--disable-dev-shm-usage",
				"--no-first-run",
				"--lang=ru",
				"--hide-scrollbars",
				"--user-data-dir=" + profileDir,
				QString("--window-size=%1,%2").arg(width).arg(height)};
	// Chromium's sandbox needs user namespaces, which root does not get.
	if (::geteuid() == 0)
		arguments.append("--no-sandbox");
	const QJsonObject options{{"binary", chromium}, {"args", arguments}};
	const QJsonObject capabilities{
	    {"alwaysMatch", QJsonObject{{"browserName", "chrome"}, {"goog:chromeOptions", options}}}};
	// Chromium is launched inside this call, hence the long timeout. An answer without sessionId
	// leaves session empty, and start returns false.
	const QJsonValue created = command("POST", "/session", {{"capabilities", capabilities}}, 60000);
	session = created.toObject().value("sessionId").toString();
	return !session.isEmpty();
}

void WebDriver::stop()
{
	// Without a session the path would be just "/session/", so the delete is skipped.
	if (!session.isEmpty())
		command("DELETE", "/session/" + session, {}, 10000);
	session.clear();
	// Asks politely first and kills only after 5 s; the last wait lets the killed process be
	// reaped.
	if (driver.state() != QProcess::NotRunning) {
		driver.terminate();
		if (!driver.waitForFinished(5000))
			driver.kill();
		driver.waitForFinished(2000);
	}
}

bool WebDriver::open(const QString &url)
{
	// Any defined value counts as success, including the null that command returns for an empty
	// result.
	return !command("POST", "/session/" + session + "/url", {{"url", url}}, 30000).isUndefined();
}

QString WebDriver::find(const QString &selector)
{
	const QJsonValue found =
	    command("POST", "/session/" + session + "/element", {{"using", "css selector"}, {"value", selector}});
	// When the element is missing, command returns undefined and this lookup yields an empty
	// string, which elementCommand checks for.
	return found.toObject().value(kElementKey).toString();
}

QJsonValue WebDriver::elementCommand(const QString &selector, const QString &action, const QJsonObject &body)
{
	const QString element = find(selector);
	if (element.isEmpty()) {
		// Keeps find's own reason after the selector.
		lastError = "no element " + selector + ": " + lastError;
		return QJsonValue::Undefined;
	}
	return command("POST", "/session/" + session + "/element/" + element + "/" + action, body);
}

bool WebDriver::click(const QString &selector)
{
	return !elementCommand(selector, "click", {}).isUndefined();
}

bool WebDriver::clear(const QString &selector)
{
	return !elementCommand(selector, "clear", {}).isUndefined();
}

bool WebDriver::type(const QString &selector, const QString &text)
{
	return !elementCommand(selector, "value", {{"text", text}}).isUndefined();
}

QJsonValue WebDriver::script(const QString &body, const QJsonArray &arguments)
{
	return command("POST", "/session/" + session + "/execute/sync", {{"script", body}, {"args", arguments}});
}

bool WebDriver::screenshot(const QString &pngFile)
{
	// The answer's value is the PNG as base64 text; anything else means failure.
	const QJsonValue picture = command("GET", "/session/" + session + "/screenshot");
	if (!picture.isString())
		return false;
	QFile file(pngFile);
	if (!file.open(QIODevice::WriteOnly)) {
		lastError = "cannot write " + pngFile;
		return false;
	}
	// Succeeds only if at least one decoded byte was written.
	return file.write(QByteArray::fromBase64(picture.toString().toLatin1())) > 0;
}

QJsonValue WebDriver::command(const QByteArray &method, const QString &path, const QJsonObject &body, int timeoutMs)
{
	QNetworkRequest request{QUrl(base + path)};
	request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json; charset=utf-8");
	// Only POST carries a JSON body; GET and DELETE send none.
	const QByteArray data = method == "POST" ? QJsonDocument(body).toJson(QJsonDocument::Compact) : QByteArray();
	QNetworkReply *reply = network.sendCustomRequest(request, method, data);
	QEventLoop loop;
	QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
	QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
	// If the reply has already finished, its finished signal has fired, and the loop would idle
	// until the timeout.
	if (!reply->isFinished())
		loop.exec();
	// Still unfinished here means the timer ended the loop.
	if (!reply->isFinished()) {
		reply->abort();
		reply->deleteLater();
		lastError =
		    QString("%1 %2: no answer within %3 ms").arg(QString::fromLatin1(method), path).arg(timeoutMs);
		return QJsonValue::Undefined;
	}
	const QJsonObject answer = QJsonDocument::fromJson(reply->readAll()).object();
	// A connection that fails gives no HTTP status, so toInt yields 0, and the error branch runs
	// with empty error and message fields.
	const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
	reply->deleteLater();
	const QJsonValue value = answer.value("value");
	if (status != 200) {
		const QJsonObject failure = value.toObject();
		lastError = QString("%1 %2: %3 %4")
				.arg(QString::fromLatin1(method), path, failure.value("error").toString(),
				     failure.value("message").toString().section('\n', 0, 0));
		return QJsonValue::Undefined;
	}
	// A command without a result answers {"value": null}: success all the same.
	return value.isUndefined() ? QJsonValue(QJsonValue::Null) : value;
}

} // namespace vt::demo
