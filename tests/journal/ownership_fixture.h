// A probe-mode studio for the ownership tests: a fresh OBS with the "VT Probe" scene, the
// tagged music and room sources, the night cover and the grayscale filter as the plug-in makes
// them, an attached effects engine and an ownership state on a pilot root in a temporary
// directory, and an OBS restart that goes through the saved scene collection.
#pragma once

#include "controller/authority.h"
#include "controller/ownership_effects.h"
#include "effects/broadcast_effects.h"
#include "journal/ownership_state.h"

#include <QJsonObject>
#include <QString>
#include <QTemporaryDir>

#include <memory>

namespace vt::test {

class ProbeStudio {
public:
	ProbeStudio();
	~ProbeStudio();

	bool isValid() const { return rootDir.isValid() && collectionDir.isValid(); }
	QString root() const { return rootDir.path(); }
	QString journalPath() const { return root() + "/native-ownership.json"; }
	QString curtainPath() const { return root() + "/night-curtain.png"; }

	// Prepares the probe fixtures as the plug-in does for its helper (the "VT Probe" scene on
	// program, the music at volume 1 and audible, the room muted, the overlay graphic and the
	// hidden night cover), then starts the plug-in. True when the preparation and the effects'
	// attachment (which adds the grayscale filter) both succeeded. Without withCover the curtain
	// picture cannot be saved, so the preparation fails without a cover and the attachment stops
	// before the filter.
	bool build(bool withCover = true);
	// The preparation again once the picture can be saved, and the attachment after it.
	bool addNightCover();
	// Attaches a new effects engine to what OBS holds now and opens a new ownership state on the
	// pilot root, as a new Controller does.
	bool startPlugin();
	// OBS closes after saving the collection, the plug-in goes with it, OBS starts again and loads
	// the collection. The plug-in is not started again.
	void restartObs();

	BroadcastEffects &effects() { return *effects_; }
	OwnershipState &state() { return *state_; }
	// The curtain override the records carry, held as the Controller holds it.
	Authority &authority() { return *authority_; }

	// The ownership's steps as the Controller takes them: with what the effects read back, the
	// authority's curtain override, and the effects changes they ask for carried out.
	void checkpoint(int32_t epoch);
	// False for a proposal of no known kind, which execution never prepares.
	bool prepare(const QJsonObject &proposal, int32_t epoch);
	void recover(int32_t &epoch, bool sourcesPrepared = true);
	// An operator's change and the checkpoint after it.
	void recordManualEffect(const QString &uuid, const QString &field, int32_t epoch,
				std::optional<float> reportedVolume = std::nullopt);

	// Waits for the journal's worker to settle everything handed over.
	bool waitForJournal();
	QJsonObject journalFile() const;
	QJsonObject operatorCheckpoint() const;
	void setOperatorCheckpoint(const QJsonObject &record);
	void setOperatorCheckpointText(const QByteArray &text);
	void setJournalFile(const QJsonObject &record);

private:
	void stopPlugin();

	QTemporaryDir rootDir;
	QTemporaryDir collectionDir;
	std::unique_ptr<BroadcastEffects> effects_;
	std::unique_ptr<OwnershipState> state_;
	std::unique_ptr<Authority> authority_;
};

// A strong reference to the source of that name; null when there is none.
SourceRef source(const char *name);
double volumeOf(const char *name);
bool mutedOf(const char *name);

} // namespace vt::test
