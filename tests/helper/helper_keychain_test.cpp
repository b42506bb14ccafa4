// The shipped helper keeping its device key in a real Secret Service: each run of the helper gets a
// D-Bus session of its own with a gnome-keyring-daemon unlocked on a keyring under a temporary HOME,
// so no keyring of the machine's is touched. The key must survive the helper (read back from the
// store, no pairing again) and appear nowhere else: not in any file, not on the helper's output.

#include "fake_game_service.h"
#include "helper_run.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QStandardPaths>
#include <QtTest>

using namespace helper_test;

namespace {

// Unlocks (creating on first use) the login keyring under $HOME with a test password, then runs the
// rest of the command line in the same session. Its own output stays off the helper's channel.
const char *const kInSession = "echo -n vantorra-test-only | gnome-keyring-daemon --unlock --components=secrets "
			       ">/dev/null 2>&1; exec \"$@\"";

} // namespace

class HelperKeychainTest : public QObject {
	Q_OBJECT

private slots:
	void initTestCase();
	void keyStaysInTheSecretService();

private:
	QProcessEnvironment sessionEnvironment(const QString &home) const;
	bool startInSession(HelperRun &run, const FakeGameService &fake, const QString &home);
};

QProcessEnvironment HelperKeychainTest::sessionEnvironment(const QString &home) const
{
	QProcessEnvironment environment = HelperRun::defaultEnvironment();
	environment.remove(QStringLiteral("VT_HELPER_KEYCHAIN"));
	environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
	environment.insert(QStringLiteral("HOME"), home);
	environment.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/data"));
	environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
	environment.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/cache"));
	environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), home + QStringLiteral("/run"));
	QDir(home).mkpath(QStringLiteral("run"));
	QFile::setPermissions(home + QStringLiteral("/run"),
			      QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
	return environment;
}

void HelperKeychainTest::initTestCase()
{
	for (const char *tool : {"dbus-run-session", "gnome-keyring-daemon", "secret-tool"})
		if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty())
			QSKIP(qPrintable(QStringLiteral("%1 is not installed: no Secret Service to test against "
							"(scripts/install-deps.sh installs it)")
					     .arg(QLatin1String(tool))));
	// A store and a lookup in a throw-away session show whether the daemon can run here at all.
	QTemporaryDir home;
	QProcess probe;
	probe.setProcessEnvironment(sessionEnvironment(home.path()));
	probe.start(QStringLiteral("dbus-run-session"),
		    {QStringLiteral("--"), QStringLiteral("sh"), QStringLiteral("-c"),
		     QLatin1String(kInSession) + QStringLiteral("; printf probe | secret-tool store --label=probe "
								"vantorra probe && secret-tool lookup vantorra probe"),
		     QStringLiteral("sh")});
	if (!probe.waitForFinished(30000) || probe.readAllStandardOutput() != "probe")
		QSKIP(qPrintable(QStringLiteral("gnome-keyring cannot run in this environment: %1")
				     .arg(QString::fromLocal8Bit(probe.readAllStandardError()).trimmed())));
}

bool HelperKeychainTest::startInSession(HelperRun &run, const FakeGameService &fake, const QString &home)
{
	QFile config(QDir(run.root.path()).filePath(QStringLiteral("integration-config.json")));
	if (!config.open(QIODevice::WriteOnly))
		return false;
	config.write(QJsonDocument(QJsonObject{{"backendURL", QStringLiteral("http://127.0.0.1:%1").arg(fake.port())},
					       {"keychainAccount", "keychain-test-device"}})
			 .toJson());
	config.close();
	run.process.setProcessEnvironment(sessionEnvironment(home));
	run.process.start(QStringLiteral("dbus-run-session"),
			  QStringList{QStringLiteral("--"), QStringLiteral("sh"), QStringLiteral("-c"),
				      QLatin1String(kInSession), QStringLiteral("sh"), QStringLiteral(VT_HELPER_PATH)} +
			      run.standardArguments());
	return run.announce();
}

void HelperKeychainTest::keyStaysInTheSecretService()
{
	QTemporaryDir home;
	FakeGameService fake;
	QVERIFY(fake.listen());
	const auto connected = [](const HelperRun &run) {
		return compact({{"code", "Игра подключена"}, {"session", run.session}, {"type", "pairing"}});
	};

	HelperRun first;
	QVERIFY(startInSession(first, fake, home.path()));
	QVERIFY2(first.waitForStderr(QStringLiteral("key in the system's credential store")),
		 first.stderrText.constData());
	QCOMPARE(first.next(QStringLiteral("pairing")).value("code").toString(), QStringLiteral("Подключение к игре…"));
	QCOMPARE(first.next(QStringLiteral("pairing")).value("code").toString(), QStringLiteral("Код: WDJB-MJHT"));
	QVERIFY(first.waitForLine(connected(first), 15000));
	QCOMPARE(fake.requestsTo("/v1/device/code"), 1);
	// The plug-in's way of stopping it: the end of its input.
	first.process.closeWriteChannel();
	QVERIFY(first.waitForExit());
	QCOMPARE(first.process.exitCode(), 0);
	QVERIFY2(!first.stderrText.contains("could not be stored"), first.stderrText.constData());

	// A new helper, a new session and daemon over the same keyring: it follows the game with the key
	// it reads back (the fake takes no other on its stream) and asks for no code.
	HelperRun second;
	QVERIFY(startInSession(second, fake, home.path()));
	QVERIFY2(second.waitForLine(connected(second), 15000), second.stderrText.constData());
	QCOMPARE(fake.requestsTo("/v1/device/code"), 1);
	for (const HelperRun::Message &message : second.messages)
		QVERIFY(!message.object.value("code").toString().startsWith(QStringLiteral("Код: ")));
	second.process.closeWriteChannel();
	QVERIFY(second.waitForExit());

	// The key is in the keyring's encrypted file only: in no other file under HOME or the pilot
	// roots, and nowhere in what the helper said.
	const QByteArray secret = fake.key.mid(4); // without "vtk_", in case a copy lost its prefix
	const QString keyrings = QDir(home.path()).filePath(QStringLiteral("data/keyrings"));
	int looked = 0;
	for (const QString &top : {home.path(), first.root.path(), second.root.path()}) {
		QDirIterator files(top, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
		while (files.hasNext()) {
			const QString path = files.next();
			if (path.startsWith(keyrings + QLatin1Char('/')))
				continue;
			QFile file(path);
			if (!file.open(QIODevice::ReadOnly))
				continue;
			++looked;
			QVERIFY2(!file.readAll().contains(secret), qPrintable(path));
		}
	}
	QVERIFY(looked > 0);
	QVERIFY(QDir(keyrings).exists());
	for (const HelperRun *run : {&first, &second}) {
		QVERIFY(!run->stdoutBytes.contains(secret));
		QVERIFY(!run->stderrText.contains(secret));
	}
}

QTEST_MAIN(HelperKeychainTest)
#include "helper_keychain_test.moc"
