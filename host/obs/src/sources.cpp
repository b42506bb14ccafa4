/* Sources: creation, reference counts and weak references, names and uuids, settings, mute,
 * volume, enabled, filters and their signals. */
#include "internal.hpp"

#include <QUuid>

#include <algorithm>
#include <cstring>

namespace standin::detail {
namespace {

// A candidate clashes only if it is a public input other than the source being named. Filters are
// private and scenes are neither, so neither kind blocks an input's name.
bool inNamespaceOf(const obs_source_t *candidate, const obs_source_t *source)
{
	if (candidate == source)
		return false;
	return isPublicInput(candidate);
}

/* Called with the global mutex held. Scenes are unique among the canvas's scenes, public inputs
 * among public inputs; filters are not de-duplicated. */
bool nameTaken(const std::string &name, const obs_source_t *self, bool scene)
{
	Core &c = core();
	if (scene) {
		for (obs_source_t *s : c.canvas) {
			if (s != self && sourceName(s) == name)
				return true;
		}
		return false;
	}
	for (obs_source_t *s : c.sources) {
		if (inNamespaceOf(s, self) && sourceName(s) == name)
			return true;
	}
	return false;
}

// Tries " 2", " 3" and so on after the full requested name. If "Image" and "Image 2" are both
// taken, the result is "Image 3"; asking for a taken "Image 2" gives "Image 2 2".
std::string uniqueName(const std::string &name, const obs_source_t *self, bool scene)
{
	if (!nameTaken(name, self, scene))
		return name;
	for (int i = 2;; i++) {
		std::string candidate = name + " " + std::to_string(i);
		if (!nameTaken(candidate, self, scene))
			return candidate;
	}
}

// Linear scan of the canvas list; the caller holds the global mutex.
bool onCanvas(const obs_source_t *source)
{
	Core &c = core();
	return std::find(c.canvas.begin(), c.canvas.end(), source) != c.canvas.end();
}

/* Wants the uuid form libobs writes: 36 characters, lower case. */
bool validUuid(const char *uuid)
{
	// The length test rejects braced forms before parsing. createSource lowercases an accepted
	// string before using it as a key.
	if (!uuid || strlen(uuid) != 36)
		return false;
	return !QUuid::fromString(QLatin1String(uuid)).isNull();
}

/* The last strong reference is gone: leave the tables and detach the filters here, on the
 * releasing thread; the rest of the teardown runs on the destruction thread. */
void finalRelease(obs_source_t *source)
{
	// The byUuid entry is erased only if it still maps to this source, so an entry that belongs to
	// another source is left alone.
	Core &c = core();
	{
		RecursiveLock lock(c.mutex);
		c.sources.erase(std::remove(c.sources.begin(), c.sources.end(), source), c.sources.end());
		auto it = c.byUuid.find(source->uuid);
		if (it != c.byUuid.end() && it->second == source)
			c.byUuid.erase(it);
		c.canvas.erase(std::remove(c.canvas.begin(), c.canvas.end(), source), c.canvas.end());
	}

	// Filters are moved out and their parent cleared while both locks are held, so sourceWidth on
	// a detached filter returns 0. Signals and releases happen after the locks are dropped, so
	// handlers and a filter's own final release run without them.
	std::vector<obs_source_t *> filters;
	{
		RecursiveLock lock(c.mutex);
		std::lock_guard<std::recursive_mutex> sourceLock(source->mutex);
		filters.swap(source->filters);
		for (obs_source_t *filter : filters) {
			std::lock_guard<std::recursive_mutex> filterLock(filter->mutex);
			filter->filterParent = nullptr;
		}
	}
	// Each filter held the reference taken in obs_source_filter_add, and it is dropped here.
	for (obs_source_t *filter : filters) {
		CallData cd;
		calldata_set_ptr(cd.get(), "source", source);
		calldata_set_ptr(cd.get(), "filter", filter);
		emitSourceSignal(source, "filter_remove", cd.get());
		obs_source_release(filter);
	}

	// Queued rather than freed here; destroySource completes the teardown.
	c.destruction.push(source);
}

void releaseControl(obs_weak_source_t *control)
{
	// fetch_sub returns the previous count, so only the call that takes the count from 1 to 0
	// frees the control block. destroySource drops the source's own count through this function.
	if (control->weak.fetch_sub(1) != 1)
		return;
	Core &c = core();
	std::lock_guard<std::mutex> lock(c.allocMutex);
	c.allocatedControls.erase(control);
	delete control;
}

} // namespace

// createSource marks filters private, and scenes fail the kind test, so public inputs and scenes
// keep separate name spaces.
bool isPublicInput(const obs_source_t *source)
{
	return !source->isPrivate &&
	       (source->kind == OBS_SOURCE_TYPE_INPUT || source->kind == OBS_SOURCE_TYPE_TRANSITION);
}

// names keeps every name the source has had, and back() is the current one. A copy is returned, so
// a later rename does not change the caller's string.
std::string sourceName(const obs_source_t *source)
{
	std::lock_guard<std::recursive_mutex> lock(source->mutex);
	return source->names.back();
}

obs_source_t *createSource(const char *id, const char *name, obs_data_t *settings, const char *uuid)
{
	if (!id)
		return nullptr;
	ensureThreads();
	Core &c = core();

	// The object stays owned by the unique_ptr until it is registered in allocatedSources at the
	// end.
	auto owned = std::make_unique<obs_source>();
	obs_source_t *source = owned.get();
	source->id = id;
	source->type = findSourceType(id);
	if (source->type) {
		source->kind = source->type->type;
		source->flags = source->type->flags;
	} else {
		blog(LOG_ERROR, "Source ID '%s' not found", id);
	}
	// Only filters are private, so only filters skip name de-duplication and the lookups by name.
	source->isPrivate = source->kind == OBS_SOURCE_TYPE_FILTER;
	// A null name is stored as an empty string, so names is never empty and back() is always
	// valid.
	source->names.emplace_back(name ? name : "");

	/* like libobs, the source keeps the settings object it was given */
	if (settings) {
		obs_data_addref(settings);
		source->settings = settings;
	} else {
		source->settings = obs_data_create();
	}
	source->privateSettings = obs_data_create();
	// The flag passed is whether the source is a scene.
	source->signalHandler = createSignalHandler(source->kind == OBS_SOURCE_TYPE_SCENE);

	if (source->kind == OBS_SOURCE_TYPE_SCENE) {
		source->scene = createSceneData(source);
		source->contextData = source->scene.get();
	} else if (source->type) {
		// The defaults and update callbacks run at creation without the global mutex held, so the
		// caller waits for an image decode.
		source->typeData = std::make_unique<TypeData>();
		source->contextData = source->typeData.get();
		if (source->type->defaults)
			source->type->defaults(source->settings);
		if (source->type->update)
			source->type->update(source); /* create decodes an image synchronously */
	} else {
		blog(LOG_ERROR, "Failed to create source '%s'!", name ? name : "");
	}

	auto control = std::make_unique<obs_weak_source>();
	control->source = source;
	source->control = control.get();

	bool scene = source->kind == OBS_SOURCE_TYPE_SCENE;
	{
		RecursiveLock lock(c.mutex);
		// A supplied uuid is used, lowercased, only if it is valid and not already in byUuid.
		// Otherwise a random one is made; a duplicate uuid is replaced without any warning.
		// obs_source_create passes nullptr, so it always gets a random uuid.
		if (validUuid(uuid) && !c.byUuid.count(QString::fromLatin1(uuid).toLower().toStdString()))
			source->uuid = QString::fromLatin1(uuid).toLower().toStdString();
		else
			source->uuid = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower().toStdString();
		// The name is de-duplicated before insertion and under the same lock, so two sources
		// created at once cannot end up with the same name.
		if (scene || isPublicInput(source))
			source->names.back() = uniqueName(source->names.back(), source, scene);

		c.sources.push_back(source);
		c.byUuid[source->uuid] = source;
		if (scene) {
			/* the main canvas holds its own reference */
			source->control->strong.fetch_add(1);
			c.canvas.push_back(source);
		}
		// allocMutex is taken while the global mutex is held, in the same order as in
		// freeEverything.
		c.allocatedSources.insert(owned.release());
		std::lock_guard<std::mutex> allocLock(c.allocMutex);
		c.allocatedControls.insert(control.release());
	}
	return source;
}

void emitSourceSignal(obs_source_t *source, const char *signal, calldata_t *params)
{
	signal_handler_signal(source->signalHandler.get(), signal, params);
}

void emitSimple(obs_source_t *source, const char *signal)
{
	CallData cd;
	calldata_set_ptr(cd.get(), "source", source);
	emitSourceSignal(source, signal, cd.get());
}

// Scenes report the video size. Filters report their parent's width, or 0 while detached. Typed
// sources report their TypeData, and unknown types report 0. The filter's lock is released before
// the call on the parent.
uint32_t sourceWidth(obs_source_t *source)
{
	if (!source)
		return 0;
	if (source->kind == OBS_SOURCE_TYPE_SCENE)
		return core().videoWidth;
	if (source->kind == OBS_SOURCE_TYPE_FILTER) {
		obs_source_t *parent;
		{
			std::lock_guard<std::recursive_mutex> lock(source->mutex);
			parent = source->filterParent;
		}
		return parent ? sourceWidth(parent) : 0;
	}
	return source->typeData ? source->typeData->width.load() : 0;
}

// Same rules as sourceWidth, for height.
uint32_t sourceHeight(obs_source_t *source)
{
	if (!source)
		return 0;
	if (source->kind == OBS_SOURCE_TYPE_SCENE)
		return core().videoHeight;
	if (source->kind == OBS_SOURCE_TYPE_FILTER) {
		obs_source_t *parent;
		{
			std::lock_guard<std::recursive_mutex> lock(source->mutex);
			parent = source->filterParent;
		}
		return parent ? sourceHeight(parent) : 0;
	}
	return source->typeData ? source->typeData->height.load() : 0;
}

// The caller must make sure type and update are non-null; obs_source_update checks both before it
// gets here.
void runDeferredUpdate(obs_source_t *source)
{
	source->type->update(source);
	emitSimple(source, "update");
}

// "destroy" fires while the source is still whole. The control block is released last because weak
// holders may still read its counts after the source is freed.
void destroySource(obs_source_t *source)
{
	emitSimple(source, "destroy");
	if (source->scene)
		destroySceneItems(source->scene.get());

	Core &c = core();
	obs_weak_source_t *control = source->control;
	{
		/* under the global mutex: obs_enum_sources may still look at this pointer */
		RecursiveLock lock(c.mutex);
		c.allocatedSources.erase(source);
		obs_data_release(source->settings);
		obs_data_release(source->privateSettings);
		delete source;
	}
	releaseControl(control);
}

// Frees every remaining allocation whatever its reference counts: scene items, then sources, then
// control blocks, then clears the lookup tables. The locks are taken in the same order as in
// createSource.
void freeEverything()
{
	Core &c = core();
	RecursiveLock lock(c.mutex);
	std::lock_guard<std::mutex> allocLock(c.allocMutex);
	for (obs_sceneitem_t *item : c.allocatedItems) {
		obs_data_release(item->privateSettings);
		delete item;
	}
	c.allocatedItems.clear();
	for (obs_source_t *source : c.allocatedSources) {
		obs_data_release(source->settings);
		obs_data_release(source->privateSettings);
		delete source;
	}
	c.allocatedSources.clear();
	for (obs_weak_source_t *control : c.allocatedControls)
		delete control;
	c.allocatedControls.clear();
	c.sources.clear();
	c.byUuid.clear();
	c.canvas.clear();
	c.collectionRefs.clear();
}

} // namespace standin::detail

