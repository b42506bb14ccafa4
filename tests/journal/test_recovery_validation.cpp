// Validation of the record that recovery starts from, as pure JSON: every rejection in the order
// the checks run, the values a prepared proposal makes expected, the operator's changes and how they
// update the result, and the tolerant comparison of recorded numbers.

#include "journal/recovery_validation.h"
#include "recovery_samples.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

using namespace vt::test;
using vt::jsonValuesMatch;
using vt::validateRecoveryBase;

// Data-driven tests of validateRecoveryBase and jsonValuesMatch. Each row patches the sample
// record and the sample observed state. It then checks either the reason for the rejection or the
// fields of the accepted result.
class TestRecoveryValidation : public QObject {
	Q_OBJECT

private slots:
	void rejections_data();
	void rejections();
	void acceptedResultKeepsRecordAndTakesNow();
	void operatorChanges_data();
	void operatorChanges();
	void preparedProposalIsIdentified();
	void jsonValuesMatchTable_data();
	void jsonValuesMatchTable();
};

// Each row names a base patch for the record, a now patch for the observed state, and the expected
// reason. The rows run in the same order as the validator's checks: record shape, then restore
// state, epoch headroom, mute baseline, tracked inputs and filter settings. A later group shows
// that the first check to fail decides the reason.
void TestRecoveryValidation::rejections_data()
{
	QTest::addColumn<QJsonObject>("basePatch");
	QTest::addColumn<QJsonObject>("nowPatch");
	// An empty reason means the row expects an accepted result. The rejections test then checks
	// only the valid flag.
	QTest::addColumn<QString>("reason"); // empty: accepted

	const QString shape = "invalid-schema-or-binding";
	const QString restore = "invalid-restore-state";

	// The unpatched sample pair must be accepted. Each rejecting row therefore differs from an
	// accepted pair only by its own patch.
	QTest::newRow("the record as it stands") << QJsonObject() << QJsonObject() << QString();

	// Record shape, in the order of its checks.
	QTest::newRow("schema as text") << QJsonObject{{"schema", "1"}} << QJsonObject() << shape;
	// Only the sample's own schema value passes. Text, another integer and a fraction each fail
	// the shape check.
	QTest::newRow("schema 2") << QJsonObject{{"schema", 2}} << QJsonObject() << shape;
	QTest::newRow("schema 1.5") << QJsonObject{{"schema", 1.5}} << QJsonObject() << shape;
	QTest::newRow("no schema") << QJsonObject{{"schema", kAbsent}} << QJsonObject() << shape;
	// This patch goes to the observed state, not the record. The observed binding must still match
	// the recorded one, so another collection there rejects the whole record as the wrong shape.
	QTest::newRow("other scene collection")
	    << QJsonObject() << QJsonObject{{"binding/collection", "Evening"}} << shape;
	QTest::newRow("filter gone from binding") << QJsonObject() << QJsonObject{{"binding/filter", kAbsent}} << shape;
	// Rows pair kAbsent with names such as "no binding", so it marks a key taken out of the
	// patched object.
	QTest::newRow("no binding") << QJsonObject{{"binding", kAbsent}} << QJsonObject() << shape;
	QTest::newRow("restore not an object") << QJsonObject{{"restore", QJsonArray()}} << QJsonObject() << shape;
	QTest::newRow("no observed") << QJsonObject{{"observed", kAbsent}} << QJsonObject() << shape;
	// The baseline must be a number from 0 to 1 inclusive. -1, 1.0001 and 2 fail, while 0 and 1 at
	// the two ends pass.
	QTest::newRow("baseline as text") << QJsonObject{{"baseline", "0.8"}} << QJsonObject() << shape;
	QTest::newRow("baseline absent") << QJsonObject{{"baseline", kAbsent}} << QJsonObject() << shape;
	QTest::newRow("baseline -1 (none held)") << QJsonObject{{"baseline", -1}} << QJsonObject() << shape;
	QTest::newRow("baseline 1.0001") << QJsonObject{{"baseline", 1.0001}} << QJsonObject() << shape;
	QTest::newRow("baseline 2 (music raised above 1)") << QJsonObject{{"baseline", 2.0}} << QJsonObject() << shape;
	QTest::newRow("baseline 0") << QJsonObject{{"baseline", 0}} << QJsonObject() << QString();
	QTest::newRow("baseline 1") << QJsonObject{{"baseline", 1}} << QJsonObject() << QString();

	// Restore shape, in the order of its checks.
	QTest::newRow("mutes not an object")
	    << QJsonObject{{"restore/mutes", QJsonArray()}} << QJsonObject() << restore;
	// Failures of the restore part report invalid-restore-state rather than the shape reason, even
	// for a key that is absent.
	QTest::newRow("no mutes") << QJsonObject{{"restore/mutes", kAbsent}} << QJsonObject() << restore;
	// The audio list sits under observed, yet a wrong type there is reported as a restore failure,
	// not a shape failure.
	QTest::newRow("recorded audio not an array")
	    << QJsonObject{{"observed/audio", QJsonObject()}} << QJsonObject() << restore;
	QTest::newRow("no completed") << QJsonObject{{"completed", kAbsent}} << QJsonObject() << restore;
	// Two expiries pass and one fails, so the sample's completed list evidently has two entries.
	// There must be one number for each entry.
	QTest::newRow("completed with an expiry each")
	    << QJsonObject{{"completedExpires", QJsonArray{1765000010000.0, 1765000020000.0}}} << QJsonObject()
	    << QString();
	QTest::newRow("completed with fewer expiries")
	    << QJsonObject{{"completedExpires", QJsonArray{1765000010000.0}}} << QJsonObject() << restore;
	QTest::newRow("completed expiry as text")
	    << QJsonObject{{"completedExpires", QJsonArray{1765000010000.0, "1765000020000"}}} << QJsonObject()
	    << restore;
	QTest::newRow("completed expiries not an array")
	    << QJsonObject{{"completedExpires", QJsonObject()}} << QJsonObject() << restore;
	QTest::newRow("curtainOverride as text")
	    << QJsonObject{{"curtainOverride", "false"}} << QJsonObject() << restore;
	QTest::newRow("epoch as text") << QJsonObject{{"epoch", "7"}} << QJsonObject() << restore;
	QTest::newRow("no epoch") << QJsonObject{{"epoch", kAbsent}} << QJsonObject() << restore;
	// The optional filter and curtain entries in restore must be booleans when present. The next
	// row shows that bools of either value pass.
	QTest::newRow("restore filter as text") << QJsonObject{{"restore/filter", "false"}} << QJsonObject() << restore;
	QTest::newRow("restore curtain as number") << QJsonObject{{"restore/curtain", 1}} << QJsonObject() << restore;
	QTest::newRow("restore filter and curtain bools")
	    << QJsonObject{{"restore/filter", false}, {"restore/curtain", true}} << QJsonObject() << QString();

	// Recorded counters that recovery raises must stay within the signed 32-bit range.
	QTest::newRow("epoch 2^31 - 2") << QJsonObject{{"epoch", 2147483646}} << QJsonObject() << QString();
	// 2147483647 is a valid epoch, but recovery raises the epoch by one, which would leave the
	// signed 32-bit range. This gets its own reason, epoch-exhausted.
	QTest::newRow("epoch 2^31 - 1 cannot be raised")
	    << QJsonObject{{"epoch", 2147483647}} << QJsonObject() << "epoch-exhausted";
	// The shape checks still run before the epoch headroom check. A malformed record with a full
	// epoch therefore reports the restore failure.
	QTest::newRow("epoch 2^31 - 1 in a record of the wrong shape")
	    << QJsonObject{{"epoch", 2147483647}, {"curtainOverride", "false"}} << QJsonObject() << restore;
	// The epoch must be a non-negative whole number within int range. Values that are too large,
	// negative or fractional all fail as restore state.
	QTest::newRow("epoch 2^40") << QJsonObject{{"epoch", 1099511627776.0}} << QJsonObject() << restore;
	QTest::newRow("epoch 1e300") << QJsonObject{{"epoch", 1e300}} << QJsonObject() << restore;
	QTest::newRow("epoch -1") << QJsonObject{{"epoch", -1}} << QJsonObject() << restore;
	QTest::newRow("epoch 41.5") << QJsonObject{{"epoch", 41.5}} << QJsonObject() << restore;
	// The largest int passes for manualRevision when no operator change is found. Compare this
	// with the row that adds a change.
	QTest::newRow("manualRevision 2^31 - 1")
	    << QJsonObject{{"manualRevision", 2147483647}} << QJsonObject() << QString();
	QTest::newRow("manualRevision 2^31")
	    << QJsonObject{{"manualRevision", 2147483648.0}} << QJsonObject() << restore;
	QTest::newRow("manualRevision -1") << QJsonObject{{"manualRevision", -1}} << QJsonObject() << restore;
	QTest::newRow("manualRevision 2.5") << QJsonObject{{"manualRevision", 2.5}} << QJsonObject() << restore;
	// A text manualRevision is not rejected; the row name says it reads as 0. The absent row shows
	// the same tolerance.
	QTest::newRow("manualRevision as text reads as 0")
	    << QJsonObject{{"manualRevision", "3"}} << QJsonObject() << QString();
	QTest::newRow("manualRevision absent")
	    << QJsonObject{{"manualRevision", kAbsent}} << QJsonObject() << QString();
	// The same revision fails once the observed state shows an operator change (music muted). The
	// reason is the restore one, not epoch-exhausted.
	QTest::newRow("manualRevision 2^31 - 1 plus a change")
	    << QJsonObject{{"manualRevision", 2147483647}} << QJsonObject{{"audio/0/muted", true}} << restore;

	// Each recorded mute must be a bool. A text value gets its own reason, invalid-mute-baseline.
	QTest::newRow("recorded mute as text")
	    << QJsonObject{{"restore/mutes/room-1", "true"}} << QJsonObject() << "invalid-mute-baseline";

	// A source present now at index 2 but not in the record rejects the record. The next row shows
	// that a recorded source absent now is accepted.
	QTest::newRow("source tracked now, not then")
	    << QJsonObject()
	    << QJsonObject{{"audio/2", QJsonObject{{"uuid", "mic-2"}, {"muted", false}, {"volume", 1.0}}}}
	    << "missing-input";
	QTest::newRow("source tracked then, gone now")
	    << QJsonObject() << QJsonObject{{"audio/1", kAbsent}} << QString();

	// Filter settings are compared between the record's observed state and now. A saturation
	// moving from 0 to 0.3 rejects.
	QTest::newRow("saturation 0 to 0.3") << QJsonObject{{"observed/saturation", 0.0}}
					     << QJsonObject{{"saturation", 0.3}} << "filter-settings-changed";
	// Removing both filter settings now while the record still holds them counts as changed
	// settings. The record only passes when both sides lack them, as in the next row.
	QTest::newRow("filter gone (saturation on one side)")
	    << QJsonObject() << QJsonObject{{"saturation", kAbsent}, {"grayscale", kAbsent}}
	    << "filter-settings-changed";
	QTest::newRow("no filter on either side")
	    << QJsonObject{{"observed/saturation", kAbsent}, {"observed/grayscale", kAbsent}}
	    << QJsonObject{{"saturation", kAbsent}, {"grayscale", kAbsent}} << QString();

	// The first failed check decides.
	QTest::newRow("schema before restore")
	    << QJsonObject{{"schema", 0}, {"restore/mutes", kAbsent}} << QJsonObject() << shape;
	QTest::newRow("restore before mute baseline")
	    << QJsonObject{{"restore/curtain", "x"}, {"restore/mutes/room-1", 1}} << QJsonObject() << restore;
	QTest::newRow("mute baseline before missing input")
	    << QJsonObject{{"restore/mutes/room-1", 1}} << QJsonObject{{"audio/2", QJsonObject{{"uuid", "mic-2"}}}}
	    << "invalid-mute-baseline";
	QTest::newRow("missing input before filter settings")
	    << QJsonObject() << QJsonObject{{"audio/2", QJsonObject{{"uuid", "mic-2"}}}, {"saturation", 0.5}}
	    << "missing-input";
}

