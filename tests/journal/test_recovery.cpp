// Recovery at start, end to end on OBS: a first run writes its records, OBS saves the
// scene collection and starts again, and a new ownership state recovers from the journal file and
// the operator checkpoint that came back with the collection. Also the choice between the two
// records, as a table.

#include "journal_files.h"
#include "ownership_fixture.h"
#include "plugin_fixture.h"
#include "recovery_samples.h"

#include "effects/night_curtain.h"
#include "fixtures/bindings.h"
#include "base/clock.h"
#include "journal/recovery.h"
#include "journal/recovery_validation.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

#include <cmath>
#include <limits>

using namespace vt;
using namespace vt::test;

namespace {

QString uuidOf(const char *name)
{
	return sourceUuid(source(name).get());
}

// Removed as the operator removes it: the scene drops its item at the next frame.
void removeSource(const char *name)
{
	obs_source_remove(source(name).get());
	waitForFrames();
	waitForDestruction();
}

// The operator changes the grayscale filter's settings while the plug-in is not there, which
// recovery cannot reconcile: it refuses the record ("filter-settings-changed").
void changeFilterSettings()
{
	SourceRef scene = source(kProbeSceneName);
	SourceRef filter(obs_source_get_filter_by_name(scene.get(), kGrayscaleFilterName));
	DataRef settings(obs_data_create());
	obs_data_set_double(settings.get(), "saturation", 0.3);
	obs_source_update(filter.get(), settings.get());
}

// Proposals whose outcome recovery cannot know, with the curtain override of the record and
// whether the cover is closed after recovery.
void addPreparedRows()
{
	QTest::addColumn<QJsonObject>("prepared");
	QTest::addColumn<bool>("curtainOverride");
	QTest::addColumn<bool>("coverAfter");

	const QJsonObject privacy{{"id", "p-7"}, {"action", "privacy"}};
	QTest::newRow("privacy") << privacy << false << true;
	QTest::newRow("privacy, cover taken over") << privacy << true << false;
	QTest::newRow("night closed")
	    << QJsonObject{{"id", "p-7"}, {"action", "phase"}, {"night", true}, {"mode", "closed"}} << false << true;
	QTest::newRow("night open")
	    << QJsonObject{{"id", "p-7"}, {"action", "phase"}, {"night", true}, {"mode", "open"}} << false << false;
	QTest::newRow("music gain") << QJsonObject{{"id", "p-7"}, {"gain", 0.5}} << false << false;
}

// The first run on a fresh set-up: recovery starts a new ownership, then the last record of the
// run is a checkpoint at lastEpoch with the given revision. Its records are settled.
bool firstRun(ProbeStudio &studio, int32_t lastEpoch = 1, int32_t manualRevision = 0)
{
	int32_t epoch = 0;
	if (!studio.build())
		return false;
	studio.recover(epoch);
	if (studio.state().reason != QLatin1String("new-binding-HOLD"))
		return false;
	studio.state().manualRevision = manualRevision;
	studio.checkpoint(lastEpoch);
	return studio.waitForJournal() && !studio.state().failed;
}

// A first run whose last record is the write-ahead record of prepared, made with that curtain
// override: OBS goes down before the proposal is applied.
bool firstRunPrepared(ProbeStudio &studio, const QJsonObject &prepared, bool curtainOverride)
{
	if (!firstRun(studio))
		return false;
	studio.authority().restoreCurtainOverride(curtainOverride);
	studio.checkpoint(1);
	if (!studio.waitForJournal() || studio.prepare(prepared, 1) || !studio.waitForJournal())
		return false;
	return studio.journalFile().value("prepared").toObject() == prepared && !coverVisible();
}

// OBS starts again with the saved collection, and a new plug-in recovers at epoch.
bool secondStart(ProbeStudio &studio, int32_t &epoch)
{
	studio.restartObs();
	if (!studio.startPlugin())
		return false;
	studio.recover(epoch);
	return studio.waitForJournal();
}

bool secondStart(ProbeStudio &studio)
{
	int32_t epoch = 0;
	return secondStart(studio, epoch);
}

QSet<QString> textSet(const QJsonValue &array)
{
	const QStringList list = texts(array.toArray());
	return QSet<QString>(list.begin(), list.end());
}

} // namespace

class TestRecovery : public QObject {
	Q_OBJECT

private slots:
	void chooseRecoveryBaseTable_data();
	void chooseRecoveryBaseTable();

