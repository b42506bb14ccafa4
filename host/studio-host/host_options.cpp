#include "host_options.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace studio {

bool headlessRequested(int argc, char **argv)
{
	for (int i = 1; i < argc; i++) {
		if (std::strcmp(argv[i], "--headless") == 0)
			return true;
	}
	return false;
}

bool helpRequested(int argc, char **argv)
{
	for (int i = 1; i < argc; i++) {
		for (const char *help : {"-h", "--help", "-?", "--help-all"}) {
			if (std::strcmp(argv[i], help) == 0)
				return true;
		}
	}
	return false;
}

static QString defaultModulePath()
{
	return QDir::cleanPath(QCoreApplication::applicationDirPath() + "/../obs-plugins/vantorra-broadcast.so");
}

static QString defaultDataDir()
{
	return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + "/vantorra-studio-host";
}

bool isValidCollectionName(const QString &name)
{
	return !name.isEmpty() && name != "." && name != ".." && !name.contains('/') && !name.contains('\\') &&
	       !name.contains(QChar(0));
}

HostOptions parseHostOptions(const QStringList &arguments)
{
	QCommandLineParser parser;
	parser.setApplicationDescription("Plays OBS Studio for the Vantorra Broadcast plug-in.");
	parser.addHelpOption();
	/* No addVersionOption: --version sets the OBS version text the plug-in is shown. */
	const QCommandLineOption module("module", "Plug-in module to load.", "path", defaultModulePath());
	const QCommandLineOption data("data", "Host data directory (collections, plug-in config, studio.log).", "dir",
				      defaultDataDir());
	const QCommandLineOption version("version", "Text obs_get_version_string reports.", "text", "32.1.2");
	const QCommandLineOption collection("collection", "Name of the current scene collection.", "name", "Untitled");
	const QCommandLineOption headless("headless", "Run offscreen without a window.");
	const QCommandLineOption control("control", "Local socket name for operator actions.", "name");
	parser.addOptions({module, data, version, collection, headless, control});
	parser.process(arguments);

	HostOptions options;
	options.modulePath = QFileInfo(parser.value(module)).absoluteFilePath();
	const QFileInfo moduleFile(options.modulePath);
	options.moduleDataDir =
	    QDir::cleanPath(moduleFile.absolutePath() + "/../data/obs-plugins/" + moduleFile.completeBaseName());
	options.dataDir = QDir(parser.value(data)).absolutePath();
	options.version = parser.value(version);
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
