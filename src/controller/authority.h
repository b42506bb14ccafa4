// The authority the plug-in holds over the helper: the epoch every proposal must carry, HOLD, the
// curtain override (the operator has taken the night cover over: no privacy proposal may touch it)
// and the top of the epoch's range. Only this class changes the epoch, HOLD, the override and the
// top, and only it builds the "authority" message that tells the helper where it stands. Its refusals come back
// as a reason, for the event log or the status. OBS UI thread only.
#pragma once

#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <limits>

namespace vt {

struct ControllerProbe;

// Epochs are signed 32-bit numbers on the wire and in records.
inline constexpr int32_t kMaxEpoch = std::numeric_limits<int32_t>::max();

class Authority {
public:
	Authority() = default;
	Authority(const Authority &) = delete;
	Authority &operator=(const Authority &) = delete;

	int32_t epoch() const { return epoch_; }
	bool isHeld() const { return held_; }
	bool isExhausted() const { return exhausted_; }
	bool curtainOverride() const { return curtainOverride_; }

	// HOLD in the next epoch. At the top of the range the epoch stays where it is and the HOLD
	// that could not advance it lasts: no proposal of an earlier authority may ever pass again.
	// Returns "epoch-exhausted" the first time the top stops the epoch, empty otherwise.
	QString hold();
	// Control handed back: the next epoch, HOLD off, the curtain override cleared. Returns what
	// hold() returns.
	QString resume();
	// Why handing control back would be refused by the authority itself ("epoch-exhausted"); empty
	// when it would not.
	QString resumeRefusal() const;
	// Recovery's epoch, above every epoch on record; the epoch never goes back.
	void raiseTo(int32_t recovered);
	// The override as recovery found it in the record it took over.
	void restoreCurtainOverride(bool recorded) { curtainOverride_ = recorded; }
	// An operator's change of an owned effect (its field, as reported): any change of the cover's
	// (its item, source, filters, blending) is the operator taking it over.
	void noteOperatorChange(const QString &field);
	// Why a proposal stamped with proposalEpoch is refused now: "curtain-override" for one of a
	// kind admitted during HOLD while the operator has the cover, "hold" for any other during
	// HOLD, "epoch" for one of another epoch; empty when the authority admits it.
	QString proposalRefusal(bool admittedDuringHold, int32_t proposalEpoch) const;
	// {"type": "authority", "epoch": ..., "hold": ...}
	QJsonObject message() const;

private:
	friend struct ControllerProbe; // white-box access for the tests

	// The next epoch; at the top, the reason it stays (the first time only).
	QString advance();

	int32_t epoch_ = 0;
	bool held_ = true;
	bool exhausted_ = false;
	bool curtainOverride_ = false;
};

} // namespace vt
