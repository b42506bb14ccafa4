// An Xvfb server of a process's own (studio-host's OBS, a test process that starts libobs), on a
// free display number. It ends with that process, also when the process crashes: the server is
// asked to go when its parent (the thread that started it) does.
#pragma once

#include <QString>

#include <sys/types.h>

namespace vt {

class VirtualDisplay {
public:
	VirtualDisplay() = default;
	VirtualDisplay(const VirtualDisplay &) = delete;
	VirtualDisplay &operator=(const VirtualDisplay &) = delete;
	~VirtualDisplay();

	// Starts Xvfb and waits (bounded) until it reports its display number.
	bool start(QString *error);
	// ":<n>", valid after start.
	QString name() const { return display; }

private:
	pid_t pid = 0;
	QString display;
};

} // namespace vt
