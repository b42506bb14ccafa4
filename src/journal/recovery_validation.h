// Whether an ownership record from an earlier run still fits what OBS shows now, and what the
// operator changed by hand meanwhile. Pure functions on JSON: no OBS, no side effects.
#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QtGlobal>

#include <optional>

namespace vt {

// Two JSON numbers match within 0.0001 (strictly); any other pair matches when the values are
// equal (same type and value, objects and arrays deeply; two absent values are equal).
bool jsonValuesMatch(const QJsonValue &a, const QJsonValue &b);

// A recorded integer (epoch, manual revision) read in 64 bits, so that a value beyond the 32-bit
// range is seen as what it is instead of wrapping or reading as a default: a whole JSON number
// within +-2^53 gives its value; anything else, an absent value included, gives nothing.
std::optional<qint64> recordedInteger(const QJsonValue &value);

// Checks base (a journal record, an operator checkpoint or a merge of both) against now (the
// observed state taken at this moment). Rejected: {"valid": false, "reason": ...}. Accepted: base
// brought up to date, with "valid" true, "observed" now, "changed" (the change tags in the order
// found), "uncertain" and, for a prepared proposal, "unknownCommand"; "restore", "baseline" and
// "curtainOverride" adjusted to the operator's changes; without "prepared".
//
// Besides the shape of the record, its "epoch" must be a whole number in the signed 32-bit range,
// and its "manualRevision", when it is a number, a whole number from 0 to 2^31 - 1 that the changes
// found keep within that range: otherwise the record is rejected as "invalid-restore-state" rather
// than overflowing the counters it restores. An epoch of 2^31 - 1, which recovery cannot raise, is
// rejected as "epoch-exhausted".
QJsonObject validateRecoveryBase(const QJsonObject &base, const QJsonObject &now);

} // namespace vt
