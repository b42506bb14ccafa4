// The ownership state on a probe set-up in OBS: the checkpoint in the journal and in
// the scene collection, the write-ahead step and its waiting, the binding guard, operator changes,
// and the refusal to record a music baseline that the next start would reject.

#include "ownership_fixture.h"
#include "plugin_fixture.h"

#include "fixtures/bindings.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QTest>

#include <cmath>

using namespace vt;
using namespace vt::test;

namespace {

// Looks the source up by its current name and gives its UUID, so binding checks compare the
// journal against what OBS holds at the time of the check.
QString uuidOf(const char *name)
{
	return sourceUuid(source(name).get());
}

QJsonObject proposal(const QString &id, const QString &action)
{
	// The proposal's own "epoch" field is always 3, the epoch armFirstStart arms at; the epoch
	// passed to prepare is a separate argument and may be higher.
	return QJsonObject{{"type", "propose"}, {"id", id}, {"action", action}, {"epoch", 3}};
}

// An armed ownership on a fresh probe set-up, its first record settled, at epoch 3.
bool armFirstStart(ProbeStudio &studio)
{
	// Kept as a local because recover takes the epoch by name.
	int32_t epoch = 3;
	if (!studio.build())
		return false;
	studio.recover(epoch);
	// The journal wait comes first, so armed and failed are read only after the first record has
	// been written; a failed build or wait returns false before the state is looked at.
	return studio.waitForJournal() && studio.state().armed && !studio.state().failed;
}

} // namespace

// Each slot builds its own ProbeStudio, so no ownership state, journal or OBS set-up carries over
// from one test to the next.
class TestOwnershipState : public QObject {
	Q_OBJECT

private slots:
	void unarmedWritesNothing();
	void checkpointWritesJournalAndOperatorCheckpoint();
	void writeAheadSequence();
	void writeAheadWaitsForDelayedSave();
	void holdSettlesOutstandingWriteAhead();
	void failedSaveStopsRecording();
	void bindingGuard_data();
	void bindingGuard();
	void otherCollectionWritesNothingUntilBack();
	void manualEffect_data();
	void manualEffect();
	void volumeReportedBeforeObsStoresIt_data();
	void volumeReportedBeforeObsStoresIt();
	void musicRaisedAboveOneIsNotRecorded();
};

void TestOwnershipState::unarmedWritesNothing()
{
	// Built but never recovered, so the ownership is not armed.
	ProbeStudio studio;
	QVERIFY(studio.build());
	OwnershipState &state = studio.state();

	studio.checkpoint(1);
	// False means the proposal may not be applied; when unarmed it also starts no write and sets
	// no waiting id.
	QVERIFY(!studio.prepare(proposal("p-1", "privacy"), 1));
	QVERIFY(!state.journal().isBusy());
	QVERIFY(state.waiting.isEmpty());
	QVERIFY(!QFileInfo::exists(studio.journalPath()));
	QCOMPARE(studio.operatorCheckpoint(), QJsonObject());
}