	void firstStartWritesNewRecord();
	void settledAfterRestart();
	void epochRaisedAboveRecord_data();
	void epochRaisedAboveRecord();
	void operatorChangesWhileClosed();
	void collectionBehindJournalTable_data();
	void collectionBehindJournalTable();
	void lostWithTheCollection_data();
	void lostWithTheCollection();
	void preparedOutcomeUnknown_data();
	void preparedOutcomeUnknown();
	void newerOperatorCheckpointKeepsPrepared();
	void operatorCheckpointAgainstJournal_data();
	void operatorCheckpointAgainstJournal();
	void corruptJournal();
	void musicMissing();
	void rejectedRecordBlocks();
	void rejectedRecordOfUnknownOutcome_data();
	void rejectedRecordOfUnknownOutcome();
	void firstStartWaitsForPreparation_data();
	void firstStartWaitsForPreparation();
	void laterStartDoesNotWaitForPreparation();
	void musicAboveOneRefusesToArm();
	void recordWithoutExpiriesLoads();
};

void TestRecovery::chooseRecoveryBaseTable_data()
{
	QTest::addColumn<QJsonObject>("document");
	QTest::addColumn<QJsonObject>("checkpoint");
	QTest::addColumn<QJsonObject>("expected");

	const QJsonObject journal = patched(sampleRecord(), {{"manualRevision", 4}, {"epoch", 41}});
	const QJsonObject prepared{{"id", "p-9"}, {"action", "privacy"}};
	const QJsonObject journalPrepared = patched(journal, {{"prepared", prepared}});
	const QJsonObject newer = patched(sampleRecord(), {{"manualRevision", 5},
							   {"epoch", 12},
							   {"baseline", 0.6},
							   {"curtainOverride", true},
							   {"completed", QJsonArray{"p-1"}},
							   {"restore/curtain", false},
							   {"observed/cover", false}});
	const QJsonObject newerInvalid = patched(newer, {{"baseline", -1}});
	const QJsonObject merged = patched(journalPrepared, {{"manualRevision", 5},
							     {"baseline", 0.6},
							     {"curtainOverride", true},
							     {"restore", newer.value("restore")},
							     {"observed", newer.value("observed")}});
	const QJsonObject error{{"checkpointError", true}};

	QTest::newRow("neither") << QJsonObject() << QJsonObject() << QJsonObject();
	QTest::newRow("journal only") << journal << QJsonObject() << journal;
	QTest::newRow("same revision, checkpoint not even validated")
	    << journal << patched(newerInvalid, {{"manualRevision", 4}}) << journal;
	QTest::newRow("older checkpoint") << journal << patched(newer, {{"manualRevision", 3}}) << journal;
	QTest::newRow("checkpoint without revision")
	    << journal << patched(newer, {{"manualRevision", kAbsent}}) << journal;
	QTest::newRow("newer invalid checkpoint") << journal << newerInvalid << error;
	QTest::newRow("newer valid checkpoint, merged") << journalPrepared << newer << merged;
	QTest::newRow("checkpoint only, valid") << QJsonObject() << newer << newer;
	QTest::newRow("checkpoint only, invalid") << QJsonObject() << newerInvalid << error;
	QTest::newRow("checkpoint revision beyond 32 bits")
	    << journal << patched(newer, {{"manualRevision", 4294967296.0}}) << error;
}

void TestRecovery::chooseRecoveryBaseTable()
{
	QFETCH(QJsonObject, document);
	QFETCH(QJsonObject, checkpoint);
	QFETCH(QJsonObject, expected);
	QCOMPARE(chooseRecoveryBase(document, checkpoint, sampleObserved()), expected);
}

void TestRecovery::firstStartWritesNewRecord()
{
	ProbeStudio studio;
	QVERIFY(studio.build());
	QCOMPARE(studio.operatorCheckpoint(), QJsonObject());
	OwnershipState &state = studio.state();

	int32_t epoch = 7;
	studio.recover(epoch);
	QVERIFY(studio.waitForJournal());

	QCOMPARE(epoch, 7);
	QVERIFY(state.armed);
	QCOMPARE(state.status(), (QJsonObject{{"busy", false},
					      {"failed", false},
					      {"reason", "new-binding-HOLD"},
					      {"waiting", ""},
					      {"manualRevision", 0},
					      {"recovered", QJsonObject()}}));
	QCOMPARE(state.musicUuid, uuidOf(kProbeMusicName));
	QCOMPARE(state.musicBaseline, std::optional<float>(1.0f));

	const QJsonObject record = studio.journalFile();
	QCOMPARE(record.value("manualRevision"), QJsonValue(0));
	QCOMPARE(record.value("completed").toArray(), QJsonArray());
	QCOMPARE(record.value("epoch"), QJsonValue(7));
	QCOMPARE(record.value("baseline"), QJsonValue(1.0));
	QVERIFY(!record.contains("prepared"));
	QCOMPARE(record.value("binding").toObject(), state.expectedBinding);
	QCOMPARE(studio.operatorCheckpoint(), record);
}

