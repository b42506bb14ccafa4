// Recovery at start: which record of the previous run the ownership is taken over from. The
// operation itself is OwnershipState::recover; this is what it decides with.
#pragma once

#include <QJsonArray>
#include <QJsonObject>

namespace vt {

// The record to recover from, out of the journal's document and the operator checkpoint kept in the
// scene collection. The journal wins unless the operator checkpoint is newer (a higher manual
// revision, or no journal record at all); a newer one must fit what OBS shows now (observed), and
// then brings its restore state, baseline, override, revision and observed state while the
// journal's schema, binding, epoch, completed proposals and prepared proposal stay. Empty when
// there is neither; {"checkpointError": true} when a newer operator checkpoint does not fit.
QJsonObject chooseRecoveryBase(const QJsonObject &document, const QJsonObject &operatorCheckpoint,
			       const QJsonObject &observed);

// Whether the scene collection OBS loaded is older than the journal. OBS writes its file without
// syncing it, so after a power loss it can come back as it was before the last records; its
// operator checkpoint, saved with it, then lags the journal's last record: missing, with a lower
// manual revision, or without a proposal the journal has completed. A change the operator made and
// OBS saved comes with a checkpoint as recent as the journal's.
bool collectionBehindJournal(const QJsonObject &document, const QJsonObject &operatorCheckpoint);

// What OBS shows (now), with what a collection behind the journal lost of what kept the room off
// the air taken as the journal recorded it (then): a curtain shown, a source muted, the artwork.
// `lost` names each ("cover", "<uuid>:mute", "artwork").
QJsonObject withLostStateRecorded(const QJsonObject &then, const QJsonObject &now, QJsonArray *lost);

// The operator checkpoint stored on the camera scene source: its top-level object, or an empty
// object when there is no scene, no such setting, or text that is not one JSON object.
QJsonObject readOperatorCheckpoint();

} // namespace vt