void TestOwnershipState::checkpointWritesJournalAndOperatorCheckpoint()
{
	ProbeStudio studio;
	QVERIFY(armFirstStart(studio));
	OwnershipState &state = studio.state();

	// Inserted as p-2 then p-1; the record lists p-1 then p-2, and each expiry stays at its own
	// id's index (1000 for p-1, 2000 for p-2).
	state.completed.insert("p-2", 2000.0);
	state.completed.insert("p-1", 1000.0);
	studio.authority().restoreCurtainOverride(true);
	// Taken before the checkpoint, so the later wait can tell a new save from one that was already
	// counted.
	const int savesBefore = frontend::completedSaves();
	studio.checkpoint(4);
	QVERIFY(studio.waitForJournal());

	const QJsonObject record = studio.journalFile();
	// The collection's operator checkpoint must be the very same object as the journal record, not
	// a subset of it.
	QCOMPARE(studio.operatorCheckpoint(), record);
	// OBS is asked to save the collection that carries the operator checkpoint.
	QVERIFY(QTest::qWaitFor([&] { return frontend::completedSaves() > savesBefore; }));

	QCOMPARE(record.value("schema"), QJsonValue(1));
	QCOMPARE(record.value("epoch"), QJsonValue(4));
	QCOMPARE(record.value("completed").toArray(), (QJsonArray{"p-1", "p-2"}));
	QCOMPARE(record.value("completedExpires").toArray(), (QJsonArray{1000.0, 2000.0}));
	QCOMPARE(record.value("curtainOverride"), QJsonValue(true));
	// With no manual effect recorded yet, the revision is 0 and the music baseline is 1.0.
	QCOMPARE(record.value("manualRevision"), QJsonValue(0));
	QCOMPARE(record.value("baseline"), QJsonValue(1.0));
	// No proposal is outstanding, so restore holds only an empty mutes object and no "prepared"
	// key is written.
	QCOMPARE(record.value("restore").toObject(), (QJsonObject{{"mutes", QJsonObject()}}));
	QVERIFY(!record.contains("prepared"));

	const QJsonObject binding = record.value("binding").toObject();
	QCOMPARE(binding, state.expectedBinding);
	// The binding maps each probe name to the UUID of the source that holds that name now; the
	// filter and the collection name are bound as well.
	for (const char *name : {kProbeSceneName, kNightCoverName, kProbeMusicName, kProbeRoomAudioName})
		QCOMPARE(binding.value(name).toString(), uuidOf(name));
	SourceRef scene = source(kProbeSceneName);
	SourceRef filter(obs_source_get_filter_by_name(scene.get(), kGrayscaleFilterName));
	QCOMPARE(binding.value("filter").toString(), sourceUuid(filter.get()));
	QCOMPARE(binding.value("collection"), QJsonValue("Untitled"));

	const QJsonObject observed = record.value("observed").toObject();
	QCOMPARE(observed.value("binding").toObject(), binding);
	QCOMPARE(observed.value("musicUUID").toString(), uuidOf(kProbeMusicName));
	QCOMPARE(observed.value("audio").toArray().size(), 2);
	QCOMPARE(observed.value("cover"), QJsonValue(false));
	QCOMPARE(observed.value("grayscale"), QJsonValue(false));
	QCOMPARE(observed.value("saturation"), QJsonValue(-1.0));
}

void TestOwnershipState::writeAheadSequence()
{
	ProbeStudio studio;
	QVERIFY(armFirstStart(studio));
	OwnershipState &state = studio.state();
	const QJsonObject checkpointBefore = studio.operatorCheckpoint();
	const QJsonObject first = proposal("p-1", "privacy");

	// The first attempt hands the write-ahead record over and defers.
	QVERIFY(!studio.prepare(first, 3));
	QCOMPARE(state.waiting, QString("p-1"));
	QVERIFY(studio.waitForJournal());
	QJsonObject record = studio.journalFile();
	QCOMPARE(record.value("prepared").toObject(), first);
	// The cover's state before the privacy action is recorded ahead of it.
	QCOMPARE(record.value("restore").toObject().value("curtain"), QJsonValue(false));
	// The write-ahead record goes to the journal only; the operator checkpoint stays as it was
	// before.
	QCOMPARE(studio.operatorCheckpoint(), checkpointBefore);

	// Durable now: the proposal may be applied.
	QVERIFY(studio.prepare(first, 3));

	// Another proposal waits while the first is outstanding, and writes nothing.
	QVERIFY(!studio.prepare(proposal("p-2", "phase"), 3));
	// Not busy shows that the second proposal started no write of its own.
	QVERIFY(!state.journal().isBusy());
	QCOMPARE(state.waiting, QString("p-1"));
	QCOMPARE(studio.journalFile(), record);

	// Execution ends with a checkpoint that settles the write-ahead record.
	QVERIFY(studio.effects().applyPrivacy().value("success").toBool());
	// Added before the checkpoint so that the settling record lists p-1 as completed.
	state.completed.insert("p-1", 1000.0);
	studio.checkpoint(3);
	// Cleared by the checkpoint call itself, before its write has finished.
	QVERIFY(state.waiting.isEmpty());
	QVERIFY(studio.waitForJournal());
	record = studio.journalFile();
	QVERIFY(!record.contains("prepared"));
	QCOMPARE(record.value("completed").toArray(), QJsonArray{"p-1"});
	// The cover now reads as shown, because the privacy action was applied above.
	QCOMPARE(record.value("observed").toObject().value("cover"), QJsonValue(true));
	QCOMPARE(studio.operatorCheckpoint(), record);
}

