// What the plug-in tests share: a fresh stand-in OBS with the plug-in's module record, pilot roots
// in temporary directories, and readers for the files the plug-in writes.
#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>

#include <cstdint>

namespace vt::test {

// Resets the stand-in, registers the module (config root and data directory given) and clears the
// pilot-root variable.
void resetObs(const QString &configRoot = QString(), const QString &dataDir = QString());

// Every line of root/native.jsonl as an object, in order.
QList<QJsonObject> readEvents(const QString &root);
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
