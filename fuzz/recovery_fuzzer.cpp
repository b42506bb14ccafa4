// Recovery's input: arbitrary journal file content and operator checkpoint text through the
// journal's load (a new OwnershipState reading the file), chooseRecoveryBase, validateRecoveryBase
// and OwnershipState::recover, on a probe-mode studio in real OBS.
//
// Input: byte 0 bit 0 leaves the journal file out, bit 1 the operator checkpoint, bit 2 tells
// recovery the sources' preparation failed, bits 4-6 pick the epoch before recovery; then the
// journal file, and after the first "\n#checkpoint\n" the checkpoint text. "$SCENE$", "$COVER$",
// "$MUSIC$", "$ROOM$", "$FILTER$" and "$COLLECTION$" stand for what OBS has now.
//
// Checked: the epoch never goes down, and a taken-over record's epoch is left behind; a refused or
// deferred recovery changes nothing in OBS (the whole collection, the operator checkpoint included,
// and the effects readback) but the cover it closes for a set-aside or refused record of unknown
// outcome, and leaves the journal file as it was; validateRecoveryBase answers with "valid" and,
// when valid, with counters recovery can carry on; chooseRecoveryBase returns one of its documented
// shapes.
#include "fuzz_support.h"
#include "obs_test_runtime.h"
#include "ownership_fixture.h"
#include "plugin_fixture.h"

#include "effects/broadcast_effects.h"
#include "fixtures/bindings.h"
#include "journal/recovery.h"
#include "journal/recovery_validation.h"
#include "proposals/proposal_kinds.h"

#include <obs-frontend-api.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>
#include <limits>
#include <memory>

using namespace vt;
using namespace vt::fuzz;