// Runs validateRecoveryBase on the patched sample pair. For accepted rows it prints the returned
// reason if the valid flag is false.
void TestRecoveryValidation::rejections()
{
	QFETCH(QJsonObject, basePatch);
	QFETCH(QJsonObject, nowPatch);
	QFETCH(QString, reason);

	const QJsonObject result =
	    validateRecoveryBase(patched(sampleRecord(), basePatch), patched(sampleObserved(), nowPatch));
	if (reason.isEmpty()) {
		QVERIFY2(result.value("valid").toBool(), qPrintable(result.value("reason").toString()));
		return;
	}
	// A rejection carries nothing but its reason.
	QCOMPARE(result, (QJsonObject{{"valid", false}, {"reason", reason}}));
}

// For an unchanged pair, the accepted result copies the record's own fields and takes the observed
// state from now. It reports no changes, no uncertainty and no prepared proposal.
void TestRecoveryValidation::acceptedResultKeepsRecordAndTakesNow()
{
	const QJsonObject base = sampleRecord();
	// Only the label changes. The test expects an empty changed list, so a source's name is not
	// compared.
	const QJsonObject now = patched(sampleObserved(), {{"audio/1/name", "Room (renamed label)"}});
	const QJsonObject result = validateRecoveryBase(base, now);

	QCOMPARE(result.value("valid"), QJsonValue(true));
	QCOMPARE(result.value("observed").toObject(), now);
	QCOMPARE(result.value("changed").toArray(), QJsonArray());
	QCOMPARE(result.value("uncertain"), QJsonValue(false));
	QVERIFY(!result.contains("unknownCommand"));
	QVERIFY(!result.contains("prepared"));
	// Each record field must come through unchanged. The only field replaced from now is observed.
	for (const char *key :
	     {"schema", "binding", "manualRevision", "epoch", "completed", "restore", "baseline", "curtainOverride"})
		QCOMPARE(result.value(key), base.value(key));
	// The exact key set shows that prepared is dropped and no unknownCommand is added when nothing
	// was prepared.
	const QStringList keys = result.keys();
	QCOMPARE(QSet<QString>(keys.begin(), keys.end()),
		 (QSet<QString>{"schema", "binding", "observed", "restore", "baseline", "curtainOverride",
				"manualRevision", "epoch", "completed", "valid", "changed", "uncertain"}));
}

