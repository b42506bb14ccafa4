// The event log's file in the pilot root, and its reader. Controller::logEvent (event_log.cpp)
// writes one sorted, compact JSON object per line; the tests, the fuzz targets and the demo read
// it back with readEventLog. Header only, so that programs without the plug-in's code (the demo,
// the tests that run OBS as a process) read it the same way.
#pragma once

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QString>

namespace vt {

inline QString eventLogPath(const QString &root)
{
	return root + QStringLiteral("/native.jsonl");
}

// Every line of root's event log as an object, in order; none when there is no log.
inline QList<QJsonObject> readEventLog(const QString &root)
{
	QList<QJsonObject> events;
	QFile file(eventLogPath(root));
	if (!file.open(QIODevice::ReadOnly))
		return events;
	while (!file.atEnd()) {
		const QByteArray line = file.readLine().trimmed();
		if (!line.isEmpty())
			events.append(QJsonDocument::fromJson(line).object());
	}
	return events;
}

} // namespace vt
