// The helper's standard streams: one compact JSON object per line each way, bounded reads that
// never block, stderr appended to helper-stderr.log, and what happens when a limit is hit.
#include "base/clock.h"
#include "controller/controller.h"
#include "base/regular_file.h"

#include <QFile>
#include <QJsonDocument>

namespace vt {

namespace {
constexpr qsizetype kMaxUnsplitBytes = 65536;
} // namespace

bool Controller::sendToHelper(const QJsonObject &object)
{
	if (!helper.exists())
		return false;
	const QByteArray line = QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
	if (helper.writeLine(line.toStdString()))
		return true;
	// The channel is broken: no "hold" event, checkpoint or authority message can go out over it.
	// The helper's exit, seen by the tick, records the HOLD.
	logRefusal(authority.hold());
	pendingProposals.clear();
	helperOnline = false;
	logEvent("ipc-write-failed", {});
	if (helper.exists())
		helper.killHelper();
	return false;
}

void Controller::appendHelperStderr(const std::string &bytes)
{
	if (bytes.empty())
		return;
	QFile log(root + "/helper-stderr.log");
	if (openRegularFile(log, QIODevice::WriteOnly | QIODevice::Append))
		log.write(bytes.data(), qint64(bytes.size()));
}

void Controller::readHelperPipes(int64_t now)
{
	appendHelperStderr(helper.readStderr());
	const std::string output = helper.readStdout();
	helperReadBuffer.append(output.data(), qsizetype(output.size()));
	// The size check comes before the split: a flood is dropped whole, complete lines included.
	if (helperReadBuffer.size() > kMaxUnsplitBytes) {
		helperReadBuffer.clear();
		hold("oversize-ipc");
		if (helper.exists())
			helper.killHelper();
	}
	// Lines are cut where they lie and the consumed bytes dropped once at the end: removing each
	// line from the front would move the rest of a 64 KiB read once per line.
	qsizetype start = 0;
	qsizetype end;
	while (!closing && (end = helperReadBuffer.indexOf('\n', start)) >= 0) {
		// A view, not a copy: the parse is done with the bytes before the message is handled.
		const QJsonObject message =
		    QJsonDocument::fromJson(QByteArray::fromRawData(helperReadBuffer.constData() + start, end - start))
			.object();
		start = end + 1;
		handleHelperMessage(message, now);
	}
	helperReadBuffer.remove(0, start);
}

void Controller::handleHelperExit(uint32_t exitCode)
{
	// The helper's last words, drained before its pipes closed.
	appendHelperStderr(helper.takeFinalStderr());
	logEvent("helper-exit", {{"code", static_cast<int32_t>(exitCode)}, {"closing", closing}});
	helperOnline = false;
	// The pairing code was the exited helper's: it pairs nothing any more.
	if (!setupRequired())
		statusText = QString::fromUtf8(kInitialStatus);
	hold("helper-exit");
	helperReadBuffer.clear();
	scheduleRelaunch();
}

void Controller::checkHeartbeat(int64_t now)
{
	const int64_t limit = helperOnline ? 1500 : 10000;
	if (!helper.exists() || heartbeatFault || now - lastHeartbeatMs <= limit)
		return;
	helperOnline = false;
	heartbeatFault = true;
	hold("heartbeat-timeout");
	if (helper.suspended())
		helper.setThreadsSuspended(false);
	helper.closeStdin();
	killAtMs = nowMs() + 800;
}

} // namespace vt
