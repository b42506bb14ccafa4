// An armed Controller for the fuzz targets that talk to it (the helper's output, the driver's
// requests): probe mode on real libobs, its sources prepared, its ownership recovered, a helper
// marked online (none runs), ticked by hand under an injected clock. Arming takes OBS sources and a
// journal record, far too slow for every input, so it happens once, and each input starts from the
// armed state put back: the Controller's and the ownership's own fields restored, and everything
// that cannot be put back from here (OBS itself, the effects' restore baseline, a failed journal)
// compared with how it was armed; any difference arms a new Controller on a fresh OBS.
#pragma once

#include "controller/controller.h"
#include "controller/event_log.h"
#include "controller/ownership_effects.h"
#include "fixtures/bindings.h"
#include "fuzz_support.h"
#include "obs_test_runtime.h"
#include "plugin_fixture.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>

#include <cstdio>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace vt {

// Everything of the Controller that an input can change, for the rig to look at and put back.
struct ControllerProbe {
	struct Fields {
		QString statusText;
		QString sessionId;
		QByteArray helperReadBuffer;
		int64_t lastHeartbeatMs;
		int64_t restartAtMs;
		int64_t killAtMs;
		int32_t launchAttempts;
		int32_t epoch;
		bool epochExhausted;
		int32_t helperPort;
		bool holdActive;
		bool curtainOverride;
		bool closing;
		bool helperOnline;
		bool heartbeatFault;
		bool ownershipFailureLatched;
		QJsonObject pendingDurableAck;
		int64_t applyPauseUntilMs;
		QString helperCapability;
		QList<QJsonObject> pendingProposals;
	};

	static Fields save(const Controller &c)
	{
		return Fields{c.statusText,
			      c.sessionId,
			      c.helperReadBuffer,
			      c.lastHeartbeatMs,
			      c.restartAtMs,
			      c.killAtMs,
			      c.launchAttempts,
			      c.authority.epoch_,
			      c.authority.exhausted_,
			      c.helperPort,
			      c.authority.held_,
			      c.authority.curtainOverride_,
			      c.closing,
			      c.helperOnline,
			      c.heartbeatFault,
			      c.ownershipFailureLatched,
			      c.pendingDurableAck,
			      c.applyPauseUntilMs,
			      c.helperCapability,
			      c.pendingProposals};
	}

	static void restore(Controller &c, const Fields &f)
	{
		c.statusText = f.statusText;
		c.sessionId = f.sessionId;
		c.helperReadBuffer = f.helperReadBuffer;
		c.lastHeartbeatMs = f.lastHeartbeatMs;
		c.restartAtMs = f.restartAtMs;
		c.killAtMs = f.killAtMs;
		c.launchAttempts = f.launchAttempts;
		c.authority.epoch_ = f.epoch;
		c.authority.exhausted_ = f.epochExhausted;
		c.helperPort = f.helperPort;
		c.authority.held_ = f.holdActive;
		c.authority.curtainOverride_ = f.curtainOverride;
		c.closing = f.closing;
		c.helperOnline = f.helperOnline;
		c.heartbeatFault = f.heartbeatFault;
		c.ownershipFailureLatched = f.ownershipFailureLatched;
		c.pendingDurableAck = f.pendingDurableAck;
		c.applyPauseUntilMs = f.applyPauseUntilMs;
		c.helperCapability = f.helperCapability;
		c.pendingProposals = f.pendingProposals;
	}

	static QString &sessionId(Controller &c) { return c.sessionId; }
	static QByteArray &helperReadBuffer(Controller &c) { return c.helperReadBuffer; }
	static QList<QJsonObject> &pendingProposals(Controller &c) { return c.pendingProposals; }
	static bool &helperOnline(Controller &c) { return c.helperOnline; }
	static bool &curtainOverride(Controller &c) { return c.authority.curtainOverride_; }
	static int32_t &helperPort(Controller &c) { return c.helperPort; }
	static QString &helperCapability(Controller &c) { return c.helperCapability; }
	static OwnershipState &ownership(Controller &c) { return c.ownership; }
	static BroadcastEffects &effects(Controller &c) { return c.effects; }
	static uint32_t manualEffectsInFlight(const Controller &c) { return c.manualEffectsInFlight.load(); }
	static bool helperRuns(const Controller &c) { return c.helper.exists(); }
	// The driver socket without start(): that would also launch the helper and start the tick timer.
	static bool listen(Controller &c)
	{
		QLocalServer::removeServer(c.serverName);
		c.driverServer.setSocketOptions(QLocalServer::UserAccessOption);
		return c.driverServer.listen(c.serverName);
	}
};

} // namespace vt

namespace vt::fuzz {

inline constexpr const char *kSession = "session";
inline constexpr int64_t kStartMs = 1765000000000;

// The ownership's own fields (its journal aside).
struct OwnershipFields {
	std::optional<float> musicBaseline;
	QString musicUuid;
	bool armed;
	bool failed;
	CompletedProposals completed;
	QString waiting;
	QString reason;
	QJsonObject recoveryResult;
	int32_t manualRevision;
	QJsonObject expectedBinding;