using namespace standin::detail;

extern "C" {

// hotkey_data is ignored, and the uuid is always generated.
obs_source_t *obs_source_create(const char *id, const char *name, obs_data_t *settings, obs_data_t *hotkey_data)
{
	(void)hotkey_data;
	return createSource(id, name, settings, nullptr);
}

// Only the call that takes the strong count from 1 to 0 runs finalRelease.
void obs_source_release(obs_source_t *source)
{
	if (source && source->control->strong.fetch_sub(1) == 1)
		finalRelease(source);
}

// Refuses once the count has reached 0, so a source already in finalRelease cannot be revived. On
// failure compare_exchange_weak reloads count, so a lost race or a spurious failure retries with
// the new value.
obs_source_t *obs_source_get_ref(obs_source_t *source)
{
	if (!source)
		return nullptr;
	long count = source->control->strong.load();
	while (count > 0) {
		if (source->control->strong.compare_exchange_weak(count, count + 1))
			return source;
	}
	return nullptr;
}

// exchange makes removal happen once: a second call returns without a signal. A non-scene only
// signals. A scene also loses the canvas's reference, which may be its last and so start
// finalRelease.
void obs_source_remove(obs_source_t *source)
{
	if (!source || source->removed.exchange(true))
		return;
	emitSimple(source, "remove");

	if (source->kind != OBS_SOURCE_TYPE_SCENE)
		return;
	bool wasOnCanvas = false;
	{
		Core &c = core();
		RecursiveLock lock(c.mutex);
		auto it = std::find(c.canvas.begin(), c.canvas.end(), source);
		if (it != c.canvas.end()) {
			c.canvas.erase(it);
			wasOnCanvas = true;
		}
	}
	if (wasOnCanvas)
		obs_source_release(source); /* the canvas's reference */
}

bool obs_source_removed(const obs_source_t *source)
{
	return source && source->removed.load();
}

// Public inputs are searched before canvas scenes, so when an input and a scene share a name, the
// input is returned. Sources whose count is already 0 are skipped, and the caller owns the
// returned reference.
obs_source_t *obs_get_source_by_name(const char *name)
{
	if (!name)
		return nullptr;
	Core &c = core();
	RecursiveLock lock(c.mutex);
	for (obs_source_t *s : c.sources) {
		if (isPublicInput(s) && sourceName(s) == name) {
			if (obs_source_t *ref = obs_source_get_ref(s))
				return ref;
		}
	}
	for (obs_source_t *s : c.canvas) {
		if (sourceName(s) == name) {
			if (obs_source_t *ref = obs_source_get_ref(s))
				return ref;
		}
	}
	return nullptr;
}

// Keys are stored lowercased and the lookup is exact, so an upper-case uuid finds nothing.
obs_source_t *obs_get_source_by_uuid(const char *uuid)
{
	if (!uuid)
		return nullptr;
	Core &c = core();
	RecursiveLock lock(c.mutex);
	auto it = c.byUuid.find(uuid);
	return it == c.byUuid.end() ? nullptr : obs_source_get_ref(it->second);
}

// Iterates over a copy of the list, holding a reference to each source during its callback. Only
// public inputs are passed; scenes and filters are skipped.
void obs_enum_sources(bool (*enum_proc)(void *, obs_source_t *), void *param)
{
	if (!enum_proc)
		return;
	Core &c = core();
	RecursiveLock lock(c.mutex); /* held for the callbacks, as libobs does */
	std::vector<obs_source_t *> snapshot = c.sources;
	for (obs_source_t *s : snapshot) {
		if (!isPublicInput(s))
			continue;
		obs_source_t *ref = obs_source_get_ref(s);
		if (!ref)
			continue;
		bool more = enum_proc(param, ref);
		obs_source_release(ref);
		if (!more)
			break;
	}
}

const char *obs_source_get_uuid(const obs_source_t *source)
{
	return source ? source->uuid.c_str() : nullptr;
}

// The pointer refers to the stored current name, not to a copy.
const char *obs_source_get_name(const obs_source_t *source)
{
	if (!source)
		return nullptr;
	std::lock_guard<std::recursive_mutex> lock(source->mutex);
	return source->names.back().c_str();
}

// Canvas scenes and public inputs are de-duplicated; filters and removed scenes take the name as
// given. If "A 2" is renamed to "A" while another "A" exists, uniqueName returns "A 2", so nothing
// changes and no signal fires.
void obs_source_set_name(obs_source_t *source, const char *name)
{
	if (!source || !name)
		return;
	std::string previous, next;
	{
		Core &c = core();
		/* the global mutex serialises renames; no source mutex is held while others' names are read */
		RecursiveLock lock(c.mutex);
		previous = sourceName(source);
		if (previous == name)
			return;
		next = name;
		if (source->kind == OBS_SOURCE_TYPE_SCENE && onCanvas(source))
			next = uniqueName(next, source, true);
		else if (isPublicInput(source))
			next = uniqueName(next, source, false);
		if (next == previous)
			return;
		std::lock_guard<std::recursive_mutex> sourceLock(source->mutex);
		source->names.push_back(next);
	}
	// "rename" fires after the locks are released and carries both the new and the previous name.
	CallData cd;
	calldata_set_ptr(cd.get(), "source", source);
	calldata_set_string(cd.get(), "new_name", next.c_str());
	calldata_set_string(cd.get(), "prev_name", previous.c_str());
	emitSourceSignal(source, "rename", cd.get());
}

const char *obs_source_get_id(const obs_source_t *source)
{
	return source ? source->id.c_str() : nullptr;
}

enum obs_source_type obs_source_get_type(const obs_source_t *source)
{
	// A null source reports OBS_SOURCE_TYPE_INPUT.
	return source ? source->kind : OBS_SOURCE_TYPE_INPUT;
}

uint32_t obs_source_get_output_flags(const obs_source_t *source)
{
	return source ? source->flags : 0;
}

uint32_t obs_source_get_width(obs_source_t *source)
{
	return sourceWidth(source);
}

uint32_t obs_source_get_height(obs_source_t *source)
{
	return sourceHeight(source);
}

// The caller gets its own reference to the object the source keeps, so writes to it change the
// source's settings directly.
obs_data_t *obs_source_get_settings(const obs_source_t *source)
{
	if (!source)
		return nullptr;
	obs_data_addref(source->settings);
	return source->settings;
}

obs_data_t *obs_source_get_private_settings(obs_source_t *item)
{
	if (!item)
		return nullptr;
	obs_data_addref(item->privateSettings);
	return item->privateSettings;
}

// New values are merged into the source's settings before any update runs. Scenes and unknown
// types only merge.
void obs_source_update(obs_source_t *source, obs_data_t *settings)
{
	if (!source)
		return;
	if (settings)
		dataApply(source->settings, settings);
	/* unknown types and scenes have no update callback, so no signal */
	if (!source->type || !source->type->update)
		return;
	if (source->flags & OBS_SOURCE_VIDEO) {
		/* video sources update on the next graphics tick; updates until then merge */
		source->pendingUpdate = true;
		return;
	}
	runDeferredUpdate(source);
}

obs_properties_t *obs_source_properties(const obs_source_t *source)
{
	if (!source || !source->type || !source->type->properties)
		return nullptr;
	return source->type->properties();
}

// Each call adds one weak count, and obs_weak_source_release takes it away.
obs_weak_source_t *obs_source_get_weak_source(obs_source_t *source)
{
	if (!source)
		return nullptr;
	source->control->weak.fetch_add(1);
	return source->control;
}

// Uses the same loop as obs_source_get_ref: it returns null once the strong count has reached 0,
// even while the control block is still alive.
obs_source_t *obs_weak_source_get_source(obs_weak_source_t *weak)
{
	if (!weak)
		return nullptr;
	long count = weak->strong.load();
	while (count > 0) {
		if (weak->strong.compare_exchange_weak(count, count + 1))
			return weak->source;
	}
	return nullptr;
}

void obs_weak_source_release(obs_weak_source_t *weak)
{
	if (weak)
		releaseControl(weak);
}

bool obs_weak_source_expired(obs_weak_source_t *weak)
{
	// A null pointer counts as expired.
	return !weak || weak->strong.load() == 0;
}

void obs_source_set_muted(obs_source_t *source, bool muted)
{
	if (!source)
		return;
	// The signal fires on every call, even when the value has not changed.
	source->muted = muted;
	CallData cd;
	calldata_set_ptr(cd.get(), "source", source);
	calldata_set_bool(cd.get(), "muted", muted);
	emitSourceSignal(source, "mute", cd.get());
}

bool obs_source_muted(const obs_source_t *source)
{
	return source && source->muted.load();
}

// The value stored is read back after the signal. If a handler rewrites "volume" from 1.0 to 0.5,
// 0.5 is stored.
void obs_source_set_volume(obs_source_t *source, float volume)
{
	if (!source)
		return;
	/* handlers run before the value is stored and may change it */
	CallData cd;
	calldata_set_ptr(cd.get(), "source", source);
	calldata_set_float(cd.get(), "volume", volume);
	emitSourceSignal(source, "volume", cd.get());
	source->volume = float(calldata_float(cd.get(), "volume"));
}

float obs_source_get_volume(const obs_source_t *source)
{
	return source ? source->volume.load() : 0.0f;
}

void obs_source_set_enabled(obs_source_t *source, bool enabled)
{
	if (!source)
		return;
	// As with mute, "enable" fires on every call.
	source->enabled = enabled;
	CallData cd;
	calldata_set_ptr(cd.get(), "source", source);
	calldata_set_bool(cd.get(), "enabled", enabled);
	emitSourceSignal(source, "enable", cd.get());
}

bool obs_source_enabled(const obs_source_t *source)
{
	return source && source->enabled.load();
}

// Example: a gain filter (AUDIO) on image_source (VIDEO|SRGB) gives needs = AUDIO, which the
// source lacks, so the call returns without a log or a signal.
void obs_source_filter_add(obs_source_t *source, obs_source_t *filter)
{
	if (!source || !filter || source == filter)
		return;
	/* a video filter needs video, an audio filter audio; unknown types skip the check */
	if (source->type && filter->type) {
		uint32_t needs = filter->flags & (OBS_SOURCE_VIDEO | OBS_SOURCE_AUDIO | OBS_SOURCE_ASYNC);
		if ((source->flags & needs) != needs)
			return;
	}
	{
		Core &c = core();
		RecursiveLock lock(c.mutex);
		{
			std::lock_guard<std::recursive_mutex> filterLock(filter->mutex);
			if (filter->filterParent) {
				blog(LOG_WARNING, "Tried to add a filter that was already present on the source");
				return;
			}
			// The filter's reference is taken here and dropped on removal. A filter whose strong
			// count has reached 0 cannot be attached.
			if (!obs_source_get_ref(filter))
				return;
			filter->filterParent = source;
		}
		std::lock_guard<std::recursive_mutex> sourceLock(source->mutex);
		// New filters go to the front of the list, so the most recently added filter comes first.
		source->filters.insert(source->filters.begin(), filter);
	}
	CallData cd;
	calldata_set_ptr(cd.get(), "source", source);
	calldata_set_ptr(cd.get(), "filter", filter);
	emitSourceSignal(source, "filter_add", cd.get());
}

// Only a filter attached to this source is removed, after which the reference taken by
// obs_source_filter_add is released.
void obs_source_filter_remove(obs_source_t *source, obs_source_t *filter)
{
	if (!source || !filter)
		return;
	{
		Core &c = core();
		RecursiveLock lock(c.mutex);
		std::lock_guard<std::recursive_mutex> sourceLock(source->mutex);
		auto it = std::find(source->filters.begin(), source->filters.end(), filter);
		if (it == source->filters.end())
			return;
		source->filters.erase(it);
		std::lock_guard<std::recursive_mutex> filterLock(filter->mutex);
		filter->filterParent = nullptr;
	}
	CallData cd;
	calldata_set_ptr(cd.get(), "source", source);
	calldata_set_ptr(cd.get(), "filter", filter);
	emitSourceSignal(source, "filter_remove", cd.get());
	obs_source_release(filter);
}

// The source's mutex is held while each filter's name is read. The result is a new reference, or
// null if the matching filter is already being released.
obs_source_t *obs_source_get_filter_by_name(obs_source_t *source, const char *name)
{
	if (!source || !name)
		return nullptr;
	std::lock_guard<std::recursive_mutex> lock(source->mutex);
	for (obs_source_t *filter : source->filters) {
		if (sourceName(filter) == name)
			return obs_source_get_ref(filter);
	}
	return nullptr;
}

size_t obs_source_filter_count(const obs_source_t *source)
{
	if (!source)
		return 0;
	std::lock_guard<std::recursive_mutex> lock(source->mutex);
	return source->filters.size();
}

signal_handler_t *obs_source_get_signal_handler(const obs_source_t *source)
{
	return source ? source->signalHandler.get() : nullptr;
}

} // extern "C"
