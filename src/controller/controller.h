// The one central object of the plug-in: driver socket, authority state (epoch and HOLD, kept by
// its Authority), the supervision tick and the event log. Lives on the OBS UI thread; the only entry points from other
// threads are reportManualEffect and the applyingEffects flag.
#pragma once

#include "controller/authority.h"
#include "controller/helper_process.h"
#include "effects/broadcast_effects.h"
#include "effects/owned_change_sink.h"
#include "journal/ownership_state.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QLocalServer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <atomic>
#include <cstdint>
#include <optional>

class QLocalSocket;

namespace vt {

struct ControllerProbe;

// The supervision tick's period.
inline constexpr int kTickIntervalMs = 50;

// The dock's status line before a helper sends its pairing code, and while setup is required.
inline constexpr const char *kInitialStatus = "Подключение…";
inline constexpr const char *kSetupRequiredStatus = "Настройте сцену и звук, затем перезапустите OBS";

class Controller : public QObject, public OwnedChangeSink {
public:
	explicit Controller(const QString &root);
	~Controller() override;

	Controller(const Controller &) = delete;
	Controller &operator=(const Controller &) = delete;

	void start();
	void shutdown();
	void tick();
	// checkpointNow false: the caller takes the checkpoint itself, once what it holds for has come
	// to rest.
	void hold(const QString &reason, bool checkpointNow = true);
	void logEvent(const QString &event, QJsonObject fields);
	// False when the helper is gone or the write failed.
	bool sendToHelper(const QJsonObject &object);
	void launchHelper();
	void handleHelperMessage(const QJsonObject &message);
	// receivedMs: when the line was read; one clock reading serves a whole read of lines.
	void handleHelperMessage(const QJsonObject &message, int64_t receivedMs);

	// Set while the plug-in itself changes OBS: the OBS signals seen meanwhile are its own doing.
	bool isApplyingEffects() const override { return applyingEffects.load(); }
	void setApplyingEffects(bool applying) override
	{
		if (applying)
			ownChanges.fetch_add(1);
		applyingEffects.store(applying);
	}
	// How many times the window has opened: the owned state read before one is out of date.
	uint64_t ownChangeCount() const override { return ownChanges.load(); }
	// An operator's change of an owned effect, seen by an OBS signal handler on any thread.
	// A "volume" report carries the value from the signal, since OBS stores it only afterwards.
	void reportManualEffect(const QString &uuid, const QString &field,
				std::optional<float> reportedVolume = std::nullopt,
				const QString &value = QString()) override;
	QJsonObject handleCommand(const QJsonObject &request);
	// The operator switches the scene collection: HOLD, and nothing watched until it is back.
	void sceneCollectionChanging();
	void sceneCollectionChanged();
	void sceneCollectionRenamed();
	QJsonObject statusSnapshot() const;

	// What the helper last said for the operator (the pairing code, or the Controller's own
	// "Подключение…" and setup texts): the driver's "pairing-code".
	const QString &status() const { return statusText; }
	// The dock's status line: the helper's words, or what is the case when they are not (the
	// helper stopped for good), and while held, why (dock_status.cpp).
	QString statusLine() const;
	// Why "resume" would be refused now ("not-armed", "binding-changed", ...); empty when it would not.
	QString resumeRefusal() const;
	// The same in the operator's words, with what to do about it; empty when "resume" would be taken.
	QString resumeRefusalText() const;
	// The restart budget is spent and no helper runs: nothing relaunches it but the operator.
	bool helperStopped() const;
	const QString &driverServerName() const { return serverName; }
	int32_t currentEpoch() const { return authority.epoch(); }
	bool isHeld() const { return authority.isHeld(); }
	bool isEpochExhausted() const { return authority.isExhausted(); }
	bool isClosing() const { return closing; }
	bool isListening() const { return driverServer.isListening(); }
	bool isTicking() const { return tickTimer.isActive(); }

private:
	friend struct ControllerProbe; // white-box access for the tests

