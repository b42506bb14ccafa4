/* studio-host: plays OBS Studio for the plug-in. It starts and stops in OBS's order (modules load
 * before the collection, FINISHED_LOADING after it; at the end EXIT after every source is gone,
 * then the module unloads, then the docks are deleted) and lets an operator act through a local
 * control socket. */
#include "collection_setup.h"
#include "control_server.h"
#include "host_options.h"
#include "host_window.h"
#include "operator_actions.h"
#include "studio_log.h"
#include "termination_signals.h"

#include <obs-frontend-api.h>
#include <obs-module.h>
#include <obs-standin.h>

#include <QApplication>
#include <QDir>

#include <csignal>
#include <cstdio>
#include <memory>

namespace studio {

constexpr int FramesPerSecond = 60;

static void hostLog(int level, const QString &message)
{
	blog(level, "studio-host: %s", message.toUtf8().constData());
}

static void hostError(const QString &message)
{
	std::fprintf(stderr, "studio-host: %s\n", message.toLocal8Bit().constData());
	hostLog(LOG_ERROR, message);
}

static bool makeDirectory(const QString &path)
{
	if (QDir().mkpath(path))
		return true;
	std::fprintf(stderr, "studio-host: cannot create %s\n",
		     QDir::toNativeSeparators(path).toLocal8Bit().constData());
	return false;
}

static obs_module_t *loadPluginModule(const HostOptions &options)
{
	std::string error;
	obs_module_t *module =
	    standin::openModule(options.modulePath.toStdString(), options.moduleDataDir.toStdString(), &error);
	if (!module) {
		hostError(QString("cannot open module %1: %2").arg(options.modulePath, QString::fromStdString(error)));
		return nullptr;
	}
	if (standin::loadModule(module))
		hostLog(LOG_INFO, QString("module loaded: %1").arg(options.modulePath));
	else
		hostLog(LOG_WARNING, QString("obs_module_load failed: %1").arg(options.modulePath));
	return module;
}

static int runSession(const HostOptions &options)
{
	const QString scenesDir = options.dataDir + "/scenes";
	const QString configRoot = options.dataDir + "/plugin_config";
	if (!makeDirectory(options.dataDir) || !makeDirectory(scenesDir) || !makeDirectory(configRoot))
		return 1;

	/* Shared with the handler: a thread that picked the handler up just before it is cleared
	 * may still call it. */
	auto log = std::make_shared<StudioLog>();
	QString logError;
	if (!log->open(options.dataDir + "/studio.log", &logError)) {
		std::fprintf(stderr, "studio-host: cannot open studio.log: %s\n", logError.toLocal8Bit().constData());
		return 1;
	}
	standin::setLogHandler([log](int level, const std::string &message) {
		log->write(level, message);
		/* studio.log is the record; the library's in-memory copy would only grow. */
		standin::clearLog();
	});

	hostLog(LOG_INFO, QString("starting (OBS %1)").arg(options.version));
	standin::setVersionString(options.version.toStdString());
	standin::setCollectionDirectory(scenesDir.toStdString());
	standin::setCollectionName(options.collection.toStdString());
	standin::setModuleConfigRoot(configRoot.toStdString());

	/* The frontend (the main window) exists before any module loads, as in OBS. */
	auto window = std::make_unique<HostWindow>(options.collection);
	const bool showDocks = !options.headless;
	standin::setDockHandler([&window, showDocks](const standin::Dock &dock) {
		window->addPluginDock(QString::fromStdString(dock.id), QString::fromStdString(dock.title),
				      static_cast<QWidget *>(dock.widget), showDocks);
	});
	TerminationSignals terminationSignals;
	if (!terminationSignals.installed())
		hostLog(LOG_WARNING, "SIGTERM and SIGINT will not quit cleanly");

	obs_module_t *module = loadPluginModule(options);

	if (standin::loadCollection())
		hostLog(LOG_INFO, QString("collection loaded: %1").arg(options.collection));
	else
		hostLog(LOG_WARNING,
			QString("collection %1 could not be read; starting empty").arg(options.collection));
	ensureDefaultScene();

	standin::setFrameRate(FramesPerSecond);

	OperatorActions actions([&window](const QString &id) { return window->closeDock(id); });
	std::unique_ptr<ControlServer> control;
	int exitCode = 0;
	if (!options.controlName.isEmpty()) {
		control = std::make_unique<ControlServer>(
		    [&actions](const QByteArray &line) { return actions.handleLine(line); });
		QString error;
		if (!control->listen(options.controlName, &error)) {
			hostError(QString("cannot listen on control socket %1: %2").arg(options.controlName, error));
			exitCode = 1;
		}
	}

	if (exitCode == 0) {
		if (!options.headless)
			window->show();
		standin::fireFrontendEvent(OBS_FRONTEND_EVENT_FINISHED_LOADING);
		exitCode = QApplication::exec();
	}

	/* Shutdown, in OBS's order. No operator action may arrive from here on. */
	control.reset();
	hostLog(LOG_INFO, "shutting down");
	standin::shutdown();
	/* Sources the host kept alive were removed by shutdown; let them go before the module does. */
	actions.releaseHeldSources();
	standin::drainDestruction();
	standin::setFrameRate(0);
	if (module) {
		standin::unloadModule(module);
		hostLog(LOG_INFO, "module unloaded");
	}
	/* Docks, and the plug-in's widgets in them, go with the main window after the unload. */
	standin::setDockHandler(nullptr);
	window.reset();
	standin::setLogHandler(nullptr);
	return exitCode;
}

} // namespace studio

int main(int argc, char **argv)
{
	/* A write to a peer that has gone must fail, not end the host. */
	std::signal(SIGPIPE, SIG_IGN);
	if (studio::headlessRequested(argc, argv) || studio::helpRequested(argc, argv))
		qputenv("QT_QPA_PLATFORM", "offscreen");

	QApplication app(argc, argv);
	QApplication::setApplicationName("studio-host");
	/* Plug-in dialogs and floating docks closing must not end the session; only the main
	 * window, a "quit" request, a signal or the plug-in itself does. */
	QApplication::setQuitOnLastWindowClosed(false);

	const studio::HostOptions options = studio::parseHostOptions(QApplication::arguments());
	return studio::runSession(options);
}
