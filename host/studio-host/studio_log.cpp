/*
 * Writes each log call as one line to a file opened for unbuffered append. write() builds the line
 * before taking the mutex and only writes while holding it, so lines from different threads never
 * interleave.
 */
#include "studio_log.h"

#include <obs.h>

namespace studio {

bool StudioLog::open(const QString &path, QString *error)
{
	std::lock_guard<std::mutex> lock(mutex);
	file.setFileName(path);
	if (!file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered)) {
		*error = file.errorString();
		return false;
	}
	return true;
}

QByteArray StudioLog::levelName(int level)
{
	switch (level) {
	case LOG_ERROR:
		return "LOG_ERROR";
	case LOG_WARNING:
		return "LOG_WARNING";
	case LOG_INFO:
		return "LOG_INFO";
	case LOG_DEBUG:
		return "LOG_DEBUG";
	default:
		// An unknown level keeps its number; for example, 42 gives LOG_42.
		return "LOG_" + QByteArray::number(level);
	}
}

void StudioLog::write(int level, const std::string &message)
{
	QByteArray line = levelName(level) + ": ";
	line += QByteArray::fromStdString(message);
	/* A message with line breaks would read as several entries. */
	line.replace('\n', ' ');
	line.replace('\r', ' ');
	line += '\n';

	std::lock_guard<std::mutex> lock(mutex);
	// Lines written before open() succeeds are silently dropped.
	if (file.isOpen())
		file.write(line);
}

} // namespace studio
