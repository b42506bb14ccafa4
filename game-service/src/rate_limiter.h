#pragma once

#include <QHash>
#include <QList>
#include <QString>

// Counts attempts per client address over a sliding window. The caller supplies the time, so
// tests step through a minute without waiting for one.
class RateLimiter {
public:
	RateLimiter(int limit, qint64 windowMs) : limit(limit), windowMs(windowMs) {}

	// True while the address has fewer than `limit` attempts in the window ending now.
	bool allows(const QString &address, qint64 now);
	void record(const QString &address, qint64 now);
	// Seconds until the address may try again (at least 1 while it may not).
	int retryAfterSeconds(const QString &address, qint64 now);

	// Beyond this many addresses the oldest entries are forgotten, so that a flood of addresses
	// cannot grow the table without end.
	static constexpr int kMaxAddresses = 4096;

private:
	void forgetBefore(QList<qint64> *attempts, qint64 now) const;

	int limit;
	qint64 windowMs;
	QHash<QString, QList<qint64>> attempts;
};
