// vantorra-broadcast-helper: the companion program that the Vantorra Broadcast plug-in starts
// and supervises over its standard streams. See README.md beside this file.

#include "helper_app.h"
#include "helper_options.h"
#include "message_channel.h"

#include <QCoreApplication>

int main(int argc, char *argv[])
{
	QCoreApplication app(argc, argv);
	QCoreApplication::setApplicationName(QStringLiteral("vantorra-broadcast-helper"));
	QCoreApplication::setApplicationVersion(QStringLiteral(VT_HELPER_VERSION));

	HelperOptions options;
	QString error;
	QStringList warnings;
	const bool usable = parseHelperArguments(QCoreApplication::arguments(), &options, &error, &warnings);
	for (const QString &warning : warnings)
		StdoutChannel::diagnostic(warning);
	if (!usable) {
		StdoutChannel::diagnostic(error);
		return 2;
	}
	loadEnvironment(&options);
	QString warning;
	loadIntegrationConfig(&options, &warning);
	if (!warning.isEmpty())
		StdoutChannel::diagnostic(warning);
	// A page the overlay cannot be given would leave the broadcast with a blank overlay and no
	// reason; saying so at launch points the operator at the setting.
	if (!checkLayout(options, &error)) {
		StdoutChannel::diagnostic(error);
		return 2;
	}

	HelperApp helper(options);
	if (!helper.start())
		return 1;
	return app.exec();
}