void TestOwnershipState::writeAheadWaitsForDelayedSave()
{
	ProbeStudio studio;
	QVERIFY(armFirstStart(studio));
	OwnershipState &state = studio.state();
	// Carries no "epoch" field; the prepared record compares equal to it, so the proposal is
	// stored as given.
	const QJsonObject phase{{"id", "p-1"}, {"action", "phase"}, {"night", true}, {"mode", "open"}};

	// Each save now takes at least 300 ms before it commits.
	state.journal().setWriteDelay(300);
	QElapsedTimer timer;
	timer.start();
	QVERIFY(!studio.prepare(phase, 3));
	bool ready = false;
	// Polls prepare every 20 ms, giving up after 10 s; it turns true only once the delayed save
	// has committed.
	while (!ready && timer.elapsed() < 10000) {
		QTest::qWait(20);
		ready = studio.prepare(phase, 3);
	}
	QVERIFY(ready);
	// Never before the delayed save has committed the record.
	QVERIFY(timer.elapsed() >= 300);
	const QJsonObject record = studio.journalFile();
	QCOMPARE(record.value("prepared").toObject(), phase);
	// A night phase records the mutes and the filter ahead of it, besides the cover.
	QCOMPARE(
	    record.value("restore").toObject(),
	    (QJsonObject{{"mutes", QJsonObject{{uuidOf(kProbeMusicName), false}, {uuidOf(kProbeRoomAudioName), true}}},
			 {"filter", false},
			 {"curtain", false}}));
}

void TestOwnershipState::holdSettlesOutstandingWriteAhead()
{
	ProbeStudio studio;
	QVERIFY(armFirstStart(studio));
	OwnershipState &state = studio.state();

	QVERIFY(!studio.prepare(proposal("p-1", "privacy"), 3));
	QVERIFY(studio.waitForJournal());
	QVERIFY(studio.journalFile().contains("prepared"));

	// HOLD raises the epoch and writes a checkpoint.
	studio.checkpoint(4);
	QVERIFY(state.waiting.isEmpty());
	QVERIFY(studio.waitForJournal());
	const QJsonObject record = studio.journalFile();
	QVERIFY(!record.contains("prepared"));
	QCOMPARE(record.value("epoch"), QJsonValue(4));
	QCOMPARE(studio.operatorCheckpoint(), record);
}

void TestOwnershipState::failedSaveStopsRecording()
{
	ProbeStudio studio;
	QVERIFY(armFirstStart(studio));
	OwnershipState &state = studio.state();
	const QJsonObject before = studio.journalFile();

	// Only the next write fails; the state has to notice it through the journal's own flag.
	state.journal().failNextWrite();
	studio.checkpoint(4);
	QVERIFY(studio.waitForJournal());
	QVERIFY(state.journal().hasFailed());
	QCOMPARE(studio.journalFile(), before);
	QCOMPARE(state.status().value("failed"), QJsonValue(true));
	// The reason names blocks only; a failed save keeps the last one.
	QCOMPARE(state.status().value("reason"), QJsonValue("new-binding-HOLD"));
	// A failed save is shown through the journal and the status, not through the block flag, which
	// stays false.
	QVERIFY(!state.failed);

	// After a failed save, prepare refuses and a checkpoint starts no write, so the file keeps the
	// record from before the failure.
	QVERIFY(!studio.prepare(proposal("p-1", "privacy"), 4));
	studio.checkpoint(5);
	QVERIFY(!state.journal().isBusy());
	QVERIFY(state.waiting.isEmpty());
	QCOMPARE(studio.journalFile(), before);
}

void TestOwnershipState::bindingGuard_data()
{
	QTest::addColumn<QString>("change");
	QTest::addColumn<bool>("viaPrepare");

	// Two changes times two paths give four rows; both paths must end in the same block.
	for (const char *change : {"delete grayscale filter", "rename room source"}) {
		QTest::newRow(qPrintable(QString("%1, checkpoint").arg(change))) << QString(change) << false;
		QTest::newRow(qPrintable(QString("%1, write-ahead").arg(change))) << QString(change) << true;
	}
}

