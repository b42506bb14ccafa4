/* A display of OBS's own: an Xvfb server on a free display number, ended with the session. */
#pragma once

#include <QString>

#include <sys/types.h>

namespace studio {

class VirtualDisplay {
public:
	VirtualDisplay() = default;
	VirtualDisplay(const VirtualDisplay &) = delete;
	VirtualDisplay &operator=(const VirtualDisplay &) = delete;
	~VirtualDisplay();

	/* Starts Xvfb and waits (bounded) until it reports its display number. */
	bool start(QString *error);
	/* ":<n>", valid after start. */
	QString name() const { return display; }

private:
	pid_t pid = 0;
	QString display;
};

} // namespace studio
