// An operator's change of something the plug-in owns, noticed by an OBS signal handler on whatever
// thread OBS emits it: counted at once, handled on the Controller's thread, where it ends in HOLD.
#include "controller/controller.h"

#include <QThread>

namespace vt {

void Controller::reportManualEffect(const QString &uuid, const QString &field, std::optional<float> reportedVolume)
{
	manualEffectsInFlight.fetch_add(1);
	// "volume" fires before OBS stores the new value, so it is always handled later.
	if (field != QLatin1String("volume") && QThread::currentThread() == thread()) {
		applyManualEffect(uuid, field, reportedVolume);
		return;
	}
	// Queued with the Controller as context: Qt drops the call if the Controller is gone by then.
	QMetaObject::invokeMethod(
	    this, [this, uuid, field, reportedVolume] { applyManualEffect(uuid, field, reportedVolume); },
	    Qt::QueuedConnection);
}

void Controller::applyManualEffect(const QString &uuid, const QString &field, std::optional<float> reportedVolume)
{
	// OBS tears scenes down before EXIT; their signals must not act on a Controller that has shut
	// down.
	if (closing) {
		manualEffectsInFlight.fetch_sub(1);
		return;
	}
	ownership.recordManualEffect(uuid, field, effects, epoch, reportedVolume);
	hold("operator-" + field);
	manualEffectsInFlight.fetch_sub(1);
	logEvent("manual-effect", {{"uuid", uuid}, {"field", field}});
}

} // namespace vt
