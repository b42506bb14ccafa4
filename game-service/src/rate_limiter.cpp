/*
 * Keeps per address a list of attempt times and trims from its front those that have left the
 * window; allows and record trim before counting or appending, and retryAfterSeconds reads the
 * list as it stands, so the front-first trimming relies on callers passing non-decreasing times.
 */
#include "rate_limiter.h"

#include <QtGlobal>

void RateLimiter::forgetBefore(QList<qint64> *list, qint64 now) const
{
	// An attempt exactly windowMs old is already out: window 60000, attempt at 1000, now 61000
	// drops it.
	while (!list->isEmpty() && list->first() <= now - windowMs)
		list->removeFirst();
}

bool RateLimiter::allows(const QString &address, qint64 now)
{
	auto it = attempts.find(address);
	if (it == attempts.end())
		return true;
	forgetBefore(&it.value(), now);
	if (it->isEmpty()) {
		attempts.erase(it);
		return true;
	}
	return it->size() < limit;
}

void RateLimiter::record(const QString &address, qint64 now)
{
	// When full, emptied lists go first; if none emptied, whichever entry the hash iterates first
	// is dropped.
	if (attempts.size() >= kMaxAddresses && !attempts.contains(address)) {
		for (auto it = attempts.begin(); it != attempts.end();) {
			forgetBefore(&it.value(), now);
			it = it->isEmpty() ? attempts.erase(it) : std::next(it);
		}
		if (attempts.size() >= kMaxAddresses)
			attempts.erase(attempts.begin());
	}
	QList<qint64> &list = attempts[address];
	forgetBefore(&list, now);
	list.append(now);
}

int RateLimiter::retryAfterSeconds(const QString &address, qint64 now)
{
	auto it = attempts.find(address);
	if (it == attempts.end() || it->size() < limit)
		return 0;
	// The attempt that has to leave the window before another one fits.
	const qint64 freeAt = it->at(it->size() - limit) + windowMs;
	return int(qMax<qint64>(1, (freeAt - now + 999) / 1000));
}