// Each row gives the expected changed list, plus the resulting baseline, curtainOverride and
// restore object after the validator folds in the operator's changes.
void TestRecoveryValidation::operatorChanges_data()
{
	QTest::addColumn<QJsonObject>("basePatch");
	QTest::addColumn<QJsonObject>("nowPatch");
	QTest::addColumn<QStringList>("changed");
	QTest::addColumn<double>("baseline");
	QTest::addColumn<bool>("curtainOverride");
	QTest::addColumn<QJsonObject>("restore");

	// Rows that keep the record's restore expect this object. The sample record's restore
	// evidently holds only an empty mutes map.
	const QJsonObject noRestore{{"mutes", QJsonObject()}};
	// %1 takes the artwork hash. A prepared artwork matches only when shown from exactly this
	// cache path.
	const QString art = "/pilot/artwork-on-air/%1.jpg";

	// Mutes.
	QTest::newRow("operator unmuted the room, mute recorded")
	    << QJsonObject{{"restore/mutes/room-1", true}} << QJsonObject{{"audio/1/muted", false}}
	    << QStringList{"room-1:mute"} << 0.8 << false << QJsonObject{{"mutes", QJsonObject{{"room-1", false}}}};
	// With no recorded mute for room-1, the change is still reported, but restore stays as it was.
	QTest::newRow("operator unmuted the room, nothing recorded")
	    << QJsonObject() << QJsonObject{{"audio/1/muted", false}} << QStringList{"room-1:mute"} << 0.8 << false
	    << noRestore;
	// A prepared night phase makes both the state before its mutes and the state after them
	// expected. Neither row reports a change.
	QTest::newRow("night prepared, crash before the mutes")
	    << QJsonObject{{"prepared", nightPhase("closed")}} << QJsonObject() << QStringList() << 0.8 << false
	    << noRestore;
	QTest::newRow("night prepared, crash after the mutes and the cover")
	    << QJsonObject{{"prepared", nightPhase("closed")}} << QJsonObject{{"audio/0/muted", true}, {"cover", true}}
	    << QStringList() << 0.8 << false << noRestore;
	QTest::newRow("night prepared, room neither recorded nor expected")
	    << QJsonObject{{"prepared", nightPhase("closed")}} << QJsonObject{{"audio/1/muted", false}}
	    << QStringList{"room-1:mute"} << 0.8 << false << noRestore;
	// With a day phase prepared, mutes matching the recorded restore values count as expected.
	QTest::newRow("day prepared, recorded mutes put back")
	    << QJsonObject{{"prepared", dayPhase()},
			   {"observed/audio/0/muted", true},
			   {"restore/mutes", QJsonObject{{"music-1", false}, {"room-1", true}}}}
	    << QJsonObject() << QStringList() << 0.8 << false
	    << QJsonObject{{"mutes", QJsonObject{{"music-1", false}, {"room-1", true}}}};
	// Music muted now matches neither the recorded restore nor the baseline state, so it is
	// reported as a change. Restore is left as recorded.
	QTest::newRow("day prepared, music muted against record and baseline")
	    << QJsonObject{{"prepared", dayPhase()},
			   {"observed/audio/1/muted", false},
			   {"restore/mutes", QJsonObject{{"room-1", false}}}}
	    << QJsonObject{{"audio/0/muted", true}, {"audio/1/muted", false}} << QStringList{"music-1:mute"} << 0.8
	    << false << QJsonObject{{"mutes", QJsonObject{{"room-1", false}}}};

	// Music volume.
	QTest::newRow("gain prepared, 0.8 x 0.4 = 0.32 reached")
	    << QJsonObject{{"prepared", QJsonObject{{"id", "p-9"}, {"gain", 0.4}}}}
	    << QJsonObject{{"audio/0/volume", 0.32}} << QStringList() << 0.8 << false << noRestore;
	// A volume that is neither the baseline nor the prepared target is a change. The baseline
	// takes the new volume, 0.7.
	QTest::newRow("gain prepared, operator set 0.7")
	    << QJsonObject{{"prepared", QJsonObject{{"id", "p-9"}, {"gain", 0.4}}}}
	    << QJsonObject{{"audio/0/volume", 0.7}} << QStringList{"music-1:volume"} << 0.7 << false << noRestore;
	QTest::newRow("volume prepared, 0.25 reached")
	    << QJsonObject{{"prepared", QJsonObject{{"id", "p-9"}, {"volume", 0.25}}}}
	    << QJsonObject{{"audio/0/volume", 0.25}} << QStringList() << 0.8 << false << noRestore;
	// The row name implies a recorded music volume of 0.5. A difference of 0.00005 is inside the
	// tolerance, so the baseline stays at 0.8.
	QTest::newRow("volume off by 0.00005")
	    << QJsonObject() << QJsonObject{{"audio/0/volume", 0.50005}} << QStringList() << 0.8 << false << noRestore;
	// A difference of 0.0002 is outside the tolerance. The new volume becomes the baseline as it
	// stands.
	QTest::newRow("volume off by 0.0002") << QJsonObject() << QJsonObject{{"audio/0/volume", 0.5002}}
					      << QStringList{"music-1:volume"} << 0.5002 << false << noRestore;
	// Only the music source's volume is compared. A room volume change is not reported.
	QTest::newRow("room volume is not the music's")
	    << QJsonObject() << QJsonObject{{"audio/1/volume", 0.3}} << QStringList() << 0.8 << false << noRestore;
	// An operator volume above 1 is accepted and taken as the baseline. A recorded baseline of 2
	// would itself be rejected by the shape check.
	QTest::newRow("music raised above 1 by the operator")
	    << QJsonObject() << QJsonObject{{"audio/0/volume", 2.0}} << QStringList{"music-1:volume"} << 2.0 << false
	    << noRestore;

	// Cover.
	QTest::newRow("privacy prepared, cover closed")
	    << QJsonObject{{"prepared", QJsonObject{{"id", "p-9"}, {"action", "privacy"}}}}
	    << QJsonObject{{"cover", true}} << QStringList() << 0.8 << false << noRestore;
	// Under a prepared day phase, both the recorded cover state and the hidden state from restore
	// count as expected.
	QTest::newRow("day prepared, cover shown as recorded, restore hidden")
	    << QJsonObject{{"prepared", dayPhase()}, {"observed/cover", true}, {"restore/curtain", false}}
	    << QJsonObject() << QStringList() << 0.8 << false
	    << QJsonObject{{"mutes", QJsonObject()}, {"curtain", false}};
	QTest::newRow("day prepared, cover hidden as restored")
	    << QJsonObject{{"prepared", dayPhase()}, {"observed/cover", true}, {"restore/curtain", false}}
	    << QJsonObject{{"cover", false}} << QStringList() << 0.8 << false
	    << QJsonObject{{"mutes", QJsonObject()}, {"curtain", false}};
	QTest::newRow("day standby prepared, cover shown")
	    << QJsonObject{{"prepared",
			    QJsonObject{{"id", "p-9"}, {"action", "phase"}, {"night", false}, {"standby", true}}}}
	    << QJsonObject{{"cover", true}} << QStringList() << 0.8 << false << noRestore;
	// Showing the cover against an open night phase is a change, and it sets curtainOverride.
	QTest::newRow("night open prepared, cover shown by the operator")
	    << QJsonObject{{"prepared", nightPhase("open")}} << QJsonObject{{"cover", true}} << QStringList{"cover"}
	    << 0.8 << true << noRestore;
	// Hiding a recorded curtain is a change. It sets curtainOverride, and restore's curtain takes
	// the current value, false.
	QTest::newRow("operator hid the cover, curtain recorded")
	    << QJsonObject{{"observed/cover", true}, {"restore/curtain", true}} << QJsonObject{{"cover", false}}
	    << QStringList{"cover"} << 0.8 << true << QJsonObject{{"mutes", QJsonObject()}, {"curtain", false}};

	// Grayscale filter.
	QTest::newRow("night open prepared, filter on")
	    << QJsonObject{{"prepared", nightPhase("open")}} << QJsonObject{{"grayscale", true}} << QStringList() << 0.8
	    << false << noRestore;
	// The recorded filter value follows the operator's change to true. curtainOverride is not set
	// by a filter change.
	QTest::newRow("operator enabled the filter, filter recorded")
	    << QJsonObject{{"restore/filter", false}} << QJsonObject{{"grayscale", true}} << QStringList{"grayscale"}
	    << 0.8 << false << QJsonObject{{"mutes", QJsonObject()}, {"filter", true}};
	QTest::newRow("night closed prepared, filter on")
	    << QJsonObject{{"prepared", nightPhase("closed")}} << QJsonObject{{"grayscale", true}}
	    << QStringList{"grayscale"} << 0.8 << false << noRestore;

	// Artwork.
	QTest::newRow("operator replaced the artwork")
	    << QJsonObject{{"observed/artwork", artwork("aa", art.arg("aa"), true)}}
	    << QJsonObject{{"artwork", artwork("bb", "/elsewhere/bb.jpg", true)}} << QStringList{"artwork"} << 0.8
	    << true << noRestore;
	QTest::newRow("artwork prepared and shown")
	    << QJsonObject{{"prepared", QJsonObject{{"id", "p-9"}, {"action", "artwork"}, {"hash", "cc"}}}}
	    << QJsonObject{{"artwork", artwork("cc", art.arg("cc"), true)}} << QStringList() << 0.8 << false
	    << noRestore;
	QTest::newRow("artwork prepared but hidden")
	    << QJsonObject{{"prepared", QJsonObject{{"id", "p-9"}, {"action", "artwork"}, {"hash", "cc"}}}}
	    << QJsonObject{{"artwork", artwork("cc", art.arg("cc"), false)}} << QStringList{"artwork"} << 0.8 << true
	    << noRestore;
	// The path must match the cache path exactly. A path differing only in case is a change.
	QTest::newRow("artwork prepared, file not from the cache")
	    << QJsonObject{{"prepared", QJsonObject{{"id", "p-9"}, {"action", "artwork"}, {"hash", "cc"}}}}
	    << QJsonObject{{"artwork", artwork("cc", "/pilot/artwork-on-air/CC.JPG", true)}} << QStringList{"artwork"}
	    << 0.8 << true << noRestore;
	// An open night phase with the cover hidden expects the artwork hidden too, so neither
	// differs.
	QTest::newRow("night prepared, artwork hidden with the cover")
	    << QJsonObject{{"prepared", nightPhase("open")},
			   {"observed/cover", true},
			   {"observed/artwork", artwork("aa", art.arg("aa"), true)}}
	    << QJsonObject{{"cover", false}, {"artwork", artwork("aa", art.arg("aa"), false)}} << QStringList() << 0.8
	    << false << noRestore;
	// With no artwork in the record, the current artwork is not compared.
	QTest::newRow("no artwork in the record")
	    << QJsonObject{{"observed/artwork", kAbsent}} << QJsonObject{{"artwork", artwork("bb", "/x.jpg", true)}}
	    << QStringList() << 0.8 << false << noRestore;

	// Sets every kind of change at once to pin the order of the changed list: music mute, music
	// volume, room mute, grayscale, cover, then artwork.
	QTest::newRow("changes in the order found")
	    << QJsonObject{{"observed/artwork", artwork("aa", art.arg("aa"), true)}}
	    << QJsonObject{{"audio/0/muted", true}, {"audio/0/volume", 0.9}, {"audio/1/muted", false},
			   {"grayscale", true},     {"cover", true},         {"artwork", QJsonObject()}}
	    << QStringList{"music-1:mute", "music-1:volume", "room-1:mute", "grayscale", "cover", "artwork"} << 0.9
	    << true << noRestore;
}

