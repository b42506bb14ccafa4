/* OBS's configuration inside studio-host's data directory, prepared so that nothing blocks start-up
 * (no first-run wizard, no crash or update dialog), and the plug-ins installed the way a user
 * installs one on Linux: <config>/obs-studio/plugins/<module>/bin/64bit and .../data. */
#pragma once

#include <QString>
#include <QStringList>

namespace studio {

struct ObsConfiguration {
	/* XDG_CONFIG_HOME for OBS; OBS's own files are under <configHome>/obs-studio. */
	QString configHome;
	QString profile;
};

struct PluginInstall {
	QString binary;
	/* Empty: the module has no data files. */
	QString dataDir;
};

/* Writes what is missing; files OBS has since changed are kept. Returns false and fills error when
 * a directory or file cannot be written. */
bool prepareObsConfiguration(const QString &dataDir, const QString &collection, ObsConfiguration *configuration,
			     QString *error);

/* Links the module binary and its data directory into the per-user plug-in directory, replacing
 * what an earlier start linked there. */
bool installPlugin(const ObsConfiguration &configuration, const PluginInstall &plugin, QString *error);

/* OBS's whole log of the latest run in a studio-host data directory: OBS starts a new log file per
 * run, named by date and time, and writes each line out as it is logged. Empty when there is none. */
QString obsLog(const QString &dataDir);

} // namespace studio
