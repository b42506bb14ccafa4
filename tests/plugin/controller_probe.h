// White-box access to the Controller's supervision state, for tests that drive the tick by hand.
#pragma once

#include "controller/controller.h"

namespace vt {

struct ControllerProbe {
	static QString &sessionId(Controller &c) { return c.sessionId; }
	static int64_t &lastHeartbeatMs(Controller &c) { return c.lastHeartbeatMs; }
	static int64_t restartAtMs(Controller &c) { return c.restartAtMs; }
	static int64_t killAtMs(Controller &c) { return c.killAtMs; }
	static int32_t &launchAttempts(Controller &c) { return c.launchAttempts; }
	static bool &hold(Controller &c) { return c.holdActive; }
	static int32_t &epoch(Controller &c) { return c.epoch; }
	static bool &helperOnline(Controller &c) { return c.helperOnline; }
	static bool heartbeatFault(Controller &c) { return c.heartbeatFault; }
	static QList<QJsonObject> &pendingProposals(Controller &c) { return c.pendingProposals; }
	static QByteArray &helperReadBuffer(Controller &c) { return c.helperReadBuffer; }
	static HelperProcess &helper(Controller &c) { return c.helper; }
	static void stopTimer(Controller &c) { c.tickTimer.stop(); }
};

} // namespace vt
