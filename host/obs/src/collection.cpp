/* Scene collections on disk: <directory>/<name>.json, written atomically.
 *
 * File format (one JSON object):
 *   format        "vantorra-standin-collection", version 1
 *   name          collection name
 *   current_scene, current_scene_uuid
 *   sources       public inputs that are not removed, in creation order
 *   scenes        the canvas's scenes that are not removed, in list order
 * Every source and scene: uuid, name, id, settings, private_settings, muted, volume, enabled,
 * filters (index 0 first; each with uuid, name, id, settings, private_settings, enabled).
 * Scenes also have items (bottom first): id, source_uuid, source_name, visible, pos {x,y}, rot,
 * scale {x,y}, alignment, bounds_type, bounds_alignment, bounds {x,y}, crop_to_bounds,
 * crop {left,top,right,bottom}, private_settings.
 * Settings hold user values only; floats are written as doubles, which read back exactly. */
#include "internal.hpp"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSaveFile>

#include <algorithm>

namespace standin::detail {
namespace {

// Shared by the collection functions under mutex. An empty directory means no file path, so
// nothing is saved and loading yields an empty collection.
struct CollectionSettings {
	std::mutex mutex;
	std::string directory;
	std::string name = "Untitled";
};

CollectionSettings &settings()
{
	// Allocated once and never deleted, so the settings can be used from anywhere until the
	// process exits.
	static CollectionSettings *state = new CollectionSettings;
	return *state;
}

QString qs(const std::string &text)
{
	return QString::fromStdString(text);
}

QJsonObject vec(const vec2 &v)
{
	return QJsonObject{{"x", double(v.x)}, {"y", double(v.y)}};
}

// Each coordinate falls back on its own. Example: {"x": 3} with fallback 1 gives (3, 1).
vec2 vecFrom(const QJsonValue &value, float fallback)
{
	QJsonObject o = value.toObject();
	vec2 v;
	v.x = float(o.value("x").toDouble(fallback));
	v.y = float(o.value("y").toDouble(fallback));
	return v;
}

// Filters are saved without muted or volume; loadSource restores only their enabled state.
QJsonObject saveFilter(obs_source_t *filter)
{
	QJsonObject o;
	o["uuid"] = qs(filter->uuid);
	o["name"] = qs(sourceName(filter));
	o["id"] = qs(filter->id);
	o["settings"] = dataToJson(filter->settings);
	o["private_settings"] = dataToJson(filter->privateSettings);
	o["enabled"] = filter->enabled.load();
	return o;
}

// The item's fields mutex is held for the whole read, so position, scale, bounds and crop come
// from one consistent state. The id is written so that loadItem can pass it back to sceneAdd.
QJsonObject saveItem(obs_sceneitem_t *item)
{
	QJsonObject o;
	std::lock_guard<std::mutex> lock(item->fields);
	o["id"] = qint64(item->id);
	o["source_uuid"] = qs(item->source->uuid);
	o["source_name"] = qs(sourceName(item->source));
	o["visible"] = item->visible;
	o["pos"] = vec(item->info.pos);
	o["rot"] = double(item->info.rot);
	o["scale"] = vec(item->info.scale);
	o["alignment"] = qint64(item->info.alignment);
	o["bounds_type"] = int(item->info.bounds_type);
	o["bounds_alignment"] = qint64(item->info.bounds_alignment);
	o["bounds"] = vec(item->info.bounds);
	o["crop_to_bounds"] = item->info.crop_to_bounds;
	o["crop"] = QJsonObject{{"left", item->crop.left},
				{"top", item->crop.top},
				{"right", item->crop.right},
				{"bottom", item->crop.bottom}};
	o["private_settings"] = dataToJson(item->privateSettings);
	return o;
}

// introspect adds width and height. Only collectionState asks for them; saveCollection does not
// write them to disk.
QJsonObject saveSource(obs_source_t *source, bool introspect)
{
	QJsonObject o;
	o["uuid"] = qs(source->uuid);
	o["name"] = qs(sourceName(source));
	o["id"] = qs(source->id);
	o["settings"] = dataToJson(source->settings);
	o["private_settings"] = dataToJson(source->privateSettings);
	o["muted"] = source->muted.load();
	o["volume"] = double(source->volume.load());
	o["enabled"] = source->enabled.load();
	if (introspect) {
		o["width"] = qint64(sourceWidth(source));
		o["height"] = qint64(sourceHeight(source));
	}

	std::vector<obs_source_t *> filters;
	{
		// The filter list is copied under the source mutex and serialized after the lock is
		// released.
		std::lock_guard<std::recursive_mutex> lock(source->mutex);
		filters = source->filters;
	}
	QJsonArray filterArray;
	for (obs_source_t *filter : filters)
		filterArray.append(saveFilter(filter));
	o["filters"] = filterArray;

	// Only scene sources have items. The scene mutex is held while the items are read, bottom
	// first.
	if (source->scene) {
		RecursiveLock lock(source->scene->mutex);
		QJsonArray items;
		for (obs_sceneitem_t *item : source->scene->items)
			items.append(saveItem(item));
		o["items"] = items;
	}
	return o;
}

/* Snapshot with references, so that nothing is freed while it is written out. */
QJsonObject saveAll(bool introspect)
{
	// References are taken under the core mutex and serialized outside it. This keeps every listed
	// source alive without holding the core lock during JSON building.
	std::vector<obs_source_t *> inputs, scenes;
	{
		Core &c = core();
		RecursiveLock lock(c.mutex);
		for (obs_source_t *s : c.sources) {
			if (isPublicInput(s) && !s->removed) {
				if (obs_source_t *ref = obs_source_get_ref(s))
					inputs.push_back(ref);
			}
		}
		for (obs_source_t *s : c.canvas) {
			if (!s->removed) {
				if (obs_source_t *ref = obs_source_get_ref(s))
					scenes.push_back(ref);
			}
		}
	}

	QJsonObject root;
	root["format"] = "vantorra-standin-collection";
	root["version"] = 1;
	root["name"] = qs(collectionName());
	QJsonArray inputArray, sceneArray;
	for (obs_source_t *s : inputs)
		inputArray.append(saveSource(s, introspect));
	for (obs_source_t *s : scenes)
		sceneArray.append(saveSource(s, introspect));
	root["sources"] = inputArray;
	root["scenes"] = sceneArray;

	// frontendCurrentScene returns a reference, which is released below. When no current scene is
	// set it may pick the first live scene, so the saved current scene is never empty while scenes
	// exist.
	obs_source_t *current = frontendCurrentScene();
	root["current_scene"] = current ? qs(sourceName(current)) : QString();
	root["current_scene_uuid"] = current ? qs(current->uuid) : QString();
	obs_source_release(current);

	for (obs_source_t *s : inputs)
		obs_source_release(s);
	for (obs_source_t *s : scenes)
		obs_source_release(s);
	return root;
}

// Builds a source or filter from its saved id, name, uuid and settings. The settings object is
// released right after creation, so this function keeps no reference to it.
obs_source_t *loadOne(const QJsonObject &o)
{
	obs_data_t *data = dataFromJson(o.value("settings").toObject());
	std::string id = o.value("id").toString().toStdString();
	std::string name = o.value("name").toString().toStdString();
	std::string uuid = o.value("uuid").toString().toStdString();
	obs_source_t *source = createSource(id.c_str(), name.c_str(), data, uuid.c_str());
	obs_data_release(data);
	if (!source)
		return nullptr;
	// Private settings are replaced as a whole by the saved ones, dropping anything set during
	// creation.
	dataReplace(source->privateSettings, o.value("private_settings").toObject());
	return source;
}

// Keys missing from the file give an unmuted source at volume 1.0 that is enabled.
obs_source_t *loadSource(const QJsonObject &o)
{
	obs_source_t *source = loadOne(o);
	if (!source)
		return nullptr;
	obs_source_set_muted(source, o.value("muted").toBool(false));
	obs_source_set_volume(source, float(o.value("volume").toDouble(1.0)));
	obs_source_set_enabled(source, o.value("enabled").toBool(true));

	QJsonArray filters = o.value("filters").toArray();
	/* adding puts a filter at index 0, so the last saved one goes first */
	for (qsizetype i = filters.size() - 1; i >= 0; i--) {
		// Example: saved filters A, B, C are added as C, B, A, and each lands at index 0, so the
		// final order is A, B, C again.
		QJsonObject fo = filters.at(i).toObject();
		obs_source_t *filter = loadOne(fo);
		if (!filter)
			continue;
		obs_source_set_enabled(filter, fo.value("enabled").toBool(true));
		obs_source_filter_add(source, filter);
		// Drops the reference from loadOne once the filter has been handed to
		// obs_source_filter_add.
		obs_source_release(filter);
	}
	return source;
}

void loadItem(obs_scene_t *scene, obs_source_t *source, const QJsonObject &o)
{
	/* item_add fires before the saved state is applied, one item_transform after it */
	obs_sceneitem_t *item = sceneAdd(scene, source, o.value("id").toInteger(0));
	// A null item means sceneAdd did not add the source, so the saved entry is skipped.
	if (!item)
		return;
	{
		std::lock_guard<std::mutex> lock(item->fields);
		item->visible = o.value("visible").toBool(true);
		item->info.pos = vecFrom(o.value("pos"), 0.0f);
		item->info.rot = float(o.value("rot").toDouble(0.0));
		item->info.scale = vecFrom(o.value("scale"), 1.0f);
		// Missing keys get top-left alignment, no bounds, scale 1, position 0 and no crop.
		item->info.alignment = uint32_t(o.value("alignment").toInteger(OBS_ALIGN_TOP | OBS_ALIGN_LEFT));
		item->info.bounds_type = obs_bounds_type(o.value("bounds_type").toInt(OBS_BOUNDS_NONE));
		item->info.bounds_alignment = uint32_t(o.value("bounds_alignment").toInteger(0));
		item->info.bounds = vecFrom(o.value("bounds"), 0.0f);
		item->info.crop_to_bounds = o.value("crop_to_bounds").toBool(false);
		QJsonObject crop = o.value("crop").toObject();
		item->crop.left = crop.value("left").toInt(0);
		item->crop.top = crop.value("top").toInt(0);
		item->crop.right = crop.value("right").toInt(0);
		item->crop.bottom = crop.value("bottom").toInt(0);
	}
	dataReplace(item->privateSettings, o.value("private_settings").toObject());
	// Runs after the fields lock is released and after private settings are in place, so it sees
	// the complete saved state.
	computeTransformNow(item);
}

bool loadFrom(const QJsonObject &root)
{
	// Items name their source by the uuid saved in the file, so sources and scenes are indexed by
	// that saved uuid rather than by whatever createSource assigned.
	std::unordered_map<std::string, obs_source_t *> bySavedUuid;
	std::vector<obs_source_t *> inputs;
	for (const QJsonValue &value : root.value("sources").toArray()) {
		QJsonObject o = value.toObject();
		if (obs_source_t *source = loadSource(o)) {
			bySavedUuid[o.value("uuid").toString().toStdString()] = source;
			inputs.push_back(source);
		}
	}
	std::vector<std::pair<obs_source_t *, QJsonArray>> scenes;
	for (const QJsonValue &value : root.value("scenes").toArray()) {
		QJsonObject o = value.toObject();
		// Forces the scene type, so every entry here is created as a scene whatever id the file
		// holds.
		o["id"] = "scene";
		if (obs_source_t *source = loadSource(o)) {
			bySavedUuid[o.value("uuid").toString().toStdString()] = source;
			scenes.emplace_back(source, o.value("items").toArray());
		}
	}
	/* items after every scene exists: a scene may show another one */
	for (auto &entry : scenes) {
		for (const QJsonValue &value : entry.second) {
			QJsonObject o = value.toObject();
			auto it = bySavedUuid.find(o.value("source_uuid").toString().toStdString());
			// An item whose source was not loaded is logged by its saved name and skipped. The
			// rest of the scene still loads.
			if (it == bySavedUuid.end()) {
				blog(LOG_WARNING, "Scene item source '%s' not found",
				     o.value("source_name").toString().toUtf8().constData());
				continue;
			}
			loadItem(entry.first->scene.get(), it->second, o);
		}
	}

	obs_source_t *current = nullptr;
	auto it = bySavedUuid.find(root.value("current_scene_uuid").toString().toStdString());
	// The saved current scene is used only if its uuid resolved to a scene. Otherwise it is
	// cleared, and frontendCurrentScene falls back to the first scene.
	if (it != bySavedUuid.end() && it->second->scene)
		current = it->second;
	frontendSetCurrentSceneQuiet(current);

	{
		/* the collection holds the inputs; the canvas holds the scenes */
		Core &c = core();
		RecursiveLock lock(c.mutex);
		// The inputs' creation references stay in collectionRefs until releaseCollectionRefs drops
		// them.
		c.collectionRefs.insert(c.collectionRefs.end(), inputs.begin(), inputs.end());
	}
	for (auto &entry : scenes)
		obs_source_release(entry.first);
	// Always succeeds; entries that fail to load are skipped one by one.
	return true;
}

} // namespace

// Restores the defaults: no directory, so no file path, and the name "Untitled".
void resetCollectionSettings()
{
	CollectionSettings &s = settings();
	std::lock_guard<std::mutex> lock(s.mutex);
	s.directory.clear();
	s.name = "Untitled";
}

// References are taken under the core mutex, but removal happens outside it, so removal signals
// can run without the core lock held. Scenes are removed before inputs.
void removeCollectionSources()
{
	std::vector<obs_source_t *> scenes, inputs;
	{
		Core &c = core();
		RecursiveLock lock(c.mutex);
		for (obs_source_t *s : c.canvas) {
			if (obs_source_t *ref = obs_source_get_ref(s))
				scenes.push_back(ref);
		}
		for (obs_source_t *s : c.sources) {
			if (isPublicInput(s)) {
				if (obs_source_t *ref = obs_source_get_ref(s))
					inputs.push_back(ref);
			}
		}
	}
	for (obs_source_t *s : scenes)
		obs_source_remove(s);
	for (obs_source_t *s : inputs)
		obs_source_remove(s);
	for (obs_source_t *s : scenes)
		obs_source_release(s);
	for (obs_source_t *s : inputs)
		obs_source_release(s);
}

// The list is swapped out under the lock and released outside it. The current scene is then
// cleared without firing any event.
void releaseCollectionRefs()
{
	std::vector<obs_source_t *> refs;
	{
		Core &c = core();
		RecursiveLock lock(c.mutex);
		refs.swap(c.collectionRefs);
	}
	for (obs_source_t *s : refs)
		obs_source_release(s);
	frontendSetCurrentSceneQuiet(nullptr);
}

} // namespace standin::detail