	static OwnershipFields save(const OwnershipState &o)
	{
		return OwnershipFields{o.musicBaseline,  o.musicUuid,      o.armed,  o.failed,
				       o.completed,      o.waiting,        o.reason, o.recoveryResult,
				       o.manualRevision, o.expectedBinding};
	}

	void restore(OwnershipState &o) const
	{
		o.musicBaseline = musicBaseline;
		o.musicUuid = musicUuid;
		o.armed = armed;
		o.failed = failed;
		o.completed = completed;
		o.waiting = waiting;
		o.reason = reason;
		o.recoveryResult = recoveryResult;
		o.manualRevision = manualRevision;
		o.expectedBinding = expectedBinding;
	}
};

class ControllerRig {
public:
	explicit ControllerRig(const QString &name) : scratch(scratchDirectory(name)), clock(kStartMs) { arm(); }

	Controller &c() { return *controller; }
	OwnershipState &ownership() { return ControllerProbe::ownership(c()); }
	BroadcastEffects &effects() { return ControllerProbe::effects(c()); }
	test::ManualClock &manualClock() { return clock; }
	QString root() const { return rootPath; }
	// The hash of the one valid picture in the artwork cache.
	QByteArray artworkHash() const { return artwork; }

	// Back to the armed state, before each input. needsNewController: the input did something whose
	// traces the rig cannot see (a save told to fail that may not have happened yet).
	void reset(bool needsNewController = false)
	{
		settleAll();
		if (!needsNewController && fingerprint() != armedFingerprint) {
			restoreObs();
			settleAll();
		}
		if (qEnvironmentVariableIsSet("VT_FUZZ_DEBUG") && fingerprint() != armedFingerprint)
			fprintf(stderr, "ARMED %s\nNOW %s\n", qPrintable(text(armedFingerprint)),
				qPrintable(text(fingerprint())));
		if (needsNewController || ownership().journal().hasFailed() || ControllerProbe::helperRuns(c()) ||
		    fingerprint() != armedFingerprint) {
			++rebuilds;
			arm();
			return;
		}
		ControllerProbe::restore(c(), armedFields);
		armedOwnership.restore(ownership());
		ownership().journal().setWriteDelay(0);
		clock.set(kStartMs);
		QFile::remove(eventsPath());
		test::clearLog();
	}

	// Everything the Controller started settled: queued reports of manual changes delivered, the
	// journal idle.
	void settleAll()
	{
		for (;;) {
			QCoreApplication::sendPostedEvents();
			settle(ownership().journal());
			if (ControllerProbe::manualEffectsInFlight(c()) == 0)
				break;
			pauseBriefly();
		}
		QCoreApplication::sendPostedEvents();
	}

	// The event log lines written since the last call.
	QList<QJsonObject> newEvents()
	{
		QList<QJsonObject> events;
		QFile file(eventsPath());
		if (!file.open(QIODevice::ReadOnly))
			return events;
		if (file.size() < eventsRead)
			eventsRead = 0; // a new input's log
		file.seek(eventsRead);
		while (!file.atEnd()) {
			const QByteArray line = file.readLine();
			if (!line.endsWith('\n'))
				break;
			eventsRead = file.pos();
			events.append(QJsonDocument::fromJson(line).object());
		}
		return events;
	}

