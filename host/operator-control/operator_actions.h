/* What an operator can do to the running OBS through the control socket. Every action goes
 * through the public obs_* / obs_frontend_* calls the plug-in itself uses, on the UI thread, so the
 * plug-in sees exactly what it would see when a person changes something in OBS. */
#pragma once

#include "control_server.h"
#include "frame_counter.h"
#include "program_capture.h"

#include "base/obs_ref.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <functional>
#include <vector>

namespace studio {

using vt::DataRef;
using vt::PropertiesRef;
using vt::SceneItemRef;
using vt::SourceRef;

class OperatorActions {
public:
	/* One request line in, one reply out; never throws. */
	ControlReply handleLine(const QByteArray &line);
	ControlReply handle(const QJsonObject &request);

	/* Sources added without a scene are kept alive by the host, as OBS's source list keeps them;
	 * this lets them go (after shutdown has removed them). */
	void releaseHeldSources();

private:
	using Action = ControlReply (OperatorActions::*)(const QJsonObject &request);
	static const std::vector<std::pair<const char *, Action>> &actions();

	ControlReply state(const QJsonObject &request);
	ControlReply docks(const QJsonObject &request);
	ControlReply setMuted(const QJsonObject &request);
	ControlReply setVolume(const QJsonObject &request);
	ControlReply setEnabled(const QJsonObject &request);
	ControlReply setVisible(const QJsonObject &request);
	ControlReply moveItem(const QJsonObject &request);
	ControlReply setItemTransform(const QJsonObject &request);
	/* "set-item-blend": {"scene","item","mode"}, the item's Blending Mode menu. */
	ControlReply setItemBlend(const QJsonObject &request);
	/* "group-items": {"scene","items":[...],"name"}, the scene's "Group selected items" with the
	 * new group named; reply {"ok":true,"uuid","name"} of the group's source. */
	ControlReply groupItems(const QJsonObject &request);
	ControlReply setSetting(const QJsonObject &request);
	ControlReply addSource(const QJsonObject &request);
	ControlReply addScene(const QJsonObject &request);
	ControlReply addItem(const QJsonObject &request);
	ControlReply addFilter(const QJsonObject &request);
	ControlReply removeFilter(const QJsonObject &request);
	ControlReply removeSource(const QJsonObject &request);
	ControlReply removeItem(const QJsonObject &request);
	ControlReply renameSource(const QJsonObject &request);
	ControlReply setCurrentScene(const QJsonObject &request);
	ControlReply duplicateScene(const QJsonObject &request);
	ControlReply setShowTransition(const QJsonObject &request);
	ControlReply setTransitionDuration(const QJsonObject &request);
	ControlReply setCanvas(const QJsonObject &request);
	/* "set-studio-mode": {"enabled"}, the Studio Mode button. */
	ControlReply setStudioMode(const QJsonObject &request);
	/* "set-preview-scene": {"scene"}, a click on a scene in studio mode. */
	ControlReply setPreviewScene(const QJsonObject &request);
	/* "transition": {}, studio mode's Transition button: the preview goes to program. */
	ControlReply transition(const QJsonObject &request);
	/* "properties-cancel": {"source"}, the source's Properties dialog opened and cancelled. */
	ControlReply propertiesCancel(const QJsonObject &request);
	ControlReply switchCollection(const QJsonObject &request);
	ControlReply recordStart(const QJsonObject &request);
	ControlReply recordStop(const QJsonObject &request);
	ControlReply save(const QJsonObject &request);
	ControlReply frame(const QJsonObject &request);
	ControlReply closeDockAction(const QJsonObject &request);
	ControlReply quit(const QJsonObject &request);
	ControlReply crash(const QJsonObject &request);
	ControlReply screenshot(const QJsonObject &request);

	/* "grab": the program as OBS composed it (the main canvas at its base resolution, before any
	 * output scaling), not the sources' settings.
	 *   {"op":"grab", "file":"/abs/shot.png"?, "count":k?, "rect":[x,y,w,h]?}
	 * It takes the frames of the graphics loop's iterations that begin after the request (so a
	 * change made before it, even a source's deferred update, is in them), k consecutive ones
	 * (1..120, default 1). "file" is optional (statistics only without it): an absolute path
	 * ending in .png in an existing directory; with "count" the frames are written to
	 * <name>-000.png, <name>-001.png, ... instead. Pictures are RGB: the outputs drop alpha.
	 * "rect" (whole numbers, inside the canvas) is where the statistics are taken; the whole
	 * frame without it.
	 * Reply: {"ok":true, "width":W, "height":H, <first frame's fields>, "frames":[{fields}, ...]}
	 * with "frames" only when the request gave "count". A frame's fields:
	 *   "frame": the FrameCounter count of that frame (as "frame" counts them),
	 *   "timestampNs": os_gettime_ns() on the graphics thread right after OBS drew it,
	 *   "mean": [r,g,b] the mean colour over the rect, 0..255,
	 *   "chroma": the mean of max(r,g,b) - min(r,g,b) over the rect, 0 for any gray,
	 *   "file": the PNG written, when one was asked for.
	 * Refusals: {"ok":false,"error":...}, also when a file cannot be written. */
	ControlReply grab(const QJsonObject &request);
	/* "levels": the program audio over a window.
	 *   {"op":"levels", "ms":500?, "sources":["name or uuid", ...]?}
	 * "ms" is 50..10000 (default 500) of mixed audio whose timestamps are not before the request,
	 * counted in samples; a mute or volume change made before the request is in all of it.
	 * Reply: {"ok":true, "ms":500, "mix":{"peakDb":..,"rmsDb":..},
	 *         "sources":{"<name>":{"peakDb":..,"rmsDb":..,"muted":bool}, ...}}
	 * "mix" is track 1 as the outputs get it: after every source's volume, mute, monitoring and
	 * track settings, peak and RMS over all channels. "sources" are the named sources, else every
	 * audio source in the program scene (through nested scenes and groups), metered by OBS's own
	 * volume meter as its mixer shows them: after the source's volume, before its mute (so a
	 * muted source still shows its level; "muted" tells). Silence is reported as -200 dBFS
	 * (LevelsJob::FloorDb), never as null. */
	ControlReply levels(const QJsonObject &request);

	FrameCounter frames;
	ProgramCapture capture{frames};
	std::vector<SourceRef> heldSources;
};

} // namespace studio
