// The command set shared by the driver socket and the operator dock, and the status snapshot that
// answers every command but "pairing-code".
#include "base/clock.h"
#include "controller/controller.h"
#include "effects/broadcast_effects.h"
#include "effects/night_curtain.h"
#include "fixtures/bindings.h"
#include "effects/probe_fixtures.h"

#include <obs-frontend-api.h>

#include <QCoreApplication>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <functional>

namespace vt {

namespace {

// One request line; a longer line is cut here, so its JSON does not parse.
constexpr qint64 kMaxRequestLine = 8192;
constexpr int kQuitDelayMs = 100;
constexpr const char *kServedProperty = "vt-request-served";
// A client that connects and sends nothing holds a descriptor for as long as it likes. Past this
// many open connections the oldest is dropped: enough of them would take the process's last
// descriptors, and with them the journal's saves and this very socket (Qt closes a server whose
// accept fails, and removes its name).
constexpr qsizetype kMaxDriverConnections = 16;
// After the server has closed by itself, the first attempt to listen again and the longest wait
// between attempts: the delay doubles while listening fails.
constexpr int64_t kRelistenFirstDelayMs = 100;
constexpr int64_t kRelistenMaxDelayMs = 5000;

struct Command {
	const char *op;
	std::function<bool()> precondition;
	std::function<void()> run;
};

bool always()
{
	return true;
}

// Whole milliseconds only: a fraction, a text or a missing value reads as 0; a whole number beyond
// the range, however large, is clamped.
int64_t clampedMilliseconds(const QJsonObject &request)
{
	const double ms = request.value("milliseconds").toDouble(0);
	if (!std::isfinite(ms) || std::trunc(ms) != ms)
		return 0;
	return int64_t(std::clamp(ms, 0.0, 4000.0));
}

// The operator's hand on an audio source: volume if given, then mute if given.
void changeAudioByHand(obs_source_t *source, const QJsonObject &request)
{
	if (!source)
		return;
	if (request.contains("volume"))
		obs_source_set_volume(source, float(request.value("volume").toDouble(0)));
	if (request.contains("muted"))
		obs_source_set_muted(source, request.value("muted").toBool(false));
}

void manualEffect(const QJsonObject &request)
{
	const QString target = request.value("target").toString();
	if (target == QLatin1String("cover")) {
		setCoverVisible(request.value("visible").toBool(false));
	} else if (target == QLatin1String("filter")) {
		SourceRef scene = boundSceneSource();
		SourceRef filter(scene ? obs_source_get_filter_by_name(scene.get(), kGrayscaleFilterName) : nullptr);
		if (filter)
			obs_source_set_enabled(filter.get(), request.value("enabled").toBool(false));
	} else if (target == QLatin1String("music")) {
		changeAudioByHand(boundMusicSource().get(), request);
	} else if (target == QLatin1String("room")) {
		changeAudioByHand(sourceByName(kProbeRoomAudioName).get(), request);
	}
}

} // namespace

void Controller::acceptDriverConnections()
{
	while (driverServer.hasPendingConnections()) {
		QLocalSocket *socket = driverServer.nextPendingConnection();
		connect(socket, &QLocalSocket::readyRead, this, [this, socket] { serveDriverRequest(socket); });
		connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
	}
	// Connections are the server's children in the order they came; answered ones are closing.
	QList<QLocalSocket *> waiting;
	for (QLocalSocket *socket : driverServer.findChildren<QLocalSocket *>(Qt::FindDirectChildrenOnly)) {
		if (socket->state() == QLocalSocket::ConnectedState)
			waiting.append(socket);
	}
	for (qsizetype i = 0; i + kMaxDriverConnections < waiting.size(); ++i) {
		waiting[i]->abort();
		waiting[i]->deleteLater();
	}
}

void Controller::superviseDriverServer(int64_t now)
{
	if (!driverServing || driverServer.isListening())
		return;
	if (driverRelistenAtMs == 0) {
		// Qt closes the server for good, and says nothing, when an accept fails (the process's
		// descriptors used up): without this the driver would be gone for the rest of the session.
		logEvent("driver-listen-lost", {{"reason", driverServer.errorString()}});
		driverRelistenDelayMs = kRelistenFirstDelayMs;
		driverRelistenAtMs = now + driverRelistenDelayMs;
		return;
	}
	if (now < driverRelistenAtMs)
		return;
	// Qt removed the name as it closed; whatever stands there now is in the way.
	QLocalServer::removeServer(serverName);
	if (driverServer.listen(serverName)) {
		driverRelistenAtMs = 0;
		logEvent("driver-listening", {});
		return;
	}
	driverRelistenDelayMs = std::min(driverRelistenDelayMs * 2, kRelistenMaxDelayMs);
	driverRelistenAtMs = now + driverRelistenDelayMs;
	logEvent("driver-listen-failed",
		 {{"reason", driverServer.errorString()}, {"retryInMs", double(driverRelistenDelayMs)}});
}

void Controller::serveDriverRequest(QLocalSocket *socket)
{
	// One connection carries one request; whatever follows the first line goes with the connection.
	if (socket->property(kServedProperty).toBool())
		return;
	// A client that never ends its line is not buffered without bound: past the limit the line is
	// cut, exactly like an over-long line that does end.
	if (!socket->canReadLine() && socket->bytesAvailable() < kMaxRequestLine)
		return;
	socket->setProperty(kServedProperty, true);
	const QByteArray line = socket->readLine(kMaxRequestLine);
	const QJsonObject reply = handleCommand(QJsonDocument::fromJson(line).object());
	socket->write(QJsonDocument(reply).toJson(QJsonDocument::Compact) + '\n');
	socket->flush();
	socket->disconnectFromServer();
}

QJsonObject Controller::handleCommand(const QJsonObject &request)
{
	// OBS tears scenes down before EXIT; nothing may act on a Controller that has shut down.
	if (closing)
		return statusSnapshot();

	const QString op = request.value("op").toString();
	if (op == QLatin1String("pairing-code"))
		return {{"code", statusText}};

	// clang-format off
	// One table in matching order; a command whose precondition fails does nothing.
	const Command commands[] = {
		{"resume",
		 [this] {
			 return helperOnline && !heartbeatFault && !ownershipFailureLatched && !ownership.failed &&
				!ownership.journal().isBusy();
		 },
		 [this] {
			 // Without an armed ownership no proposal could run: each would wait for a write-ahead
			 // record that is never written, with no reason shown.
			 const QString refusal = resumeRefusal();
			 if (!refusal.isEmpty()) {
				 ownership.reason = refusal;
				 return;
			 }
			 // Automation never takes over with the room on air or audible: a wanted curtain and a
			 // closed night's silence are put back first, or the HOLD stays and says why.
			 if (const QString intent = effects.reestablishIntent(); !intent.isEmpty()) {
				 logEvent("resume-refused", {{"reason", intent}});
				 holdReason = intent;
				 return;
			 }
			 resume();
		 }},
		{"hold", always, [this] { hold("operator-HOLD"); }},
		// "manual" and "manual-effect" change OBS as an operator's hand would: the effects engine
		// sees the signals and the Controller holds.
		{"manual", [] { return bool(boundMusicSource()); },
		 [&request] {
			 obs_source_set_volume(boundMusicSource().get(), float(request.value("volume").toDouble(0)));
		 }},
		{"manual-effect", always, [&request] { manualEffect(request); }},
		{"journal-delay", always,
		 [this, &request] { ownership.journal().setWriteDelay(int(clampedMilliseconds(request))); }},
		{"pause-apply", always, [this, &request] { applyPauseUntilMs = nowMs() + clampedMilliseconds(request); }},
		{"journal-fail", always, [this] { ownership.journal().failNextWrite(); }},
		{"fixture", always,
		 [this, &request] {
			 QJsonObject fixture = request;
			 fixture.insert("type", "fixture");
			 sendToHelper(fixture);
		 }},
		{"prepare", always,
		 [this] {
			 if (!prepareSources()) {
				 hold("source-prepare-failed");
				 return;
			 }
			 // A first start whose preparation failed left recovery for now.
			 const int32_t before = authority.epoch();
			 recoverOwnership(true);
			 if (authority.epoch() != before)
				 sendToHelper(authority.message());
		 }},
		{"visible", always, [&request] { setProbeGraphicVisible(request.value("value").toBool(false)); }},
		{"reload", always, [] { reloadProbeGraphic(); }},
		{"kill", [this] { return helper.exists(); }, [this] { helper.killHelper(); }},
		{"hang", [this] { return helper.exists() && !helper.suspended(); },
		 [this] { helper.setThreadsSuspended(true); }},
		{"restart", [this] { return !helper.exists(); },
		 [this] {
			 hold("operator-retry");
			 launchAttempts = 0;
			 launchHelper();
		 }},
		{"record", always, [] { obs_frontend_recording_start(); }},
		{"stop-record", always, [] { obs_frontend_recording_stop(); }},
		// Closing the main window is OBS's own clean way out (save, SCRIPTING_SHUTDOWN, cleanup,
		// EXIT, unload); QCoreApplication::quit skips it and OBS 32.1.2 crashes on the way out.
		{"quit", always,
		 [] {
			 QTimer::singleShot(kQuitDelayMs, QCoreApplication::instance(), [] {
				 if (auto *window = static_cast<QObject *>(obs_frontend_get_main_window()))
					 QMetaObject::invokeMethod(window, "close", Qt::QueuedConnection);
			 });
		 }},
	};
	// clang-format on
	for (const Command &command : commands) {
		if (op != QLatin1String(command.op))
			continue;
		if (command.precondition())
			command.run();
		break;
	}
	logEvent("driver", {{"op", op}});
	return statusSnapshot();
}

QString Controller::resumeRefusal() const
{
	if (!helperOnline)
		return QStringLiteral("helper-offline");
	if (heartbeatFault)
		return QStringLiteral("heartbeat-fault");
	if (ownershipFailureLatched || ownership.failed) {
		if (ownership.journal().hasFailed() || ownership.reason.isEmpty())
			return QStringLiteral("ownership-journal-failed");
		return ownership.reason;
	}
	if (ownership.journal().isBusy())
		return QStringLiteral("journal-busy");
	if (!ownership.armed)
		return QStringLiteral("not-armed");
	if (const QString refused = authority.resumeRefusal(); !refused.isEmpty())
		return refused;
	// Nothing of the pilot's is in another scene collection: proposals there could never run.
	if (collectionSwitching || !ownership.atHome())
		return QStringLiteral("collection-changed");
	return QString();
}

void Controller::resume()
{
	logRefusal(authority.resume());
	pendingProposals.clear();
	checkpoint();
	sendToHelper(authority.message());
	logEvent("operator-resume", {});
}

QJsonObject Controller::statusSnapshot() const
{
	SourceRef music = boundMusicSource();
	QJsonObject status;
	status.insert("hold", authority.isHeld());
	status.insert("epoch", authority.epoch());
	status.insert("online", helperOnline);
	status.insert("pid", static_cast<double>(helper.pid()));
	status.insert("attempts", launchAttempts);
	status.insert("pending", int(pendingProposals.size()));
	status.insert("completed", int(ownership.completed.size()));
	status.insert("volume", music ? double(obs_source_get_volume(music.get())) : -1.0);
	status.insert("musicUUID", sourceUuid(music.get()));
	status.insert("port", helperPort);
	status.insert("capability", helperCapability);
	status.insert("recording", obs_frontend_recording_active());
	status.insert("effects", effects.readEffects());
	status.insert("curtainOverride", authority.curtainOverride());
	status.insert("musicBaseline", ownership.musicBaseline ? double(*ownership.musicBaseline) : -1.0);
	status.insert("ownership", ownership.status());
	// What the dock shows, and why: the same state in the driver's hands.
	status.insert("holdReason", holdReason);
	status.insert("resumeRefusal", resumeRefusal());
	status.insert("helperStopped", helperStopped());
	status.insert("statusLine", statusLine());
	return status;
}

} // namespace vt