void TestRecovery::settledAfterRestart()
{
	ProbeStudio studio;
	QVERIFY(firstRun(studio, 5));
	studio.state().completed.insert("p-1", 1000.0);
	studio.state().completed.insert("p-2", 2000.0);
	studio.checkpoint(5);
	QVERIFY(studio.waitForJournal());

	int32_t epoch = 0;
	QVERIFY(secondStart(studio, epoch));
	OwnershipState &state = studio.state();
	QCOMPARE(state.reason, QString("settled-HOLD"));
	QVERIFY(!state.failed);
	QCOMPARE(epoch, 6);
	QCOMPARE(state.completed.ids(), (QSet<QString>{"p-1", "p-2"}));
	QCOMPARE(state.completed.expiresOf("p-2"), std::optional<double>(2000.0));
	QCOMPARE(state.recoveryResult.value("valid"), QJsonValue(true));
	QCOMPARE(state.recoveryResult.value("changed").toArray(), QJsonArray());
	QCOMPARE(state.status().value("recovered").toObject(), state.recoveryResult);

	const QJsonObject record = studio.journalFile();
	QCOMPARE(record.value("epoch"), QJsonValue(6));
	QCOMPARE(textSet(record.value("completed")), (QSet<QString>{"p-1", "p-2"}));
	QCOMPARE(studio.operatorCheckpoint(), record);

	// Recovery acts once per ownership state.
	const QByteArray written = readBytes(studio.journalPath());
	obs_source_set_muted(source(kProbeMusicName).get(), true);
	epoch = 2;
	studio.recover(epoch);
	QCOMPARE(epoch, 2);
	QCOMPARE(state.reason, QString("settled-HOLD"));
	QVERIFY(!state.journal().isBusy());
	QCOMPARE(readBytes(studio.journalPath()), written);
}

void TestRecovery::epochRaisedAboveRecord_data()
{
	QTest::addColumn<int>("recorded");
	QTest::addColumn<int>("current");
	QTest::addColumn<int>("expected");
	QTest::addColumn<QString>("reason");

	const int max = std::numeric_limits<int32_t>::max();
	QTest::newRow("41 over 3") << 41 << 3 << 42 << "settled-HOLD";
	QTest::newRow("41 under 50") << 41 << 50 << 50 << "settled-HOLD";
	QTest::newRow("41 at 42") << 41 << 42 << 42 << "settled-HOLD";
	QTest::newRow("largest that can be raised") << max - 1 << 0 << max << "settled-HOLD";
	QTest::newRow("largest epoch cannot be raised") << max << 0 << 0 << "epoch-exhausted";
}

void TestRecovery::epochRaisedAboveRecord()
{
	QFETCH(int, recorded);
	QFETCH(int, current);
	QFETCH(int, expected);
	QFETCH(QString, reason);

	ProbeStudio studio;
	QVERIFY(firstRun(studio, recorded));
	const QByteArray lastRecord = readBytes(studio.journalPath());
	int32_t epoch = current;
	QVERIFY(secondStart(studio, epoch));
	QCOMPARE(epoch, expected);
	QCOMPARE(studio.state().reason, reason);
	if (studio.state().failed)
		QCOMPARE(readBytes(studio.journalPath()), lastRecord);
	else
		QCOMPARE(studio.journalFile().value("epoch"), QJsonValue(expected));
}

