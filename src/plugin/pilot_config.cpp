/*
 * Settles the pilot root and loads its bindings. When the environment names no root, the module's
 * "pilot" config directory is created, exported as the root, and given a default
 * integration-config.json if it has none. The root is then read back from the environment, so both
 * paths load the same file.
 */
#include "plugin/pilot_config.h"

#include "fixtures/bindings.h"
#include "base/obs_ref.h"
#include "base/regular_file.h"

#include <obs-module.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QUuid>

namespace vt {

namespace {

QString environmentRoot()
{
	return qEnvironmentVariable(kPilotRootVariable);
}

QJsonObject defaultIntegrationConfig()
{
	QJsonObject config;
	config.insert("backendURL", QString::fromUtf8(kDefaultBackendUrl));
	config.insert("bindings", QJsonObject());
	// A fresh random account name is made only when a default file is written; an existing file
	// keeps its own.
	config.insert("keychainAccount", "device-" + QUuid::createUuid().toString(QUuid::WithoutBraces).toLower());
	config.insert("layout", "player-row-v1");
	return config;
}

bool writeDefaultConfig(const QString &path)
{
	QSaveFile file(path);
	if (!file.open(QIODevice::WriteOnly))
		return false;
	const QByteArray text = QJsonDocument(defaultIntegrationConfig()).toJson(QJsonDocument::Indented);
	// A short write is cancelled, so no partial file ever lands at the path; commit replaces it in
	// one step.
	if (file.write(text) != text.size()) {
		file.cancelWriting();
		return false;
	}
	return file.commit();
}

} // namespace

bool configurePilot()
{
	if (environmentRoot().isEmpty()) {
		const QString path = takeBmemString(obs_module_get_config_path(obs_current_module(), "pilot"));
		if (path.isEmpty())
			return false;
		if (!QDir().mkpath(path))
			return false;
		// Exported so the controller, which reads this variable later, finds the same root.
		qputenv(kPilotRootVariable, path.toUtf8());
		const QString configPath = path + "/integration-config.json";
		if (!QFileInfo::exists(configPath) && !writeDefaultConfig(configPath))
			return false;
	}
	const QString root = environmentRoot();
	if (root.isEmpty())
		return false;
	loadIntegrationConfig(root);
	return true;
}

void loadIntegrationConfig(const QString &root)
{
	QJsonObject config;
	QFile file(root + "/integration-config.json");
	if (openRegularFile(file, QIODevice::ReadOnly))
		config = QJsonDocument::fromJson(file.readAll()).object();
	// A "bindings" key holding a non-object still counts as present, and passes an empty object.
	setIntegrationConfig(root, config.contains("bindings"), config.value("bindings").toObject());
}

} // namespace vt
