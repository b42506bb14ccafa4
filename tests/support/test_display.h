// An Xvfb server of the test process's own, on a free display number. It ends with the process,
// also when a test crashes: the server is asked to go when its parent does, and to end once its
// last client (this process) has disconnected.
#pragma once

#include <QString>

#include <sys/types.h>

namespace vt::test {

class TestDisplay {
public:
	TestDisplay() = default;
	TestDisplay(const TestDisplay &) = delete;
	TestDisplay &operator=(const TestDisplay &) = delete;
	~TestDisplay();

	// Starts Xvfb and waits (bounded) until it reports its display number.
	bool start(QString *error);
	// ":<n>", valid after start.
	QString name() const { return display; }

private:
	pid_t pid = 0;
	QString display;
};

} // namespace vt::test
