// integration-config.json: arbitrary bytes through the pilot root's one-time set-up and load
// (configurePilot, loadIntegrationConfig), the binding lookups that read what it loaded, and the
// helper's own reading of the same file.
//
// Input: byte 0 bit 0 names the root through VT_BROADCAST_PROBE_ROOT (else the module's
// configuration directory is used), bit 1 leaves the file out (so the default one is written);
// the rest is the file. "$SCENE$", "$MUSIC$", "$ROOM$" and "$IMAGE$" stand for the UUIDs of a scene,
// two audio inputs and an image input that exist in OBS.
//
// Checked: the root is the one named, or <module config>/vantorra-broadcast/pilot, and holds the
// file; a file written by default is the default configuration; the bindings read back are the
// file's; the audio UUIDs are sorted, unique, non-empty and all from the bindings; a source found
// for a binding is the one named; OBS keeps exactly its sources; the helper takes only texts.
#include "fixtures/bindings.h"
#include "fuzz_support.h"
#include "helper_options.h"
#include "obs_test_runtime.h"
#include "plugin/pilot_config.h"
#include "plugin_fixture.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

using namespace vt;
using namespace vt::fuzz;

namespace {

QString givenRoot;
QHash<QByteArray, QByteArray> placeholders;
QStringList sourcesAtStart;

QStringList sourceNames()
{
	QStringList names;
	obs_enum_all_sources(
	    [](void *param, obs_source_t *source) {
		    static_cast<QStringList *>(param)->append(QString::fromUtf8(obs_source_get_name(source)));
		    return true;
	    },
	    &names);
	names.sort();
	return names;
}

void makeSource(const char *id, const char *name, const QByteArray &key, obs_scene_t *scene)
{
	DataRef settings(obs_data_create());
	SourceRef source(obs_source_create(id, name, settings.get(), nullptr));
	if (!source)
		fail("the target creates its OBS sources", QString::fromLatin1(name));
	placeholders.insert(key, obs_source_get_uuid(source.get()));
	obs_scene_add(scene, source.get());
}

void checkDefaultConfig(const QByteArray &text)
{
	const QJsonObject config = QJsonDocument::fromJson(text).object();
	VT_FUZZ_CHECK(config.keys() == QStringList({"backendURL", "bindings", "keychainAccount", "layout"}),
		      QString::fromUtf8(text));
	VT_FUZZ_CHECK(config.value("backendURL").toString() == QLatin1String(kDefaultBackendUrl), text);
	VT_FUZZ_CHECK(config.value("bindings") == QJsonValue(QJsonObject()), text);
	VT_FUZZ_CHECK(config.value("layout").toString() == QLatin1String("player-row-v1"), text);
	static const QRegularExpression account(
	    "^device-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");
	VT_FUZZ_CHECK(account.match(config.value("keychainAccount").toString()).hasMatch(), text);
}

void checkBindings(const QJsonObject &config)
{
	VT_FUZZ_CHECK(hasBindings() == config.contains("bindings"), text(config));
	const QJsonObject bindings = config.value("bindings").toObject();
	VT_FUZZ_CHECK(bindingsObject() == bindings, text(config));

	const QStringList uuids = boundAudioUuids();
	QSet<QString> allowed;
	if (hasBindings()) {
		allowed.insert(bindings.value("musicUUID").toString());
		for (const QJsonValue &value : bindings.value("audioUUIDs").toArray())
			allowed.insert(value.toString());
	} else {
		allowed.insert(placeholders.value("MUSIC"));
		allowed.insert(placeholders.value("ROOM"));
	}
	for (qsizetype i = 0; i < uuids.size(); ++i) {
		VT_FUZZ_CHECK(!uuids[i].isEmpty(), uuids.join(','));
		VT_FUZZ_CHECK(i == 0 || uuids[i - 1] < uuids[i], uuids.join(','));
		VT_FUZZ_CHECK(allowed.contains(uuids[i]), uuids[i]);
	}

	if (SourceRef scene = boundSceneSource()) {
		if (hasBindings())
			VT_FUZZ_CHECK(sourceUuid(scene.get()) == bindings.value("sceneUUID").toString(), text(config));
		else
			VT_FUZZ_CHECK(QString::fromUtf8(obs_source_get_name(scene.get())) ==
					  QLatin1String(kProbeSceneName),
				      text(config));
	}
	if (SourceRef music = boundMusicSource(); music && hasBindings())
		VT_FUZZ_CHECK(sourceUuid(music.get()) == bindings.value("musicUUID").toString(), text(config));

	const QJsonObject identity = bindingIdentity();
	if (hasBindings()) {
		VT_FUZZ_CHECK(identity.value("audio").toArray() == QJsonArray::fromStringList(uuids), text(identity));
		for (const QString &key : identity.keys())
			VT_FUZZ_CHECK(key == QLatin1String(kProbeSceneName) || key == QLatin1String(kProbeMusicName) ||
					  key == QLatin1String("audio") || key == QLatin1String(kNightCoverName),
				      key);
	}
}

void checkHelper(const QString &root, const QJsonDocument &document, bool present)
{
	HelperOptions options;
	options.root = root;
	const HelperOptions defaults = options;
	QString warning;
	loadIntegrationConfig(&options, &warning);
	VT_FUZZ_CHECK(options.root == root, options.root);
	VT_FUZZ_CHECK(warning.isEmpty() == (!present || document.isObject()), warning);
	const QJsonObject config = document.object();
	const auto expect = [&](const char *key, const QString &taken, const QString &fallback) {
		const QJsonValue value = config.value(QLatin1String(key));
		VT_FUZZ_CHECK(taken == (value.isString() ? value.toString() : fallback), QLatin1String(key));
	};
	expect("backendURL", options.backendUrl, defaults.backendUrl);
	expect("layout", options.layout, defaults.layout);
	expect("keychainAccount", options.keychainAccount, defaults.keychainAccount);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	startProcess(argc, argv);
	test::resetObs();
	givenRoot = scratchDirectory(QStringLiteral("pilot-config"));
	obs_scene_t *scene = obs_scene_create("Camera");
	placeholders.insert("SCENE", obs_source_get_uuid(obs_scene_get_source(scene)));
	makeSource("ffmpeg_source", kProbeMusicName, "MUSIC", scene);
	makeSource("ffmpeg_source", kProbeRoomAudioName, "ROOM", scene);
	makeSource("image_source", "Picture", "IMAGE", scene);
	// The scene stays for the life of the process; OBS holds it by its list of sources.
	obs_scene_release(scene);
	sourcesAtStart = sourceNames();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return -1;
	const bool given = data[0] & 1;
	const bool absent = (data[0] & 2) && !given;
	QByteArray content(reinterpret_cast<const char *>(data) + 1, qsizetype(size) - 1);
	for (auto it = placeholders.constBegin(); it != placeholders.constEnd(); ++it)
		content = substitute(content, it.key(), it.value());

	const QString defaultRoot = test::moduleConfigRoot() + QStringLiteral("/vantorra-broadcast/pilot");
	const QString root = given ? givenRoot : defaultRoot;
	QDir(defaultRoot).removeRecursively();
	QFile::remove(givenRoot + QStringLiteral("/integration-config.json"));
	if (given)
		qputenv(kPilotRootVariable, givenRoot.toUtf8());
	else
		qunsetenv(kPilotRootVariable);
	if (!absent) {
		QDir().mkpath(root);
		QFile file(root + QStringLiteral("/integration-config.json"));
		if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
			fail("the target writes the file", file.fileName());
	}

	VT_FUZZ_CHECK(configurePilot(), root);
	VT_FUZZ_CHECK(qEnvironmentVariable(kPilotRootVariable) == root, qEnvironmentVariable(kPilotRootVariable));
	VT_FUZZ_CHECK(pilotRoot() == root, pilotRoot());
	VT_FUZZ_CHECK(QDir::cleanPath(pilotRoot()) == pilotRoot(), pilotRoot());
	QFile file(root + QStringLiteral("/integration-config.json"));
	VT_FUZZ_CHECK(file.open(QIODevice::ReadOnly), file.fileName());
	const QByteArray text = file.readAll();
	if (absent)
		checkDefaultConfig(text);
	else
		VT_FUZZ_CHECK(text == content, QStringLiteral("the file was changed"));
	const QJsonDocument document = QJsonDocument::fromJson(text);
	checkBindings(document.object());
	checkHelper(root, document, true);

	// The load on its own, as the module does it for a root it was given.
	loadIntegrationConfig(root);
	checkBindings(document.object());
	VT_FUZZ_CHECK(sourceNames() == sourcesAtStart, sourceNames().join(','));
	test::clearLog();
	return 0;
}
