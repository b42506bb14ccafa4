#include "journal/ownership_state.h"

#include "effects/broadcast_effects.h"
#include "fixtures/bindings.h"

#include <obs-frontend-api.h>

#include <QJsonDocument>

#include <limits>

namespace vt {

OwnershipState::OwnershipState(const QString &journalPath) : journal_(journalPath) {}

QJsonObject OwnershipState::observe(const BroadcastEffects &effects) const
{
	QJsonObject observed = effects.readEffects();
	QJsonObject binding = bindingIdentity();
	if (SourceRef scene = boundSceneSource()) {
		SourceRef filter(obs_source_get_filter_by_name(scene.get(), kGrayscaleFilterName));
		if (filter)
			binding.insert("filter", sourceUuid(filter.get()));
	}
	binding.insert("collection", takeBmemString(obs_frontend_get_current_scene_collection()));
	observed.insert("binding", binding);
	observed.insert("musicUUID", binding.contains(kProbeMusicName) ? binding.value(kProbeMusicName)
								       : QJsonValue(QJsonValue::Null));
	return observed;
}

QJsonObject OwnershipState::buildCheckpoint(const BroadcastEffects &effects, int32_t epoch) const
{
	return recordFrom(effects, observe(effects), epoch);
}

QJsonObject OwnershipState::recordFrom(const BroadcastEffects &effects, const QJsonObject &observed,
				       int32_t epoch) const
{
	QJsonObject record{{"schema", 1},
			   {"binding", observed.value("binding")},
			   {"observed", observed},
			   {"restore", effects.exportBaseline()},
			   {"baseline", musicBaseline ? double(*musicBaseline) : -1.0},
			   {"curtainOverride", curtainOverride},
			   {"manualRevision", manualRevision},
			   {"epoch", epoch}};
	completed.writeTo(record);
	return record;
}

bool OwnershipState::isHome(const QJsonObject &observed) const
{
	return observed.value("binding").toObject().value("collection") == expectedBinding.value("collection");
}

bool OwnershipState::atHome(const BroadcastEffects &effects) const
{
	return !armed || isHome(observe(effects));
}

void OwnershipState::block(const QString &why)
{
	failed = true;
	reason = why;
}

std::optional<QJsonObject> OwnershipState::observeForRecord(const BroadcastEffects &effects)
{
	if (!armed || failed || journal_.hasFailed())
		return std::nullopt;
	QJsonObject observed = observe(effects);
	if (observed.value("binding").toObject() != expectedBinding) {
		// Another scene collection holds nothing of the pilot's: nothing is written while it is
		// loaded, and the ownership goes on when the operator switches back.
		if (!isHome(observed))
			return std::nullopt;
		block("binding-changed");
		return std::nullopt;
	}
	// OBS lets the operator raise a volume far above 1, but a record whose baseline lies outside
	// 0..1 is refused at the next start; writing it would lock every later start out. Nothing is
	// written instead, and the operator sees why.
	if (musicBaseline && !(*musicBaseline >= 0.0f && *musicBaseline <= 1.0f)) {
		block("music-baseline-invalid");
		return std::nullopt;
	}
	return observed;
}

void OwnershipState::checkpoint(const BroadcastEffects &effects, int32_t epoch)
{
	const std::optional<QJsonObject> observed = observeForRecord(effects);
	if (!observed)
		return;
	waiting.clear();
	const QJsonObject record = recordFrom(effects, *observed, epoch);
	if (SourceRef scene = boundSceneSource()) {
		const QByteArray text = QJsonDocument(record).toJson(QJsonDocument::Compact);
		DataRef settings(obs_source_get_private_settings(scene.get()));
		obs_data_set_string(settings.get(), kOperatorCheckpointKey, text.constData());
		obs_frontend_save();
	}
	journal_.write(record);
}

bool OwnershipState::prepare(const QJsonObject &proposal, BroadcastEffects &effects, int32_t epoch)
{
	const std::optional<QJsonObject> observed = observeForRecord(effects);
	if (!observed)
		return false;
	const QString id = proposal.value("id").toString();
	// Without an id there is nothing to wait on, and no write-ahead record could be told apart.
	if (id.isEmpty())
		return false;
	if (waiting == id) {
		// The failure of a save is published before the journal stops being busy.
		const bool idle = !journal_.isBusy();
		return idle && !journal_.hasFailed();
	}
	if (journal_.isBusy() || !waiting.isEmpty())
		return false;
	effects.captureBaseline(proposal);
	QJsonObject record = recordFrom(effects, *observed, epoch);
	record.insert("prepared", proposal);
	waiting = id;
	journal_.write(record);
	return false;
}

void OwnershipState::recordManualEffect(const QString &uuid, const QString &field, BroadcastEffects &effects,
					int32_t epoch, std::optional<float> reportedVolume)
{
	noteManualEffect(uuid, field, effects, reportedVolume);
	checkpoint(effects, epoch);
}

void OwnershipState::noteManualEffect(const QString &uuid, const QString &field, BroadcastEffects &effects,
				      std::optional<float> reportedVolume)
{
	effects.adoptManualChange(uuid, field);
	// Counted in 64 bits: the count stops at the largest value a record may carry.
	manualRevision = int32_t(qMin<qint64>(qint64(manualRevision) + 1, std::numeric_limits<int32_t>::max()));
	if (field == QLatin1String("volume") && uuid == musicUuid) {
		if (SourceRef music = boundMusicSource())
			musicBaseline = reportedVolume ? *reportedVolume : obs_source_get_volume(music.get());
	}
	// Any change of the cover's (its item, source, filters, blending) is the operator taking it over.
	if (field.startsWith(QLatin1String("cover")))
		curtainOverride = true;
}

QJsonObject OwnershipState::status() const
{
	return QJsonObject{
	    {"busy", journal_.isBusy()}, {"failed", failed || journal_.hasFailed()}, {"reason", reason},
	    {"waiting", waiting},        {"manualRevision", manualRevision},         {"recovered", recoveryResult}};
}

} // namespace vt
