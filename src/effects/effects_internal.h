// Small helpers shared by the effects engine's files and the fixture preparation: reading owner
// tags and settings, walking a scene's items, and the window in which the plug-in's own OBS
// changes are not taken for an operator's.
#pragma once

#include "base/obs_ref.h"
#include "effects/owned_change_sink.h"

#include <QString>

#include <utility>
#include <vector>

namespace vt {

// Sets the owner's applyingEffects for the life of the object and puts back what was there before,
// so a window opened by a caller stays open after a nested one ends.
class ApplyingEffectsScope {
public:
	explicit ApplyingEffectsScope(OwnedChangeSink *controller)
	    : controller(controller), previous(controller && controller->isApplyingEffects())
	{
		if (controller)
			controller->setApplyingEffects(true);
	}
	~ApplyingEffectsScope()
	{
		if (controller)
			controller->setApplyingEffects(previous);
	}
	ApplyingEffectsScope(const ApplyingEffectsScope &) = delete;
	ApplyingEffectsScope &operator=(const ApplyingEffectsScope &) = delete;

private:
	OwnedChangeSink *controller;
	bool previous;
};

inline QString privateString(obs_source_t *source, const char *key)
{
	if (!source)
		return QString();
	DataRef settings(obs_source_get_private_settings(source));
	return QString::fromUtf8(obs_data_get_string(settings.get(), key));
}

inline void setPrivateString(obs_source_t *source, const char *key, const QString &value)
{
	if (!source)
		return;
	DataRef settings(obs_source_get_private_settings(source));
	obs_data_set_string(settings.get(), key, value.toUtf8().constData());
}

inline QString settingString(obs_source_t *source, const char *key)
{
	if (!source)
		return QString();
	DataRef settings(obs_source_get_settings(source));
	return QString::fromUtf8(obs_data_get_string(settings.get(), key));
}

inline QString itemSourceName(const obs_sceneitem_t *item)
{
	obs_source_t *source = item ? obs_sceneitem_get_source(item) : nullptr;
	const char *name = source ? obs_source_get_name(source) : nullptr;
	return name ? QString::fromUtf8(name) : QString();
}

// Adds the source to the scene as its top item, returned with a reference of its own, as
// sceneItemNamed returns one.
inline SceneItemRef addToScene(obs_scene_t *scene, obs_source_t *source)
{
	obs_sceneitem_t *item = obs_scene_add(scene, source);
	obs_sceneitem_addref(item);
	return SceneItemRef(item);
}

// The bottom-most item of the scene that shows a source of this name, or null. The item comes with
// a reference of its own, taken under the scene's lock: OBS's graphics thread lets go of an item
// whose source was removed at any moment, and the scene's reference may be the last one.
inline SceneItemRef sceneItemNamed(obs_scene_t *scene, const QString &name)
{
	for (SceneItemRef &item : sceneItems(scene)) {
		if (itemSourceName(item.get()) == name)
			return std::move(item);
	}
	return nullptr;
}

} // namespace vt
