/* The host's main window: it holds every dock the plug-in adds, as OBS's main window does, so the
 * docks (and the plug-in's widgets in them) live until the window is deleted after the module has
 * been unloaded. In headless mode the window exists but is never shown. */
#pragma once

#include <QDockWidget>
#include <QMainWindow>

namespace studio {

/* What OBS's dock widgets post to their content when the user closes them. */
constexpr int DockClosedEventType = 1019; /* QEvent::User + 19 */

class HostDock : public QDockWidget {
public:
	HostDock(const QString &id, const QString &title, QWidget *content, QWidget *parent);
	void postClosedEvent();

protected:
	void closeEvent(QCloseEvent *event) override;
};

class HostWindow : public QMainWindow {
public:
	explicit HostWindow(const QString &collection);

	void addPluginDock(const QString &id, const QString &title, QWidget *content, bool show);
	/* Closes the dock as the user would (hidden docks just get the event). False: no such dock. */
	bool closeDock(const QString &id);

protected:
	void closeEvent(QCloseEvent *event) override;

private:
	HostDock *findDock(const QString &id) const;
	QMenu *docksMenu;
};

} // namespace studio
