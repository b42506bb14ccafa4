// Recovery at start: once per Controller, decide whether the ownership of the previous run may be
// taken over, from the journal record, the operator checkpoint in the scene collection and what OBS
// shows now. Any doubt blocks the ownership with a reason and writes nothing, so the records of the
// previous run stay for a later attempt.
#include "journal/recovery.h"

#include "base/clock.h"
#include "fixtures/bindings.h"
#include "journal/ownership_state.h"
#include "journal/recovery_validation.h"
#include "proposals/proposal_kinds.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>

#include <algorithm>
#include <limits>

namespace vt {

namespace {

qint64 manualRevisionOf(const QJsonObject &record)
{
	return recordedInteger(record.value("manualRevision")).value_or(0);
}

bool isTrue(const QJsonValue &value)
{
	return value.isBool() && value.toBool();
}

} // namespace

QJsonObject chooseRecoveryBase(const QJsonObject &document, const QJsonObject &operatorCheckpoint,
			       const QJsonObject &observed)
{
	if (operatorCheckpoint.isEmpty())
		return document;
	if (!document.isEmpty() && manualRevisionOf(operatorCheckpoint) <= manualRevisionOf(document))
		return document;
	if (validateRecoveryBase(operatorCheckpoint, observed).value("valid") != QJsonValue(true))
		return QJsonObject{{"checkpointError", true}};
	if (document.isEmpty())
		return operatorCheckpoint;
	// The operator checkpoint knows the later operator changes; only the journal knows a
	// write-ahead record, and the epochs and proposals of the run.
	QJsonObject base = document;
	for (const char *key : {"restore", "baseline", "curtainOverride", "manualRevision", "observed"}) {
		if (operatorCheckpoint.contains(key))
			base.insert(key, operatorCheckpoint.value(key));
		else
			base.remove(key);
	}
	return base;
}

bool collectionBehindJournal(const QJsonObject &document, const QJsonObject &operatorCheckpoint)
{
	if (document.isEmpty())
		return false;
	if (operatorCheckpoint.isEmpty())
		return true;
	const qint64 journalRevision = manualRevisionOf(document);
	const qint64 checkpointRevision = manualRevisionOf(operatorCheckpoint);
	if (checkpointRevision != journalRevision)
		return checkpointRevision < journalRevision;
	// Ids leave a record only once expired, so the checkpoint saved with the journal's last record
	// lists every id the journal does.
	QSet<QString> saved;
	for (const QJsonValue &id : operatorCheckpoint.value("completed").toArray())
		saved.insert(id.toString());
	const QJsonArray completed = document.value("completed").toArray();
	return std::any_of(completed.begin(), completed.end(),
			   [&](const QJsonValue &id) { return !saved.contains(id.toString()); });
}

QJsonObject withLostStateRecorded(const QJsonObject &then, const QJsonObject &now, QJsonArray *lost)
{
	QJsonObject result = now;
	if (isTrue(then.value("cover")) && now.value("cover") == QJsonValue(false)) {
		result.insert("cover", true);
		lost->append("cover");
	}
	QJsonArray audio;
	for (const QJsonValue &value : now.value("audio").toArray()) {
		QJsonObject entry = value.toObject();
		const QString uuid = entry.value("uuid").toString();
		for (const QJsonValue &recorded : then.value("audio").toArray()) {
			if (recorded["uuid"].toString() == uuid && isTrue(recorded["muted"]) &&
			    entry.value("muted") == QJsonValue(false)) {
				entry.insert("muted", true);
				lost->append(uuid + ":mute");
				break;
			}
		}
		audio.append(entry);
	}
	result.insert("audio", audio);
	if (then.contains("artwork") && now.value("artwork") != then.value("artwork")) {
		result.insert("artwork", then.value("artwork"));
		lost->append("artwork");
	}
	return result;
}

QJsonObject readOperatorCheckpoint()
{
	SourceRef scene = boundSceneSource();
	if (!scene)
		return QJsonObject();
	DataRef settings(obs_source_get_private_settings(scene.get()));
	if (!settings)
		return QJsonObject();
	// A damaged text counts as no operator checkpoint.
	return QJsonDocument::fromJson(QByteArray(obs_data_get_string(settings.get(), kOperatorCheckpointKey)))
	    .object();
}

RecoveryEffects OwnershipState::recover(const QJsonObject &effectsReadBack, int32_t &epoch, bool sourcesPrepared)
{
	RecoveryEffects requests;
	if (armed)
		return requests;
	if (!sourcesPrepared && !journal_.isCorrupt() && journal_.document().isEmpty() &&
	    readOperatorCheckpoint().isEmpty())
		return requests;
	armed = true;

	{
		SourceRef music = boundMusicSource();
		if (!music) {
			block("music-missing");
			return requests;
		}
		musicUuid = sourceUuid(music.get());
		musicBaseline = obs_source_get_volume(music.get());
	}

	// Nothing changes OBS between here and the first record: one look serves every step.
	const QJsonObject observed = observe(effectsReadBack);
	expectedBinding = observed.value("binding").toObject();
	if (journal_.isCorrupt()) {
		block("corrupt-journal");
		return requests;
	}
	QJsonObject document = journal_.document();
	QJsonObject operatorCheckpoint = readOperatorCheckpoint();
	// A record made on other objects than those bound now (a filter removed and made again, a
	// renamed source, another collection) says nothing about them: it is set aside, and the
	// ownership starts over on the bindings as they are, above every epoch it held. Its restore
	// states are never applied to other objects.
	const QJsonValue binding = observed.value("binding");
	// Only once the preparation has succeeded: before, the bindings are not yet what they will be.
	auto setAsideIfForeign = [&](QJsonObject &record, const char *which) {
		if (!sourcesPrepared || record.isEmpty() || record.value("binding") == binding)
			return;
		setAside.append(QJsonObject{{"record", QString::fromLatin1(which)},
					    {"binding", record.value("binding")},
					    {"epoch", record.value("epoch")}});
		if (const std::optional<qint64> recorded = recordedInteger(record.value("epoch")); recorded)
			epoch =
			    int32_t(qBound<qint64>(epoch, *recorded + 1, qint64(std::numeric_limits<int32_t>::max())));
		record = QJsonObject();
	};
	const bool uncertainCover = preparedClosesCover(document.value("prepared").toObject());
	const bool behind = sourcesPrepared && collectionBehindJournal(document, operatorCheckpoint);
	const QJsonValue savedRevision =
	    operatorCheckpoint.isEmpty() ? QJsonValue() : QJsonValue(manualRevisionOf(operatorCheckpoint));
	setAsideIfForeign(document, "journal");
	setAsideIfForeign(operatorCheckpoint, "operator-checkpoint");
	requests.closeCurtainFirst = !setAside.isEmpty() && uncertainCover && document.isEmpty();

	const QJsonObject base = chooseRecoveryBase(document, operatorCheckpoint, observed);
	if (base.contains("checkpointError")) {
		block("invalid-operator-checkpoint");
		return requests;
	}
	if (base.isEmpty()) {
		reason = "new-binding-HOLD";
	} else {
		QJsonObject now = observed;
		if (behind) {
			now = putBackLostState(base, observed, requests);
			lostWithCollection.insert("checkpointRevision", savedRevision);
		}
		if (!takeOver(base, now, requests, epoch))
			return requests;
	}
	requests.writeFirstRecord = true;
	return requests;
}

QJsonObject OwnershipState::putBackLostState(const QJsonObject &base, const QJsonObject &observed,
					     RecoveryEffects &requests)
{
	// OBS lost what the journal last recorded: nobody could change OBS while it was down, so the
	// difference is not the operator's. What kept the room off the air is put back as recorded;
	// the rest is taken as OBS shows it.
	const QJsonObject then = base.value("observed").toObject();
	QJsonArray lost;
	const QJsonObject now = withLostStateRecorded(then, observed, &lost);
	for (const QJsonValue &what : std::as_const(lost)) {
		const QString name = what.toString();
		if (name == QLatin1String("cover"))
			requests.closeCurtain = true;
		else if (name.endsWith(QLatin1String(":mute")))
			requests.muteAgain.append(name.chopped(5));
	}
	lostWithCollection = QJsonObject{{"lost", lost}, {"journalRevision", manualRevisionOf(base)}};
	return now;
}

bool OwnershipState::takeOver(const QJsonObject &base, const QJsonObject &observed, RecoveryEffects &requests,
			      int32_t &epoch)
{
	recoveryResult = validateRecoveryBase(base, observed);
	if (recoveryResult.value("valid") != QJsonValue(true)) {
		block(recoveryResult.value("reason").toString());
		// Refused, the record still tells of a proposal that may have closed the cover: the cover
		// is left closed, as after a take-over. A hold of the operator's on the cover that it
		// names stays theirs: the cover is left as it is, and privacy refused.
		if (isTrue(base.value("curtainOverride")))
			requests.curtainOverride = true;
		else if (preparedClosesCover(journal_.document().value("prepared").toObject()))
			requests.closeCurtain = true;
		return false;
	}
	musicBaseline = float(recoveryResult.value("baseline").toDouble());
	requests.importBaseline = recoveryResult.value("restore").toObject();
	const bool curtainOverride = recoveryResult.value("curtainOverride").toBool();
	requests.curtainOverride = curtainOverride;
	// Validation has kept the recorded revision and epoch where these sums fit in 32 bits.
	manualRevision =
	    int32_t(manualRevisionOf(recoveryResult) + qint64(recoveryResult.value("changed").toArray().size()));
	completed.readFrom(recoveryResult, double(nowMs()));
	const qint64 recordedEpoch = recordedInteger(recoveryResult.value("epoch")).value_or(0);
	epoch = int32_t(qMax<qint64>(epoch, recordedEpoch + 1));
	reason = isTrue(recoveryResult.value("uncertain")) ? "prepared-unknown-HOLD" : "settled-HOLD";
	// A prepared privacy or night-closed action whose outcome is unknown leaves the cover closed
	// rather than open; nothing else of it is applied again.
	if (!curtainOverride && preparedClosesCover(journal_.document().value("prepared").toObject()))
		requests.closeCurtain = true;
	return true;
}

} // namespace vt
