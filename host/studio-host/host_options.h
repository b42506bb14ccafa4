/* The command line of studio-host. */
#pragma once

#include <QString>

namespace studio {

struct HostOptions {
	/* The plug-in module, installed for OBS as a user installs a plug-in. */
	QString modulePath;
	/* Its data files (helper, player-row page): <module dir>/../data/obs-plugins/<module name>. */
	QString moduleDataDir;
	/* OBS's whole configuration, logs and recordings live in here. */
	QString dataDir;
	QString collection;
	/* Local socket name of the operator-control module; empty: not loaded. */
	QString controlName;
	bool headless = false;
};

/* A collection is stored as <config>/basic/scenes/<name>.json, so its name must be a plain file
 * name. */
bool isValidCollectionName(const QString &name);

/* Parses the arguments; prints the problem and exits with 2 on bad input. */
HostOptions parseHostOptions(const QStringList &arguments);

} // namespace studio
