// The helper's messages: session check, pairing code, backend HOLD, readiness and the admission
// of proposals against the authority state.
#include "controller_probe.h"
#include "fixtures/bindings.h"
#include "plugin_fixture.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace vt;

// Before each test: libobs is reset, probe mode is configured, and a fresh temporary root, a
// manual clock at its default start and an unstarted Controller are created. The session id is
// forced to match every message built by message().
class HelperProtocolTest : public QObject {
	Q_OBJECT

	std::unique_ptr<QTemporaryDir> root;
	// cleanup() destroys the controller before the clock, so the controller never reads a clock
	// that has been uninstalled.
	std::unique_ptr<test::ManualClock> clock;
	std::unique_ptr<Controller> controller;
	const QString session = "session-1";

	// The session and type inserted here overwrite any same-named keys in fields.
	QJsonObject message(const QString &type, QJsonObject fields = {})
	{
		fields.insert("session", session);
		fields.insert("type", type);
		return fields;
	}

	QStringList eventNames() { return test::eventNames(root->path()); }

private slots:
	void init()
	{
		test::resetObs();
		setIntegrationConfig("/pilot", false, {});
		root = std::make_unique<QTemporaryDir>();
		clock = std::make_unique<test::ManualClock>();
		controller = std::make_unique<Controller>(root->path());
		ControllerProbe::sessionId(*controller) = session;
	}

	void cleanup()
	{
		controller.reset();
		clock.reset();
	}

	void messagesOfAnotherSessionAreIgnored_data()
	{
		QTest::addColumn<QJsonObject>("message");
		// Another session, no session and an empty object are all dropped silently: no event, and
		// the epoch stays 0.
		QTest::newRow("older session") << QJsonObject{{"session", "session-0"}, {"type", "backend-hold"}};
		QTest::newRow("no session") << QJsonObject{{"type", "backend-hold"}};
		QTest::newRow("not an object line") << QJsonObject{};
	}

	void messagesOfAnotherSessionAreIgnored()
	{
		QFETCH(QJsonObject, message);
		controller->handleHelperMessage(message);
		QVERIFY(eventNames().isEmpty());
		QCOMPARE(controller->currentEpoch(), 0);
	}

	void pairingCodeBecomesTheStatusLine()
	{
		// The code text becomes the status line; a pairing message without a code clears it.
		controller->handleHelperMessage(message("pairing", {{"code", "Код: 4821"}}));
		QCOMPARE(controller->status(), QStringLiteral("Код: 4821"));
		controller->handleHelperMessage(message("pairing"));
		QCOMPARE(controller->status(), QString());
	}

	void backendHoldHolds()
	{
		// A backend hold opens epoch 1 from 0, with its own reason.
		controller->handleHelperMessage(message("backend-hold"));
		QCOMPARE(test::eventsNamed(root->path(), "hold").front().value("reason").toString(),
			 QString("backend-authorization-unavailable"));
		QCOMPARE(controller->currentEpoch(), 1);
	}

	void unknownTypeDoesNothing()
	{
		controller->handleHelperMessage(message("dance"));
		QVERIFY(eventNames().isEmpty());
	}

	void readyBringsTheHelperOnline()
	{
		controller->handleHelperMessage(message("ready", {{"port", 4321}, {"capability", "abc"}}));
		const QJsonObject status = controller->statusSnapshot();
		QCOMPARE(status.value("online").toBool(), true);
		QCOMPARE(status.value("port").toInt(), 4321);
		QCOMPARE(status.value("capability").toString(), QString("abc"));
		// No probe sources can be prepared without the helper's page: the preparation holds.
		QCOMPARE(eventNames(), QStringList({"helper-ready", "hold"}));
		QCOMPARE(test::eventsNamed(root->path(), "hold").front().value("reason").toString(),
			 QString("source-prepare-failed"));
	}

	void readyWithIncompleteBindingsAsksForSetup()
	{
		setIntegrationConfig("/pilot", true, {{"musicUUID", "m"}});
		// Bound mode with only a music binding is incomplete: the status asks for setup, nothing
		// holds, and the non-whole port 1.5 is reported as 0.
		controller->handleHelperMessage(message("ready", {{"port", 1.5}}));
		QCOMPARE(controller->status(), QStringLiteral("Настройте сцену и звук, затем перезапустите OBS"));
		QCOMPARE(eventNames(), QStringList({"helper-ready", "source-setup-required"}));
		QCOMPARE(controller->statusSnapshot().value("port").toInt(), 0);
	}