void TestOwnershipState::bindingGuard()
{
	QFETCH(QString, change);
	QFETCH(bool, viaPrepare);

	ProbeStudio studio;
	QVERIFY(armFirstStart(studio));
	OwnershipState &state = studio.state();
	const QJsonObject before = studio.journalFile();

	if (change == "delete grayscale filter") {
		SourceRef scene = source(kProbeSceneName);
		SourceRef filter(obs_source_get_filter_by_name(scene.get(), kGrayscaleFilterName));
		// Removes the grayscale filter whose UUID is bound, so the binding no longer matches.
		obs_source_filter_remove(scene.get(), filter.get());
	} else {
		// The binding is keyed by source name, so the room source no longer answers to its bound
		// name once it is renamed.
		obs_source_set_name(source(kProbeRoomAudioName).get(), "Room");
	}

	if (viaPrepare)
		QVERIFY(!studio.prepare(proposal("p-1", "privacy"), 4));
	else
		studio.checkpoint(4);
	// Both paths block at once with "binding-changed", before any write starts, so the file keeps
	// its earlier record.
	QVERIFY(state.failed);
	QCOMPARE(state.reason, QString("binding-changed"));
	QCOMPARE(state.status().value("failed"), QJsonValue(true));
	QVERIFY(state.waiting.isEmpty());
	QVERIFY(!state.journal().isBusy());
	QCOMPARE(studio.journalFile(), before);

	// Blocked for good: nothing is written any more.
	studio.checkpoint(5);
	QVERIFY(!studio.prepare(proposal("p-2", "privacy"), 5));
	QVERIFY(!state.journal().isBusy());
	QCOMPARE(studio.journalFile(), before);
}

// Another scene collection holds nothing of the pilot's: nothing is written while it is loaded, and
// the ownership goes on when the operator switches back.
void TestOwnershipState::otherCollectionWritesNothingUntilBack()
{
	ProbeStudio studio;
	QVERIFY(armFirstStart(studio));
	OwnershipState &state = studio.state();
	const QJsonObject before = studio.journalFile();
	// Saved so that the test can switch back to the collection the ownership was armed on.
	const QString home = frontend::collectionName();

	frontend::switchCollection("Evening");
	studio.checkpoint(4);
	QVERIFY(!studio.prepare(proposal("p-1", "privacy"), 4));
	// A foreign collection neither blocks the ownership nor writes to it; both the checkpoint and
	// prepare do nothing.
	QVERIFY(!state.failed);
	QVERIFY(!state.journal().isBusy());
	QCOMPARE(studio.journalFile(), before);

	frontend::switchCollection(home);
	studio.checkpoint(5);
	QVERIFY(!state.failed);
	QVERIFY(studio.waitForJournal());
	// Epoch 5 shows that the checkpoint made after switching back was written, and the one at
	// epoch 4 was not.
	QCOMPARE(studio.journalFile().value("epoch"), QJsonValue(5));
}

void TestOwnershipState::manualEffect_data()
{
	QTest::addColumn<QString>("sourceName"); // empty: the cover
	QTest::addColumn<QString>("field");
	QTest::addColumn<double>("newVolume"); // negative: unchanged
	QTest::addColumn<double>("baseline");
	QTest::addColumn<bool>("curtainOverride");

	// Only a change to the music volume moves the baseline (0.6 becomes 0.6); a room volume or a
	// mute leaves it at 1.0, and either cover effect sets the curtain override.
	QTest::newRow("music volume") << QString(kProbeMusicName) << "volume" << 0.6 << 0.6 << false;
	QTest::newRow("room volume") << QString(kProbeRoomAudioName) << "volume" << 0.3 << 1.0 << false;
	QTest::newRow("room mute") << QString(kProbeRoomAudioName) << "mute" << -1.0 << 1.0 << false;
	QTest::newRow("cover") << QString() << "cover" << -1.0 << 1.0 << true;
	QTest::newRow("cover style") << QString() << "cover-style" << -1.0 << 1.0 << true;
}

void TestOwnershipState::manualEffect()
{
	QFETCH(QString, sourceName);
	QFETCH(QString, field);
	QFETCH(double, newVolume);
	QFETCH(double, baseline);
	QFETCH(bool, curtainOverride);

	ProbeStudio studio;
	QVERIFY(armFirstStart(studio));
	OwnershipState &state = studio.state();

	const QByteArray name = sourceName.toUtf8();
	// An empty name stands for the cover, which is reported by its fixed UUID rather than looked
	// up by name.
	const QString uuid = sourceName.isEmpty() ? QString(kNightCurtainUuid) : uuidOf(name.constData());
	// A negative newVolume leaves every volume as it was.
	if (newVolume >= 0)
		obs_source_set_volume(source(name.constData()).get(), float(newVolume));
	// Each row records exactly one effect at epoch 4, so the revision goes from 0 to 1.
	studio.recordManualEffect(uuid, field, 4);
	QVERIFY(studio.waitForJournal());

	QCOMPARE(state.manualRevision, 1);
	QVERIFY(state.musicBaseline);
	// The tolerance is needed because the volume passes through float: float(0.6) read back as a
	// double differs from 0.6 by about 2e-8.
	QVERIFY(std::fabs(*state.musicBaseline - baseline) < 1e-6);
	QCOMPARE(studio.authority().curtainOverride(), curtainOverride);
	const QJsonObject record = studio.journalFile();
	QCOMPARE(record.value("manualRevision"), QJsonValue(1));
	QVERIFY(std::fabs(record.value("baseline").toDouble() - baseline) < 1e-6);
	QCOMPARE(record.value("curtainOverride"), QJsonValue(curtainOverride));
	QCOMPARE(record.value("epoch"), QJsonValue(4));
}

