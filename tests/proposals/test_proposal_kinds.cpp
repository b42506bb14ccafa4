// The table of proposal kinds: which action finds which row, what each row captures ahead of its
// proposal, and, for every row, that what recovery expects of a prepared proposal is what applying
// it shows: otherwise a crash between the write-ahead record and the acknowledgement would be read
// at the next start as the operator's change (a needless HOLD, an override, a wrong baseline).

#include "ownership_fixture.h"

#include "effects/artwork.h"
#include "journal/recovery_validation.h"
#include "proposals/proposal_kinds.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QTest>

using namespace vt;
using namespace vt::test;

namespace {

// The applying-effects window of a music level, with no Controller behind it.
class NoOwner : public OwnedChangeSink {
public:
	bool isApplyingEffects() const override { return applying; }
	void setApplyingEffects(bool value) override { applying = value; }
	uint64_t ownChangeCount() const override { return 0; }
	void reportManualEffect(const QString &, const QString &, std::optional<float>, const QString &) override {}

private:
	bool applying = false;
};

// A picture in the pilot root's artwork cache; returns its hash.
QString cacheArtwork(const QString &root)
{
	QImage image(64, 64, QImage::Format_RGB32);
	image.fill(QColor("#3a2f6b"));
	QByteArray bytes;
	QBuffer buffer(&bytes);
	buffer.open(QIODevice::WriteOnly);
	image.save(&buffer, "JPG");
	const QString hash = QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
	const QString directory = root + "/" + kArtworkCacheDir;
	QDir().mkpath(directory);
	QFile file(directory + "/" + hash + ".jpg");
	if (file.open(QIODevice::WriteOnly))
		file.write(bytes);
	return hash;
}

} // namespace

class TestProposalKinds : public QObject {
	Q_OBJECT

	// The write-ahead record made durable and the proposal applied, as execution does it.
	static bool writeAheadAndApply(ProbeStudio &studio, const QJsonObject &proposal, int32_t epoch,
				       Applied *applied)
	{
		const ProposalKind *kind = proposalKindOf(proposal);
		if (!kind || studio.prepare(proposal, epoch) || !studio.waitForJournal() ||
		    !studio.prepare(proposal, epoch))
			return false;
		SourceRef music = source(kProbeMusicName);
		const KindCheck checked = kind->check(
		    proposal, MusicLevelState{music.get(), studio.state().musicBaseline, studio.state().musicUuid});
		if (!checked.holdReason.isEmpty() || !checked.rejectEvent.isEmpty())
			return false;
		NoOwner owner;
		const QString root = studio.root();
		ApplyContext context{studio.effects(), owner, music.get(), root};
		*applied = kind->apply(proposal, checked, context);
		return true;
	}

private slots:
	void lookup_data()
	{
		QTest::addColumn<QJsonObject>("proposal");
		QTest::addColumn<QString>("action"); // the row found; "-" for none
		QTest::newRow("no action: music level") << QJsonObject{{"volume", 0.5}} << "";
		QTest::newRow("empty action: music level") << QJsonObject{{"action", ""}, {"gain", 0.5}} << "";
		QTest::newRow("phase") << QJsonObject{{"action", "phase"}, {"night", true}} << "phase";
		QTest::newRow("privacy") << QJsonObject{{"action", "privacy"}} << "privacy";
		QTest::newRow("artwork") << QJsonObject{{"action", "artwork"}, {"hash", "00"}} << "artwork";
		QTest::newRow("another case") << QJsonObject{{"action", "Privacy"}} << "-";
		QTest::newRow("unknown") << QJsonObject{{"action", "music"}} << "-";
		QTest::newRow("not a string") << QJsonObject{{"action", 1}} << "";
	}