	// A first start whose preparation failed leaves recovery for later; the next successful
	// "prepare" runs it, so that "resume" can hand control over to an armed ownership.
	void prepareRunsTheRecoveryAFailedPreparationLeft()
	{
		setIntegrationConfig(root->path(), false, {});
		for (const char *name : {"/tone.wav", "/room-tone.wav"}) {
			QFile file(root->path() + name);
			QVERIFY(file.open(QIODevice::WriteOnly));
		}
		controller->handleHelperMessage(message("ready", {{"port", 0}}));
		QCOMPARE(test::eventsNamed(root->path(), "hold").back().value("reason").toString(),
			 QString("source-prepare-failed"));
		// A reference to the controller's own ownership state, so the checks below see what the
		// commands change.
		OwnershipState &ownership = ControllerProbe::ownership(*controller);
		QVERIFY(!ownership.armed);
		// Resume is refused while ownership is not armed: the reply still shows hold, with reason
		// not-armed.
		QVERIFY(controller->handleCommand({{"op", "resume"}}).value("hold").toBool());
		QCOMPARE(ownership.reason, QString("not-armed"));

		// A helper port and capability set by hand let the following prepare succeed.
		ControllerProbe::helperPort(*controller) = 4321;
		ControllerProbe::helperCapability(*controller) = "cap";
		controller->handleCommand({{"op", "prepare"}});
		QVERIFY(ownership.armed);
		QVERIFY2(!ownership.failed, qPrintable(ownership.reason));
		QCOMPARE(ownership.reason, QString("new-binding-HOLD"));
		// The ownership journal finishes its work after the command returns, so the test waits
		// before looking for the file.
		QVERIFY(QTest::qWaitFor([&] { return !ownership.journal().isBusy(); }, 10000));
		QVERIFY(QFile::exists(root->path() + "/native-ownership.json"));
		QVERIFY(!controller->handleCommand({{"op", "resume"}}).value("hold").toBool());
	}

	void proposalAdmission_data()
	{
		QTest::addColumn<bool>("held");
		QTest::addColumn<QJsonObject>("proposal");
		QTest::addColumn<QString>("event");

		// The baseline proposal has epoch 0, matching a fresh controller, and expires 1 s after
		// the clock's start. with() removes the key when given Undefined and replaces it
		// otherwise.
		const QJsonObject good{{"id", "p1"}, {"action", "phase"}, {"epoch", 0}, {"expires", 1765000001000.0}};
		auto with = [&](const QString &key, const QJsonValue &value) {
			QJsonObject changed = good;
			if (value.isUndefined())
				changed.remove(key);
			else
				changed.insert(key, value);
			return changed;
		};

		QTest::newRow("accepted") << false << good << "queued";
		// Expiring exactly at the current time is still accepted; one millisecond earlier is
		// rejected.
		QTest::newRow("expires now") << false << with("expires", 1765000000000.0) << "queued";
		QTest::newRow("expired") << false << with("expires", 1764999999999.0) << "proposal-rejected";
		QTest::newRow("no expires") << false << with("expires", QJsonValue::Undefined) << "proposal-rejected";
		QTest::newRow("wrong epoch") << false << with("epoch", 1) << "proposal-rejected";
		QTest::newRow("no epoch") << false << with("epoch", QJsonValue::Undefined) << "proposal-rejected";
		// An epoch of 0.5 is rejected: the epoch must be whole.
		QTest::newRow("epoch not whole") << false << with("epoch", 0.5) << "proposal-rejected";
		QTest::newRow("HOLD") << true << good << "proposal-rejected";
		QTest::newRow("privacy in HOLD") << true << with("action", "privacy") << "queued";
		QJsonObject stalePrivacy = with("action", "privacy");
		stalePrivacy.insert("epoch", -1);
		QTest::newRow("privacy in HOLD, wrong epoch") << true << stalePrivacy << "proposal-rejected";
		// An empty or missing id is logged as duplicate rather than proposal-rejected.
		QTest::newRow("empty id") << false << with("id", "") << "duplicate";
		QTest::newRow("no id") << false << with("id", QJsonValue::Undefined) << "duplicate";
	}

