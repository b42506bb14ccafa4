#include "ui/probe_panel.h"

#include "controller/controller.h"
#include "fixtures/bindings.h"
#include "ui/setup_dialog.h"

#include <QEvent>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <utility>

namespace vt {

namespace {
constexpr int kRefreshIntervalMs = 500;
} // namespace

ProbePanel::ProbePanel(std::function<Controller *()> controller) : controllerInstance(std::move(controller))
{
	auto *layout = new QVBoxLayout(this);
	// OBS gives the dock the height of its column: the widgets stay together at the top of it.
	layout->setAlignment(Qt::AlignTop);
	layout->addWidget(new QLabel(QStringLiteral("Vantorra Broadcast — пилот"), this));
	status = new QLabel(QStringLiteral("Подключение…"), this);
	// The status line carries the pairing code from the web service: never rendered as rich text.
	status->setTextFormat(Qt::PlainText);
	// A reason added to the line wraps in a narrow dock rather than being cut at its edge.
	status->setWordWrap(true);
	layout->addWidget(status);

	// OBS deletes docks with its main window, after the module (and the Controller) is gone: every
	// entry point checks that the Controller still exists.
	if (hasBindings()) {
		auto *setup = new QPushButton(QStringLiteral("Настроить сцену и звук"), this);
		connect(setup, &QPushButton::clicked, this, [this] {
			if (Controller *controller = controllerInstance())
				openSetupDialog(this, controller);
		});
		layout->addWidget(setup);
	}
	holdButton = new QPushButton(QStringLiteral("HOLD · ручное управление"), this);
	// Checked shows which of HOLD and AUTO is in force, and both stay enabled while in force, so
	// that the one in force looks it rather than greyed out; a click sets nothing by itself.
	holdButton->setCheckable(true);
	connect(holdButton, &QPushButton::clicked, this, [this] {
		if (Controller *controller = controllerInstance())
			controller->hold("operator-HOLD-panel");
		refresh();
	});
	layout->addWidget(holdButton);
	autoButton = new QPushButton(QStringLiteral("AUTO · включить автоматику"), this);
	autoButton->setCheckable(true);
	connect(autoButton, &QPushButton::clicked, this, [this] {
		// AUTO in force stays so: another "resume" would start a new epoch and drop the
		// proposals on their way.
		Controller *controller = controllerInstance();
		if (controller && controller->isHeld())
			controller->handleCommand({{"op", "resume"}});
		refresh();
	});
	layout->addWidget(autoButton);
	auto *restartButton = new QPushButton(QStringLiteral("Перезапустить помощника"), this);
	connect(restartButton, &QPushButton::clicked, this, [this] {
		if (Controller *controller = controllerInstance())
			controller->handleCommand({{"op", "restart"}});
	});
	layout->addWidget(restartButton);

	auto *timer = new QTimer(this);
	timer->setInterval(kRefreshIntervalMs);
	connect(timer, &QTimer::timeout, this, &ProbePanel::refresh);
	timer->start();
}

void ProbePanel::refresh()
{
	Controller *controller = controllerInstance();
	if (!controller)
		return;
	status->setText(controller->statusLine());
	const bool held = controller->isHeld();
	holdButton->setChecked(held);
	autoButton->setChecked(!held);
	// AUTO is offered only when it would be taken; the tooltip says why not, in words.
	const QString refusal = held ? controller->resumeRefusalText() : QString();
	autoButton->setEnabled(refusal.isEmpty());
	autoButton->setToolTip(!held               ? QStringLiteral("Автоматика включена")
			       : refusal.isEmpty() ? QStringLiteral("Передать управление автоматике")
						   : refusal);
}

bool ProbePanel::event(QEvent *event)
{
	if (int(event->type()) == kPanelClosedEventType) {
		if (Controller *controller = controllerInstance())
			controller->logEvent("panel-closed", {});
	}
	return QWidget::event(event);
}

} // namespace vt
