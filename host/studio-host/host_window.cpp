/*
 * Stands in for OBS's main window. Plug-in docks are added on the right, each with a toggle in the
 * Docks menu. Closing a dock, by the user or through closeDock, posts the dock-closed event to the
 * dock's content. Closing the window quits the application.
 */
#include "host_window.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QLabel>
#include <QMenuBar>

namespace studio {

// Ties the literal 1019 to Qt's User offset, so the two cannot drift apart.
static_assert(DockClosedEventType == QEvent::User + 19);

HostDock::HostDock(const QString &id, const QString &title, QWidget *content, QWidget *parent)
    : QDockWidget(title, parent)
{
	setObjectName(id);
	setWidget(content);
}

void HostDock::postClosedEvent()
{
	// The event is posted, not sent, so the content handles it later in the event loop; a dock
	// without content posts nothing.
	if (widget())
		QCoreApplication::postEvent(widget(), new QEvent(QEvent::Type(DockClosedEventType)));
}

void HostDock::closeEvent(QCloseEvent *event)
{
	postClosedEvent();
	QDockWidget::closeEvent(event);
}

HostWindow::HostWindow(const QString &collection)
{
	setObjectName("studio-host");
	setWindowTitle(QString("studio-host - %1").arg(collection));
	auto *placeholder = new QLabel("Program", this);
	placeholder->setAlignment(Qt::AlignCenter);
	placeholder->setMinimumSize(640, 360);
	setCentralWidget(placeholder);
	docksMenu = menuBar()->addMenu("&Docks");
}

void HostWindow::addPluginDock(const QString &id, const QString &title, QWidget *content, bool show)
{
	auto *dock = new HostDock(id, title, content, this);
	addDockWidget(Qt::RightDockWidgetArea, dock);
	docksMenu->addAction(dock->toggleViewAction());
	dock->setVisible(show);
}

HostDock *HostWindow::findDock(const QString &id) const
{
	// Only direct children are searched; addPluginDock makes the window each dock's parent.
	for (HostDock *dock : findChildren<HostDock *>(QString(), Qt::FindDirectChildrenOnly)) {
		if (dock->objectName() == id)
			return dock;
	}
	return nullptr;
}

bool HostWindow::closeDock(const QString &id)
{
	HostDock *dock = findDock(id);
	if (!dock)
		return false;
	// A visible dock goes through close(), whose closeEvent posts the event; a hidden one only
	// gets the event, and its visibility is left as it is.
	if (dock->isVisible())
		dock->close();
	else
		dock->postClosedEvent();
	return true;
}

void HostWindow::closeEvent(QCloseEvent *event)
{
	/* Closing the window ends the session; shutdown runs once the event loop has returned. */
	QCoreApplication::quit();
	event->accept();
}

} // namespace studio