	void proposalAdmission()
	{
		QFETCH(bool, held);
		QFETCH(QJsonObject, proposal);
		QFETCH(QString, event);
		// Forcing the hold leaves the epoch at 0, so the baseline's epoch still matches and only
		// the hold decides.
		ControllerProbe::hold(*controller) = held;

		controller->handleHelperMessage(message("propose", proposal));

		const QList<QJsonObject> lines = readEventLog(root->path());
		QCOMPARE(lines.size(), 1);
		QCOMPARE(lines.front().value("event").toString(), event);
		QCOMPARE(lines.front().value("id").toString(), proposal.value("id").toString());
		// A rejection line records whether the plug-in was held.
		if (event == "proposal-rejected")
			QCOMPARE(lines.front().value("hold").toBool(), held);
		QCOMPARE(ControllerProbe::pendingProposals(*controller).size(), event == "queued" ? 1 : 0);
		if (event == "queued")
			QCOMPARE(ControllerProbe::pendingProposals(*controller).front(), message("propose", proposal));
	}

	// What one helper can make the plug-in keep is bounded: the queue, the length of an id (every
	// ownership record lists it) and the executed ids that have not expired yet.
	void helperInputIsBounded_data()
	{
		QTest::addColumn<QString>("id");
		QTest::addColumn<int>("queued");
		QTest::addColumn<int>("completed");
		QTest::addColumn<double>("completedExpires");
		QTest::addColumn<QString>("reason");

		const double later = 1765000005000.0;
		// 128 characters is the longest id accepted; 129 is refused.
		QTest::newRow("id of 128 characters") << QString(128, 'x') << 0 << 0 << later << QString();
		QTest::newRow("id of 129 characters") << QString(129, 'x') << 0 << 0 << later << "id-too-long";
		QTest::newRow("id near 64 KiB") << QString(65000, 'x') << 0 << 0 << later << "id-too-long";
		// With 63 already queued one more fits; with 64 the queue is full.
		QTest::newRow("63 queued") << "p" << 63 << 0 << later << QString();
		QTest::newRow("64 queued") << "p" << 64 << 0 << later << "queue-full";
		// Unexpired executed ids fill the set at kMaxEntries. Ten queued plus kMaxEntries-10
		// executed fill it too, so queued ids count against the same bound.
		QTest::newRow("executed ids not expired fill the set")
		    << "p" << 0 << int(CompletedProposals::kMaxEntries) << later << "completed-full";
		QTest::newRow("queued ones count against the set")
		    << "p" << 10 << int(CompletedProposals::kMaxEntries) - 10 << later << "completed-full";
		// Executed ids that expired one millisecond before now are pruned, which makes room.
		QTest::newRow("expired executed ids are dropped first")
		    << "p" << 0 << int(CompletedProposals::kMaxEntries) << 1764999999999.0 << QString();
	}

	void helperInputIsBounded()
	{
		QFETCH(QString, id);
		QFETCH(int, queued);
		QFETCH(int, completed);
		QFETCH(double, completedExpires);
		QFETCH(QString, reason);
		ControllerProbe::hold(*controller) = false;
		for (int i = 0; i < queued; ++i)
			ControllerProbe::pendingProposals(*controller)
			    .append(QJsonObject{{"id", QString("q%1").arg(i)}});
		for (int i = 0; i < completed; ++i)
			ControllerProbe::ownership(*controller)
			    .completed.insert(QString("c%1").arg(i), completedExpires);

		controller->handleHelperMessage(
		    message("propose", {{"id", id}, {"epoch", 0}, {"expires", 1765000001000.0}}));

		// value(0) gives an empty object when the log is empty, so the checks fail rather than
		// crash.
		const QJsonObject event = readEventLog(root->path()).value(0);
		if (reason.isEmpty()) {
			QCOMPARE(event.value("event").toString(), QString("queued"));
			QCOMPARE(ControllerProbe::pendingProposals(*controller).size(), queued + 1);
			return;
		}
		QCOMPARE(event.value("event").toString(), QString("proposal-rejected"));
		QCOMPARE(event.value("reason").toString(), reason);
		// The log keeps a bounded prefix of an over-long id.
		QCOMPARE(event.value("id").toString(), id.left(128));
		QCOMPARE(ControllerProbe::pendingProposals(*controller).size(), queued);
	}

