// What the plug-in tests share: real libobs reset between tests with the plug-in's module record,
// pilot roots in temporary directories, and readers for the files the plug-in writes.
#pragma once

#include "controller/event_log.h"
#include "obs_test_runtime.h"
#include "test_frontend.h"

#include <QJsonObject>
#include <QList>
#include <QString>

#include <cstdint>

namespace vt::test {

// Resets OBS (see resetObsRuntime), hands the plug-in's code its module record with the given data
// directory (empty: an empty one) and clears the pilot-root variable. The module's configuration
// lives under moduleConfigRoot(), emptied here.
void resetObs(const QString &dataDir = QString());

// The events of root's event log (readEventLog) with that name, and the names of all of them.
QList<QJsonObject> eventsNamed(const QString &root, const QString &event);
QStringList eventNames(const QString &root);

// A clock the test moves by hand; installed for the lifetime of the object.
class ManualClock {
public:
	explicit ManualClock(int64_t startMs = 1765000000000);
	~ManualClock();
	int64_t now() const { return nowMs; }
	void advance(int64_t ms) { nowMs += ms; }
	void set(int64_t ms) { nowMs = ms; }

private:
	int64_t nowMs;
};

} // namespace vt::test