	void lookup()
	{
		QFETCH(QJsonObject, proposal);
		QFETCH(QString, action);
		const ProposalKind *kind = proposalKindOf(proposal);
		QCOMPARE(kind ? QString::fromLatin1(kind->action) : QString("-"), action);
		// One row per action.
		int rows = 0;
		for (const ProposalKind *row : proposalKinds())
			rows += QString::fromLatin1(row->action) == action ? 1 : 0;
		QCOMPARE(rows, kind ? 1 : 0);
	}

	// Only privacy passes HOLD and needs no music; only a phase asks for its "night".
	void admissionAndFields_data()
	{
		QTest::addColumn<QJsonObject>("proposal");
		QTest::addColumn<bool>("admittedDuringHold");
		QTest::addColumn<bool>("worksWithoutMusic");
		QTest::addColumn<bool>("accepted");
		QTest::newRow("music level") << QJsonObject{{"volume", 0.5}} << false << false << true;
		QTest::newRow("night") << QJsonObject{{"action", "phase"}, {"night", true}} << false << false << true;
		QTest::newRow("phase without night") << QJsonObject{{"action", "phase"}} << false << false << false;
		QTest::newRow("phase, night as text")
		    << QJsonObject{{"action", "phase"}, {"night", "true"}} << false << false << false;
		QTest::newRow("privacy") << QJsonObject{{"action", "privacy"}} << true << true << true;
		QTest::newRow("artwork") << QJsonObject{{"action", "artwork"}} << false << false << true;
	}

	void admissionAndFields()
	{
		QFETCH(QJsonObject, proposal);
		QFETCH(bool, admittedDuringHold);
		QFETCH(bool, worksWithoutMusic);
		QFETCH(bool, accepted);
		const ProposalKind *kind = proposalKindOf(proposal);
		QVERIFY(kind);
		QCOMPARE(kind->admittedDuringHold, admittedDuringHold);
		QCOMPARE(kind->worksWithoutMusic, worksWithoutMusic);
		QCOMPARE(kind->accepts(proposal), accepted);
	}

	// What the restore baseline takes ahead of a proposal: the cover before anything may show it,
	// the mutes and the filter before a night changes them.
	void baselineCapture_data()
	{
		QTest::addColumn<QJsonObject>("proposal");
		QTest::addColumn<bool>("curtain");
		QTest::addColumn<bool>("mutesAndFilter");
		QTest::newRow("privacy") << QJsonObject{{"action", "privacy"}} << true << false;
		QTest::newRow("night") << QJsonObject{{"action", "phase"}, {"night", true}, {"mode", "open"}} << true
				       << true;
		QTest::newRow("standby day")
		    << QJsonObject{{"action", "phase"}, {"night", false}, {"standby", true}, {"mode", "open"}} << true
		    << false;
		QTest::newRow("day") << QJsonObject{{"action", "phase"}, {"night", false}} << false << false;
		QTest::newRow("artwork") << QJsonObject{{"action", "artwork"}, {"night", true}} << false << false;
		QTest::newRow("music level") << QJsonObject{{"volume", 0.5}, {"night", true}} << false << false;
	}

	void baselineCapture()
	{
		QFETCH(QJsonObject, proposal);
		QFETCH(bool, curtain);
		QFETCH(bool, mutesAndFilter);
		const ProposalKind *kind = proposalKindOf(proposal);
		QVERIFY(kind);
		const BaselineCapture capture = kind->baseline(proposal);
		QCOMPARE(capture.cover, curtain);
		QCOMPARE(capture.mutesAndFilter, mutesAndFilter);
	}