void TestRecovery::operatorChangesWhileClosed()
{
	ProbeStudio studio;
	QVERIFY(firstRun(studio, 1, 2));
	studio.restartObs();
	obs_source_set_muted(source(kProbeRoomAudioName).get(), false);
	obs_source_set_volume(source(kProbeMusicName).get(), 0.4f);
	QVERIFY(studio.startPlugin());

	int32_t epoch = 0;
	studio.recover(epoch);
	QVERIFY(studio.waitForJournal());
	OwnershipState &state = studio.state();
	QCOMPARE(state.reason, QString("settled-HOLD"));
	QCOMPARE(state.manualRevision, 4);
	QVERIFY(std::fabs(*state.musicBaseline - 0.4f) < 1e-6f);
	QCOMPARE(textSet(state.recoveryResult.value("changed")),
		 (QSet<QString>{uuidOf(kProbeRoomAudioName) + ":mute", uuidOf(kProbeMusicName) + ":volume"}));
	const QJsonObject record = studio.journalFile();
	QCOMPARE(record.value("manualRevision"), QJsonValue(4));
	QVERIFY(std::fabs(record.value("baseline").toDouble() - 0.4) < 1e-6);
}

void TestRecovery::collectionBehindJournalTable_data()
{
	QTest::addColumn<QJsonObject>("document");
	QTest::addColumn<QJsonObject>("checkpoint");
	QTest::addColumn<bool>("behind");

	const QJsonObject journal{{"manualRevision", 3}, {"completed", QJsonArray{"p-1", "p-2"}}};
	auto with = [](QJsonObject record, const char *key, const QJsonValue &value) {
		record.insert(key, value);
		return record;
	};
	QTest::newRow("saved with the journal") << journal << journal << false;
	QTest::newRow("no journal") << QJsonObject() << journal << false;
	QTest::newRow("no checkpoint in the collection") << journal << QJsonObject() << true;
	QTest::newRow("a proposal the collection never saw")
	    << journal << with(journal, "completed", QJsonArray{"p-1"}) << true;
	QTest::newRow("expired ids gone from the journal only")
	    << with(journal, "completed", QJsonArray{"p-2"}) << journal << false;
	QTest::newRow("an operator change the collection never saw")
	    << journal << with(journal, "manualRevision", 2) << true;
	// Taken from the collection by the choice of record; fewer ids then are ids that expired.
	QTest::newRow("a later operator change")
	    << journal << with(with(journal, "manualRevision", 4), "completed", QJsonArray{"p-2"}) << false;
}

void TestRecovery::collectionBehindJournalTable()
{
	QFETCH(QJsonObject, document);
	QFETCH(QJsonObject, checkpoint);
	QFETCH(bool, behind);
	QCOMPARE(collectionBehindJournal(document, checkpoint), behind);
}

void TestRecovery::lostWithTheCollection_data()
{
	QTest::addColumn<QString>("recorded");     // what the last durable record showed
	QTest::addColumn<bool>("collectionSaved"); // the collection was saved with that record
	QTest::addColumn<bool>("coverAfter");
	QTest::addColumn<bool>("overrideAfter");
	QTest::addColumn<bool>("roomMutedAfter");

	QTest::newRow("privacy, collection lost") << "privacy" << false << true << false << false;
	QTest::newRow("closed night, collection lost") << "closed night" << false << true << false << true;
	// With the collection as recent as the journal, only the operator can have opened it.
	QTest::newRow("privacy, opened with the collection saved") << "privacy" << true << false << true << false;
	QTest::newRow("operator's open curtain recorded, collection lost")
	    << "operator opened" << false << false << true << false;
}

