// The real helper under the plug-in inside studio-host: it comes online with its page on loopback,
// and a killed helper is seen to exit with code 1 and is relaunched a second later.
#include "studio_session.h"

#include <QDir>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

using namespace vt::test;

namespace {

QByteArray httpGet(int port, const QString &path)
{
	QTcpSocket socket;
	socket.connectToHost("127.0.0.1", quint16(port));
	if (!socket.waitForConnected(5000))
		return {};
	socket.write("GET " + path.toUtf8() + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
	QByteArray response;
	const bool closed = QTest::qWaitFor(
	    [&] {
		    response += socket.readAll();
		    return socket.state() == QAbstractSocket::UnconnectedState;
	    },
	    10000);
	return closed ? response + socket.readAll() : QByteArray();
}

} // namespace

class E2eHelperTest : public QObject {
	Q_OBJECT

private slots:
	void helperComesOnlineAndIsRelaunchedAfterAKill()
	{
		QTemporaryDir data;
		StudioSession session(data.path(), data.path() + "/pilot");
		QVERIFY(QDir().mkpath(session.pilotRoot()));
		QVERIFY(session.start());
		QVERIFY(session.waitForDriver());

		const QJsonObject online =
		    session.waitForStatus([](const QJsonObject &s) { return s["online"].toBool(); });
		QVERIFY2(online.value("online").toBool(), QJsonDocument(online).toJson().constData());
		const int port = online.value("port").toInt();
		const QString capability = online.value("capability").toString();
		QVERIFY(port > 0);
		QVERIFY(!capability.isEmpty());
		QVERIFY(online.value("pid").toDouble() > 0);
		QVERIFY(httpGet(port, "/" + capability + "/index.html").startsWith("HTTP/1.1 200"));
		QVERIFY(httpGet(port, "/wrong/index.html").startsWith("HTTP/1.1 404"));
		// The pairing code reaches the status line.
		QVERIFY(QTest::qWaitFor(
		    [&] {
			    return session.driver({{"op", "pairing-code"}}).value("code").toString() !=
				   QStringLiteral("Подключение…");
		    },
		    10000));

		session.driver({{"op", "kill"}});
		QVERIFY(session.waitForEvent("helper-exit"));
		const QJsonObject exit = session.events("helper-exit").front();
		QCOMPARE(exit.value("code").toInt(), 1);
		QVERIFY(session.waitForEvent("helper-launch", 2));
		const QJsonObject relaunch = session.events("helper-launch").at(1);
		QCOMPARE(relaunch.value("attempt").toInt(), 2);
		QVERIFY(relaunch.value("at").toDouble() - exit.value("at").toDouble() >= 1000);
		const QJsonObject again =
		    session.waitForStatus([](const QJsonObject &s) { return s["online"].toBool(); });
		QCOMPARE(again.value("attempts").toInt(), 2);

		session.driver({{"op", "quit"}});
		QCOMPARE(session.waitForExit(), 0);
		// The helper dies with its plug-in: the last exit is logged while closing or not at all,
		// and no helper process is left.
		QVERIFY(QTest::qWaitFor(
		    [&] { return !QDir("/proc/" + QString::number(again.value("pid").toInt())).exists(); }, 10000));
	}
};

QTEST_MAIN(E2eHelperTest)
#include "test_e2e_helper.moc"
