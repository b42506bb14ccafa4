/*
 * Builds one HelperOptions from the launch command line, the environment switches and
 * root/integration-config.json, each step filling only the fields it knows and leaving the
 * struct's defaults elsewhere. main.cpp runs parseHelperArguments, then loadEnvironment, then
 * loadIntegrationConfig, which needs the root set by the parse, and finally checkLayout, so a
 * layout read from the file is checked before the helper starts. Nothing here prints: errors and
 * warnings come back through out-parameters for the caller to report.
 */
#include "helper_options.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcessEnvironment>

namespace {

const char *const usage = "usage: vantorra-broadcast-helper --root DIR --session ID [--assets DIR]";

} // namespace

bool parseHelperArguments(const QStringList &arguments, HelperOptions *options, QString *error, QStringList *warnings)
{
	bool haveRoot = false;
	bool haveSession = false;
	for (int i = 1; i < arguments.size(); ++i) {
		QString name = arguments.at(i);
		QString value;
		// "--root=/tmp/a" splits into name "--root" and value "/tmp/a"; an "=" at index 0 is not
		// split. "--root=" gives an empty root, which the environment fallback below then
		// replaces.
		const qsizetype equals = name.indexOf(QLatin1Char('='));
		if (name.startsWith(QLatin1String("--")) && equals > 0) {
			value = name.mid(equals + 1);
			name = name.left(equals);
		} else if (name == QLatin1String("--root") || name == QLatin1String("--session") ||
			   name == QLatin1String("--assets")) {
			// A trailing "--session" with no word after it is an error, while an unknown word only
			// adds a warning.
			if (i + 1 >= arguments.size()) {
				*error = QStringLiteral("%1 needs a value; %2").arg(name, QLatin1String(usage));
				return false;
			}
			value = arguments.at(++i);
		} else {
			// A newer plug-in may pass more; an unknown word must not cost a launch.
			warnings->append(QStringLiteral("ignoring unknown argument \"%1\"").arg(name));
			continue;
		}

		if (name == QLatin1String("--root")) {
			options->root = value;
			haveRoot = true;
		} else if (name == QLatin1String("--session")) {
			options->session = value;
			haveSession = true;
		} else if (name == QLatin1String("--assets")) {
			options->assetsDir = value;
		} else {
			warnings->append(QStringLiteral("ignoring unknown argument \"%1\"").arg(name));
		}
	}

	// The plug-in also exports the pilot root; it stands in for a missing "--root".
	if (!haveRoot || options->root.isEmpty()) {
		options->root =
		    QProcessEnvironment::systemEnvironment().value(QStringLiteral("VT_BROADCAST_PROBE_ROOT"));
		// Recomputed so that an unset or empty environment value still counts as a missing root.
		haveRoot = !options->root.isEmpty();
	}
	// Session is checked first, so when both are missing the error names "--session".
	if (!haveSession || options->session.isEmpty()) {
		*error = QStringLiteral("--session is required; %1").arg(QLatin1String(usage));
		return false;
	}
	if (!haveRoot) {
		*error = QStringLiteral("--root is required; %1").arg(QLatin1String(usage));
		return false;
	}
	return true;
}

void loadIntegrationConfig(HelperOptions *options, QString *warning)
{
	QFile file(QDir(options->root).filePath(QStringLiteral("integration-config.json")));
	if (!file.exists())
		return;
	if (!file.open(QIODevice::ReadOnly)) {
		*warning = QStringLiteral("cannot open %1: %2").arg(file.fileName(), file.errorString());
		return;
	}
	// The file is small; anything larger is not ours.
	const QByteArray bytes = file.read(1024 * 1024);
	// A file over 1 MiB is cut by the read above and then fails to parse; a well-formed JSON array
	// also lands in the not-an-object branch.
	QJsonParseError parseError;
	const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
	if (!document.isObject()) {
		*warning =
		    QStringLiteral("%1 is not a JSON object (%2)").arg(file.fileName(), parseError.errorString());
		return;
	}
	const QJsonObject config = document.object();
	// Each key is taken only when it is a string; an absent or wrongly typed key keeps the earlier
	// value, such as the default layout "player-row-v1".
	if (config.value(QStringLiteral("backendURL")).isString())
		options->backendUrl = config.value(QStringLiteral("backendURL")).toString();
	if (config.value(QStringLiteral("layout")).isString())
		options->layout = config.value(QStringLiteral("layout")).toString();
	if (config.value(QStringLiteral("keychainAccount")).isString())
		options->keychainAccount = config.value(QStringLiteral("keychainAccount")).toString();
}

QStringList knownLayouts()
{
	return {QStringLiteral("player-row-v1")};
}

bool checkLayout(const HelperOptions &options, QString *error)
{
	if (knownLayouts().contains(options.layout))
		return true;
	*error = QStringLiteral("unknown layout \"%1\" in integration-config.json: this helper serves only %2")
		     .arg(options.layout.left(64), knownLayouts().join(QStringLiteral(", ")));
	return false;
}

void loadEnvironment(HelperOptions *options)
{
	const QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
	options->autoplay = environment.value(QStringLiteral("VT_HELPER_AUTOPLAY"));
	bool ok = false;
	// A missing or non-numeric value leaves ok false and keeps the default of 1500; "90000"
	// becomes 60000, "-5" is ignored and "0" is kept.
	const int pace = environment.value(QStringLiteral("VT_HELPER_DEMO_PACE_MS")).toInt(&ok);
	if (ok && pace >= 0)
		options->demoPaceMs = qMin(pace, 60000);
	options->keychainMemoryOnly =
	    environment.value(QStringLiteral("VT_HELPER_KEYCHAIN")) == QLatin1String("memory");
	options->backendCaFile = environment.value(QStringLiteral("VT_HELPER_BACKEND_CA"));
	// ok is reused here; 0 or a negative value keeps the helper's own deadlines, 50 becomes 100
	// and 700000 becomes 600000.
	const int deadline = environment.value(QStringLiteral("VT_HELPER_REQUEST_DEADLINE_MS")).toInt(&ok);
	if (ok && deadline > 0)
		options->requestDeadlineMs = qBound(100, deadline, 600000);
}

QString effectiveAssetsDir(const HelperOptions &options, const QString &applicationDir)
{
	if (!options.assetsDir.isEmpty())
		return options.assetsDir;
	// An applicationDir of "/opt/x/helper" gives "/opt/x".
	return QDir::cleanPath(applicationDir + QStringLiteral("/.."));
}
