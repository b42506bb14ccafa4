// The ids of executed proposals, each kept until its proposal's "expires" has passed: a proposal is
// refused once that time is past, so its id can no longer run again and is dropped. This keeps the
// ownership record bounded however long the pilot runs.
//
// In a record the ids travel as "completed" (an array of texts, as records always had) with
// "completedExpires", the expiry of each id in the same order. A record from before expiries were
// recorded lists ids alone, every one since the ownership began. Those ids come from earlier epochs,
// which recovery has already left behind; they are still refused for a grace period from the take-
// over, but only in memory: writing them back, with or without an expiry, is what let records grow
// until the journal failed.
//
// An expiry is at most kMaxExpiryHorizonMs away: admission refuses a proposal that expires later, and
// what a record restores is brought within that horizon, so that no id is kept for longer than a game
// lasts, whatever a helper sent or an older record holds. The count is capped as a backstop against a
// helper that sends many ids within the horizon: a full set takes no new proposal (isFull) rather than
// forget an id that has not expired.
#pragma once

#include <QHash>
#include <QJsonObject>
#include <QSet>
#include <QString>

#include <optional>

namespace vt {

class CompletedProposals {
public:
	static constexpr qsizetype kMaxEntries = 1024;
	static constexpr double kLegacyRetentionMs = 10.0 * 60.0 * 1000.0;
	// Far beyond any game night, and short enough that a set filled by a hostile helper frees
	// itself within a day.
	static constexpr double kMaxExpiryHorizonMs = 24.0 * 60.0 * 60.0 * 1000.0;

	bool contains(const QString &id) const { return expiresById.contains(id) || legacyIds.contains(id); }
	qsizetype size() const { return expiresById.size() + legacyIds.size(); }
	bool isEmpty() const { return size() == 0; }
	// Counting the proposals that may still join, whether one more can be taken.
	bool isFull(qsizetype queued = 0) const { return expiresById.size() + queued >= kMaxEntries; }
	QSet<QString> ids() const;
	// The recorded expiry; for an id recorded without one, the end of its grace period.
	std::optional<double> expiresOf(const QString &id) const;

	// Keeps the later expiry when the id is already there.
	void insert(const QString &id, double expiresMs);
	// Drops every id whose proposal would be refused at nowMs as expired (nowMs > expires).
	void dropExpired(double nowMs);
	void clear()
	{
		expiresById.clear();
		legacyIds.clear();
	}

	// "completed" and "completedExpires", sorted by id so that equal sets give equal files.
	void writeTo(QJsonObject &record) const;
	// Takes over the ids of a record (already validated). nowMs starts the grace period of ids
	// recorded without an expiry; a recorded expiry beyond nowMs + kMaxExpiryHorizonMs is taken as
	// that horizon.
	void readFrom(const QJsonObject &record, double nowMs);
	// Whether a record's "completedExpires", when present, matches its "completed".
	static bool isValidRecord(const QJsonObject &record);

private:
	QHash<QString, double> expiresById;
	QSet<QString> legacyIds;
	double legacyUntilMs = 0;
};

} // namespace vt
