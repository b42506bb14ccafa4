// The operator's dock: the Controller's status line and the operator's actions (HOLD, AUTO, helper
// restart and, in bound mode, the setup dialog). It keeps no state of its own.
#pragma once

#include <QWidget>

#include <functional>

class QLabel;
class QPushButton;

namespace vt {

class Controller;

inline constexpr const char *kDockId = "vantorra-broadcast-probe";
inline constexpr const char *kDockTitle = "Vantorra Broadcast";
// What the host posts to a dock's widget when the operator closes the dock.
inline constexpr int kPanelClosedEventType = 1019;

class ProbePanel : public QWidget {
public:
	// controller: the Controller now, or null while there is none. OBS deletes docks with its main
	// window, after the module (and the Controller) is gone, so the dock asks each time.
	explicit ProbePanel(std::function<Controller *()> controller);

protected:
	bool event(QEvent *event) override;

private:
	void refresh();

	std::function<Controller *()> controllerInstance;
	QLabel *status = nullptr;
	QPushButton *holdButton = nullptr;
	QPushButton *autoButton = nullptr;
};

} // namespace vt
