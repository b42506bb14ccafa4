/*
 * Implements the probe studio used by the ownership tests, built in two temporary directories and
 * driven through the plug-in's ownership steps. The constructor resets OBS and points the frontend
 * at the collection directory. build writes placeholder audio assets, prepares the fixtures and
 * calls startPlugin, which replaces the effects engine, ownership state and authority. restartObs
 * closes the main window, stops the plug-in, resets OBS and reloads the collection by name.
 * checkpoint, prepare, recover and recordManualEffect hand the current objects to the controller's
 * functions, so they need a started plug-in.
 */
#include "ownership_fixture.h"

#include "effects/night_curtain.h"
#include "fixtures/bindings.h"
#include "proposals/proposal_kinds.h"
#include "effects/probe_fixtures.h"
#include "plugin_fixture.h"

#include <obs-frontend-api.h>

#include <QFile>
#include <QJsonDocument>
#include <QTest>

namespace vt::test {

namespace {

// Ten seconds for waitForJournal; after that the wait returns false.
constexpr int kJournalTimeoutMs = 10000;
constexpr int32_t kHelperPort = 4321;
const QString kCapability = QStringLiteral("cap0");

// An empty object when the file cannot be opened; unparsable or non-object text also yields an
// empty object.
QJsonObject readObject(const QString &path)
{
	QFile file(path);
	if (!file.open(QIODevice::ReadOnly))
		return QJsonObject();
	return QJsonDocument::fromJson(file.readAll()).object();
}

} // namespace

SourceRef source(const char *name)
{
	return SourceRef(obs_get_source_by_name(name));
}

double volumeOf(const char *name)
{
	SourceRef found = source(name);
	// -1.0 marks a missing source.
	return found ? double(obs_source_get_volume(found.get())) : -1.0;
}

bool mutedOf(const char *name)
{
	SourceRef found = source(name);
	// A missing source counts as not muted.
	return found && obs_source_muted(found.get());
}

ProbeStudio::ProbeStudio()
{
	resetObs();
	setIntegrationConfig(root(), false, QJsonObject());
	frontend::setCollectionDirectory(collectionDir.path());
}

ProbeStudio::~ProbeStudio()
{
	stopPlugin();
	resetObs();
}

bool ProbeStudio::build(bool withCover)
{
	for (const char *asset : {"/tone.wav", "/room-tone.wav"}) {
		QFile file(root() + asset);
		// Each asset holds only the four bytes "RIFF"; a short write makes build fail.
		if (!file.open(QIODevice::WriteOnly) || file.write("RIFF") != 4)
			return false;
	}
	// A curtain picture that cannot be saved: its name leads into a directory that does not exist.
	if (!withCover && !QFile::link(root() + "/missing/night-curtain.png", curtainPath()))
		return false;
	// The preparation's result is kept so that startPlugin still runs when it fails, as it does
	// without a cover.
	const bool prepared = prepareFixtures(root(), kHelperPort, kCapability);
	return startPlugin() && prepared;
}

bool ProbeStudio::addNightCover()
{
	QFile::remove(curtainPath());
	return prepareFixtures(root(), kHelperPort, kCapability) && effects_->attachSources();
}

bool ProbeStudio::startPlugin()
{
	// Releases any earlier engine and state before the new ones are made on the same journal path.
	stopPlugin();
	effects_ = std::make_unique<BroadcastEffects>(nullptr);
	state_ = std::make_unique<OwnershipState>(journalPath());
	authority_ = std::make_unique<Authority>();
	return effects_->attachSources();
}

void ProbeStudio::stopPlugin()
{
	// As OBS does before it unloads plug-ins: sources already removed finish their teardown, whose
	// signals still reach the engine's handlers, while the engine exists.
	waitForDestruction();
	authority_.reset();
	state_.reset();
	effects_.reset();
}

void ProbeStudio::restartObs()
{
	// OBS's close saves the collection and clears the scene data before the plug-in unloads.
	frontend::closeMainWindow();
	stopPlugin();
	// Read before resetObs, so the same collection is loaded again afterwards.
	const QString name = frontend::collectionName();
	resetObs();
	frontend::setCollectionDirectory(collectionDir.path());
	frontend::loadCollection(name);
}

void ProbeStudio::checkpoint(int32_t epoch)
{
	state_->checkpoint(readBack(*effects_), epoch, authority_->curtainOverride());
}

bool ProbeStudio::prepare(const QJsonObject &proposal, int32_t epoch)
{
	const ProposalKind *kind = proposalKindOf(proposal);
	return kind && writeAheadRecord(*state_, *effects_, *kind, proposal, epoch, authority_->curtainOverride());
}

void ProbeStudio::recover(int32_t &epoch, bool sourcesPrepared)
{
	// The authority gets back the curtain override that runRecovery returns after being handed the
	// current one.
	authority_->restoreCurtainOverride(
	    runRecovery(*state_, *effects_, epoch, authority_->curtainOverride(), sourcesPrepared));
}

void ProbeStudio::recordManualEffect(const QString &uuid, const QString &field, int32_t epoch,
				     std::optional<float> reportedVolume)
{
	noteManualEffect(*state_, *effects_, *authority_, uuid, field, reportedVolume);
	// The manual change is checkpointed at once under the given epoch.
	checkpoint(epoch);
}

bool ProbeStudio::waitForJournal()
{
	return QTest::qWaitFor([this] { return !state_->journal().isBusy(); }, kJournalTimeoutMs);
}

QJsonObject ProbeStudio::journalFile() const
{
	return readObject(journalPath());
}

QJsonObject ProbeStudio::operatorCheckpoint() const
{
	SourceRef scene = source(kProbeSceneName);
	// An empty object when the probe scene no longer exists.
	if (!scene)
		return QJsonObject();
	DataRef settings(obs_source_get_private_settings(scene.get()));
	return QJsonDocument::fromJson(obs_data_get_string(settings.get(), kOperatorCheckpointKey)).object();
}

void ProbeStudio::setOperatorCheckpoint(const QJsonObject &record)
{
	setOperatorCheckpointText(QJsonDocument(record).toJson(QJsonDocument::Compact));
}

void ProbeStudio::setOperatorCheckpointText(const QByteArray &text)
{
	SourceRef scene = source(kProbeSceneName);
	DataRef settings(obs_source_get_private_settings(scene.get()));
	obs_data_set_string(settings.get(), kOperatorCheckpointKey, text.constData());
}

void ProbeStudio::setJournalFile(const QJsonObject &record)
{
	QFile file(journalPath());
	// When the file cannot be opened nothing is written and the old contents stay.
	if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
		file.write(QJsonDocument(record).toJson(QJsonDocument::Compact));
}

} // namespace vt::test
