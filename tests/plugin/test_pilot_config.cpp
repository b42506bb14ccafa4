// Settling the pilot root and loading integration-config.json once at module load.
#include "fixtures/bindings.h"
#include "plugin/pilot_config.h"
#include "base/module_file.h"
#include "plugin_fixture.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

using namespace vt;

// Each test first calls test::resetObs to empty the module configuration directory. configurePilot
// resolves the pilot root from kPilotRootVariable or the default path, and writes a default
// integration-config.json only at the default path.
class PilotConfigTest : public QObject {
	Q_OBJECT

private:
	// libobs has one module configuration directory per process; each test starts with it empty.
	static QString configRoot() { return test::moduleConfigRoot(); }
	static QString defaultPilotPath() { return configRoot() + "/vantorra-broadcast/pilot"; }
	// Creates or truncates the file. A failed open makes QVERIFY return from this helper only; the
	// test is still marked failed.
	static void writeFile(const QString &path, const QByteArray &content)
	{
		QFile file(path);
		QVERIFY(file.open(QIODevice::WriteOnly));
		file.write(content);
	}

private slots:
	void firstStartCreatesRootWithDefaultConfig()
	{
		test::resetObs();

		QVERIFY(configurePilot());

		const QString pilot = defaultPilotPath();
		// configurePilot publishes the root it chose by setting kPilotRootVariable.
		QCOMPARE(qEnvironmentVariable(kPilotRootVariable), pilot);
		QFile file(pilot + "/integration-config.json");
		QVERIFY(file.open(QIODevice::ReadOnly));
		const QByteArray text = file.readAll();
		const QJsonObject config = QJsonDocument::fromJson(text).object();
		// keys() returns the keys sorted, so this checks the exact set of four keys and nothing
		// more.
		QCOMPARE(config.keys(), QStringList({"backendURL", "bindings", "keychainAccount", "layout"}));
		QVERIFY(!config.value("backendURL").toString().isEmpty());
		QCOMPARE(config.value("bindings").toObject(), QJsonObject());
		QCOMPARE(config.value("layout").toString(), QString("player-row-v1"));
		// keychainAccount is "device-" followed by a lowercase UUID in 8-4-4-4-12 form.
		QVERIFY(QRegularExpression("^device-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$")
			    .match(config.value("keychainAccount").toString())
			    .hasMatch());
		// Four-space indent, keys in ascending order, a line feed after the closing brace.
		QVERIFY(text.startsWith("{\n    \"backendURL\": "));
		QVERIFY(text.endsWith("}\n"));
		QVERIFY(text.indexOf("\"backendURL\"") < text.indexOf("\"bindings\""));
		QVERIFY(text.indexOf("\"keychainAccount\"") < text.indexOf("\"layout\""));

		// An empty bindings object is still bindings: bound mode with nothing bound.
		QVERIFY(hasBindings());
		QCOMPARE(pilotRoot(), pilot);
	}

	void secondStartLeavesExistingFileUntouched()
	{
		test::resetObs();
		QVERIFY(configurePilot());
		const QString path = defaultPilotPath() + "/integration-config.json";
		QFile first(path);
		QVERIFY(first.open(QIODevice::ReadOnly));
		const QByteArray before = first.readAll();

		// OBS again, in a new process: the module's configuration directory keeps its files.
		qunsetenv(kPilotRootVariable);
		QVERIFY(configurePilot());
		QFile second(path);
		QVERIFY(second.open(QIODevice::ReadOnly));
		QCOMPARE(second.readAll(), before);
	}

	void givenRootIsNeitherCreatedNorFilled()
	{
		QTemporaryDir given;
		test::resetObs();
		// A root given through the variable is used as it is. No default file is written there,
		// the default directory is not created, and so there are no bindings.
		qputenv(kPilotRootVariable, given.path().toUtf8());

		QVERIFY(configurePilot());

		QVERIFY(!QFile::exists(given.path() + "/integration-config.json"));
		QVERIFY(!QDir(defaultPilotPath()).exists());
		QVERIFY(!hasBindings());
		QCOMPARE(pilotRoot(), given.path());
	}

	void emptyVariableBehavesAsUnset()
	{
		test::resetObs();
		// An empty value counts as unset: the default root is chosen and written back into the
		// variable.
		qputenv(kPilotRootVariable, QByteArray());

		QVERIFY(configurePilot());
		QCOMPARE(qEnvironmentVariable(kPilotRootVariable), defaultPilotPath());
	}