// Runs validateRecoveryBase for each row and compares the changed list, the new baseline, the
// override and the restore object.
void TestRecoveryValidation::operatorChanges()
{
	QFETCH(QJsonObject, basePatch);
	QFETCH(QJsonObject, nowPatch);
	QFETCH(QStringList, changed);
	QFETCH(double, baseline);
	QFETCH(bool, curtainOverride);
	QFETCH(QJsonObject, restore);

	const QJsonObject result =
	    validateRecoveryBase(patched(sampleRecord(), basePatch), patched(sampleObserved(), nowPatch));
	QVERIFY2(result.value("valid").toBool(), qPrintable(result.value("reason").toString()));
	QCOMPARE(texts(result.value("changed").toArray()), changed);
	QCOMPARE(result.value("baseline").toDouble(), baseline);
	QCOMPARE(result.value("curtainOverride").toBool(), curtainOverride);
	QCOMPARE(result.value("restore").toObject(), restore);
	// The counters are restored by recovery, not here.
	QCOMPARE(result.value("manualRevision"), QJsonValue(2));
}

// A record holding a prepared proposal leaves it unknown whether the proposal ran. The result
// marks itself uncertain, carries the proposal's id as unknownCommand and drops prepared.
void TestRecoveryValidation::preparedProposalIsIdentified()
{
	const QJsonObject result =
	    validateRecoveryBase(patched(sampleRecord(), {{"prepared", nightPhase("closed")}}), sampleObserved());
	QCOMPARE(result.value("valid"), QJsonValue(true));
	QCOMPARE(result.value("uncertain"), QJsonValue(true));
	QCOMPARE(result.value("unknownCommand"), QJsonValue("p-9"));
	QVERIFY(!result.contains("prepared"));
}

