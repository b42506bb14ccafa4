// The Authority on its own: HOLD and hand-back each open a new epoch, the top of the range stops
// the epoch for good and says so once, recovery only raises the epoch, the curtain override (taken
// by the operator's cover changes, restored by recovery, cleared by hand-back), the authority test
// of a proposal, and the message the helper gets.
#include "controller/authority.h"

#include <QTest>

using namespace vt;

class TestAuthority : public QObject {
	Q_OBJECT

private slots:
	void startsHeldInEpochZero()
	{
		const Authority authority;
		QCOMPARE(authority.epoch(), 0);
		QVERIFY(!authority.curtainOverride());
		QVERIFY(authority.isHeld());
		QVERIFY(!authority.isExhausted());
		QCOMPARE(authority.message(), (QJsonObject{{"type", "authority"}, {"epoch", 0}, {"hold", true}}));
	}

	void holdAndResumeOpenNewEpochs()
	{
		Authority authority;
		authority.restoreCurtainOverride(true);
		QCOMPARE(authority.resume(), QString());
		QCOMPARE(authority.epoch(), 1);
		QVERIFY(!authority.isHeld());
		QVERIFY(!authority.curtainOverride());
		QCOMPARE(authority.message(), (QJsonObject{{"type", "authority"}, {"epoch", 1}, {"hold", false}}));
		QCOMPARE(authority.hold(), QString());
		QCOMPARE(authority.epoch(), 2);
		QVERIFY(authority.isHeld());
	}

	void topOfTheRangeStopsTheEpochAndSaysSoOnce()
	{
		Authority authority;
		authority.raiseTo(kMaxEpoch);
		QCOMPARE(authority.resumeRefusal(), QString("epoch-exhausted"));
		QVERIFY(!authority.isExhausted());
		QCOMPARE(authority.hold(), QString("epoch-exhausted"));
		QVERIFY(authority.isExhausted());
		QCOMPARE(authority.hold(), QString());
		QCOMPARE(authority.epoch(), kMaxEpoch);
		QVERIFY(authority.isHeld());
	}

	void recoveryOnlyRaisesTheEpoch()
	{
		Authority authority;
		authority.raiseTo(7);
		QCOMPARE(authority.epoch(), 7);
		authority.raiseTo(3);
		QCOMPARE(authority.epoch(), 7);
		QCOMPARE(authority.resumeRefusal(), QString());
	}

	// Any change of the cover's is the operator taking it over; no other change is, and none
	// gives it back but the hand-back.
	void operatorChangeTakesTheCover_data()
	{
		QTest::addColumn<QString>("field");
		QTest::addColumn<bool>("curtainOverride");
		QTest::newRow("cover") << "cover" << true;
		QTest::newRow("cover style") << "cover-style" << true;
		QTest::newRow("mute") << "mute" << false;
		QTest::newRow("volume") << "volume" << false;
		QTest::newRow("filter") << "filter" << false;
	}

	void operatorChangeTakesTheCover()
	{
		QFETCH(QString, field);
		QFETCH(bool, curtainOverride);
		Authority authority;
		authority.noteOperatorChange(field);
		QCOMPARE(authority.curtainOverride(), curtainOverride);
		authority.hold();
		authority.noteOperatorChange("mute");
		QCOMPARE(authority.curtainOverride(), curtainOverride);
		authority.resume();
		QVERIFY(!authority.curtainOverride());
	}

	void proposalRefusal_data()
	{
		QTest::addColumn<bool>("held");
		QTest::addColumn<bool>("curtainOverride");
		QTest::addColumn<bool>("privacy");
		QTest::addColumn<bool>("currentEpoch");
		QTest::addColumn<QString>("refusal");
		QTest::newRow("AUTO") << false << false << false << true << "";
		QTest::newRow("AUTO, another epoch") << false << false << false << false << "epoch";
		QTest::newRow("HOLD") << true << false << false << true << "hold";
		QTest::newRow("privacy in HOLD") << true << false << true << true << "";
		QTest::newRow("privacy in HOLD, another epoch") << true << false << true << false << "epoch";
		QTest::newRow("privacy, curtain taken over") << false << true << true << true << "curtain-override";
		QTest::newRow("privacy in HOLD, curtain taken over")
		    << true << true << true << true << "curtain-override";
		QTest::newRow("AUTO, curtain taken over") << false << true << false << true << "";
	}

	void proposalRefusal()
	{
		QFETCH(bool, held);
		QFETCH(bool, curtainOverride);
		QFETCH(bool, privacy);
		QFETCH(bool, currentEpoch);
		QFETCH(QString, refusal);
		Authority authority;
		authority.resume();
		if (held)
			authority.hold();
		authority.restoreCurtainOverride(curtainOverride);
		const int32_t epoch = currentEpoch ? authority.epoch() : authority.epoch() - 1;
		QCOMPARE(authority.proposalRefusal(privacy, epoch), refusal);
	}
};

QTEST_GUILESS_MAIN(TestAuthority)
#include "test_authority.moc"
