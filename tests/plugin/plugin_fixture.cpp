/*
 * Shared plumbing for the plug-in tests. resetObs restarts libobs state and installs the plug-in's
 * module record. Two helpers filter the parsed event log by event name. ManualClock replaces the
 * clock through setClockForTesting for as long as the object lives.
 */
#include "plugin_fixture.h"

#include "base/clock.h"
#include "plugin/pilot_config.h"

#include <obs-module.h>

// The tests link the plug-in's code directly, so they play the module binary's part.
OBS_DECLARE_MODULE()

namespace vt::test {

void resetObs(const QString &dataDir)
{
	// Every later step needs libobs, so a failed start ends the whole test process.
	if (!startObs())
		qFatal("libobs did not start in this test process (see the lines above)");
	resetObsRuntime();
	obs_module_set_pointer(pluginModuleRecord(dataDir));
	// Clearing the variable keeps a pilot root set by one test from reaching the next.
	qunsetenv(kPilotRootVariable);
}

QList<QJsonObject> eventsNamed(const QString &root, const QString &event)
{
	QList<QJsonObject> matching;
	for (const QJsonObject &line : readEventLog(root)) {
		if (line.value("event").toString() == event)
			matching.append(line);
	}
	return matching;
}

QStringList eventNames(const QString &root)
{
	QStringList names;
	for (const QJsonObject &line : readEventLog(root))
		names.append(line.value("event").toString());
	return names;
}

ManualClock::ManualClock(int64_t startMs) : nowMs(startMs)
{
	// The lambda reads nowMs at each call, so advance() and set() take effect at the next clock
	// read.
	setClockForTesting([this] { return nowMs; });
}

ManualClock::~ManualClock()
{
	// Installing an empty function leaves no clock pointing at this object once it is destroyed.
	setClockForTesting({});
}

} // namespace vt::test
