#pragma once

// The records that the crash-consistency child saves: each one is derived from its sequence number,
// and their lengths jump between a few bytes and 256 KiB with a fill character that changes too, so
// that a torn, truncated or mixed file can never pass for one of them.

#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

namespace vt::test {

inline QJsonObject crashRecord(qint64 sequence)
{
	const int padLength = int((sequence * 7919) % 262144);
	const QChar fill(char16_t(u'a' + sequence % 26));
	return QJsonObject{{"seq", sequence}, {"pad", QString(padLength, fill)}};
}

inline QByteArray crashRecordText(qint64 sequence)
{
	return QJsonDocument(crashRecord(sequence)).toJson(QJsonDocument::Compact);
}

} // namespace vt::test
