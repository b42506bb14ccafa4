/*
 * Tracks executed proposal ids in two groups: ids with their own expiry in a hash, and ids
 * restored from old records without one, which share a single end of grace period. insert and
 * dropExpired keep the hash current, and writeTo saves only that hash. readFrom restores either
 * group from a record that isValidRecord has already accepted.
 */
#include "journal/completed_proposals.h"

#include <QJsonArray>
#include <QStringList>

#include <algorithm>
#include <cmath>

namespace vt {

QSet<QString> CompletedProposals::ids() const
{
	// Legacy ids are included, so the result matches what contains() accepts.
	QSet<QString> result = legacyIds;
	result.reserve(size());
	for (auto it = expiresById.constBegin(); it != expiresById.constEnd(); ++it)
		result.insert(it.key());
	return result;
}

std::optional<double> CompletedProposals::expiresOf(const QString &id) const
{
	const auto it = expiresById.constFind(id);
	if (it != expiresById.constEnd())
		return *it;
	if (legacyIds.contains(id))
		return legacyUntilMs;
	return std::nullopt;
}

void CompletedProposals::insert(const QString &id, double expiresMs)
{
	auto it = expiresById.find(id);
	if (it == expiresById.end())
		expiresById.insert(id, expiresMs);
	else
		*it = std::max(*it, expiresMs);
}

void CompletedProposals::dropExpired(double nowMs)
{
	// The comparison is strict. With expiry 1000, the id stays at nowMs 1000 and is dropped at
	// 1001.
	expiresById.removeIf([nowMs](const QHash<QString, double>::iterator &it) { return nowMs > it.value(); });
	if (nowMs > legacyUntilMs)
		legacyIds.clear();
}

void CompletedProposals::writeTo(QJsonObject &record) const
{
	// Legacy ids are never written, so they vanish once their grace period ends or the process
	// restarts.
	QStringList sorted(expiresById.keyBegin(), expiresById.keyEnd());
	sorted.sort();
	QJsonArray ids;
	QJsonArray expiries;
	for (const QString &id : sorted) {
		ids.append(id);
		expiries.append(expiresById.value(id));
	}
	record.insert("completed", ids);
	record.insert("completedExpires", expiries);
}

bool CompletedProposals::isValidRecord(const QJsonObject &record)
{
	if (!record.contains("completedExpires"))
		return true;
	const QJsonValue expiries = record.value("completedExpires");
	// A missing "completed" reads as an empty array, so any non-empty "completedExpires" fails
	// here.
	if (!expiries.isArray() || expiries.toArray().size() != record.value("completed").toArray().size())
		return false;
	const QJsonArray values = expiries.toArray();
	return std::all_of(values.begin(), values.end(),
			   [](const QJsonValue &value) { return value.isDouble() && std::isfinite(value.toDouble()); });
}

void CompletedProposals::readFrom(const QJsonObject &record, double nowMs)
{
	const QJsonArray ids = record.value("completed").toArray();
	if (record.contains("completedExpires")) {
		const QJsonArray expiries = record.value("completedExpires").toArray();
		// A record written before admission knew the horizon may hold ids that would never expire,
		// and enough of them keep every later proposal out.
		const double latest = nowMs + kMaxExpiryHorizonMs;
		for (qsizetype i = 0; i < ids.size() && i < expiries.size(); ++i)
			insert(ids.at(i).toString(), std::min(expiries.at(i).toDouble(), latest));
		return;
	}
	for (const QJsonValue &id : ids)
		legacyIds.insert(id.toString());
	legacyUntilMs = nowMs + kLegacyRetentionMs;
}

} // namespace vt