// The collection OBS loads after a power loss is the one saved before the last records: the curtain
// and the mutes the journal last recorded are put back, and only an operator's change that the
// collection saved is taken for one.
void TestRecovery::lostWithTheCollection()
{
	QFETCH(QString, recorded);
	QFETCH(bool, collectionSaved);
	QFETCH(bool, coverAfter);
	QFETCH(bool, overrideAfter);
	QFETCH(bool, roomMutedAfter);

	ProbeStudio studio;
	QVERIFY(firstRun(studio, 1, 2));
	const QJsonObject before = studio.operatorCheckpoint();
	obs_source_set_muted(source(kProbeRoomAudioName).get(), false);
	if (recorded == QLatin1String("closed night")) {
		QVERIFY(studio.effects().applyPhase(true, "closed", false).value("success").toBool());
	} else {
		QVERIFY(studio.effects().applyPrivacy().value("success").toBool());
		if (recorded == QLatin1String("operator opened")) {
			// Seen by the plug-in and recorded before the power went.
			QVERIFY(setCoverVisible(false));
			studio.authority().restoreCurtainOverride(true);
			studio.state().manualRevision = 3;
		}
	}
	studio.state().completed.insert("p-1", double(nowMs()) + 60000.0);
	studio.checkpoint(1);
	QVERIFY(studio.waitForJournal());

	studio.restartObs();
	// OBS comes back with the state it saved before the records above, or as saved with them and
	// the curtain opened by hand while the plug-in was not there to record it.
	if (!collectionSaved)
		studio.setOperatorCheckpoint(before);
	QVERIFY(setCoverVisible(false));
	obs_source_set_muted(source(kProbeRoomAudioName).get(), false);
	obs_source_set_muted(source(kProbeMusicName).get(), false);

	int32_t epoch = 0;
	QVERIFY(studio.startPlugin());
	studio.recover(epoch);
	QVERIFY(studio.waitForJournal());
	OwnershipState &state = studio.state();
	QCOMPARE(state.reason, QString("settled-HOLD"));
	QCOMPARE(coverVisible(), coverAfter);
	QCOMPARE(studio.authority().curtainOverride(), overrideAfter);
	QCOMPARE(obs_source_muted(source(kProbeRoomAudioName).get()), roomMutedAfter);
	const QSet<QString> lost = textSet(state.lostWithCollection.value("lost"));
	QCOMPARE(lost.contains("cover"), !collectionSaved && recorded != QLatin1String("operator opened"));
	if (!collectionSaved && recorded != QLatin1String("operator opened")) {
		// Not the operator's: no change counted, and the day still puts back what was before.
		QCOMPARE(state.recoveryResult.value("changed").toArray(), QJsonArray());
		QCOMPARE(studio.effects().savedCoverState(), std::optional<bool>(false));
		QCOMPARE(studio.effects().savedMuteOf(uuidOf(kProbeRoomAudioName)),
			 recorded == QLatin1String("closed night") ? std::optional<bool>(false) : std::nullopt);
	}
	QCOMPARE(studio.journalFile().value("observed").toObject().value("cover"), QJsonValue(coverAfter));
}

void TestRecovery::preparedOutcomeUnknown_data()
{
	addPreparedRows();
}

void TestRecovery::preparedOutcomeUnknown()
{
	QFETCH(QJsonObject, prepared);
	QFETCH(bool, curtainOverride);
	QFETCH(bool, coverAfter);

	ProbeStudio studio;
	QVERIFY(firstRunPrepared(studio, prepared, curtainOverride));

	QVERIFY(secondStart(studio));
	OwnershipState &state = studio.state();
	QCOMPARE(state.reason, QString("prepared-unknown-HOLD"));
	QVERIFY(!state.failed);
	QCOMPARE(state.recoveryResult.value("uncertain"), QJsonValue(true));
	QCOMPARE(state.recoveryResult.value("unknownCommand"), QJsonValue("p-7"));
	QCOMPARE(studio.authority().curtainOverride(), curtainOverride);
	QCOMPARE(coverVisible(), coverAfter);

	// The first record of the run carries the restore baseline recorded ahead of the proposal
	// and no longer the proposal itself.
	const QJsonObject record = studio.journalFile();
	QVERIFY(!record.contains("prepared"));
	QCOMPARE(record.value("observed").toObject().value("cover"), QJsonValue(coverAfter));
	const bool coverRecorded = prepared.contains("action");
	QCOMPARE(record.value("restore").toObject().value("curtain"),
		 coverRecorded ? QJsonValue(false) : QJsonValue(QJsonValue::Undefined));
	QCOMPARE(studio.effects().savedCoverState(), coverRecorded ? std::optional<bool>(false) : std::nullopt);
	if (prepared.value("night") == QJsonValue(true))
		QCOMPARE(studio.effects().savedMuteOf(uuidOf(kProbeRoomAudioName)), std::optional<bool>(true));
}

void TestRecovery::newerOperatorCheckpointKeepsPrepared()
{
	ProbeStudio studio;
	QVERIFY(firstRun(studio));
	const QJsonObject prepared{{"id", "p-7"}, {"action", "privacy"}};
	QVERIFY(!studio.prepare(prepared, 1));
	QVERIFY(studio.waitForJournal());
	// An operator change reached the scene collection but not the journal.
	QJsonObject newer = studio.operatorCheckpoint();
	newer.insert("manualRevision", 1);
	studio.setOperatorCheckpoint(newer);

	QVERIFY(secondStart(studio));
	QCOMPARE(studio.state().reason, QString("prepared-unknown-HOLD"));
	QCOMPARE(studio.state().manualRevision, 1);
	QCOMPARE(studio.state().recoveryResult.value("unknownCommand"), QJsonValue("p-7"));
	QVERIFY(coverVisible());
}

