// A long run of the real OBS with the plug-in and the helper: many proposals of every kind the
// helper's fixtures can send, one batch after another, then a restart. Nothing may hold, the
// ownership record must stay small however many proposals ran, and the restart must take the
// record over. VT_SOAK_PROPOSALS sets the length (a short run by default).
#include "studio_session.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>

using namespace vt::test;

namespace {

int proposalCount()
{
	const int configured = qEnvironmentVariableIntValue("VT_SOAK_PROPOSALS");
	return configured > 0 ? configured : 120;
}

// The proposals the helper's fixtures send, in turn.
QJsonObject proposalNumber(int n)
{
	switch (n % 6) {
	case 0:
		return {{"action", ""}, {"volume", double(n % 10) / 10.0}};
	case 1:
		return {{"action", "phase"}, {"night", true}, {"mode", "closed"}, {"standby", false}};
	case 2:
		return {{"action", "privacy"}};
	case 3:
		return {{"action", ""}, {"gain", 0.5}};
	case 4:
		return {{"action", "phase"}, {"night", false}, {"mode", "open"}, {"standby", false}};
	default:
		return {{"action", "phase"}, {"night", true}, {"mode", "open"}, {"standby", true}};
	}
}

// Reads the event log from where it stopped, so that a long run is not read again on every poll.
class EventTail {
public:
	explicit EventTail(const QString &path) : file(path) {}

	// Counts the new events by name.
	void poll()
	{
		if (!file.isOpen() && !file.open(QIODevice::ReadOnly))
			return;
		partial += file.readAll();
		qsizetype start = 0;
		for (qsizetype end; (end = partial.indexOf('\n', start)) >= 0; start = end + 1) {
			const QJsonObject event = QJsonDocument::fromJson(partial.sliced(start, end - start)).object();
			counts[event.value("event").toString()] += 1;
			if (event.value("event").toString() == QLatin1String("executed"))
				executedAt << event.value("at").toDouble();
			if (event.value("event").toString() == QLatin1String("hold"))
				holdReasons << event.value("reason").toString();
		}
		partial.remove(0, start);
	}

	int count(const QString &name) const { return counts.value(name); }
	QStringList holdReasons;
	QList<double> executedAt; // the plug-in's clock at each execution

private:
	QFile file;
	QByteArray partial;
	QHash<QString, int> counts;
};

} // namespace

class E2eSoakTest : public QObject {
	Q_OBJECT

private slots:
	void manyProposalsThenARestart()
	{
		const int total = proposalCount();
		constexpr int kBatch = 8;
		constexpr double kExpiryMs = 10000.0; // the helper's fixtures' proposals live this long
		QTemporaryDir data;
		const QString pilot = data.path() + "/pilot";
		{
			StudioSession session(data.path(), pilot);
			QVERIFY(session.startResumed());
			EventTail tail(pilot + "/native.jsonl");
			int sent = 0;
			// At least the proposals asked for, and for longer than a proposal lives, so that some
			// of the run's ids must have been dropped by the end.
			const auto lastedMs = [&] {
				return tail.executedAt.isEmpty() ? 0.0
								 : tail.executedAt.last() - tail.executedAt.first();
			};
			while (sent < total || lastedMs() <= kExpiryMs + 2000.0) {
				const int batch = sent < total ? std::min(kBatch, total - sent) : kBatch;
				for (int i = 0; i < batch; ++i)
					QVERIFY(!session.propose(proposalNumber(sent + i)).isEmpty());
				sent += batch;
				QVERIFY2(
				    QTest::qWaitFor(
					[&] {
						tail.poll();
						return tail.count("ack-durable") >= sent || !tail.holdReasons.isEmpty();
					},
					60000),
				    qPrintable(
					QString("%1 of %2 acknowledged").arg(tail.count("ack-durable")).arg(sent)));
				QVERIFY2(tail.holdReasons.isEmpty(), qPrintable(tail.holdReasons.join(", ")));
				if (sent % 1000 == 0)
					qInfo("%d proposals acknowledged", sent);
			}
			QCOMPARE(tail.count("ack-durable"), sent);
			QCOMPARE(tail.count("executed"), sent);
			QCOMPARE(tail.count("proposal-rejected") + tail.count("execution-rejected"), 0);

			const QJsonObject status = session.driver({{"op", "status"}});
			QVERIFY(!status.value("hold").toBool());
			QVERIFY(!status.value("ownership").toObject().value("failed").toBool());
			// Only the ids whose proposals had not expired at the last execution, when expired ones
			// were dropped: a proposal expires 10 s after it was sent, and it was sent before it ran.
			const double lastExecuted = tail.executedAt.last();
			const auto recent = std::count_if(tail.executedAt.cbegin(), tail.executedAt.cend(),
							  [&](double at) { return at > lastExecuted - kExpiryMs; });
			QVERIFY(recent < sent);
			QVERIFY2(status.value("completed").toInt() <= recent,
				 qPrintable(QString("%1 ids kept, %2 executed in the last 10 s")
						.arg(status.value("completed").toInt())
						.arg(recent)));
			QVERIFY(QFileInfo(pilot + "/native-ownership.json").size() < 256 * 1024);

			session.driver({{"op", "quit"}});
			QCOMPARE(session.waitForExit(), 0);
		}

		StudioSession restarted(data.path(), pilot);
		QVERIFY(restarted.start());
		const QJsonObject armed = restarted.waitForArmed();
		const QJsonObject ownership = armed.value("ownership").toObject();
		QVERIFY2(!ownership.value("failed").toBool(), qPrintable(ownership.value("reason").toString()));
		QCOMPARE(ownership.value("reason").toString(), QString("settled-HOLD"));
		QCOMPARE(ownership.value("recovered").toObject().value("valid"), QJsonValue(true));
		QVERIFY(!restarted.driver({{"op", "resume"}}).value("hold").toBool());
		restarted.driver({{"op", "quit"}});
		QCOMPARE(restarted.waitForExit(), 0);
	}
};

QTEST_MAIN(E2eSoakTest)
#include "test_e2e_soak.moc"
