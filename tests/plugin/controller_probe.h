// White-box access to the Controller's supervision state, for tests that drive the tick by hand.
#pragma once

#include "controller/controller.h"

namespace vt {

// Gives tests references to the Controller's private supervision state, so they can read or
// overwrite it directly without going through the paths that normally set it. Each reference stays
// valid only while the Controller it came from is alive.
struct ControllerProbe {
	static QString &sessionId(Controller &c) { return c.sessionId; }
	static int64_t &lastHeartbeatMs(Controller &c) { return c.lastHeartbeatMs; }
	// The restart and kill deadlines come back by value, so a test can read them but cannot move
	// them.
	static int64_t restartAtMs(Controller &c) { return c.restartAtMs; }
	static int64_t killAtMs(Controller &c) { return c.killAtMs; }
	static int32_t &launchAttempts(Controller &c) { return c.launchAttempts; }
	// These three write the Authority's fields directly. Setting hold this way leaves the epoch
	// alone, whereas Authority::hold() and resume() each open a new epoch.
	static bool &hold(Controller &c) { return c.authority.held_; }
	static int32_t &epoch(Controller &c) { return c.authority.epoch_; }
	static bool &curtainOverride(Controller &c) { return c.authority.curtainOverride_; }
	static bool &helperOnline(Controller &c) { return c.helperOnline; }
	static bool &heartbeatFault(Controller &c) { return c.heartbeatFault; }
	static QList<QJsonObject> &pendingProposals(Controller &c) { return c.pendingProposals; }
	static QByteArray &helperReadBuffer(Controller &c) { return c.helperReadBuffer; }
	static HelperProcess &helper(Controller &c) { return c.helper; }
	// With the timer stopped, tick() runs only when the test calls it, so a ManualClock alone
	// decides when each deadline falls due.
	static void stopTimer(Controller &c) { c.tickTimer.stop(); }
	static int32_t &helperPort(Controller &c) { return c.helperPort; }
	static QString &helperCapability(Controller &c) { return c.helperCapability; }
	static bool &ownershipFailureLatched(Controller &c) { return c.ownershipFailureLatched; }
	static QJsonObject &pendingDurableAck(Controller &c) { return c.pendingDurableAck; }
	static int64_t &applyPauseUntilMs(Controller &c) { return c.applyPauseUntilMs; }
	static std::atomic<uint32_t> &manualEffectsInFlight(Controller &c) { return c.manualEffectsInFlight; }
	static OwnershipState &ownership(Controller &c) { return c.ownership; }
	static BroadcastEffects &effects(Controller &c) { return c.effects; }
	static void executeProposal(Controller &c, const QJsonObject &p) { c.executeProposal(p); }
	static void appendHelperStderr(Controller &c, const std::string &bytes) { c.appendHelperStderr(bytes); }
	// The tick's handling of a helper that has ended, without a process to end.
	static void helperExited(Controller &c, uint32_t code) { c.handleHelperExit(code); }
};

} // namespace vt