	// An executed id stays until its proposal expires: one that expires beyond a day would hold its
	// place for as long, and enough of them would keep every later proposal out.
	void expiryBeyondADayIsRefused_data()
	{
		QTest::addColumn<double>("expires");
		QTest::addColumn<QString>("reason"); // empty: queued

		const double now = 1765000000000.0;
		// A day is 86,400,000 ms. Expiring exactly a day from now is accepted; one millisecond
		// more is refused.
		const double day = 24.0 * 60.0 * 60.0 * 1000.0;
		QTest::newRow("a day from now") << now + day << QString();
		QTest::newRow("a day and a millisecond") << now + day + 1.0 << "expires-too-far";
		QTest::newRow("a year from now") << now + 365.0 * day << "expires-too-far";
		// 1e300 is refused by the same rule.
		QTest::newRow("1e300") << 1e300 << "expires-too-far";
	}

	void expiryBeyondADayIsRefused()
	{
		QFETCH(double, expires);
		QFETCH(QString, reason);
		ControllerProbe::hold(*controller) = false;

		controller->handleHelperMessage(message("propose", {{"id", "p1"}, {"epoch", 0}, {"expires", expires}}));

		const QList<QJsonObject> lines = readEventLog(root->path());
		QCOMPARE(lines.size(), 1);
		QCOMPARE(lines.front().value("event").toString(), reason.isEmpty() ? "queued" : "proposal-rejected");
		QCOMPARE(lines.front().value("reason").toString(), reason);
		QCOMPARE(ControllerProbe::pendingProposals(*controller).size(), reason.isEmpty() ? 1 : 0);
	}

	void privacyAdmissionFollowsTheCurtainOverride_data()
	{
		QTest::addColumn<bool>("held");
		QTest::addColumn<bool>("curtainOverride");
		QTest::addColumn<QString>("event");
		QTest::newRow("HOLD, curtain not taken over") << true << false << "queued";
		QTest::newRow("HOLD, curtain taken over") << true << true << "proposal-rejected";
		QTest::newRow("no HOLD, curtain not taken over") << false << false << "queued";
		QTest::newRow("no HOLD, curtain taken over") << false << true << "proposal-rejected";
	}

	void privacyAdmissionFollowsTheCurtainOverride()
	{
		QFETCH(bool, held);
		QFETCH(bool, curtainOverride);
		QFETCH(QString, event);
		ControllerProbe::hold(*controller) = held;
		ControllerProbe::curtainOverride(*controller) = curtainOverride;
		// Right epoch, not expired: only the HOLD and the override are left to decide.
		const QJsonObject proposal = message(
		    "propose", {{"id", "p1"}, {"action", "privacy"}, {"epoch", 0}, {"expires", 1765000001000.0}});

		controller->handleHelperMessage(proposal);

		// Exactly one event is logged: queued or rejected.
		QCOMPARE(eventNames(), QStringList{event});
		QCOMPARE(ControllerProbe::pendingProposals(*controller),
			 event == "queued" ? QList<QJsonObject>{proposal} : QList<QJsonObject>{});
	}

	void queuedIdIsDuplicatePendingAndHoldDropsTheQueue()
	{
		ControllerProbe::hold(*controller) = false;
		const QJsonObject proposal =
		    message("propose", {{"id", "p1"}, {"epoch", 0}, {"expires", 1765000001000.0}});
		controller->handleHelperMessage(proposal);
		// The same id arriving while the first is still pending is logged as duplicate-pending and
		// is not queued twice.
		controller->handleHelperMessage(proposal);
		QCOMPARE(eventNames(), QStringList({"queued", "duplicate-pending"}));
		QCOMPARE(controller->statusSnapshot().value("pending").toInt(), 1);

		// A hold empties the queue.
		controller->hold("operator-HOLD");
		QCOMPARE(controller->statusSnapshot().value("pending").toInt(), 0);
		// Stamped with the epoch before the HOLD: refused from now on.
		ControllerProbe::hold(*controller) = false;
		controller->handleHelperMessage(proposal);
		QCOMPARE(eventNames().back(), QString("proposal-rejected"));
	}
};

QTEST_MAIN(HelperProtocolTest)
#include "test_helper_protocol.moc"
