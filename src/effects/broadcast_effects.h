// The effects engine: the one object through which the plug-in knows which OBS objects it acts on
// (tracked audio sources, the grayscale filter, the camera scene, the night cover, the artwork on
// show), the restore baseline of what a day phase puts back, and the OBS signal handlers that notice
// an operator's change of an owned effect. Used on its owner's (the Controller's, OBS UI) thread
// only; the signal handlers may run on any OBS thread and touch nothing but the owner's atomic flag
// and its thread-safe report (OwnedChangeSink).
#pragma once

#include "base/obs_ref.h"
#include "effects/baseline_capture.h"
#include "effects/owned_change_sink.h"
#include "fixtures/bindings.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace vt {

class PrivacyOnAirCheck;

inline constexpr const char *kNightOwnerTag = "vantorra.broadcast.night.v1";
inline constexpr const char *kArtworkOwnerTag = "vantorra.broadcast.artwork.v1";
inline constexpr const char *kArtworkNamePrefix = "VT Broadcast Artwork ";
inline constexpr const char *kNightCurtainUuid = "night-curtain"; // the report uuid of cover changes

// One change of the owned state: which object (uuid, "night-curtain" for the camera scene's items)
// and what of it (the report's field).
struct OwnedDifference {
	QString uuid;
	QString field;
	std::optional<float> volume; // the volume read, for a "volume" difference
	QString value;               // which of the object's values: a key of the owned state
};

struct MuteTarget {
	std::shared_ptr<obs_weak_source_t> source; // weak reference, shared so the map stays copyable
	std::optional<bool> savedMuted;
};

class BroadcastEffects {
public:
	// owner: told of the operator's changes, asked about the plug-in's own; null watches nothing.
	explicit BroadcastEffects(OwnedChangeSink *owner);
	~BroadcastEffects();
	BroadcastEffects(const BroadcastEffects &) = delete;
	BroadcastEffects &operator=(const BroadcastEffects &) = delete;

	// Attachment and the manual-change watch.
	bool attachSources();
	void detachSources();
	void watchArtworkSource(obs_source_t *source);
	void unwatchArtworkSource();

	// Effects; each returns the effects object of readEffects() with "success".
	QJsonObject applyPrivacy();
	QJsonObject applyPhase(bool night, const QString &mode, bool standby);
	QJsonObject applyArtwork(const QString &root, const QString &hash);

	// Restore baseline.
	void captureBaseline(const BaselineCapture &capture);
	QJsonObject exportBaseline() const;
	void importBaseline(const QJsonObject &baseline);
	void adoptManualChange(const QString &uuid, const QString &field);

	// What OBS shows of everything the engine owns.
	QJsonObject readEffects() const;

	// The owned state, compared by value. expectCurrentState takes what OBS shows now as what it
	// should show (after the plug-in's own changes); compareOwnedState returns each difference
	// from it once and then expects what it saw. Both on the engine's (UI) thread.
	void expectCurrentState();
	std::vector<OwnedDifference> compareOwnedState();
	// Compares and reports every difference to the Controller as an operator's change.
	void checkOwnedState();
	// From an OBS signal on any thread: a check soon on the engine's thread, one for a burst.
	void promptCheck();
	// The curtain or the night is expected on air (the cover shown, or the grayscale on).
	bool curtainRequired() const;
	// Privacy or a closed night is wanted: whatever OBS shows, the audience must see the curtain.
	// Set by the effects that close or open it; before any of them, the cover as last expected.
	bool coverWanted() const;
	// A closed night is in force: its silence and its grayscale state are wanted whatever the
	// operator does until the day. After a restart, before any phase said so, a wanted curtain over
	// a night's recorded mutes.
	bool closedNightWanted() const;
	// Puts back what a wanted curtain and a closed night must show and sound like (leaving HOLD
	// does so): the curtain on air, every tracked source muted, the grayscale off; and holds the
	// program to it afresh, so that a difference still open is found again. The reason when it
	// cannot, "" when done or when nothing is wanted.
	QString reestablishIntent();
	// Mutes these tracked sources (UUIDs) as the plug-in's own change; whether each reads back so.
	bool muteTracked(const QStringList &uuids);
	// Why the curtain just applied reaches the audience only late ("" when it does not); once.
	QString takeCoverProblem() { return std::exchange(coverProblem, QString()); }
	// While the cover is shown on the program, the program output itself is checked against the
	// curtain (and the artwork over it): what no object's state shows. The measurement of a program
	// that did not show it, once per episode.
	std::optional<QString> takeOnAirFinding();
	bool onAirChecked() const;

