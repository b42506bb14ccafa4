/* studio.log: one line per blog call, "LOG_<LEVEL>: <message>", appended and flushed line by line
 * so that a crash loses nothing and tests can read it while the host runs. */
#pragma once

#include <QFile>
#include <QString>

#include <mutex>
#include <string>

namespace studio {

class StudioLog {
public:
	bool open(const QString &path, QString *error);
	/* Called from any thread that logs (the UI, graphics and destruction threads). */
	void write(int level, const std::string &message);

	static QByteArray levelName(int level);

private:
	std::mutex mutex;
	QFile file;
};

} // namespace studio
