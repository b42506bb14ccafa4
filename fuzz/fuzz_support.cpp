#include "fuzz_support.h"

#include "journal/ownership_state.h"
#include "obs_test_runtime.h"
#include "plugin_fixture.h"

#include <QApplication>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

namespace vt::fuzz {

namespace {

std::vector<std::unique_ptr<QTemporaryDir>> &scratch()
{
	static auto *dirs = new std::vector<std::unique_ptr<QTemporaryDir>>;
	return *dirs;
}

void removeScratch()
{
	scratch().clear();
}

} // namespace

void startProcess(int *argc, char ***argv, bool withObs)
{
	if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
		qputenv("QT_QPA_PLATFORM", "offscreen");
	// Temporary directories (the tests' fixtures make theirs there too) on tmpfs when there is one:
	// the journal syncs every record.
	if (!qEnvironmentVariableIsSet("TMPDIR") && QDir(QStringLiteral("/dev/shm")).exists())
		qputenv("TMPDIR", "/dev/shm");
	// libFuzzer ends the process with exit(); the application and libobs are left to it, which is
	// what the tests' runtime does without an application object at the end, too.
	new QApplication(*argc, *argv);
	std::atexit(removeScratch);
	if (!withObs)
		return;
	if (!test::startObs()) {
		std::fprintf(stderr, "[fuzz] libobs did not start\n");
		std::abort();
	}
	// The plug-in's module record, as the tests hand it over.
	test::resetObs();
}

QString scratchDirectory(const QString &name)
{
	auto dir = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/vt-fuzz-") + name +
						   QStringLiteral("-XXXXXX"));
	if (!dir->isValid()) {
		std::fprintf(stderr, "[fuzz] no scratch directory under %s\n", qPrintable(QDir::tempPath()));
		std::abort();
	}
	const QString path = dir->path();
	scratch().push_back(std::move(dir));
	return path;
}

void fail(const char *invariant, const QString &detail)
{
	std::fprintf(stderr, "\n[fuzz] invariant broken: %s\n", invariant);
	if (!detail.isEmpty())
		std::fprintf(stderr, "[fuzz] %s\n", detail.toUtf8().constData());
	std::fflush(stderr);
	std::abort();
}

QString text(const QJsonObject &object)
{
	return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

QByteArray substitute(QByteArray bytes, const QByteArray &name, const QByteArray &value)
{
	return bytes.replace('$' + name + '$', value);
}

void pauseBriefly()
{
	std::this_thread::yield();
}

QJsonObject collectionWithoutCheckpoint(bool keepSceneSettings)
{
	QJsonObject collection = test::collectionState();
	QJsonArray scenes;
	for (const QJsonValue &value : collection.value("scenes").toArray()) {
		QJsonObject scene = value.toObject();
		QJsonObject privateSettings = scene.value("private_settings").toObject();
		privateSettings.remove(kOperatorCheckpointKey);
		scene.insert("private_settings", privateSettings);
		if (!keepSceneSettings)
			scene.remove("settings");
		scenes.append(scene);
	}
	collection.insert("scenes", scenes);
	return collection;
}

} // namespace vt::fuzz

// No leak check: libFuzzer ends the process with exit() and libobs is never shut down in it, so
// what libobs, Mesa and Qt hold at that point would all be reported. ASAN_OPTIONS=detect_leaks=1
// turns it back on (and with -detect_leaks=1 libFuzzer's check of each input).
extern "C" const char *__asan_default_options()
{
	return "detect_leaks=0";
}
