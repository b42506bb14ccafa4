// The Controller's ownership section: the journal, and the values that an ownership record holds
// besides the effects themselves (music baseline, curtain override, executed proposals, manual
// revision, the binding the ownership was established on). It decides when a record may be written,
// builds it, and stores it twice: in the journal file and, for checkpoints, in the camera scene's
// private settings, where it travels with the OBS scene collection.
//
// Records are written only once recovery has armed the ownership, while it is not blocked, while
// the journal has not failed, and while the OBS objects the binding resolves to are still those
// bound at recovery. A blocked ownership stays blocked for the life of this object.
//
// OBS UI thread only. The journal's worker thread never sees this object; records are handed over
// as finished JSON objects.
#pragma once

#include "journal/completed_proposals.h"
#include "journal/ownership_journal.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <optional>

namespace vt {

class BroadcastEffects;

inline constexpr const char *kOperatorCheckpointKey = "vt-ownership-checkpoint";

class OwnershipState {
public:
	explicit OwnershipState(const QString &journalPath);
	OwnershipState(const OwnershipState &) = delete;
	OwnershipState &operator=(const OwnershipState &) = delete;

	OwnershipJournal &journal() { return journal_; }
	const OwnershipJournal &journal() const { return journal_; }

	// What OBS shows now of everything owned (the effects readback), with the binding object and
	// the music source's UUID.
	QJsonObject observe(const BroadcastEffects &effects) const;
	// A checkpoint record of the current state (no "prepared").
	QJsonObject buildCheckpoint(const BroadcastEffects &effects, int32_t epoch) const;
	// Writes a checkpoint record to the journal and the operator checkpoint, and settles any
	// outstanding write-ahead record. Called after every execution or rejection, HOLD and resume.
	void checkpoint(const BroadcastEffects &effects, int32_t epoch);
	// The write-ahead step before a proposal is applied: the first call hands a record with
	// "prepared" to the journal and returns false; later calls return true once that record is
	// durable. Another proposal waits while one is outstanding.
	bool prepare(const QJsonObject &proposal, BroadcastEffects &effects, int32_t epoch);
	// An operator's change of an owned effect: uuid names the source ("night-curtain" for the
	// cover), field the kind of change ("cover", "cover-style", "filter", "mute", "volume").
	// OBS reports "volume" before it stores the new value, so a report should carry the volume
	// from its calldata in reportedVolume; without it the source's volume is read now.
	void recordManualEffect(const QString &uuid, const QString &field, BroadcastEffects &effects, int32_t epoch,
				std::optional<float> reportedVolume = std::nullopt);
	// The same without the checkpoint, which the caller takes once the change has come to rest.
	void noteManualEffect(const QString &uuid, const QString &field, BroadcastEffects &effects,
			      std::optional<float> reportedVolume = std::nullopt);
	// The "ownership" object of the status snapshot.
	QJsonObject status() const;

	// Recovery at start: decides once per object whether the ownership of the previous run may be
	// taken over, restores its state into this object and the effects' restore baseline, raises
	// epoch above every epoch on record, and writes the first record of the run. Later calls return
	// at once. sourcesPrepared tells whether the effects preparation before this call succeeded:
	// on a first start (no journal record, no operator checkpoint) a failed preparation leaves
	// recovery for a later call, since a first record made without the night cover and the
	// grayscale filter would block the ownership as soon as they appear.
	void recover(BroadcastEffects &effects, int32_t &epoch, bool sourcesPrepared = true);

	// False while another scene collection than the ownership's is loaded.
	bool atHome(const BroadcastEffects &effects) const;

private:
	bool isHome(const QJsonObject &observed) const;
	// The checks every record passes before it is written: armed, not blocked, journal healthy,
	// binding unchanged, music baseline in range. Blocks the ownership on a binding difference or
	// a baseline out of range. Returns the observed state to build the record from.
	std::optional<QJsonObject> observeForRecord(const BroadcastEffects &effects);
	QJsonObject recordFrom(const BroadcastEffects &effects, const QJsonObject &observed, int32_t epoch) const;
	void block(const QString &why);
	// Recovery's take-over of a valid record from an earlier run; false when it is rejected.
	bool takeOver(const QJsonObject &base, const QJsonObject &observed, BroadcastEffects &effects, int32_t &epoch);

	OwnershipJournal journal_;

public:
	std::optional<float> musicBaseline;
	QString musicUuid;
	bool curtainOverride = false;
	bool armed = false;
	bool failed = false;
	CompletedProposals completed;
	QString waiting;
	QString reason;
	QJsonObject recoveryResult;
	// The records recovery set aside because they were made on other bindings (for the event log).
	QJsonArray setAside;
	int32_t manualRevision = 0;
	QJsonObject expectedBinding;
};

} // namespace vt
