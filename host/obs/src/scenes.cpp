/* Scenes and scene items: order, visibility, transform, crop, and the scene signals (some sync,
 * some deferred to the scene's next render on the graphics thread). */
#include "internal.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace standin::detail {
namespace {

// The payload carries the scene and item pointers, and the signal goes out on the scene's own
// source handler.
void emitItemSignal(obs_scene_t *scene, obs_sceneitem_t *item, const char *signal)
{
	CallData cd;
	calldata_set_ptr(cd.get(), "scene", scene);
	calldata_set_ptr(cd.get(), "item", item);
	emitSourceSignal(scene->source, signal, cd.get());
}

/* Does `scene`, directly or through nested scenes, show `target`? */
bool sceneContains(obs_scene_t *scene, const obs_source_t *target)
{
	// Each nested scene takes its own mutex while the outer ones are held; being recursive,
	// re-entering the same scene is allowed.
	RecursiveLock lock(scene->mutex);
	for (obs_sceneitem_t *item : scene->items) {
		if (item->source == target)
			return true;
		// This is what lets obs_scene_add refuse cycles. If A shows B, adding A into B calls
		// sceneContains(A, B), which is true, so the add is rejected.
		if (item->source->scene && sceneContains(item->source->scene.get(), target))
			return true;
	}
	return false;
}

/* With the scene mutex held: unlink the item and fire item_remove. The caller drops the scene's
 * reference once it has let go of the mutex. */
bool detachLocked(obs_scene_t *scene, obs_sceneitem_t *item)
{
	// The exchange makes detaching happen once. A second call, for example a prune after an
	// explicit remove, returns false, so the scene's reference is dropped exactly once. The parent
	// check stops detaching from a scene the item is not in.
	if (item->parent.load() != scene || item->removed.exchange(true))
		return false;
	auto &items = scene->items;
	items.erase(std::remove(items.begin(), items.end(), item), items.end());
	// item_remove fires before parent is cleared, so handlers still see the scene through
	// obs_sceneitem_get_scene.
	emitItemSignal(scene, item, "item_remove");
	item->parent = nullptr;
	return true;
}

/* With the scene mutex held: drop items whose source was removed. */
std::vector<obs_sceneitem_t *> pruneLocked(obs_scene_t *scene)
{
	std::vector<obs_sceneitem_t *> detached;
	// The loop walks a copy because detachLocked erases from scene->items.
	std::vector<obs_sceneitem_t *> items = scene->items;
	for (obs_sceneitem_t *item : items) {
		if (item->source->removed && detachLocked(scene, item))
			detached.push_back(item);
	}
	return detached;
}

} // namespace

std::unique_ptr<obs_scene> createSceneData(obs_source_t *source)
{
	auto scene = std::make_unique<obs_scene>();
	scene->source = source;
	return scene;
}

// Taking the source reference comes first; the item holds it until freeItem. The new item's single
// reference is the scene's. It is recorded in allocatedItems before being linked, so reset() can
// free it even if nothing releases it.
obs_sceneitem_t *sceneAdd(obs_scene_t *scene, obs_source_t *source, int64_t id)
{
	obs_source_t *ref = obs_source_get_ref(source);
	if (!ref)
		return nullptr;
	auto owned = std::make_unique<obs_scene_item>();
	obs_sceneitem_t *item = owned.get();
	item->source = ref;
	item->privateSettings = obs_data_create();
	item->info.scale.x = 1.0f;
	item->info.scale.y = 1.0f;
	item->info.alignment = OBS_ALIGN_TOP | OBS_ALIGN_LEFT;
	item->info.bounds_type = OBS_BOUNDS_NONE;
	{
		Core &c = core();
		std::lock_guard<std::mutex> lock(c.allocMutex);
		c.allocatedItems.insert(owned.release());
	}
	{
		RecursiveLock lock(scene->mutex);
		// With lastItemId 3, adding id 10 raises it to 10, so the next automatic id is 11. Adding
		// id 2 leaves it at 3 and the next is 4. Duplicate ids are not checked.
		if (id > 0) {
			item->id = id;
			scene->lastItemId = std::max(scene->lastItemId, id);
		} else {
			item->id = ++scene->lastItemId;
		}
		item->parent = scene;
		scene->items.push_back(item);
	}
	// Unlike item_remove, item_add fires after the scene mutex is released.
	emitItemSignal(scene, item, "item_add");
	return item;
}