	void expectationMatchesApply_data()
	{
		QTest::addColumn<QJsonObject>("before"); // applied and settled first; empty: nothing
		QTest::addColumn<QJsonObject>("proposal");
		QTest::addColumn<QString>("recordedAction"); // the action the record names; "=" as proposed
		QTest::addColumn<bool>("asExpected");
		const QJsonObject none;
		const QJsonObject nightClosed{{"id", "n"}, {"action", "phase"}, {"night", true}, {"mode", "closed"}};
		QTest::newRow("music volume") << none << QJsonObject{{"id", "p"}, {"volume", 0.3}} << "=" << true;
		QTest::newRow("music gain") << none << QJsonObject{{"id", "p"}, {"gain", 0.5}} << "=" << true;
		QTest::newRow("night, cover closed")
		    << none << QJsonObject{{"id", "p"}, {"action", "phase"}, {"night", true}, {"mode", "closed"}} << "="
		    << true;
		QTest::newRow("night, cover open")
		    << none << QJsonObject{{"id", "p"}, {"action", "phase"}, {"night", true}, {"mode", "open"}} << "="
		    << true;
		QTest::newRow("day after a night")
		    << nightClosed << QJsonObject{{"id", "p"}, {"action", "phase"}, {"night", false}, {"mode", "open"}}
		    << "=" << true;
		QTest::newRow("standby day") << none
					     << QJsonObject{{"id", "p"},
							    {"action", "phase"},
							    {"night", false},
							    {"standby", true},
							    {"mode", "open"}}
					     << "=" << true;
		QTest::newRow("privacy") << none << QJsonObject{{"id", "p"}, {"action", "privacy"}} << "=" << true;
		// Artwork is shown over the closed cover only.
		QTest::newRow("artwork over the cover")
		    << QJsonObject{{"id", "c"}, {"action", "privacy"}}
		    << QJsonObject{{"id", "p"}, {"action", "artwork"}} << "=" << true;
		// The check itself: a night read back under another row's expectation is the operator's.
		QTest::newRow("night recorded as a music level")
		    << none << QJsonObject{{"id", "p"}, {"action", "phase"}, {"night", true}, {"mode", "closed"}} << ""
		    << false;
		QTest::newRow("privacy recorded as artwork")
		    << none << QJsonObject{{"id", "p"}, {"action", "privacy"}} << "artwork" << false;
	}

	void expectationMatchesApply()
	{
		QFETCH(QJsonObject, before);
		QFETCH(QJsonObject, proposal);
		QFETCH(QString, recordedAction);
		QFETCH(bool, asExpected);

		ProbeStudio studio;
		QVERIFY(studio.build());
		int32_t epoch = 3;
		studio.recover(epoch);
		QVERIFY(studio.waitForJournal());
		QVERIFY2(studio.state().armed && !studio.state().failed, qPrintable(studio.state().reason));
		if (proposal.value("action") == QJsonValue("artwork"))
			proposal.insert("hash", cacheArtwork(studio.root()));

		Applied applied;
		if (!before.isEmpty()) {
			QVERIFY(writeAheadAndApply(studio, before, epoch, &applied));
			QVERIFY(applied.success);
			studio.checkpoint(epoch);
			QVERIFY(studio.waitForJournal());
		}
		QVERIFY(writeAheadAndApply(studio, proposal, epoch, &applied));
		QVERIFY(applied.success);
		const QJsonObject now = studio.effects().readEffects();
		// A kind that would close the cover has closed it.
		if (preparedClosesCover(proposal))
			QCOMPARE(now.value("cover"), QJsonValue(true));

		// The crash right after: the write-ahead record against what OBS shows.
		QJsonObject record = studio.journalFile();
		QCOMPARE(record.value("prepared").toObject(), proposal);
		if (recordedAction != "=") {
			QJsonObject prepared = proposal;
			prepared.insert("action", recordedAction);
			record.insert("prepared", prepared);
		}
		const QJsonObject result = validateRecoveryBase(record, studio.state().observe(now));
		QCOMPARE(result.value("valid"), QJsonValue(true));
		QCOMPARE(result.value("changed").toArray().isEmpty(), asExpected);
		if (asExpected) {
			QCOMPARE(result.value("curtainOverride"), QJsonValue(false));
			QCOMPARE(result.value("baseline"), record.value("baseline"));
		}
	}
};

QTEST_MAIN(TestProposalKinds)
#include "test_proposal_kinds.moc"