	int trackedSourceCount() const { return int(mutes.size()); }
	// The restore baseline as recorded now (empty = nothing recorded).
	std::optional<bool> savedMuteOf(const QString &uuid) const;
	std::optional<bool> savedFilterState() const { return savedFilterEnabled; }
	std::optional<bool> savedCoverState() const { return savedCoverVisible; }

private:
	struct OwnedValue {
		QString uuid;
		QString field;
		QJsonValue value;
		bool operator==(const OwnedValue &other) const
		{
			return uuid == other.uuid && field == other.field && value == other.value;
		}
	};
	using OwnedMap = QMap<QString, OwnedValue>;
	bool attachOwnedSources();
	OwnedMap readOwnedState() const;
	void readItemState(OwnedMap &state, const QString &prefix, const QString &uuid, obs_scene_t *scene,
			   obs_source_t *source, bool isCover) const;
	// Arms the on-air check for what the program must show while the curtain is wanted, or disarms
	// it.
	void updateOnAirExpectation();
	bool expectedCoverVisible() const;
	void disarmOnAir();
	// Mutes these tracked sources; whether each reads back so.
	bool muteSources(const QStringList &uuids);
	// Mutes every tracked source and, for a closed night known as such, turns the grayscale off;
	// whether OBS reads back so.
	bool silenceClosedNight();

	// Every watched signal only asks for a comparison: OBS emits the same signals for its own
	// recomputations and for a Cancel that changes nothing.
	static void onWatchedSignal(void *data, calldata_t *cd);

	// The signals watched on each kind of owned object.
	struct Watch {
		const char *signal;
		signal_callback_t handler;
	};
	static const std::vector<Watch> kAudioSignals;
	static const std::vector<Watch> kCoverSignals;
	static const std::vector<Watch> kSceneSignals;
	static const std::vector<Watch> kGrayscaleSignals;
	static const std::vector<Watch> kArtworkSignals;
	static bool watches(obs_weak_source_t *weak, obs_source_t *source);
	void connectSignals(obs_source_t *source, const std::vector<Watch> &table, bool connect);
	// Watches current from now on, and no longer what watched named before, if that was another.
	void rewatch(WeakSourceRef &watched, obs_source_t *current, const std::vector<Watch> &table);
	void unwatch(WeakSourceRef &watched, const std::vector<Watch> &table);

	OwnedChangeSink *controller;
	QMap<QString, MuteTarget> mutes; // ascending UUID order
	WeakSourceRef grayscaleFilter;
	WeakSourceRef cameraScene;
	WeakSourceRef nightCover;
	WeakSourceRef artworkSource;
	std::optional<bool> savedFilterEnabled;
	std::optional<bool> savedCoverVisible;
	std::optional<bool> coverIntent;
	std::optional<bool> closedNightIntent; // set by each phase; unknown after a start
	QString coverProblem;
	QString curtainFile; // the cover's picture, remembered for when the cover is gone
	OwnedMap expectedState;
	uint64_t expectedGeneration = 0;
	bool expectationSet = false;
	std::atomic<bool> comparePending{false};
	// Context of the queued checks: they go with the engine.
	QObject promptContext;
	std::unique_ptr<PrivacyOnAirCheck> onAir; // made when first needed
	QByteArray onAirExpected;                 // what it was last armed for
};

} // namespace vt