namespace {

constexpr int32_t kInt32Max = std::numeric_limits<int32_t>::max();
constexpr int32_t kEpochs[8] = {0, 1, 7, 1000, 65536, kInt32Max - 2, kInt32Max - 1, kInt32Max};
const QByteArray kCheckpointMark = QByteArrayLiteral("\n#checkpoint\n");

// Released only by build(): the process ends with exit(), after the plug-in's static tables are gone.
test::ProbeStudio *studio = nullptr;
QHash<QByteArray, QByteArray> placeholders;
QJsonObject builtCollection;

QByteArray uuidOf(const char *name)
{
	return obs_source_get_uuid(test::source(name).get());
}

QByteArray fileBytes(const QString &path)
{
	QFile file(path);
	return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<absent>");
}

void build()
{
	delete studio;
	studio = new test::ProbeStudio();
	if (!studio->isValid() || !studio->build())
		fail("the probe studio is built");
	SourceRef scene = test::source(kProbeSceneName);
	SourceRef filter(obs_source_get_filter_by_name(scene.get(), kGrayscaleFilterName));
	placeholders = {{"SCENE", uuidOf(kProbeSceneName)},
			{"COVER", uuidOf(kNightCoverName)},
			{"MUSIC", uuidOf(kProbeMusicName)},
			{"ROOM", uuidOf(kProbeRoomAudioName)},
			{"FILTER", obs_source_get_uuid(filter.get())},
			{"COLLECTION", test::frontend::collectionName().toUtf8()}};
	builtCollection = collectionWithoutCheckpoint();
}

void setCheckpoint(const QByteArray *text)
{
	SourceRef scene = test::source(kProbeSceneName);
	DataRef settings(obs_source_get_private_settings(scene.get()));
	if (text)
		obs_data_set_string(settings.get(), kOperatorCheckpointKey, text->constData());
	else
		obs_data_erase(settings.get(), kOperatorCheckpointKey);
}

void checkValidation(const QJsonObject &base, const QJsonObject &observed)
{
	const QJsonObject result = validateRecoveryBase(base, observed);
	VT_FUZZ_CHECK(result.value("valid").isBool(), text(result));
	if (!result.value("valid").toBool()) {
		VT_FUZZ_CHECK(!result.value("reason").toString().isEmpty(), text(result));
		return;
	}
	const std::optional<qint64> epoch = recordedInteger(result.value("epoch"));
	VT_FUZZ_CHECK(epoch && *epoch >= 0 && *epoch < kInt32Max, text(result));
	const qint64 revision = recordedInteger(result.value("manualRevision")).value_or(0);
	VT_FUZZ_CHECK(revision >= 0 && revision + result.value("changed").toArray().size() <= kInt32Max, text(result));
	VT_FUZZ_CHECK(!result.contains("prepared"), text(result));
	VT_FUZZ_CHECK(result.value("uncertain").isBool() && result.value("curtainOverride").isBool(), text(result));
	VT_FUZZ_CHECK(result.value("restore").toObject().value("mutes").isObject(), text(result));
	VT_FUZZ_CHECK(result.value("baseline").isDouble(), text(result));
	VT_FUZZ_CHECK(result.value("observed").toObject() == observed, text(result));
}

void checkChoice(const QJsonObject &document, const QJsonObject &checkpoint, const QJsonObject &observed)
{
	const QJsonObject base = chooseRecoveryBase(document, checkpoint, observed);
	if (base.contains("checkpointError")) {
		VT_FUZZ_CHECK(base == QJsonObject({{"checkpointError", true}}), text(base));
		VT_FUZZ_CHECK(!checkpoint.isEmpty(), text(base));
		return;
	}
	if (checkpoint.isEmpty() || base == document)
		return;
	// The operator checkpoint alone, or the journal with the checkpoint's later operator changes.
	VT_FUZZ_CHECK(base == checkpoint || document.value("epoch") == base.value("epoch"), text(base));
	if (!document.isEmpty() && base != checkpoint) {
		for (const char *key : {"schema", "binding", "epoch", "completed", "prepared"})
			VT_FUZZ_CHECK(base.value(key) == document.value(key), QString::fromLatin1(key));
	}
}

QByteArray withPlaceholders(QByteArray text)
{
	for (auto it = placeholders.constBegin(); it != placeholders.constEnd(); ++it)
		text.replace(it.value(), '$' + it.key() + '$');
	return text;
}

QByteArray checkpointText()
{
	SourceRef scene = test::source(kProbeSceneName);
	DataRef settings(obs_source_get_private_settings(scene.get()));
	return obs_data_get_string(settings.get(), kOperatorCheckpointKey);
}

// Real records as the plug-in writes them on this studio, with the UUIDs of the moment turned into
// placeholders (VT_FUZZ_WRITE_SEEDS=<dir>).
void writeSeeds(const QString &dir)
{
	const auto write = [&](const char *name, uint8_t flags, const QByteArray &journal,
			       const QByteArray &checkpoint) {
		QFile file(dir + QLatin1Char('/') + QLatin1String(name));
		if (!file.open(QIODevice::WriteOnly))
			fail("the seed is written", file.fileName());
		file.write(QByteArray(1, char(flags)) + withPlaceholders(journal) + kCheckpointMark +
			   withPlaceholders(checkpoint));
	};
	OwnershipState &state = studio->state();
	int32_t epoch = 0;
	studio->recover(epoch);
	settle(state.journal());
	const QByteArray first = fileBytes(studio->journalPath());
	const QByteArray firstCheckpoint = checkpointText();
	write("first-run", 0x00, first, firstCheckpoint);
	write("first-run-journal-only", 0x12, first, QByteArray());
	write("first-run-checkpoint-only", 0x21, QByteArray(), firstCheckpoint);
	write("first-run-late-epoch", 0x70, first, firstCheckpoint);

	epoch += 3;
	state.completed.insert("p-1", 1765000010000.0);
	studio->checkpoint(epoch);
	settle(state.journal());
	const QJsonObject privacy{{"id", "p-2"}, {"action", "privacy"}, {"epoch", epoch}, {"expires", 1765000020000.0}};
	studio->prepare(privacy, epoch);
	settle(state.journal());
	write("prepared-privacy", 0x00, fileBytes(studio->journalPath()), checkpointText());
	const QJsonObject night{{"id", "p-3"},      {"action", "phase"}, {"night", true},
				{"mode", "closed"}, {"epoch", epoch},    {"expires", 1765000020000.0}};
	studio->checkpoint(epoch);
	settle(state.journal());
	studio->prepare(night, epoch);
	settle(state.journal());
	write("prepared-night", 0x02, fileBytes(studio->journalPath()), QByteArray());

	studio->checkpoint(epoch);
	settle(state.journal());
	const QByteArray settled = fileBytes(studio->journalPath());
	// The operator mutes the room and closes the curtain by hand: a newer operator checkpoint.
	SourceRef room = test::source(kProbeRoomAudioName);
	obs_source_set_muted(room.get(), false);
	studio->recordManualEffect(sourceUuid(room.get()), "mute", epoch);
	settle(state.journal());
	write("operator-checkpoint-newer", 0x00, settled, checkpointText());
	write("corrupt-journal", 0x00, settled.left(settled.size() / 2), checkpointText());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	startProcess(argc, argv);
	build();
	if (qEnvironmentVariableIsSet("VT_FUZZ_WRITE_SEEDS")) {
		writeSeeds(qEnvironmentVariable("VT_FUZZ_WRITE_SEEDS"));
		std::exit(0);
	}
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return -1;
	const uint8_t flags = data[0];
	QByteArray bytes(reinterpret_cast<const char *>(data) + 1, qsizetype(size) - 1);
	for (auto it = placeholders.constBegin(); it != placeholders.constEnd(); ++it)
		bytes = substitute(bytes, it.key(), it.value());
	const qsizetype mark = bytes.indexOf(kCheckpointMark);
	const QByteArray journalText = mark < 0 ? bytes : bytes.left(mark);
	const QByteArray checkpointText = mark < 0 ? QByteArray() : bytes.mid(mark + kCheckpointMark.size());

	QFile::remove(studio->journalPath());
	if (!(flags & 1)) {
		QFile file(studio->journalPath());
		if (!file.open(QIODevice::WriteOnly) || file.write(journalText) != journalText.size())
			fail("the target writes the journal file");
	}
	setCheckpoint(flags & 2 ? nullptr : &checkpointText);
	// A new plug-in: its effects engine and ownership state, the journal read from the file.
	if (!studio->startPlugin())
		fail("the effects engine attaches");
	OwnershipState &state = studio->state();
	BroadcastEffects &effects = studio->effects();

	const QJsonObject collectionBefore = test::collectionState();
	const QJsonObject observedBefore = state.observe(effects.readEffects());
	const QByteArray journalBefore = fileBytes(studio->journalPath());
	const QJsonObject document = state.journal().document();
	const QJsonObject checkpoint = readOperatorCheckpoint();
	if (state.journal().isCorrupt())
		VT_FUZZ_CHECK(document.isEmpty(), text(document));

	checkValidation(document, observedBefore);
	checkValidation(checkpoint, observedBefore);
	checkChoice(document, checkpoint, observedBefore);

	const int32_t epochBefore = kEpochs[(flags >> 4) & 7];
	int32_t epoch = epochBefore;
	studio->recover(epoch, !(flags & 4));
	settle(state.journal());
	test::waitForDestruction();

	VT_FUZZ_CHECK(epoch >= epochBefore, QStringLiteral("epoch %1 after %2").arg(epoch).arg(epochBefore));
	// A journal record with a proposal of unknown outcome that would have closed the cover: set aside
	// for another binding, the cover is closed before anything else, refused or not, since what the
	// audience may see goes first; refused itself, the cover is closed too, unless the record named
	// the operator's hold on it, which the authority then keeps.
	const bool uncertainCover = preparedClosesCover(document.value("prepared").toObject());
	const bool coverClosedFirst =
	    uncertainCover && std::any_of(state.setAside.cbegin(), state.setAside.cend(), [](const QJsonValue &record) {
		    return record.toObject().value("record") == QLatin1String("journal");
	    });
	const bool coverClosedOnRefusal = uncertainCover && state.recoveryResult.value("valid") == QJsonValue(false) &&
					  !studio->authority().curtainOverride();
	if (!state.armed || state.failed) {
		if (coverClosedFirst || coverClosedOnRefusal) {
			VT_FUZZ_CHECK(effects.readEffects().value("cover") == QJsonValue(true), state.reason);
		} else {
			VT_FUZZ_CHECK(test::collectionState() == collectionBefore, state.reason);
			VT_FUZZ_CHECK(state.observe(effects.readEffects()) == observedBefore, state.reason);
		}
		VT_FUZZ_CHECK(fileBytes(studio->journalPath()) == journalBefore, state.reason);
	} else if (!state.recoveryResult.isEmpty()) {
		const qint64 recorded = recordedInteger(state.recoveryResult.value("epoch")).value_or(-1);
		VT_FUZZ_CHECK(recorded >= 0 && epoch > recorded, text(state.recoveryResult));
		VT_FUZZ_CHECK(state.musicBaseline && *state.musicBaseline >= 0.0f && *state.musicBaseline <= 1.0f,
			      text(state.recoveryResult));
	}

	// Back to the studio as built for the next input; whatever recovery changed in OBS needs a
	// new one.
	if (collectionWithoutCheckpoint() != builtCollection)
		build();
	test::clearLog();
	return 0;
}