using namespace standin::detail;

namespace standin {

void setCollectionDirectory(const std::string &directory)
{
	CollectionSettings &s = settings();
	std::lock_guard<std::mutex> lock(s.mutex);
	s.directory = directory;
}

void setCollectionName(const std::string &name)
{
	CollectionSettings &s = settings();
	std::lock_guard<std::mutex> lock(s.mutex);
	s.name = name;
}

std::string collectionName()
{
	CollectionSettings &s = settings();
	std::lock_guard<std::mutex> lock(s.mutex);
	return s.name;
}

// Example: directory "/data" and name "Main" give "/data/Main.json". With no directory it returns
// an empty string, which the save and load functions treat as "no file".
std::string collectionPath()
{
	CollectionSettings &s = settings();
	std::lock_guard<std::mutex> lock(s.mutex);
	if (s.directory.empty())
		return std::string();
	return s.directory + "/" + s.name + ".json";
}

bool saveCollection()
{
	std::string path = collectionPath();
	if (path.empty()) {
		blog(LOG_WARNING, "No scene collection directory set; collection not saved");
		return false;
	}
	// Saved without introspection, so width and height never reach the file.
	QByteArray json = QJsonDocument(saveAll(false)).toJson(QJsonDocument::Indented);
	QString file = qs(path);
	QDir().mkpath(QFileInfo(file).absolutePath());
	// QSaveFile writes to a temporary file and replaces the target only on commit, so a failed
	// write leaves the previous collection file intact.
	QSaveFile out(file);
	if (!out.open(QIODevice::WriteOnly) || out.write(json) != json.size() || !out.commit()) {
		blog(LOG_ERROR, "Could not save scene collection to '%s'", path.c_str());
		return false;
	}
	return true;
}

bool loadCollection()
{
	// The current collection is cleared first, so a missing or unreadable file leaves an empty
	// collection rather than the old one.
	clearCollection();
	std::string path = collectionPath();
	QFile file(qs(path));
	if (path.empty() || !file.exists())
		return true; /* nothing saved yet: an empty collection */
	if (!file.open(QIODevice::ReadOnly)) {
		blog(LOG_ERROR, "Could not read scene collection '%s'", path.c_str());
		return false;
	}
	QJsonParseError error{};
	QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
	if (error.error != QJsonParseError::NoError || !doc.isObject()) {
		blog(LOG_ERROR, "Scene collection '%s' is not valid JSON: %s", path.c_str(),
		     error.errorString().toUtf8().constData());
		return false;
	}
	// Saving is off during loading so that saves requested while sources are created cannot write
	// a half-loaded collection over the file. fireEvent also drops most events meanwhile. The
	// previous state is restored afterwards.
	bool wasEnabled = savingEnabled();
	setSavingEnabled(false);
	bool ok = loadFrom(doc.object());
	setSavingEnabled(wasEnabled);
	return ok;
}

void clearCollection()
{
	removeCollectionSources();
	releaseCollectionRefs();
}

// Order matters: CHANGING fires, the old collection is saved under its old name, and only then is
// the name switched. Saving stays off from the clear until after the load. In that window
// fireEvent passes only CLEANUP, so CLEANUP still reaches callbacks.
void switchCollection(const std::string &name)
{
	fireFrontendEvent(OBS_FRONTEND_EVENT_SCENE_COLLECTION_CHANGING);
	saveCollection();
	bool wasEnabled = savingEnabled();
	setSavingEnabled(false);
	clearCollection();
	fireFrontendEvent(OBS_FRONTEND_EVENT_SCENE_COLLECTION_CLEANUP);
	setCollectionName(name);
	loadCollection();
	setSavingEnabled(wasEnabled);
	fireFrontendEvent(OBS_FRONTEND_EVENT_SCENE_LIST_CHANGED);
	fireFrontendEvent(OBS_FRONTEND_EVENT_SCENE_COLLECTION_CHANGED);
}

// Same snapshot as a save, plus width, height and the recording flag. It is built for callers and
// never written to disk.
QJsonObject collectionState()
{
	QJsonObject state = saveAll(true);
	state["recording"] = recordingActive();
	return state;
}

} // namespace standin