void TestRecovery::operatorCheckpointAgainstJournal_data()
{
	QTest::addColumn<bool>("journal");
	QTest::addColumn<QString>("checkpoint"); // "valid", "invalid" or "damaged"
	QTest::addColumn<int>("checkpointRevision");
	QTest::addColumn<QString>("reason");
	QTest::addColumn<int>("manualRevision");

	QTest::newRow("same revision, invalid checkpoint unused") << true << "invalid" << 4 << "settled-HOLD" << 4;
	QTest::newRow("newer invalid checkpoint") << true << "invalid" << 5 << "invalid-operator-checkpoint" << 0;
	QTest::newRow("newer valid checkpoint") << true << "valid" << 5 << "settled-HOLD" << 5;
	QTest::newRow("damaged checkpoint counts as none") << true << "damaged" << 0 << "settled-HOLD" << 4;
	QTest::newRow("no journal, valid checkpoint") << false << "valid" << 4 << "settled-HOLD" << 4;
	QTest::newRow("no journal, invalid checkpoint")
	    << false << "invalid" << 4 << "invalid-operator-checkpoint" << 0;
}

void TestRecovery::operatorCheckpointAgainstJournal()
{
	QFETCH(bool, journal);
	QFETCH(QString, checkpoint);
	QFETCH(int, checkpointRevision);
	QFETCH(QString, reason);
	QFETCH(int, manualRevision);

	ProbeStudio studio;
	QVERIFY(firstRun(studio, 1, 4));
	QJsonObject stored = studio.operatorCheckpoint();
	stored.insert("manualRevision", checkpointRevision);
	if (checkpoint == "invalid")
		stored.insert("schema", 2);
	if (checkpoint == "damaged")
		studio.setOperatorCheckpointText(R"({"schema":1,"manualRevision":9)");
	else
		studio.setOperatorCheckpoint(stored);
	if (!journal)
		QVERIFY(QFile::remove(studio.journalPath()));
	const QByteArray journalBefore = readBytes(studio.journalPath());

	QVERIFY(secondStart(studio));
	OwnershipState &state = studio.state();
	QCOMPARE(state.reason, reason);
	QCOMPARE(state.failed, reason == "invalid-operator-checkpoint");
	QCOMPARE(state.manualRevision, manualRevision);
	if (state.failed) {
		// Nothing written: both records stay for a later start.
		QCOMPARE(readBytes(studio.journalPath()), journalBefore);
		QCOMPARE(studio.operatorCheckpoint(), stored);
	}
}

void TestRecovery::corruptJournal()
{
	ProbeStudio studio;
	QVERIFY(firstRun(studio));
	const QJsonObject checkpoint = studio.operatorCheckpoint();
	studio.restartObs();
	QFile file(studio.journalPath());
	QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
	file.write(R"({"schema":1,"epoch":)");
	file.close();

	QVERIFY(studio.startPlugin());
	int32_t epoch = 3;
	studio.recover(epoch);
	QVERIFY(studio.state().failed);
	QCOMPARE(studio.state().reason, QString("corrupt-journal"));
	QCOMPARE(epoch, 3);
	QVERIFY(!studio.state().journal().isBusy());
	QCOMPARE(readBytes(studio.journalPath()), QByteArray(R"({"schema":1,"epoch":)"));
	QCOMPARE(studio.operatorCheckpoint(), checkpoint);
}

void TestRecovery::musicMissing()
{
	ProbeStudio studio;
	QVERIFY(studio.build());
	removeSource(kProbeMusicName);

	int32_t epoch = 0;
	studio.recover(epoch);
	QVERIFY(studio.state().armed);
	QVERIFY(studio.state().failed);
	QCOMPARE(studio.state().reason, QString("music-missing"));

	// A later call (another "ready") does not try again.
	studio.recover(epoch);
	QCOMPARE(studio.state().reason, QString("music-missing"));
	QVERIFY(!studio.state().journal().isBusy());
	QVERIFY(!QFileInfo::exists(studio.journalPath()));
	QCOMPARE(studio.operatorCheckpoint(), QJsonObject());
}

