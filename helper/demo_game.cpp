/*
 * Runs a fixed script of proposals, one step at a time. start resets to step 0 and proposes it;
 * each proposal's id goes into stepIds and arms ackTimer. An ack for any of those ids, or the
 * timer running out, calls advance, which moves to the next step and, while free, waits paceMs on
 * paceTimer before proposing it. Losing authority stops both timers, and regaining it or an epoch
 * change proposes the current step again under a new id. The artwork step renders and caches its
 * picture just before it goes out, and a step that cannot be built is skipped.
 */
#include "demo_game.h"

#include "artwork_cache.h"
#include "message_channel.h"

namespace {

// Builds a step whose one key besides "action" is named by key and carries value, e.g.
// musicLevel("gain", 0.5) adds gain 0.5.
QJsonObject musicLevel(const char *key, double value)
{
	return QJsonObject{{QStringLiteral("action"), QString()}, {QLatin1String(key), value}};
}

QJsonObject phase(bool night, const char *mode)
{
	return QJsonObject{{QStringLiteral("action"), QStringLiteral("phase")},
			   {QStringLiteral("night"), night},
			   {QStringLiteral("mode"), QLatin1String(mode)},
			   {QStringLiteral("standby"), false}};
}

} // namespace

DemoGame::DemoGame(const QString &root, int paceMs, Proposer proposer, QObject *parent)
    : QObject(parent), root(root), proposer(std::move(proposer))
{
	script = {
	    musicLevel("volume", 0.8),
	    // Night falls with the table in view (gray), then the curtain closes over it.
	    phase(true, "open"),
	    phase(true, "closed"),
	    QJsonObject{{QStringLiteral("action"), QStringLiteral("privacy")}},
	    QJsonObject{{QStringLiteral("action"), QStringLiteral("artwork")}}, // hash filled when sent
	    musicLevel("gain", 0.5),
	    phase(false, "open"),
	    musicLevel("gain", 1.0),
	};
	ackTimer.setSingleShot(true);
	ackTimer.setInterval(kAckTimeoutMs);
	// kAckTimeoutMs (12 s) is past kExpiresAfterMs (10 s), so when this fires the plug-in will not
	// run the step any more; the log names only the last id sent.
	connect(&ackTimer, &QTimer::timeout, this, [this] {
		StdoutChannel::diagnostic(
		    QStringLiteral("demo: no ack for %1, moving on").arg(stepIds.value(stepIds.size() - 1)));
		advance();
	});
	paceTimer.setSingleShot(true);
	paceTimer.setInterval(paceMs);
	connect(&paceTimer, &QTimer::timeout, this, &DemoGame::proposeCurrentStep);
}

void DemoGame::start(bool isFree)
{
	if (running) {
		StdoutChannel::diagnostic(QStringLiteral("demo: already running"));
		return;
	}
	running = true;
	free = isFree;
	// stepIds is emptied so an ack for an earlier run's proposal cannot complete a step of this
	// one.
	step = 0;
	stepIds.clear();
	StdoutChannel::diagnostic(QStringLiteral("demo: starting (%1 steps)").arg(script.size()));
	if (!free)
		StdoutChannel::diagnostic(QStringLiteral("demo: waiting for an authority message without HOLD"));
	proposeCurrentStep();
}

void DemoGame::stop()
{
	running = false;
	ackTimer.stop();
	paceTimer.stop();
}

void DemoGame::authorityChanged(bool isFree, bool epochChanged)
{
	// Kept so a change from HOLD to free can be told apart from a repeated free message.
	const bool wasFree = free;
	free = isFree;
	if (!running)
		return;
	if (!free) {
		// The plug-in dropped its queue; whatever we have in flight is re-sent once it is free.
		ackTimer.stop();
		paceTimer.stop();
		StdoutChannel::diagnostic(QStringLiteral("demo: waiting for the plug-in to leave HOLD"));
		return;
	}
	// A repeated free message with the same epoch changes nothing: the proposal in flight and its
	// ack timer stay as they are.
	if (!wasFree || epochChanged) {
		// A proposal stamped with an older epoch will be refused: send the step again.
		ackTimer.stop();
		paceTimer.stop();
		// The new id is appended and the older ids stay in stepIds, so an ack for any copy
		// completes the step.
		proposeCurrentStep();
	}
}

void DemoGame::acknowledged(const QString &id)
{
	// advance clears stepIds, so a second ack for the same step does nothing.
	if (!running || !stepIds.contains(id))
		return;
	advance();
}

void DemoGame::advance()
{
	ackTimer.stop();
	stepIds.clear();
	++step;
	// The script holds 8 steps; step reaching 8 ends the game.
	if (step >= script.size()) {
		running = false;
		StdoutChannel::diagnostic(QStringLiteral("demo-finished"));
		return;
	}
	// While on HOLD no timer runs; authorityChanged proposes this step once the plug-in is free
	// again.
	if (free)
		paceTimer.start();
}

void DemoGame::proposeCurrentStep()
{
	if (!running || !free)
		return;
	QString error;
	const QJsonObject keys = stepKeys(step, &error);
	// Only the artwork step can come back empty, when the cache cannot store the picture.
	if (keys.isEmpty()) {
		StdoutChannel::diagnostic(QStringLiteral("demo: skipping step %1: %2").arg(step + 1).arg(error));
		advance();
		return;
	}
	stepIds.append(proposer(keys));
	ackTimer.start();
}

QJsonObject DemoGame::stepKeys(int index, QString *error)
{
	// A copy, so the hash never lands in script and each artwork proposal renders and stores the
	// picture anew.
	QJsonObject keys = script.at(index);
	if (keys.value(QStringLiteral("action")).toString() == QLatin1String("artwork")) {
		// The picture must be in the cache before the plug-in is asked to show it.
		const QString hash = ArtworkCache::store(root, ArtworkCache::renderDemoArtwork(), error);
		if (hash.isEmpty())
			return QJsonObject();
		keys.insert(QStringLiteral("hash"), hash);
	}
	return keys;
}
