// What the journal tests read and write on disk themselves: the bytes a save left, the state a
// test lays out before the journal loads it, and everything a directory holds afterwards.
#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>

namespace vt::test {

// The file's bytes; empty when it cannot be read.
inline QByteArray readBytes(const QString &path)
{
	QFile file(path);
	return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

inline bool writeBytes(const QString &path, const QByteArray &bytes)
{
	QFile file(path);
	return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// Everything in the directory, hidden and system entries too: a save must leave nothing but the
// target behind.
inline QStringList directoryEntries(const QString &dir)
{
	return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

} // namespace vt::test