	void unwritableConfigRootFailsLoad()
	{
		test::resetObs();
		// A plain file where the module's config directory should be: mkpath cannot succeed.
		writeFile(configRoot() + "/vantorra-broadcast", "not a directory");

		QVERIFY(!configurePilot());
		QVERIFY(qEnvironmentVariable(kPilotRootVariable).isEmpty());
	}

	void uncommittableDefaultFileFailsWithoutPartialFile()
	{
		test::resetObs();
		const QString pilot = defaultPilotPath();
		QVERIFY(QDir().mkpath(pilot));
		// Owner read and execute only, so the default file cannot be created. The skip covers runs
		// where directory permissions are not enforced.
		QFile::setPermissions(pilot, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
		if (QFileInfo(pilot).isWritable())
			QSKIP("running with privileges that ignore directory permissions");

		QVERIFY(!configurePilot());
		// Restores write access, then checks, hidden files included, that the failed commit left
		// no file behind.
		QFile::setPermissions(pilot, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
		QCOMPARE(QDir(pilot).entryList(QDir::Files | QDir::Hidden), QStringList());
	}

	// Bindings count as present whenever the top-level object has the key, whatever its type.
	// bindingsObject returns the value only when it is an object and an empty object otherwise.
	// Broken JSON, a top-level array or an empty file count as no bindings.
	void configContentDecidesBindings_data()
	{
		QTest::addColumn<QByteArray>("content");
		QTest::addColumn<bool>("present");
		QTest::addColumn<QJsonObject>("bindings");

		QTest::newRow("object") << QByteArray(R"({"bindings":{"sceneUUID":"s"}})") << true
					<< QJsonObject{{"sceneUUID", "s"}};
		QTest::newRow("string") << QByteArray(R"({"bindings":"scene"})") << true << QJsonObject();
		QTest::newRow("array") << QByteArray(R"({"bindings":["a"]})") << true << QJsonObject();
		QTest::newRow("null") << QByteArray(R"({"bindings":null})") << true << QJsonObject();
		QTest::newRow("absent") << QByteArray(R"({"layout":"x"})") << false << QJsonObject();
		QTest::newRow("broken json") << QByteArray(R"({"bindings":{)") << false << QJsonObject();
		QTest::newRow("top-level array") << QByteArray(R"([{"bindings":{}}])") << false << QJsonObject();
		QTest::newRow("empty file") << QByteArray() << false << QJsonObject();
	}

	void configContentDecidesBindings()
	{
		QFETCH(QByteArray, content);
		QFETCH(bool, present);
		QFETCH(QJsonObject, bindings);

		QTemporaryDir root;
		writeFile(root.path() + "/integration-config.json", content);
		// Called directly, without configurePilot, so only the file's content decides the outcome.
		loadIntegrationConfig(root.path());

		QCOMPARE(hasBindings(), present);
		QCOMPARE(bindingsObject(), bindings);
	}

	void brokenConfigIsKeptAsItIs()
	{
		test::resetObs();
		const QString pilot = defaultPilotPath();
		QVERIFY(QDir().mkpath(pilot));
		// An existing file is not replaced by the default even when it cannot be parsed.
		// configurePilot still succeeds and the bytes stay as they were.
		writeFile(pilot + "/integration-config.json", "{broken");

		QVERIFY(configurePilot());
		QVERIFY(!hasBindings());
		QFile file(pilot + "/integration-config.json");
		QVERIFY(file.open(QIODevice::ReadOnly));
		QCOMPARE(file.readAll(), QByteArray("{broken"));
	}

	void moduleFilePathFindsShippedFilesOnly()
	{
		QTemporaryDir data;
		QVERIFY(QDir().mkpath(data.path() + "/player-row"));
		writeFile(data.path() + "/player-row/index.html", "<html></html>");
		// Given a data path, resetObs makes moduleFilePath resolve against it. A name not found
		// there yields an empty string.
		test::resetObs(data.path());

		QCOMPARE(moduleFilePath("player-row/index.html"), data.path() + "/player-row/index.html");
		QCOMPARE(moduleFilePath("helper/missing"), QString());
	}
};

QTEST_MAIN(PilotConfigTest)
#include "test_pilot_config.moc"
