// The Controller's ownership section: the journal, and the values that an ownership record holds
// besides the effects themselves (music baseline, executed proposals, manual revision, the binding
// the ownership was established on). It decides when a record may be written,
// builds it, and stores it twice: in the journal file and, for checkpoints, in the camera scene's
// private settings, where it travels with the OBS scene collection.
//
// Records are written only once recovery has armed the ownership, while it is not blocked, while
// the journal has not failed, and while the OBS objects the binding resolves to are still those
// bound at recovery. A blocked ownership stays blocked for the life of this object; after recovery
// refused the previous run's record, a proposal that only closes the cover may still run, unrecorded.
//
// It never touches the effects engine: it is given what the engine read back, and says what the
// engine is to do (recovery). The epoch and the curtain override that records carry are the
// authority's, given with each record.
//
// OBS UI thread only. The journal's worker thread never sees this object; records are handed over
// as finished JSON objects.
#pragma once

#include "journal/completed_proposals.h"
#include "journal/ownership_journal.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

namespace vt {

inline constexpr const char *kOperatorCheckpointKey = "vt-ownership-checkpoint";

// What the effects engine showed when asked: its readback (readEffects) and its restore baseline
// as exported (exportBaseline).
struct EffectsReadBack {
	QJsonObject effects;
	QJsonObject restore;
};

// Where the write-ahead record of a proposal stands.
enum class WriteAhead {
	Wait,    // not now: nothing may be written, or another record is on its way
	Write,   // to be written now (writeAhead), once the restore baseline holds what it needs
	Durable, // written and saved: the proposal may be applied
};

// What recovery asks of the effects engine, in this order, before the first record of the run.
struct RecoveryEffects {
	bool closeCurtainFirst = false; // a record set aside left a cover of unknown outcome
	std::optional<QJsonObject> importBaseline;
	bool closeCurtain = false;
	// Sources the journal last recorded muted, which the collection OBS loaded lost (UUIDs).
	QStringList muteAgain;
	// The curtain override of the record taken over, for the authority.
	std::optional<bool> curtainOverride;
	// Then the first record of the run is written (checkpoint).
	bool writeFirstRecord = false;
};

class OwnershipState {
public:
	explicit OwnershipState(const QString &journalPath);
	OwnershipState(const OwnershipState &) = delete;
	OwnershipState &operator=(const OwnershipState &) = delete;

	OwnershipJournal &journal() { return journal_; }
	const OwnershipJournal &journal() const { return journal_; }

	// What OBS shows now of everything owned (the effects' readback), with the binding object and
	// the music source's UUID.
	QJsonObject observe(const QJsonObject &effectsReadBack) const;
	// A checkpoint record of the current state (no "prepared").
	QJsonObject buildCheckpoint(const EffectsReadBack &now, int32_t epoch, bool curtainOverride) const;
	// Writes a checkpoint record to the journal and the operator checkpoint, and settles any
	// outstanding write-ahead record. Called after every execution or rejection, HOLD and resume.
	void checkpoint(const EffectsReadBack &now, int32_t epoch, bool curtainOverride);
	// The write-ahead step before a proposal is applied: Write the first time, when the caller
	// captures the restore baseline the proposal needs and hands the record over with writeAhead;
	// Durable once that record is saved. Another proposal waits while one is outstanding.
	WriteAhead prepare(const QJsonObject &proposal);
	// The record with "prepared": proposal, from what the effects show after the capture. Only right
	// after prepare returned Write, with nothing changed in OBS but the restore baseline.
	void writeAhead(const QJsonObject &proposal, const EffectsReadBack &now, int32_t epoch, bool curtainOverride);
	// An operator's change of an owned effect: uuid names the source ("night-curtain" for the
	// cover), field the kind of change ("cover", "cover-style", "filter", "mute", "volume").
	// OBS reports "volume" before it stores the new value, so a report should carry the volume
	// from its calldata in reportedVolume; without it the source's volume is read now. The caller
	// takes the checkpoint once the change has come to rest.
	void noteManualEffect(const QString &uuid, const QString &field,
			      std::optional<float> reportedVolume = std::nullopt);
	// The "ownership" object of the status snapshot.
	QJsonObject status() const;

	// Recovery at start: decides once per object whether the ownership of the previous run may be
	// taken over, restores its state into this object, raises epoch above every epoch on record,
	// and returns what the effects engine is to do before the first record of the run is written.
	// Later calls return at once, asking nothing. effectsReadBack: what the effects show now.
	// sourcesPrepared tells whether the effects preparation before this call succeeded: on a first
	// start (no journal record, no operator checkpoint) a failed preparation leaves recovery for a
	// later call, since a first record made without the night cover and the grayscale filter would
	// block the ownership as soon as they appear.
	RecoveryEffects recover(const QJsonObject &effectsReadBack, int32_t &epoch, bool sourcesPrepared = true);

	// False while another scene collection than the ownership's is loaded.
	bool atHome() const;
	// The operator renamed the pilot's scene collection: the same objects under a new name, so the
	// records go on with it. False when the ownership is not armed on that collection.
	bool followCollectionRename();
	// True while the ownership is blocked only because recovery refused the previous run's record,
	// with the journal healthy. Nothing may be written over that record, so no proposal gets a
	// record of its own; one that only closes the cover may still run, since closing it is what
	// any doubt asks for.
	bool admitsCoverOnly() const;

private:
	// The binding object: the bound objects' UUIDs, the grayscale filter's and the collection.
	QJsonObject currentBinding() const;
	QJsonObject observe(const QJsonObject &effectsReadBack, const QJsonObject &binding) const;
	bool isHome(const QJsonObject &binding) const;
	// The checks every record passes before it is written: armed, not blocked, journal healthy,
	// binding unchanged, music baseline in range. Blocks the ownership on a binding difference or
	// a baseline out of range. Returns the binding to build the record with.
	std::optional<QJsonObject> bindingForRecord();
	QJsonObject recordFrom(const QJsonObject &observed, const QJsonObject &restore, int32_t epoch,
			       bool curtainOverride) const;
	void block(const QString &why);
	// The observed state to validate against when the collection is behind the journal: what it
	// lost put back as recorded, each put-back asked of the effects and kept for the event log.
	QJsonObject putBackLostState(const QJsonObject &base, const QJsonObject &observed, RecoveryEffects &requests);
	// Recovery's take-over of a valid record from an earlier run; false when it is rejected.
	bool takeOver(const QJsonObject &base, const QJsonObject &observed, RecoveryEffects &requests, int32_t &epoch);

	OwnershipJournal journal_;

public:
	std::optional<float> musicBaseline;
	QString musicUuid;
	bool armed = false;
	bool failed = false;
	CompletedProposals completed;
	QString waiting;
	QString reason;
	QJsonObject recoveryResult;
	// The records recovery set aside because they were made on other bindings (for the event log).
	QJsonArray setAside;
	// What recovery put back because OBS's collection was behind the journal (for the event log).
	QJsonObject lostWithCollection;
	int32_t manualRevision = 0;
	QJsonObject expectedBinding;
};

} // namespace vt
