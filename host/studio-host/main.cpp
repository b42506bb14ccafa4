/* studio-host: starts the real OBS Studio 32.1.2 with the plug-in, its configuration kept inside one
 * data directory, on a virtual display of its own when headless. SIGINT and SIGTERM reach OBS as
 * SIGINT (OBS's clean way out from outside; its own SIGTERM path crashes on the way out), and
 * studio-host ends with OBS's exit code. */
#include "host_options.h"
#include "obs_configuration.h"
#include "virtual_display.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <csignal>
#include <dlfcn.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef VT_OBS_PREFIX
#error "VT_OBS_PREFIX names the installed OBS Studio"
#endif

namespace studio {

namespace {

int fail(const QString &message)
{
	std::fprintf(stderr, "studio-host: %s\n", message.toLocal8Bit().constData());
	return 1;
}

QString obsPrefix()
{
	const QString configured = qEnvironmentVariable("VT_OBS_PREFIX");
	return configured.isEmpty() ? QString(VT_OBS_PREFIX) : configured;
}

/* The test-only modules built beside studio-host: <bin>/../obs-plugins/<name>.so. */
QString hostModule(const QString &name)
{
	return QDir::cleanPath(QCoreApplication::applicationDirPath() + "/../obs-plugins/" + name + ".so");
}

#if defined(__SANITIZE_ADDRESS__)
extern "C" void __asan_init();

/* A plug-in built with AddressSanitizer needs the sanitizer's runtime loaded first in OBS, which is
 * not built with it: studio-host preloads the runtime it was itself linked with. OBS's own and its
 * libraries' allocations are not the plug-in's, so leak checking is left to the unit tests. */
void preloadSanitizerRuntime(const QString &obsLibraries)
{
	Dl_info info = {};
	if (dladdr(reinterpret_cast<void *>(&__asan_init), &info) == 0 || !info.dli_fname)
		return;
	qputenv("LD_PRELOAD", info.dli_fname);
	/* The sanitizer's dlopen runs OBS's loading of its graphics module from its own library, whose
	 * search path does not reach OBS's libraries. */
	const QByteArray paths = qgetenv("LD_LIBRARY_PATH");
	qputenv("LD_LIBRARY_PATH", obsLibraries.toLocal8Bit() + (paths.isEmpty() ? QByteArray() : ":" + paths));
	const QByteArray options = qgetenv("ASAN_OPTIONS");
	/* libxkbcommon-x11 hands strndup a buffer without a terminator, which the sanitizer's strndup
	 * check reports at OBS's first X11 connection. */
	qputenv("ASAN_OPTIONS",
		(options.isEmpty() ? QByteArray() : options + ":") + "detect_leaks=0:intercept_strndup=0");
}
#else
void preloadSanitizerRuntime(const QString &) {}
#endif

/* Exit code as a shell reports it: OBS's own, or 128 + the signal that ended it. */
int exitCodeOf(int status)
{
	if (WIFEXITED(status))
		return WEXITSTATUS(status);
	if (WIFSIGNALED(status))
		return 128 + WTERMSIG(status);
	return 1;
}

pid_t startObs(const QString &program, const QStringList &arguments, const QString &workingDir,
	       const sigset_t &parentMask)
{
	QList<QByteArray> argumentBytes{program.toLocal8Bit()};
	for (const QString &argument : arguments)
		argumentBytes.append(argument.toLocal8Bit());
	std::vector<char *> argv;
	for (QByteArray &argument : argumentBytes)
		argv.push_back(argument.data());
	argv.push_back(nullptr);
	const QByteArray directory = workingDir.toLocal8Bit();
	const pid_t parent = getpid();

	const pid_t child = fork();
	if (child != 0)
		return child;
	/* Only async-signal-safe calls from here on. OBS gets its own process group so that a Ctrl-C
	 * in a terminal reaches it once, through studio-host, and dies with studio-host. */
	setpgid(0, 0);
	prctl(PR_SET_PDEATHSIG, SIGKILL);
	if (getppid() != parent)
		_exit(127);
	struct sigaction defaults = {};
	defaults.sa_handler = SIG_DFL;
	for (int signal : {SIGINT, SIGTERM, SIGCHLD, SIGPIPE})
		sigaction(signal, &defaults, nullptr);
	sigprocmask(SIG_SETMASK, &parentMask, nullptr);
	if (chdir(directory.constData()) != 0)
		_exit(127);
	execv(argv[0], argv.data());
	_exit(127);
}

int runSession(const HostOptions &options)
{
	if (!QDir().mkpath(options.dataDir))
		return fail(QString("cannot create %1").arg(options.dataDir));
	const QString obs = obsPrefix() + "/bin/obs";
	if (!QFileInfo(obs).isExecutable())
		return fail(
		    QString("OBS Studio not found at %1; run deps/obs-studio/build.sh or set VT_OBS_PREFIX").arg(obs));

	ObsConfiguration configuration;
	QString error;
	if (!prepareObsConfiguration(options.dataDir, options.collection, &configuration, &error))
		return fail(error);
	std::vector<PluginInstall> plugins{{options.modulePath, options.moduleDataDir},
					   {hostModule("vt-browser-source"), QString()}};
	if (!options.controlName.isEmpty())
		plugins.push_back({hostModule("vt-operator-control"), QString()});
	for (const PluginInstall &plugin : plugins) {
		if (!installPlugin(configuration, plugin, &error))
			return fail(error);
	}

	vt::VirtualDisplay display;
	if (options.headless || qEnvironmentVariableIsEmpty("DISPLAY")) {
		if (!display.start(&error))
			return fail(error);
		qputenv("DISPLAY", display.name().toLocal8Bit());
	}
	qputenv("XDG_CONFIG_HOME", configuration.configHome.toLocal8Bit());
	preloadSanitizerRuntime(obsPrefix() + "/lib");
	/* OBS draws through X11 and OpenGL; a platform chosen for our own tools must not reach it. */
	qputenv("QT_QPA_PLATFORM", "xcb");
	if (options.controlName.isEmpty())
		qunsetenv("VT_STUDIO_CONTROL");
	else
		qputenv("VT_STUDIO_CONTROL", options.controlName.toUtf8());

	sigset_t forwarded;
	sigemptyset(&forwarded);
	for (int signal : {SIGINT, SIGTERM, SIGCHLD})
		sigaddset(&forwarded, signal);
	sigset_t previous;
	sigprocmask(SIG_BLOCK, &forwarded, &previous);

	/* --multi: no single-instance check and no crash dialog, so instances run side by side. The
	 * missing-files window does not block start-up; OBS's --disable-missing-files-check would
	 * leak its list of missing files at every collection load. */
	const QStringList arguments{"--multi",   "--collection",        options.collection,
				    "--profile", configuration.profile, "--disable-updater"};
	const pid_t child = startObs(obs, arguments, options.dataDir, previous);
	if (child < 0)
		return fail(QString("cannot start OBS: %1").arg(std::strerror(errno)));

	for (;;) {
		siginfo_t info = {};
		if (sigwaitinfo(&forwarded, &info) < 0)
			continue;
		if (info.si_signo == SIGINT || info.si_signo == SIGTERM) {
			kill(child, SIGINT);
			continue;
		}
		int status = 0;
		const pid_t done = waitpid(child, &status, WNOHANG);
		if (done == child)
			return exitCodeOf(status);
	}
}

} // namespace

} // namespace studio

int main(int argc, char **argv)
{
	QCoreApplication app(argc, argv);
	QCoreApplication::setApplicationName("studio-host");
	return studio::runSession(studio::parseHostOptions(QCoreApplication::arguments()));
}
