/* The command line of studio-host. */
#pragma once

#include <QString>
#include <QStringList>

namespace studio {

struct HostOptions {
	QString modulePath;
	/* Where obs_find_module_file looks: <module dir>/../data/obs-plugins/<module name>. */
	QString moduleDataDir;
	QString dataDir;
	QString version;
	QString collection;
	QString controlName;
	bool headless = false;
};

/* True when --headless is among the raw arguments: it has to be known before QApplication picks
 * its platform plug-in. */
bool headlessRequested(int argc, char **argv);
/* True when only help is asked for, which needs no display either. */
bool helpRequested(int argc, char **argv);

/* A collection is stored as <data>/scenes/<name>.json, so its name must be a plain file name. */
bool isValidCollectionName(const QString &name);

/* Parses the arguments of the running application; prints the problem and exits on bad input. */
HostOptions parseHostOptions(const QStringList &arguments);

} // namespace studio