void TestRecovery::rejectedRecordBlocks()
{
	ProbeStudio studio;
	QVERIFY(firstRun(studio));
	const QByteArray lastRecord = readBytes(studio.journalPath());
	studio.restartObs();
	changeFilterSettings();

	QVERIFY(studio.startPlugin());
	int32_t epoch = 0;
	studio.recover(epoch);
	OwnershipState &state = studio.state();
	QVERIFY(state.failed);
	QCOMPARE(state.reason, QString("filter-settings-changed"));
	QCOMPARE(state.status().value("recovered").toObject(),
		 (QJsonObject{{"valid", false}, {"reason", "filter-settings-changed"}}));
	QCOMPARE(epoch, 0);
	QVERIFY(!state.journal().isBusy());
	QCOMPARE(readBytes(studio.journalPath()), lastRecord);
}

void TestRecovery::rejectedRecordOfUnknownOutcome_data()
{
	addPreparedRows();
}

// Refused or not, a record whose proposal may have closed the cover leaves it closed, and writes
// nothing: the record stays for a later start.
void TestRecovery::rejectedRecordOfUnknownOutcome()
{
	QFETCH(QJsonObject, prepared);
	QFETCH(bool, curtainOverride);
	QFETCH(bool, coverAfter);

	ProbeStudio studio;
	QVERIFY(firstRunPrepared(studio, prepared, curtainOverride));
	const QByteArray lastRecord = readBytes(studio.journalPath());
	const QJsonObject checkpoint = studio.operatorCheckpoint();
	studio.restartObs();
	changeFilterSettings();

	QVERIFY(studio.startPlugin());
	int32_t epoch = 0;
	studio.recover(epoch);
	QVERIFY(studio.waitForJournal());
	OwnershipState &state = studio.state();
	QVERIFY(state.failed);
	QCOMPARE(state.reason, QString("filter-settings-changed"));
	QCOMPARE(coverVisible(), coverAfter);
	QCOMPARE(studio.authority().curtainOverride(), curtainOverride);
	QCOMPARE(epoch, 0);
	QCOMPARE(readBytes(studio.journalPath()), lastRecord);
	QCOMPARE(studio.operatorCheckpoint(), checkpoint);
}

void TestRecovery::firstStartWaitsForPreparation_data()
{
	QTest::addColumn<bool>("passPreparation");
	QTest::addColumn<QString>("laterStart");

	// Recovering right after the failed preparation records a binding without the cover and the
	// filter: the next preparation changes it, and the next start sets that record aside.
	QTest::newRow("recovered regardless") << false << "new-binding-HOLD";
	QTest::newRow("recovered once prepared") << true << "settled-HOLD";
}

void TestRecovery::firstStartWaitsForPreparation()
{
	QFETCH(bool, passPreparation);
	QFETCH(QString, laterStart);

	ProbeStudio studio;
	QVERIFY(!studio.build(false)); // no night cover: the preparation fails
	OwnershipState &state = studio.state();
	int32_t epoch = 1;
	if (passPreparation) {
		studio.recover(epoch, false);
		QVERIFY(!state.armed);
		QVERIFY(!state.failed);
		QVERIFY(state.reason.isEmpty());
		QVERIFY(!state.journal().isBusy());
		QVERIFY(!QFileInfo::exists(studio.journalPath()));
	} else {
		studio.recover(epoch);
		QCOMPARE(state.reason, QString("new-binding-HOLD"));
	}

	QVERIFY(studio.addNightCover());
	studio.recover(epoch, true);
	studio.checkpoint(2);
	QCOMPARE(state.reason, passPreparation ? QString("new-binding-HOLD") : QString("binding-changed"));
	QCOMPARE(state.failed, !passPreparation);
	QVERIFY(studio.waitForJournal());

	QVERIFY(secondStart(studio));
	QCOMPARE(studio.state().reason, laterStart);
}

void TestRecovery::laterStartDoesNotWaitForPreparation()
{
	ProbeStudio studio;
	QVERIFY(firstRun(studio));
	const QByteArray lastRecord = readBytes(studio.journalPath());
	studio.restartObs();
	obs_source_set_name(source(kNightCoverName).get(), "Old cover");
	QVERIFY(!studio.startPlugin());

	int32_t epoch = 0;
	studio.recover(epoch, false);
	QVERIFY(studio.state().armed);
	QVERIFY(studio.state().failed);
	QCOMPARE(studio.state().reason, QString("invalid-schema-or-binding"));
	QCOMPARE(readBytes(studio.journalPath()), lastRecord);
}

