// An operator's change of something the plug-in owns, found by comparing what OBS shows with what
// the plug-in put there: handled on the Controller's thread, where it ends in HOLD. One gesture (a
// fader drag) is one change: one HOLD, and one checkpoint once it has come to rest.
#include "base/clock.h"
#include "controller/controller.h"
#include "controller/ownership_effects.h"

#include <QThread>

#include <algorithm>

namespace vt {

namespace {
// A change of the same value of the same object within this time of the last belongs to the same
// gesture; the checkpoint waits as long after the last one, and no longer than this after the
// first.
constexpr int64_t kGestureRestMs = 500;
// The early checkpoint is taken on the last tick before it would be late.
constexpr int64_t kEarlyCheckpointMs = kGestureRestMs - kTickIntervalMs;
} // namespace

void Controller::reportManualEffect(const QString &uuid, const QString &field, std::optional<float> reportedVolume,
				    const QString &value)
{
	manualEffectsInFlight.fetch_add(1);
	// A report carries the value it saw: on the Controller's thread it is handled at once.
	if (QThread::currentThread() == thread()) {
		applyManualEffect(uuid, field, reportedVolume, value);
		return;
	}
	// Queued with the Controller as context: Qt drops the call if the Controller is gone by then.
	QMetaObject::invokeMethod(
	    this, [this, uuid, field, reportedVolume, value] { applyManualEffect(uuid, field, reportedVolume, value); },
	    Qt::QueuedConnection);
}

void Controller::applyManualEffect(const QString &uuid, const QString &field, std::optional<float> reportedVolume,
				   const QString &value)
{
	// OBS tears scenes down before EXIT; their signals must not act on a Controller that has shut
	// down.
	if (closing) {
		manualEffectsInFlight.fetch_sub(1);
		return;
	}
	const int64_t now = nowMs();
	// A change of the plug-in's own, or a HOLD left, in between: whatever comes next is a new
	// change. Gestures at rest are over.
	if (!authority.isHeld() || manualGestureOwnChanges != ownChangeCount())
		manualGestures.clear();
	manualGestures.removeIf([now](const ManualGesture &g) { return now - g.lastMs > kGestureRestMs; });
	// Each object and field is a gesture of its own: a change of another one in the middle of a
	// drag neither ends the drag nor is taken for part of it.
	auto gesture = std::find_if(manualGestures.begin(), manualGestures.end(), [&](const ManualGesture &g) {
		return g.uuid == uuid && g.field == field && g.value == value;
	});
	const bool sameGesture = gesture != manualGestures.end();
	noteManualEffect(ownership, effects, authority, uuid, field, reportedVolume);
	if (sameGesture)
		gesture->lastMs = now;
	else
		manualGestures.append(ManualGesture{uuid, field, value, now});
	manualGestureOwnChanges = ownChangeCount();
	manualRecord.lastMs = now;
	manualRecord.unrecorded = true;
	if (!sameGesture && !manualRecord.dueMs)
		manualRecord.dueMs = now + kEarlyCheckpointMs;
	// The HOLD at once; its checkpoint once the change has rested, or is due (checkOwnedState).
	if (!sameGesture)
		hold("operator-" + field, false);
	manualEffectsInFlight.fetch_sub(1);
	if (!sameGesture)
		logEvent("manual-effect", {{"uuid", uuid}, {"field", field}});
}

void Controller::checkOwnedState(int64_t now)
{
	if (collectionSwitching)
		return;
	effects.checkOwnedState();
	// A drag may go on for as long as the operator likes; the record of the HOLD it took may not
	// wait for it. Written when due, then again once everything has rested if values moved since.
	if (manualRecord.unrecorded &&
	    (now - manualRecord.lastMs > kGestureRestMs || (manualRecord.dueMs && now >= *manualRecord.dueMs)))
		recordManualChanges();
	// What the program output showed while the curtain had to be on air: no object may have
	// changed, yet the audience saw something else.
	if (const std::optional<QString> finding = effects.takeOnAirFinding()) {
		logEvent("privacy-not-on-air", {{"measured", *finding}});
		// Already held for something else, the HOLD now stands for this too: the dock says so.
		if (!authority.isHeld())
			hold("privacy-not-on-air");
		else
			holdReason = QStringLiteral("privacy-not-on-air");
	}
}

void Controller::recordManualChanges()
{
	manualRecord.dueMs.reset();
	if (!std::exchange(manualRecord.unrecorded, false))
		return;
	checkpoint();
}

void Controller::settleManualGesture()
{
	manualGestures.clear();
	recordManualChanges();
}

void Controller::sceneCollectionChanging()
{
	if (closing)
		return;
	settleManualGesture();
	// The objects the plug-in owns are about to go: that is no operator's change of them, but the
	// broadcast is no longer the plug-in's to run until the collection is back.
	collectionSwitching = true;
	logEvent("scene-collection-changing", {});
	// A switch back to the pilot's collection is no new reason to hold while the first one lasts.
	if (!authority.isHeld())
		hold("scene-collection-changed");
	effects.detachSources();
}

void Controller::sceneCollectionChanged()
{
	if (closing || !collectionSwitching)
		return;
	collectionSwitching = false;
	// Back in the collection the ownership was established on, the same objects are found again;
	// in another one nothing is, and nothing is watched.
	setApplyingEffects(true);
	effects.attachSources();
	setApplyingEffects(false);
	effects.expectCurrentState();
}

void Controller::sceneCollectionRenamed()
{
	if (closing || collectionSwitching)
		return;
	// Without this every record would wait for the old name, and every proposal with it.
	const bool followed = ownership.followCollectionRename();
	logEvent("scene-collection-renamed", {{"followed", followed}});
	if (followed)
		checkpoint();
}

} // namespace vt