	int rebuildCount() const { return rebuilds; }

private:
	// What executed proposals change, put back as the Controller does its own changes (so the
	// effects engine takes the signals for its own): volumes, mutes, enabled states, the items'
	// visibility and order, artwork items gone, the restore baseline. reset() compares the result.
	void restoreObs()
	{
		const QJsonObject armed = armedFingerprint.value("collection").toObject();
		c().setApplyingEffects(true);
		for (const QJsonValue &value : armed.value("sources").toArray()) {
			const QJsonObject state = value.toObject();
			SourceRef source = sourceByUuid(state.value("uuid").toString());
			if (!source)
				continue;
			obs_source_set_volume(source.get(), float(state.value("volume").toDouble()));
			obs_source_set_muted(source.get(), state.value("muted").toBool());
			obs_source_set_enabled(source.get(), state.value("enabled").toBool());
		}
		for (const QJsonValue &value : armed.value("scenes").toArray()) {
			const QJsonObject state = value.toObject();
			SourceRef source = sourceByUuid(state.value("uuid").toString());
			obs_scene_t *scene = obs_scene_from_source(source.get());
			if (!scene)
				continue;
			for (const QJsonValue &filterValue : state.value("filters").toArray()) {
				const QJsonObject filterState = filterValue.toObject();
				SourceRef filter(obs_source_get_filter_by_name(
				    source.get(), filterState.value("name").toString().toUtf8().constData()));
				if (filter)
					obs_source_set_enabled(filter.get(), filterState.value("enabled").toBool());
			}
			const QJsonArray items = state.value("items").toArray();
			QSet<qint64> armedIds;
			for (const QJsonValue &item : items)
				armedIds.insert(item.toObject().value("id").toInteger());
			std::vector<obs_sceneitem_t *> extra;
			std::pair<QSet<qint64> *, std::vector<obs_sceneitem_t *> *> lookup{&armedIds, &extra};
			obs_scene_enum_items(
			    scene,
			    [](obs_scene_t *, obs_sceneitem_t *item, void *param) {
				    auto *found =
					static_cast<std::pair<QSet<qint64> *, std::vector<obs_sceneitem_t *> *> *>(
					    param);
				    if (!found->first->contains(obs_sceneitem_get_id(item))) {
					    obs_sceneitem_addref(item);
					    found->second->push_back(item);
				    }
				    return true;
			    },
			    &lookup);
			for (obs_sceneitem_t *item : extra) {
				obs_sceneitem_remove(item);
				obs_sceneitem_release(item);
			}
			for (qsizetype i = 0; i < items.size(); ++i) {
				const QJsonObject itemState = items.at(i).toObject();
				obs_sceneitem_t *item =
				    obs_scene_find_sceneitem_by_id(scene, itemState.value("id").toInteger());
				if (!item)
					continue;
				obs_sceneitem_set_visible(item, itemState.value("visible").toBool());
				obs_sceneitem_set_order_position(item, int(i));
			}
		}
		effects().unwatchArtworkSource();
		effects().importBaseline(armedFingerprint.value("baseline").toObject());
		c().setApplyingEffects(false);
		test::waitForDestruction();
	}

	QString eventsPath() const { return eventLogPath(rootPath); }

	// What an input may change that restoring the fields does not put back. Left out: the operator
	// checkpoint stored on the scene, read only by a recovery, which an armed ownership never runs
	// again; and a scene's settings, where OBS saves a copy of its items (compared as they are) and
	// the counter that numbers new ones.
	QJsonObject fingerprint()
	{
		return QJsonObject{{"collection", collectionWithoutCheckpoint(false)},
				   {"effects", effects().readEffects()},
				   {"baseline", effects().exportBaseline()},
				   {"tracked", effects().trackedSourceCount()}};
	}

	void arm()
	{
		if (controller) {
			settleAll();
			controller.reset();
			test::waitForDestruction();
		}
		if (!rootPath.isEmpty())
			QDir(rootPath).removeRecursively();
		rootPath = QStringLiteral("%1/armed-%2").arg(scratch).arg(rebuilds);
		QDir().mkpath(rootPath + QStringLiteral("/artwork-cache"));
		test::resetObs();
		setIntegrationConfig(rootPath, false, {});
		// Probe mode needs two audio sources: the music and the room sound.
		for (const char *name : {"/tone.wav", "/room-tone.wav"}) {
			QFile file(rootPath + name);
			file.open(QIODevice::WriteOnly);
		}
		writeArtwork();
		clock.set(kStartMs);
		controller = std::make_unique<Controller>(rootPath);
		ControllerProbe::sessionId(c()) = kSession;
		ControllerProbe::helperPort(c()) = 4321;
		ControllerProbe::helperCapability(c()) = "cap";
		c().handleCommand({{"op", "prepare"}});
		int32_t epoch = c().currentEpoch();
		ControllerProbe::curtainOverride(c()) =
		    runRecovery(ownership(), effects(), epoch, ControllerProbe::curtainOverride(c()));
		ControllerProbe::helperOnline(c()) = true;
		settleAll();
		if (!ownership().armed || ownership().failed)
			fail("the rig arms its Controller", ownership().reason);
		armedFields = ControllerProbe::save(c());
		armedOwnership = OwnershipFields::save(ownership());
		armedFingerprint = fingerprint();
		QFile::remove(eventsPath());
		eventsRead = 0;
		test::clearLog();
	}

	// One picture that passes every check of the artwork cache, so that artwork proposals can
	// succeed.
	void writeArtwork()
	{
		QImage image(64, 64, QImage::Format_RGB32);
		image.fill(Qt::darkCyan);
		QByteArray bytes;
		{
			QBuffer buffer(&bytes);
			buffer.open(QIODevice::WriteOnly);
			image.save(&buffer, "JPEG");
		}
		artwork = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
		QFile file(rootPath + QStringLiteral("/artwork-cache/") + QString::fromLatin1(artwork) +
			   QStringLiteral(".jpg"));
		if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
			fail("the rig writes its artwork", file.fileName());
	}

	QString scratch;
	QString rootPath;
	test::ManualClock clock;
	std::unique_ptr<Controller> controller;
	ControllerProbe::Fields armedFields;
	OwnershipFields armedOwnership;
	QJsonObject armedFingerprint;
	QByteArray artwork;
	qint64 eventsRead = 0;
	int rebuilds = 0;
};

} // namespace vt::fuzz