void TestRecovery::musicAboveOneRefusesToArm()
{
	ProbeStudio studio;
	QVERIFY(studio.build());
	obs_source_set_volume(source(kProbeMusicName).get(), 2.0f);

	// Such a record would be refused at every later start.
	studio.state().musicBaseline = 2.0f;
	const QJsonObject wouldBe = studio.state().buildCheckpoint(readBack(studio.effects()), 0, false);
	QCOMPARE(validateRecoveryBase(wouldBe, studio.state().observe(studio.effects().readEffects())).value("reason"),
		 QJsonValue("invalid-schema-or-binding"));
	studio.state().musicBaseline.reset();

	// A first start does not arm on it, and writes nothing.
	int32_t epoch = 0;
	studio.recover(epoch);
	QVERIFY(studio.state().failed);
	QCOMPARE(studio.state().reason, QString("music-baseline-invalid"));
	QVERIFY(!studio.state().journal().isBusy());
	QVERIFY(!QFileInfo::exists(studio.journalPath()));
	QCOMPARE(studio.operatorCheckpoint(), QJsonObject());

	// With the music back within 0..1 the next start goes ahead.
	studio.restartObs();
	obs_source_set_volume(source(kProbeMusicName).get(), 0.7f);
	QVERIFY(studio.startPlugin());
	studio.recover(epoch);
	QVERIFY(studio.waitForJournal());
	QCOMPARE(studio.state().reason, QString("new-binding-HOLD"));
	QVERIFY(!studio.state().failed);
	const QByteArray settled = readBytes(studio.journalPath());

	// Raised above 1 while OBS was closed: the record is kept, the start refuses to arm.
	studio.restartObs();
	obs_source_set_volume(source(kProbeMusicName).get(), 2.0f);
	QVERIFY(studio.startPlugin());
	studio.recover(epoch);
	QVERIFY(!studio.state().journal().isBusy());
	QCOMPARE(studio.state().reason, QString("music-baseline-invalid"));
	QVERIFY(studio.state().failed);
	QCOMPARE(readBytes(studio.journalPath()), settled);

	// Lowered again: the change is taken over as the new baseline.
	studio.restartObs();
	obs_source_set_volume(source(kProbeMusicName).get(), 0.5f);
	QVERIFY(studio.startPlugin());
	studio.recover(epoch);
	QVERIFY(studio.waitForJournal());
	QCOMPARE(studio.state().reason, QString("settled-HOLD"));
	QCOMPARE(studio.state().manualRevision, 1);
	QVERIFY(std::fabs(studio.journalFile().value("baseline").toDouble() - 0.5) < 1e-6);
}

// A record written before expiries were recorded lists every executed id since the ownership
// began. It still loads; its ids are refused for a grace period from the take-over, and the record
// written from then on no longer carries them, however many there were.
void TestRecovery::recordWithoutExpiriesLoads()
{
	ProbeStudio studio;
	QVERIFY(firstRun(studio, 5));
	QJsonObject record = studio.journalFile();
	QJsonArray ids;
	for (int i = 0; i < 2000; ++i)
		ids.append(QString("legacy-%1").arg(i, 4, 10, QChar('0')));
	record.insert("completed", ids);
	record.remove("completedExpires");
	QFile file(studio.journalPath());
	QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
	file.write(QJsonDocument(record).toJson(QJsonDocument::Compact));
	file.close();

	constexpr qint64 now = 1765000000000;
	setClockForTesting([] { return now; });
	int32_t epoch = 0;
	const bool started = secondStart(studio, epoch);
	setClockForTesting({});
	QVERIFY(started);
	OwnershipState &state = studio.state();
	QVERIFY2(!state.failed, qPrintable(state.reason));
	QCOMPARE(state.reason, QString("settled-HOLD"));
	QCOMPARE(state.completed.size(), 2000);
	QVERIFY(state.completed.contains("legacy-1999"));
	QCOMPARE(state.completed.expiresOf("legacy-1999"),
		 std::optional<double>(double(now) + CompletedProposals::kLegacyRetentionMs));
	// They neither fill the set nor go back into the record.
	QVERIFY(!state.completed.isFull());
	QCOMPARE(studio.journalFile().value("completed").toArray(), QJsonArray());

	state.completed.dropExpired(double(now) + CompletedProposals::kLegacyRetentionMs);
	QVERIFY(state.completed.contains("legacy-0000"));
	state.completed.dropExpired(double(now) + CompletedProposals::kLegacyRetentionMs + 1);
	QVERIFY(state.completed.isEmpty());
}

QTEST_MAIN(TestRecovery)
#include "test_recovery.moc"
