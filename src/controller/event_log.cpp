// The event log: one sorted, compact JSON line per event in root/native.jsonl, and the event's name
// in the OBS log. The file is opened for each event so that no handle stays open between events.
#include "controller/event_log.h"

#include "base/clock.h"
#include "controller/controller.h"
#include "base/regular_file.h"

#include <obs-module.h>

namespace vt {

void Controller::logEvent(const QString &event, QJsonObject fields)
{
	fields.insert("event", event);
	fields.insert("at", static_cast<double>(nowMs()));
	fields.insert("epoch", authority.epoch());
	QFile file(eventLogPath(root));
	if (openRegularFile(file, QIODevice::WriteOnly | QIODevice::Append))
		file.write(QJsonDocument(fields).toJson(QJsonDocument::Compact) + '\n');
	blog(LOG_INFO, "[VT Probe] %s", event.toUtf8().constData());
}

} // namespace vt