// Pins jsonValuesMatch: plain numbers match when they differ by strictly less than 0.0001. Values
// of different JSON types never match.
void TestRecoveryValidation::jsonValuesMatchTable_data()
{
	QTest::addColumn<QJsonValue>("a");
	QTest::addColumn<QJsonValue>("b");
	QTest::addColumn<bool>("match");

	// In doubles, 0.8 * 0.4 need not be exactly 0.32, and the tolerance covers this.
	QTest::newRow("equal numbers") << QJsonValue(0.32) << QJsonValue(0.8 * 0.4) << true;
	QTest::newRow("0.00009 apart") << QJsonValue(0.0) << QJsonValue(0.00009) << true;
	QTest::newRow("0.0001 apart (strict)") << QJsonValue(0.0) << QJsonValue(0.0001) << false;
	QTest::newRow("0.00005 apart") << QJsonValue(0.5) << QJsonValue(0.50005) << true;
	QTest::newRow("0.0002 apart") << QJsonValue(0.5) << QJsonValue(0.5002) << false;
	QTest::newRow("integer and double") << QJsonValue(1) << QJsonValue(1.0) << true;
	QTest::newRow("number and text") << QJsonValue(1) << QJsonValue("1") << false;
	QTest::newRow("bool and number") << QJsonValue(true) << QJsonValue(1) << false;
	QTest::newRow("equal bools") << QJsonValue(false) << QJsonValue(false) << true;
	QTest::newRow("different bools") << QJsonValue(false) << QJsonValue(true) << false;
	QTest::newRow("equal texts") << QJsonValue("a") << QJsonValue("a") << true;
	QTest::newRow("texts differing in case") << QJsonValue("a") << QJsonValue("A") << false;
	QTest::newRow("two nulls") << QJsonValue(QJsonValue::Null) << QJsonValue(QJsonValue::Null) << true;
	// Undefined stands for an absent value. It matches only another absent value, not null or 0.
	QTest::newRow("two absent values")
	    << QJsonValue(QJsonValue::Undefined) << QJsonValue(QJsonValue::Undefined) << true;
	QTest::newRow("absent and null") << QJsonValue(QJsonValue::Undefined) << QJsonValue(QJsonValue::Null) << false;
	QTest::newRow("absent and number") << QJsonValue(QJsonValue::Undefined) << QJsonValue(0.0) << false;
	QTest::newRow("equal objects") << QJsonValue(QJsonObject{{"a", QJsonArray{1, "x"}}})
				       << QJsonValue(QJsonObject{{"a", QJsonArray{1, "x"}}}) << true;
	QTest::newRow("objects with another key")
	    << QJsonValue(QJsonObject{{"a", 1}}) << QJsonValue(QJsonObject{{"a", 1}, {"b", 2}}) << false;
	// Only plain numbers are compared with the tolerance.
	QTest::newRow("arrays with close numbers")
	    << QJsonValue(QJsonArray{0.5}) << QJsonValue(QJsonArray{0.50005}) << false;
}

// Checks both argument orders, so the comparison must be symmetric for every row.
void TestRecoveryValidation::jsonValuesMatchTable()
{
	QFETCH(QJsonValue, a);
	QFETCH(QJsonValue, b);
	QFETCH(bool, match);
	QCOMPARE(jsonValuesMatch(a, b), match);
	QCOMPARE(jsonValuesMatch(b, a), match);
}

// The tests need no GUI, so a GUI-less application runs them.
QTEST_GUILESS_MAIN(TestRecoveryValidation)
#include "test_recovery_validation.moc"
