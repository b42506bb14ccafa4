/*
 * Turns studio-host's arguments into HostOptions. Each path is made absolute, the module's data
 * directory is worked out from where the module lies, and a collection name that is not a plain
 * file name ends the process with exit code 2.
 */
#include "host_options.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <cstdio>
#include <cstdlib>

namespace studio {

static QString defaultModulePath()
{
	// The default module lies at <bin>/../obs-plugins/<module>.so, with cleanPath resolving the
	// "..".
	return QDir::cleanPath(QCoreApplication::applicationDirPath() + "/../obs-plugins/vantorra-broadcast.so");
}

static QString defaultDataDir()
{
	return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + "/vantorra-studio-host";
}

bool isValidCollectionName(const QString &name)
{
	// Rejects any name that would leave or break the scenes directory: empty, ".", "..", any slash
	// or backslash, and NUL. "my show" passes; "a/b" does not.
	return !name.isEmpty() && name != "." && name != ".." && !name.contains('/') && !name.contains('\\') &&
	       !name.contains(QChar(0));
}

HostOptions parseHostOptions(const QStringList &arguments)
{
	QCommandLineParser parser;
	parser.setApplicationDescription(
	    "Starts OBS Studio 32.1.2 with the Vantorra Broadcast plug-in, its configuration kept in one directory.");
	parser.addHelpOption();
	const QCommandLineOption module("module", "Plug-in module to load.", "path", defaultModulePath());
	const QCommandLineOption data("data", "Directory of OBS's configuration, logs and recordings.", "dir",
				      defaultDataDir());
	const QCommandLineOption collection("collection", "Name of the scene collection to open.", "name", "Untitled");
	const QCommandLineOption headless("headless", "Run OBS on a virtual display of its own (Xvfb).");
	const QCommandLineOption control("control", "Local socket name for operator actions.", "name");
	parser.addOptions({module, data, collection, headless, control});
	// process() prints usage and exits on --help or an unknown option, so bad options never reach
	// the code below.
	parser.process(arguments);

	HostOptions options;
	options.modulePath = QFileInfo(parser.value(module)).absoluteFilePath();
	const QFileInfo moduleFile(options.modulePath);
	// For /opt/x/obs-plugins/m.so this gives /opt/x/data/obs-plugins/m; completeBaseName keeps
	// everything before the last dot.
	options.moduleDataDir =
	    QDir::cleanPath(moduleFile.absolutePath() + "/../data/obs-plugins/" + moduleFile.completeBaseName());
	options.dataDir = QDir(parser.value(data)).absolutePath();
	options.collection = parser.value(collection);
	options.controlName = parser.value(control);
	options.headless = parser.isSet(headless);
	if (!isValidCollectionName(options.collection)) {
		std::fprintf(stderr, "studio-host: --collection must be a plain file name\n");
		std::exit(2);
	}
	return options;
}

} // namespace studio
