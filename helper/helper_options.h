#pragma once

#include <QString>
#include <QStringList>

// What the plug-in hands the helper at launch: its command line, the pilot's integration
// configuration and the few environment switches the helper honours.
struct HelperOptions {
	QString root;
	QString session;
	QString assetsDir; // the directory that holds "player-row"
	QString backendUrl;
	QString layout = QStringLiteral("player-row-v1");
	QString keychainAccount;
	QString autoplay;      // VT_HELPER_AUTOPLAY: name of a game to start on the first free authority
	int demoPaceMs = 1500; // VT_HELPER_DEMO_PACE_MS: pause between two steps of the demo game
	// VT_HELPER_KEYCHAIN=memory: keep the device key in memory, not the credential store (tests).
	bool keychainMemoryOnly = false;
	// VT_HELPER_BACKEND_CA: a PEM file of one more authority to trust for https (tests).
	QString backendCaFile;
	// VT_HELPER_REQUEST_DEADLINE_MS: the most one request to the game service may take (tests);
	// 0 keeps the helper's own deadlines.
	int requestDeadlineMs = 0;
};

// Parses "--root DIR --session ID [--assets DIR]" (also "--name=value"). Returns false with a
// reason in *error when the command line cannot be used; unknown arguments only add warnings.
bool parseHelperArguments(const QStringList &arguments, HelperOptions *options, QString *error, QStringList *warnings);

// Fills the configuration fields from root/integration-config.json when it exists; a missing
// file keeps the defaults, an unreadable one is reported in *warning.
void loadIntegrationConfig(HelperOptions *options, QString *warning);

// The layouts of the player-row page this helper serves; the first is the default.
QStringList knownLayouts();

// False with a reason in *error when the configured layout is not one the helper serves.
bool checkLayout(const HelperOptions &options, QString *error);

// Reads the helper's environment switches.
void loadEnvironment(HelperOptions *options);

// The assets directory to serve from: the given one, or the directory above the executable's
// own (the module data layout puts "helper/" and "player-row/" side by side).
QString effectiveAssetsDir(const HelperOptions &options, const QString &applicationDir);