	void acceptDriverConnections();
	void serveDriverRequest(QLocalSocket *socket);
	// Listens for the driver again once the server has closed by itself (see driver_commands.cpp).
	void superviseDriverServer(int64_t now);
	void readHelperPipes(int64_t now);
	void handleHelperExit(uint32_t exitCode);
	void checkHeartbeat(int64_t now);
	void appendHelperStderr(const std::string &bytes);
	void handleHelperReady(const QJsonObject &message);
	bool setupRequired() const;
	void handleProposal(const QJsonObject &message);
	void scheduleRelaunch();
	void applyManualEffect(const QString &uuid, const QString &field, std::optional<float> reportedVolume,
			       const QString &value);
	void checkOwnedState(int64_t now);
	// The checkpoint of the operator's changes not recorded yet; settling also ends the gestures.
	void recordManualChanges();
	void settleManualGesture();
	void executeProposal(const QJsonObject &proposal);
	// Why a due proposal may not run now (logged with "execution-rejected"); empty when it may.
	QString executionRefusal(const QJsonObject &proposal, bool admittedDuringHold) const;
	void runDueProposals();
	void settleOwnership();
	// A checkpoint record of what the effects show now, under the authority's epoch and override.
	void checkpoint();
	bool prepareSources();
	// Recovery at start, with the records it set aside in the event log.
	void recoverOwnership(bool sourcesPrepared);
	void resume();
	// An authority's refusal goes to the event log under its reason; none, nothing.
	void logRefusal(const QString &reason);

	QString statusText;
	// The reason of the last HOLD, or of what keeps it since (a refused AUTO, the curtain found off
	// the program); empty before the first.
	QString holdReason;
	std::atomic<bool> applyingEffects{false};
	std::atomic<uint64_t> ownChanges{0};
	QString root;
	QString sessionId;
	QString serverName;
	HelperProcess helper;
	BroadcastEffects effects;
	std::atomic<uint32_t> manualEffectsInFlight{0};
	QTimer tickTimer;
	// An early tick while the journal saves what a waiting proposal or ack needs (see tick()).
	QTimer followUpTimer;
	int followUps = 0; // since the last regular tick
	QLocalServer driverServer;
	// Set once start() listens: from then on the driver socket is kept listening until shutdown.
	bool driverServing = false;
	int64_t driverRelistenAtMs = 0;
	int64_t driverRelistenDelayMs = 0;
	QByteArray helperReadBuffer;
	int64_t lastHeartbeatMs = 0;
	int64_t restartAtMs = 0;
	int64_t killAtMs = 0;
	int32_t launchAttempts = 0;
	int32_t helperPort = 0;
	bool closing = false;
	bool helperOnline = false;
	bool heartbeatFault = false;
	OwnershipState ownership;
	Authority authority;
	bool ownershipFailureLatched = false;
	QJsonObject pendingDurableAck;
	int64_t applyPauseUntilMs = 0;
	QString helperCapability;
	QList<QJsonObject> pendingProposals;
	// The operator's changes being made now, one for each object and field, each until it has come
	// to rest.
	struct ManualGesture {
		QString uuid;
		QString field;
		QString value;
		int64_t lastMs = 0;
	};
	QList<ManualGesture> manualGestures;
	uint64_t manualGestureOwnChanges = 0; // the plug-in's own changes so far: one in between ends them
	// The checkpoint of the operator's changes: once they have all rested, and by kGestureRestMs
	// after a change that held, however long its gesture goes on.
	struct ManualRecord {
		int64_t lastMs = 0;           // the latest change
		std::optional<int64_t> dueMs; // set by a change that held, until a checkpoint
		bool unrecorded = false;      // a change since the last checkpoint
	};
	ManualRecord manualRecord;
	bool collectionSwitching = false;
};

} // namespace vt