// The transform is computed at once on the caller's thread, and storing the current size stops
// renderScene from firing again for the same size. A detached item gets no signal.
void computeTransformNow(obs_sceneitem_t *item)
{
	obs_scene_t *scene = item->parent;
	if (!scene)
		return;
	uint32_t width = sourceWidth(item->source);
	uint32_t height = sourceHeight(item->source);
	{
		std::lock_guard<std::mutex> lock(item->fields);
		item->lastWidth = width;
		item->lastHeight = height;
	}
	emitItemSignal(scene, item, "item_transform");
}

// Stale items are pruned first, then every remaining item is checked on a copy of the list, since
// handlers run with the mutex held and may change it.
void renderScene(obs_scene_t *scene)
{
	std::vector<obs_sceneitem_t *> detached;
	{
		RecursiveLock lock(scene->mutex);
		detached = pruneLocked(scene);
		std::vector<obs_sceneitem_t *> items = scene->items;
		for (obs_sceneitem_t *item : items) {
			/* a transform is computed when asked for, or when the source's size differs from
			 * the one last seen (a new item's last size is 0 x 0) */
			uint32_t width = sourceWidth(item->source);
			uint32_t height = sourceHeight(item->source);
			bool needed;
			{
				std::lock_guard<std::mutex> itemLock(item->fields);
				// The exchange clears a pending request even when the size also changed, so an
				// item gets at most one item_transform per render.
				needed = item->pendingTransform.exchange(false) || width != item->lastWidth ||
					 height != item->lastHeight;
				if (needed) {
					item->lastWidth = width;
					item->lastHeight = height;
				}
			}
			if (needed)
				emitItemSignal(scene, item, "item_transform");
		}
	}
	// Pruned items lose the scene's reference only after the scene mutex is released, since
	// freeing them may release sources.
	for (obs_sceneitem_t *item : detached)
		obs_sceneitem_release(item);
}

// Every item is detached and fires item_remove.
void destroySceneItems(obs_scene_t *scene)
{
	std::vector<obs_sceneitem_t *> detached;
	{
		RecursiveLock lock(scene->mutex);
		std::vector<obs_sceneitem_t *> items = scene->items;
		for (obs_sceneitem_t *item : items) {
			if (detachLocked(scene, item))
				detached.push_back(item);
		}
	}
	/* releasing may free sources, which takes the global mutex: not under the scene's */
	for (obs_sceneitem_t *item : detached)
		obs_sceneitem_release(item);
}

// The source is read before the delete and released last, because the item held that reference.
void freeItem(obs_sceneitem_t *item)
{
	{
		Core &c = core();
		std::lock_guard<std::mutex> lock(c.allocMutex);
		c.allocatedItems.erase(item);
	}
	obs_source_t *source = item->source;
	obs_data_release(item->privateSettings);
	delete item;
	obs_source_release(source);
}

} // namespace standin::detail

using namespace standin::detail;

