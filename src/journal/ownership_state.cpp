#include "journal/ownership_state.h"

#include "fixtures/bindings.h"

#include <obs-frontend-api.h>

#include <QJsonDocument>

#include <limits>

namespace vt {

OwnershipState::OwnershipState(const QString &journalPath) : journal_(journalPath) {}

QJsonObject OwnershipState::currentBinding() const
{
	QJsonObject binding = bindingIdentity();
	if (SourceRef scene = boundSceneSource()) {
		SourceRef filter(obs_source_get_filter_by_name(scene.get(), kGrayscaleFilterName));
		if (filter)
			binding.insert("filter", sourceUuid(filter.get()));
	}
	binding.insert("collection", takeBmemString(obs_frontend_get_current_scene_collection()));
	return binding;
}

QJsonObject OwnershipState::observe(const QJsonObject &effectsReadBack) const
{
	return observe(effectsReadBack, currentBinding());
}

QJsonObject OwnershipState::observe(const QJsonObject &effectsReadBack, const QJsonObject &binding) const
{
	QJsonObject observed = effectsReadBack;
	observed.insert("binding", binding);
	observed.insert("musicUUID", binding.contains(kProbeMusicName) ? binding.value(kProbeMusicName)
								       : QJsonValue(QJsonValue::Null));
	return observed;
}

QJsonObject OwnershipState::buildCheckpoint(const EffectsReadBack &now, int32_t epoch, bool curtainOverride) const
{
	return recordFrom(observe(now.effects), now.restore, epoch, curtainOverride);
}

QJsonObject OwnershipState::recordFrom(const QJsonObject &observed, const QJsonObject &restore, int32_t epoch,
				       bool curtainOverride) const
{
	QJsonObject record{{"schema", 1},
			   {"binding", observed.value("binding")},
			   {"observed", observed},
			   {"restore", restore},
			   {"baseline", musicBaseline ? double(*musicBaseline) : -1.0},
			   {"curtainOverride", curtainOverride},
			   {"manualRevision", manualRevision},
			   {"epoch", epoch}};
	completed.writeTo(record);
	return record;
}

bool OwnershipState::isHome(const QJsonObject &binding) const
{
	return binding.value("collection") == expectedBinding.value("collection");
}

bool OwnershipState::atHome() const
{
	return !armed || isHome(currentBinding());
}

bool OwnershipState::followCollectionRename()
{
	if (!armed)
		return false;
	QJsonObject renamed = expectedBinding;
	renamed.insert("collection", currentBinding().value("collection"));
	// Anything else that differs is a changed binding, which the next record finds as it would have.
	expectedBinding = renamed;
	return true;
}

bool OwnershipState::admitsCoverOnly() const
{
	// Once blocked nothing blocks it again, so a refused record is still the reason.
	return failed && !journal_.hasFailed() && recoveryResult.value("valid") == QJsonValue(false);
}

void OwnershipState::block(const QString &why)
{
	failed = true;
	reason = why;
}

std::optional<QJsonObject> OwnershipState::bindingForRecord()
{
	if (!armed || failed || journal_.hasFailed())
		return std::nullopt;
	QJsonObject binding = currentBinding();
	if (binding != expectedBinding) {
		// Another scene collection holds nothing of the pilot's: nothing is written while it is
		// loaded, and the ownership goes on when the operator switches back.
		if (!isHome(binding))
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
	return binding;
}

void OwnershipState::checkpoint(const EffectsReadBack &now, int32_t epoch, bool curtainOverride)
{
	const std::optional<QJsonObject> binding = bindingForRecord();
	if (!binding)
		return;
	waiting.clear();
	const QJsonObject record = recordFrom(observe(now.effects, *binding), now.restore, epoch, curtainOverride);
	if (SourceRef scene = boundSceneSource()) {
		const QByteArray text = QJsonDocument(record).toJson(QJsonDocument::Compact);
		DataRef settings(obs_source_get_private_settings(scene.get()));
		obs_data_set_string(settings.get(), kOperatorCheckpointKey, text.constData());
		obs_frontend_save();
	}
	journal_.write(record);
}

WriteAhead OwnershipState::prepare(const QJsonObject &proposal)
{
	if (!bindingForRecord())
		return WriteAhead::Wait;
	const QString id = proposal.value("id").toString();
	// Without an id there is nothing to wait on, and no write-ahead record could be told apart.
	if (id.isEmpty())
		return WriteAhead::Wait;
	if (waiting == id) {
		// The failure of a save is published before the journal stops being busy.
		const bool idle = !journal_.isBusy();
		return idle && !journal_.hasFailed() ? WriteAhead::Durable : WriteAhead::Wait;
	}
	if (journal_.isBusy() || !waiting.isEmpty())
		return WriteAhead::Wait;
	return WriteAhead::Write;
}

void OwnershipState::writeAhead(const QJsonObject &proposal, const EffectsReadBack &now, int32_t epoch,
				bool curtainOverride)
{
	// Right after prepare said Write: the binding it found equal to the expected one is still the
	// one there, and is not read again.
	QJsonObject record = recordFrom(observe(now.effects, expectedBinding), now.restore, epoch, curtainOverride);
	record.insert("prepared", proposal);
	waiting = proposal.value("id").toString();
	journal_.write(record);
}

void OwnershipState::noteManualEffect(const QString &uuid, const QString &field, std::optional<float> reportedVolume)
{
	// Counted in 64 bits: the count stops at the largest value a record may carry.
	manualRevision = int32_t(qMin<qint64>(qint64(manualRevision) + 1, std::numeric_limits<int32_t>::max()));
	if (field == QLatin1String("volume") && uuid == musicUuid) {
		if (SourceRef music = boundMusicSource())
			musicBaseline = reportedVolume ? *reportedVolume : obs_source_get_volume(music.get());
	}
}

QJsonObject OwnershipState::status() const
{
	return QJsonObject{
	    {"busy", journal_.isBusy()}, {"failed", failed || journal_.hasFailed()}, {"reason", reason},
	    {"waiting", waiting},        {"manualRevision", manualRevision},         {"recovered", recoveryResult}};
}

} // namespace vt
