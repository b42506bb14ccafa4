/* SIGTERM and SIGINT end the session the same way as closing the window: the handler only writes
 * a byte to a pipe, and the event loop quits when it reads it. */
#pragma once

#include <QObject>

class QSocketNotifier;

namespace studio {

class TerminationSignals : public QObject {
public:
	explicit TerminationSignals(QObject *parent = nullptr);
	~TerminationSignals() override;

	bool installed() const { return notifier != nullptr; }

private:
	static void onSignal(int signal);
	void drain();

	QSocketNotifier *notifier = nullptr;
};

} // namespace studio