extern "C" {

obs_scene_t *obs_scene_create(const char *name)
{
	// The scene data lives inside a source created with the "scene" id, so the caller's reference
	// is that source's.
	obs_source_t *source = createSource("scene", name, nullptr, nullptr);
	return source ? source->scene.get() : nullptr;
}

void obs_scene_release(obs_scene_t *scene)
{
	if (scene)
		obs_source_release(scene->source);
}

obs_scene_t *obs_scene_from_source(const obs_source_t *source)
{
	// Only sources whose id is exactly "scene" yield scene data.
	if (!source || source->id != "scene")
		return nullptr;
	return source->scene.get();
}

obs_source_t *obs_scene_get_source(const obs_scene_t *scene)
{
	return scene ? scene->source : nullptr;
}

// The search runs from bottom to top and returns the first item whose source has that name,
// without adding a reference.
obs_sceneitem_t *obs_scene_find_source(obs_scene_t *scene, const char *name)
{
	if (!scene || !name)
		return nullptr;
	RecursiveLock lock(scene->mutex);
	for (obs_sceneitem_t *item : scene->items) {
		if (sourceName(item->source) == name)
			return item;
	}
	return nullptr;
}

obs_sceneitem_t *obs_scene_add(obs_scene_t *scene, obs_source_t *source)
{
	if (!scene || !source)
		return nullptr;
	// Removed sources are refused before any reference is taken.
	if (source->removed) {
		blog(LOG_DEBUG, "obs_scene_add: source '%s' was removed", obs_source_get_name(source));
		return nullptr;
	}
	// This refuses adding a scene to itself, and adding a scene that already shows this one
	// anywhere below it.
	if (source == scene->source || (source->scene && sceneContains(source->scene.get(), scene->source))) {
		blog(LOG_WARNING, "Tried to add scene '%s' to itself", obs_source_get_name(source));
		return nullptr;
	}
	return sceneAdd(scene, source, 0);
}

// Each item gets a reference first, so a callback that removes items cannot free them mid-walk.
// Items detached during the walk (parent no longer this scene) are skipped, and a false return
// stops the walk. The mutex stays held while callbacks run.
void obs_scene_enum_items(obs_scene_t *scene, bool (*callback)(obs_scene_t *, obs_sceneitem_t *, void *), void *param)
{
	if (!scene || !callback)
		return;
	std::vector<obs_sceneitem_t *> items;
	{
		RecursiveLock lock(scene->mutex);
		items = scene->items;
		for (obs_sceneitem_t *item : items)
			obs_sceneitem_addref(item);
		for (obs_sceneitem_t *item : items) {
			if (item->parent.load() == scene && !callback(scene, item, param))
				break;
		}
	}
	for (obs_sceneitem_t *item : items)
		obs_sceneitem_release(item);
}

void obs_scene_prune_sources(obs_scene_t *scene)
{
	if (!scene)
		return;
	std::vector<obs_sceneitem_t *> detached;
	{
		RecursiveLock lock(scene->mutex);
		detached = pruneLocked(scene);
	}
	for (obs_sceneitem_t *item : detached)
		obs_sceneitem_release(item);
}

void obs_sceneitem_addref(obs_sceneitem_t *item)
{
	if (item)
		item->refs.fetch_add(1);
}

void obs_sceneitem_release(obs_sceneitem_t *item)
{
	// Only the call that brings the count from 1 to 0 frees the item.
	if (item && item->refs.fetch_sub(1) == 1)
		freeItem(item);
}

void obs_sceneitem_remove(obs_sceneitem_t *item)
{
	if (!item)
		return;
	obs_scene_t *scene = item->parent;
	if (!scene)
		return;
	bool detached;
	{
		RecursiveLock lock(scene->mutex);
		// The scene's reference is dropped only when this call did the detaching, so removing
		// twice releases once.
		detached = detachLocked(scene, item);
	}
	if (detached)
		obs_sceneitem_release(item);
}

obs_scene_t *obs_sceneitem_get_scene(const obs_sceneitem_t *item)
{
	return item ? item->parent.load() : nullptr;
}

obs_source_t *obs_sceneitem_get_source(const obs_sceneitem_t *item)
{
	return item ? item->source : nullptr;
}

int64_t obs_sceneitem_get_id(const obs_sceneitem_t *item)
{
	return item ? item->id : 0;
}

// Returns false, with no signal, for a detached item or an unchanged value; item_visible also
// carries the new state.
bool obs_sceneitem_set_visible(obs_sceneitem_t *item, bool visible)
{
	if (!item)
		return false;
	obs_scene_t *scene = item->parent;
	if (!scene)
		return false;
	{
		std::lock_guard<std::mutex> lock(item->fields);
		if (item->visible == visible)
			return false;
		item->visible = visible;
	}
	CallData cd;
	calldata_set_ptr(cd.get(), "scene", scene);
	calldata_set_ptr(cd.get(), "item", item);
	calldata_set_bool(cd.get(), "visible", visible);
	emitSourceSignal(scene->source, "item_visible", cd.get());
	return true;
}

bool obs_sceneitem_visible(const obs_sceneitem_t *item)
{
	if (!item)
		return false;
	std::lock_guard<std::mutex> lock(item->fields);
	return item->visible;
}

void obs_sceneitem_set_order(obs_sceneitem_t *item, enum obs_order_movement movement)
{
	if (!item)
		return;
	obs_scene_t *scene = item->parent;
	if (!scene)
		return;
	{
		RecursiveLock lock(scene->mutex);
		auto &items = scene->items;
		auto it = std::find(items.begin(), items.end(), item);
		if (it == items.end())
			return;
		size_t index = size_t(it - items.begin());
		switch (movement) {
		// Up means toward the top, i.e. a higher index: with [a, b, c], moving a up gives [b, a,
		// c]; moving c up changes nothing.
		case OBS_ORDER_MOVE_UP:
			if (index + 1 < items.size())
				std::swap(items[index], items[index + 1]);
			break;
		case OBS_ORDER_MOVE_DOWN:
			if (index > 0)
				std::swap(items[index], items[index - 1]);
			break;
		case OBS_ORDER_MOVE_TOP:
			items.erase(it);
			items.push_back(item);
			break;
		case OBS_ORDER_MOVE_BOTTOM:
			items.erase(it);
			items.insert(items.begin(), item);
			break;
		}
	}
	/* fires even when nothing moved */
	CallData cd;
	calldata_set_ptr(cd.get(), "scene", scene);
	emitSourceSignal(scene->source, "reorder", cd.get());
}

// Returns -1 for a null, detached or not-found item; otherwise 0 is the bottom.
int obs_sceneitem_get_order_position(obs_sceneitem_t *item)
{
	obs_scene_t *scene = item ? item->parent.load() : nullptr;
	if (!scene)
		return -1;
	RecursiveLock lock(scene->mutex);
	auto it = std::find(scene->items.begin(), scene->items.end(), item);
	return it == scene->items.end() ? -1 : int(it - scene->items.begin());
}

void obs_sceneitem_get_info2(const obs_sceneitem_t *item, struct obs_transform_info *info)
{
	if (!item || !info)
		return;
	std::lock_guard<std::mutex> lock(item->fields);
	*info = item->info;
}

// All fields are taken as given except a non-finite scale (NaN or infinity in either axis), which
// keeps the previous scale for both axes.
void obs_sceneitem_set_info2(obs_sceneitem_t *item, const struct obs_transform_info *info)
{
	if (!item || !info)
		return;
	{
		std::lock_guard<std::mutex> lock(item->fields);
		vec2 scale = item->info.scale;
		item->info = *info;
		if (!std::isfinite(info->scale.x) || !std::isfinite(info->scale.y))
			item->info.scale = scale;
	}
	computeTransformNow(item);
}

void obs_sceneitem_get_crop(const obs_sceneitem_t *item, struct obs_sceneitem_crop *crop)
{
	if (!item || !crop)
		return;
	std::lock_guard<std::mutex> lock(item->fields);
	*crop = item->crop;
}

// Negative edges are clamped to 0. A crop equal to the stored one returns early, so no transform
// is queued.
void obs_sceneitem_set_crop(obs_sceneitem_t *item, const struct obs_sceneitem_crop *crop)
{
	if (!item || !crop)
		return;
	{
		std::lock_guard<std::mutex> lock(item->fields);
		if (memcmp(&item->crop, crop, sizeof(*crop)) == 0)
			return;
		item->crop.left = std::max(crop->left, 0);
		item->crop.top = std::max(crop->top, 0);
		item->crop.right = std::max(crop->right, 0);
		item->crop.bottom = std::max(crop->bottom, 0);
	}
	/* the transform (and its signal) is recomputed at the scene's next render */
	item->pendingTransform = true;
}

// The returned settings carry a new reference the caller must release.
obs_data_t *obs_sceneitem_get_private_settings(obs_sceneitem_t *item)
{
	if (!item)
		return nullptr;
	obs_data_addref(item->privateSettings);
	return item->privateSettings;
}

} // extern "C"
