// Ownership records and observed states for the recovery tests, in the probe set-up's shape, and a
// way to vary them by path ("observed/audio/1/muted") in table rows.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

namespace vt::test {

inline const QString kAbsent = QStringLiteral("<absent>");

// Sets (or, with kAbsent, removes) the value at a path such as "observed/audio/1/muted".
inline QJsonValue setAt(const QJsonValue &node, QStringList path, const QJsonValue &value)
{
	if (path.isEmpty())
		return value;
	const QString key = path.takeFirst();
	const bool remove = path.isEmpty() && value == QJsonValue(kAbsent);
	if (node.isArray()) {
		QJsonArray array = node.toArray();
		const int index = key.toInt();
		if (remove)
			array.removeAt(index);
		else if (index == array.size())
			array.append(setAt(QJsonValue(), path, value));
		else
			array[index] = setAt(array.at(index), path, value);
		return array;
	}
	QJsonObject object = node.toObject();
	if (remove)
		object.remove(key);
	else
		object.insert(key, setAt(object.value(key), path, value));
	return object;
}

inline QJsonObject patched(QJsonObject document, const QJsonObject &patch)
{
	for (auto it = patch.constBegin(); it != patch.constEnd(); ++it)
		document = setAt(document, it.key().split('/'), it.value()).toObject();
	return document;
}

inline QJsonObject sampleBinding()
{
	return QJsonObject{{"VT Probe", "scene-1"},       {"VT Broadcast Night Cover", "cover-1"},
			   {"VT Probe Music", "music-1"}, {"VT Probe Room Audio", "room-1"},
			   {"filter", "filter-1"},        {"collection", "Untitled"}};
}

// What OBS showed when the record was made: music at 0.5 and audible, the room muted, the cover
// open, the grayscale filter off at saturation -1, no artwork.
inline QJsonObject sampleObserved()
{
	return QJsonObject{
	    {"audio",
	     QJsonArray{
		 QJsonObject{{"uuid", "music-1"}, {"name", "VT Probe Music"}, {"muted", false}, {"volume", 0.5}},
		 QJsonObject{{"uuid", "room-1"}, {"name", "VT Probe Room Audio"}, {"muted", true}, {"volume", 1.0}}}},
	    {"filterPresent", true},
	    {"cover", false},
	    {"artwork", QJsonObject()},
	    {"grayscale", false},
	    {"saturation", -1.0},
	    {"binding", sampleBinding()},
	    {"musicUUID", "music-1"}};
}

inline QJsonObject sampleRecord()
{
	return QJsonObject{{"schema", 1},
			   {"binding", sampleBinding()},
			   {"observed", sampleObserved()},
			   {"restore", QJsonObject{{"mutes", QJsonObject()}}},
			   {"baseline", 0.8},
			   {"curtainOverride", false},
			   {"manualRevision", 2},
			   {"epoch", 7},
			   {"completed", QJsonArray{"p-1", "p-2"}}};
}

inline QJsonObject artwork(const QString &hash, const QString &file, bool visible)
{
	return QJsonObject{{"hash", hash}, {"file", file}, {"visible", visible}};
}

inline QJsonObject nightPhase(const QString &mode)
{
	return QJsonObject{{"id", "p-9"}, {"action", "phase"}, {"night", true}, {"mode", mode}};
}

inline QJsonObject dayPhase()
{
	return QJsonObject{{"id", "p-9"}, {"action", "phase"}, {"night", false}, {"mode", "closed"}};
}

inline QStringList texts(const QJsonArray &array)
{
	QStringList list;
	for (const QJsonValue &value : array)
		list.append(value.toString());
	return list;
}

} // namespace vt::test
