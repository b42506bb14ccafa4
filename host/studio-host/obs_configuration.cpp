/*
 * Lays out OBS's per-user configuration under a data directory and links plug-ins into it.
 * prepareObsConfiguration runs first, because it fills the ObsConfiguration whose configHome
 * installPlugin then reads. It only creates files that are absent, so settings OBS rewrites on
 * later runs survive. obsLog reads back the newest log OBS wrote under the same config tree.
 */
#include "obs_configuration.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace studio {

namespace {

/* 32.1.2 as OBS stores it (major << 24 | minor << 16 | patch): no "what's new" or update notice. */
constexpr const char *LastVersion = "536936450";
constexpr const char *ProfileName = "Vantorra";

// An existing file is left alone and counts as success. The parent directory is created on demand,
// and a short write counts as failure just as a failed open does.
bool writeIfMissing(const QString &path, const QByteArray &content, QString *error)
{
	if (QFileInfo::exists(path))
		return true;
	if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
		*error = QString("cannot create %1").arg(QFileInfo(path).absolutePath());
		return false;
	}
	QFile file(path);
	if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size()) {
		*error = QString("cannot write %1: %2").arg(path, file.errorString());
		return false;
	}
	return true;
}

// The old entry is removed before linking because creating a symbolic link fails when the path
// already exists. QFile::remove cannot delete a real directory, so one standing there is deleted
// recursively.
bool replaceLink(const QString &target, const QString &link, QString *error)
{
	if (!QDir().mkpath(QFileInfo(link).absolutePath())) {
		*error = QString("cannot create %1").arg(QFileInfo(link).absolutePath());
		return false;
	}
	QFile::remove(link);
	if (QFileInfo(link).isDir())
		QDir(link).removeRecursively();
	if (!QFile::link(target, link)) {
		*error = QString("cannot link %1 to %2").arg(link, target);
		return false;
	}
	return true;
}

} // namespace

bool prepareObsConfiguration(const QString &dataDir, const QString &collection, ObsConfiguration *configuration,
			     QString *error)
{
	configuration->configHome = dataDir + "/config";
	configuration->profile = ProfileName;
	const QString obs = configuration->configHome + "/obs-studio";

	// Only the version key is written, with the fixed value above.
	const QByteArray global = QByteArray("[General]\nLastVersion=") + LastVersion + "\n";
	// The collection name goes into both SceneCollection and SceneCollectionFile. For example,
	// "Main" yields SceneCollection=Main and SceneCollectionFile=Main.
	const QByteArray user =
	    QByteArray("[General]\nFirstRun=true\nConfirmOnExit=false\nWarnedAboutClosingDocks=true\n"
		       "EnableAutoUpdates=false\n\n[Basic]\nProfile=") +
	    ProfileName + "\nProfileDir=" + ProfileName + "\nSceneCollection=" + collection.toUtf8() +
	    "\nSceneCollectionFile=" + collection.toUtf8() + "\n";
	/* Recordings stay inside the data directory. */
	const QByteArray recordings = QDir(dataDir + "/recordings").absolutePath().toUtf8();
	const QByteArray profile = QByteArray("[General]\nName=") + ProfileName +
				   "\n\n[SimpleOutput]\nFilePath=" + recordings +
				   "\n\n[AdvOut]\nRecFilePath=" + recordings + "\n";
	// The steps run in order and stop at the first failure. The recordings directory is made
	// before the profile that points at it, and basic/scenes is created but left empty.
	return QDir().mkpath(dataDir + "/recordings") && writeIfMissing(obs + "/global.ini", global, error) &&
	       writeIfMissing(obs + "/user.ini", user, error) &&
	       writeIfMissing(obs + "/basic/profiles/" + ProfileName + "/basic.ini", profile, error) &&
	       QDir().mkpath(obs + "/basic/scenes");
}

bool installPlugin(const ObsConfiguration &configuration, const PluginInstall &plugin, QString *error)
{
	const QFileInfo binary(plugin.binary);
	if (!binary.isFile()) {
		*error = QString("module %1 not found").arg(plugin.binary);
		return false;
	}
	// Each module gets a directory named after the binary's complete base name. For example,
	// /opt/x/foo.so becomes plugins/foo/bin/64bit/foo.so.
	const QString root = configuration.configHome + "/obs-studio/plugins/" + binary.completeBaseName();
	if (!replaceLink(binary.absoluteFilePath(), root + "/bin/64bit/" + binary.fileName(), error))
		return false;
	// A data path that is empty or not a directory means there is no data to link, and the install
	// still succeeds.
	if (plugin.dataDir.isEmpty() || !QFileInfo(plugin.dataDir).isDir())
		return true;
	return replaceLink(QFileInfo(plugin.dataDir).absoluteFilePath(), root + "/data", error);
}

QString obsLog(const QString &dataDir)
{
	// Sorting by name puts the latest run last, since each run's log is named by its date and
	// time.
	const QFileInfoList logs =
	    QDir(dataDir + "/config/obs-studio/logs").entryInfoList({"*.txt"}, QDir::Files, QDir::Name);
	if (logs.isEmpty())
		return {};
	QFile file(logs.last().absoluteFilePath());
	return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

} // namespace studio
