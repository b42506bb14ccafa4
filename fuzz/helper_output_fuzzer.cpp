// The helper's stdout as the Controller reads it: arbitrary bytes through the read buffer, the line
// cut of readHelperPipes and handleHelperMessage on every tick, then the due proposals executed, on
// an armed Controller with an injected clock.
//
// Input: byte 0 chooses the authority the bytes meet (bit 0: "resume" first, so no HOLD; bit 1,
// while held: the operator has taken the curtain over), byte 1 the size of each read (0: all in
// one), the rest is what the helper wrote. "$ARTWORK$" stands for the hash of the one valid picture
// in the cache and "$EPOCH$" for the epoch at the start.
//
// Checked after every tick: the epoch never goes down; the queue holds at most 64 proposals, each
// id at most 128 characters; no proposal executes under HOLD but a privacy one while the curtain is
// not taken over, and under HOLD nothing OBS shows changes but the cover closing for it; an
// executed proposal carried the epoch of its execution and had not expired; no id executes twice.
#include "controller_rig.h"

#include <QJsonArray>

#include <memory>

using namespace vt;
using namespace vt::fuzz;

namespace {

constexpr int kTickMs = 50;
constexpr int kTicksAfterInput = 8;
constexpr qsizetype kMaxQueue = 64;
constexpr qsizetype kMaxIdLength = 128;

// Never destroyed: the process ends with exit(), after the plug-in's static tables are gone.
ControllerRig *rig = nullptr;

// Every proposal of this session among the complete lines, by id: what an executed id may have been.
QHash<QString, QList<QJsonObject>> proposalsById(const QByteArray &bytes)
{
	QHash<QString, QList<QJsonObject>> found;
	qsizetype start = 0;
	for (qsizetype end; (end = bytes.indexOf('\n', start)) >= 0; start = end + 1) {
		const QJsonObject message = QJsonDocument::fromJson(bytes.sliced(start, end - start)).object();
		if (message.value("session").toString() == QLatin1String(kSession) &&
		    message.value("type").toString() == QLatin1String("propose"))
			found[message.value("id").toString()].append(message);
	}
	return found;
}

QJsonObject withoutCover(QJsonObject effects)
{
	effects.remove("cover");
	return effects;
}

struct Run {
	QHash<QString, QList<QJsonObject>> proposals;
	QSet<QString> executed;
	bool held = true;
	int32_t epoch = 0;

	void tick()
	{
		Controller &c = rig->c();
		const bool heldBefore = c.isHeld();
		const bool overrideBefore = ControllerProbe::curtainOverride(rig->c());
		const QJsonObject effectsBefore = rig->effects().readEffects();
		rig->manualClock().advance(kTickMs);
		c.tick();
		rig->settleAll();

		VT_FUZZ_CHECK(c.currentEpoch() >= epoch,
			      QStringLiteral("epoch %1 after %2").arg(c.currentEpoch()).arg(epoch));
		epoch = c.currentEpoch();
		const QList<QJsonObject> &queue = ControllerProbe::pendingProposals(c);
		VT_FUZZ_CHECK(queue.size() <= kMaxQueue, QStringLiteral("%1 queued").arg(queue.size()));
		for (const QJsonObject &pending : queue)
			VT_FUZZ_CHECK(pending.value("id").toString().size() <= kMaxIdLength, text(pending));

		bool privacyUnderHold = false;
		for (const QJsonObject &event : rig->newEvents()) {
			const QString name = event.value("event").toString();
			if (name == QLatin1String("hold"))
				held = true;
			else if (name == QLatin1String("operator-resume"))
				held = false;
			if (name != QLatin1String("executed"))
				continue;
			const QString id = event.value("id").toString();
			VT_FUZZ_CHECK(!executed.contains(id), text(event));
			executed.insert(id);
			const QList<QJsonObject> candidates = proposals.value(id);
			VT_FUZZ_CHECK(!candidates.isEmpty(), text(event));
			bool anyPrivacy = false;
			bool epochMatches = false;
			bool inTime = false;
			for (const QJsonObject &p : candidates) {
				const bool privacy = p.value("action").toString() == QLatin1String("privacy");
				anyPrivacy = anyPrivacy || privacy;
				epochMatches =
				    epochMatches || p.value("epoch").toInt(-1) == event.value("epoch").toInt();
				inTime = inTime || event.value("at").toDouble() <= p.value("expires").toDouble(0);
			}
			VT_FUZZ_CHECK(epochMatches, text(event));
			VT_FUZZ_CHECK(inTime, text(event));
			if (held) {
				VT_FUZZ_CHECK(!overrideBefore,
					      QStringLiteral("executed over a taken curtain: ") + text(event));
				VT_FUZZ_CHECK(anyPrivacy, QStringLiteral("executed under HOLD: ") + text(event));
				privacyUnderHold = true;
			}
		}
		VT_FUZZ_CHECK(held == c.isHeld(),
			      QStringLiteral("HOLD is %1, the log says %2").arg(c.isHeld()).arg(held));

		// What OBS shows, independent of the log: a HOLD keeps it as it was, except that a privacy
		// proposal may close the cover.
		if (heldBefore) {
			const QJsonObject effectsAfter = rig->effects().readEffects();
			if (privacyUnderHold) {
				VT_FUZZ_CHECK(withoutCover(effectsAfter) == withoutCover(effectsBefore),
					      text(effectsBefore) + QStringLiteral(" -> ") + text(effectsAfter));
				VT_FUZZ_CHECK(effectsAfter.value("cover").toBool(), text(effectsAfter));
			} else {
				VT_FUZZ_CHECK(effectsAfter == effectsBefore,
					      text(effectsBefore) + QStringLiteral(" -> ") + text(effectsAfter));
			}
		}
	}
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	startProcess(argc, argv);
	rig = new ControllerRig(QStringLiteral("helper-output"));
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 2)
		return -1;
	rig->reset();
	Controller &c = rig->c();
	const uint8_t flags = data[0];
	const qsizetype readSize = data[1];

	if (flags & 1) {
		c.handleCommand({{"op", "resume"}});
		rig->settleAll();
		VT_FUZZ_CHECK(!c.isHeld(), QStringLiteral("resume on the armed rig: ") + rig->ownership().reason);
	} else if (flags & 2) {
		ControllerProbe::curtainOverride(rig->c()) = true;
	}
	rig->newEvents();

	QByteArray bytes(reinterpret_cast<const char *>(data) + 2, qsizetype(size) - 2);
	bytes = substitute(bytes, "ARTWORK", rig->artworkHash());
	bytes = substitute(bytes, "EPOCH", QByteArray::number(c.currentEpoch()));

	Run run;
	run.proposals = proposalsById(bytes);
	run.held = c.isHeld();
	run.epoch = c.currentEpoch();
	const qsizetype step = readSize == 0 ? qMax<qsizetype>(bytes.size(), 1) : readSize;
	for (qsizetype at = 0; at < bytes.size(); at += step) {
		ControllerProbe::helperReadBuffer(c).append(bytes.sliced(at, qMin(step, bytes.size() - at)));
		run.tick();
	}
	for (int i = 0; i < kTicksAfterInput; ++i) {
		if (ControllerProbe::pendingProposals(c).isEmpty())
			break;
		run.tick();
	}
	return 0;
}
