#include "plugin_fixture.h"

#include "controller/clock.h"
#include "plugin/pilot_config.h"

#include <obs-module.h>

#include <QFile>
#include <QJsonDocument>

// The tests link the plug-in's code directly, so they play the module binary's part.
OBS_DECLARE_MODULE()

namespace vt::test {

void resetObs(const QString &dataDir)
{
	if (!startObs())
		qFatal("libobs did not start in this test process (see the lines above)");
	resetObsRuntime();
	obs_module_set_pointer(pluginModuleRecord(dataDir));
	qunsetenv(kPilotRootVariable);
}

QList<QJsonObject> readEvents(const QString &root)
{
	QList<QJsonObject> events;
	QFile file(root + "/native.jsonl");
	if (!file.open(QIODevice::ReadOnly))
		return events;
	while (!file.atEnd()) {
		const QByteArray line = file.readLine().trimmed();
		if (!line.isEmpty())
			events.append(QJsonDocument::fromJson(line).object());
	}
	return events;
}

QList<QJsonObject> eventsNamed(const QString &root, const QString &event)
{
	QList<QJsonObject> matching;
	for (const QJsonObject &line : readEvents(root)) {
		if (line.value("event").toString() == event)
			matching.append(line);
	}
	return matching;
}

QStringList eventNames(const QString &root)
{
	QStringList names;
	for (const QJsonObject &line : readEvents(root))
		names.append(line.value("event").toString());
	return names;
}

ManualClock::ManualClock(int64_t startMs) : nowMs(startMs)
{
	setClockForTesting([this] { return nowMs; });
}

ManualClock::~ManualClock()
{
	setClockForTesting({});
}

} // namespace vt::test
