// The helper's messages: session check, pairing code, backend HOLD, readiness and the admission
// of proposals against the authority state.
#include "controller_probe.h"
#include "fixtures/bindings.h"
#include "plugin_fixture.h"

#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace vt;

class HelperProtocolTest : public QObject {
	Q_OBJECT

	std::unique_ptr<QTemporaryDir> root;
	std::unique_ptr<test::ManualClock> clock;
	std::unique_ptr<Controller> controller;
	const QString session = "session-1";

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
		controller->handleHelperMessage(message("pairing", {{"code", "Код: 4821"}}));
		QCOMPARE(controller->status(), QStringLiteral("Код: 4821"));
		controller->handleHelperMessage(message("pairing"));
		QCOMPARE(controller->status(), QString());
	}

	void backendHoldHolds()
	{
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
		controller->handleHelperMessage(message("ready", {{"port", 1.5}}));
		QCOMPARE(controller->status(), QStringLiteral("Настройте сцену и звук, затем перезапустите OBS"));
		QCOMPARE(eventNames(), QStringList({"helper-ready", "source-setup-required"}));
		QCOMPARE(controller->statusSnapshot().value("port").toInt(), 0);
	}

	void proposalAdmission_data()
	{
		QTest::addColumn<bool>("held");
		QTest::addColumn<QJsonObject>("proposal");
		QTest::addColumn<QString>("event");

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
		QTest::newRow("expires now") << false << with("expires", 1765000000000.0) << "queued";
		QTest::newRow("expired") << false << with("expires", 1764999999999.0) << "proposal-rejected";
		QTest::newRow("no expires") << false << with("expires", QJsonValue::Undefined) << "proposal-rejected";
		QTest::newRow("wrong epoch") << false << with("epoch", 1) << "proposal-rejected";
		QTest::newRow("no epoch") << false << with("epoch", QJsonValue::Undefined) << "proposal-rejected";
		QTest::newRow("epoch not whole") << false << with("epoch", 0.5) << "proposal-rejected";
		QTest::newRow("HOLD") << true << good << "proposal-rejected";
		QTest::newRow("privacy in HOLD") << true << with("action", "privacy") << "queued";
		QJsonObject stalePrivacy = with("action", "privacy");
		stalePrivacy.insert("epoch", -1);
		QTest::newRow("privacy in HOLD, wrong epoch") << true << stalePrivacy << "proposal-rejected";
		QTest::newRow("empty id") << false << with("id", "") << "duplicate";
		QTest::newRow("no id") << false << with("id", QJsonValue::Undefined) << "duplicate";
	}

	void proposalAdmission()
	{
		QFETCH(bool, held);
		QFETCH(QJsonObject, proposal);
		QFETCH(QString, event);
		ControllerProbe::hold(*controller) = held;

		controller->handleHelperMessage(message("propose", proposal));

		const QList<QJsonObject> lines = test::readEvents(root->path());
		QCOMPARE(lines.size(), 1);
		QCOMPARE(lines.front().value("event").toString(), event);
		QCOMPARE(lines.front().value("id").toString(), proposal.value("id").toString());
		if (event == "proposal-rejected")
			QCOMPARE(lines.front().value("hold").toBool(), held);
		QCOMPARE(ControllerProbe::pendingProposals(*controller).size(), event == "queued" ? 1 : 0);
		if (event == "queued")
			QCOMPARE(ControllerProbe::pendingProposals(*controller).front(), message("propose", proposal));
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
		ControllerProbe::ownership(*controller).curtainOverride = curtainOverride;
		// Right epoch, not expired: only the HOLD and the override are left to decide.
		const QJsonObject proposal = message(
		    "propose", {{"id", "p1"}, {"action", "privacy"}, {"epoch", 0}, {"expires", 1765000001000.0}});

		controller->handleHelperMessage(proposal);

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
		controller->handleHelperMessage(proposal);
		QCOMPARE(eventNames(), QStringList({"queued", "duplicate-pending"}));
		QCOMPARE(controller->statusSnapshot().value("pending").toInt(), 1);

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