namespace {

// The context handed through OBS's void pointer to reportVolume; it is used on the stack and
// disconnected before it goes out of scope.
struct VolumeReport {
	ProbeStudio *studio;
	QString uuid;
	bool carryVolume;
};

// Handles the report at once, inside OBS's "volume" signal: the earliest a report can be handled,
// which is what a report queued from another thread may amount to.
void reportVolume(void *data, calldata_t *cd)
{
	auto *report = static_cast<VolumeReport *>(data);
	std::optional<float> volume;
	// Without carryVolume the optional stays empty, and the expected baseline of 1.0 shows that
	// the volume is then read as it was before the change.
	if (report->carryVolume)
		volume = float(calldata_float(cd, "volume"));
	report->studio->recordManualEffect(report->uuid, "volume", 4, volume);
}

} // namespace

void TestOwnershipState::volumeReportedBeforeObsStoresIt_data()
{
	QTest::addColumn<bool>("carryVolume");
	QTest::addColumn<double>("baseline");

	// Read from the source, the report sees the volume from before the change.
	QTest::newRow("volume read when handled") << false << 1.0;
	QTest::newRow("volume carried from the signal") << true << 0.6;
}

void TestOwnershipState::volumeReportedBeforeObsStoresIt()
{
	QFETCH(bool, carryVolume);
	QFETCH(double, baseline);

	ProbeStudio studio;
	QVERIFY(armFirstStart(studio));
	SourceRef music = source(kProbeMusicName);
	VolumeReport report{&studio, sourceUuid(music.get()), carryVolume};
	signal_handler_t *handler = obs_source_get_signal_handler(music.get());
	// Connected only around the single set_volume call, so just that one change is reported.
	signal_handler_connect(handler, "volume", reportVolume, &report);
	obs_source_set_volume(music.get(), 0.6f);
	signal_handler_disconnect(handler, "volume", reportVolume, &report);

	// OBS has stored 0.6 once the call returns, so a baseline of 1.0 can only come from reading
	// the volume inside the signal.
	QCOMPARE(obs_source_get_volume(music.get()), 0.6f);
	QVERIFY(studio.state().musicBaseline);
	QVERIFY(std::fabs(*studio.state().musicBaseline - baseline) < 1e-6);
}

void TestOwnershipState::musicRaisedAboveOneIsNotRecorded()
{
	ProbeStudio studio;
	QVERIFY(armFirstStart(studio));
	OwnershipState &state = studio.state();
	const QJsonObject before = studio.journalFile();

	// OBS keeps a volume above 1 as it is (the advanced audio properties go up to +26 dB).
	SourceRef music = source(kProbeMusicName);
	obs_source_set_volume(music.get(), 2.0f);
	QCOMPARE(obs_source_get_volume(music.get()), 2.0f);

	// The 2.0 is passed explicitly, matching what the source reports.
	studio.recordManualEffect(sourceUuid(music.get()), "volume", 4, 2.0f);
	// A baseline above 1 blocks the ownership at once with "music-baseline-invalid", and no write
	// is started.
	QVERIFY(state.failed);
	QCOMPARE(state.reason, QString("music-baseline-invalid"));
	QVERIFY(!state.journal().isBusy());
	QCOMPARE(studio.journalFile(), before);
	// Both the journal and the operator checkpoint keep the record from before, so the next start
	// never sees the rejected baseline.
	QCOMPARE(studio.operatorCheckpoint(), before);
	// The block also stops later proposals, even at a higher epoch.
	QVERIFY(!studio.prepare(proposal("p-1", "privacy"), 5));
}

QTEST_MAIN(TestOwnershipState)
#include "test_ownership_state.moc"
