// Owning wrappers for OBS references. Every strong reference the plug-in, its test hosts and its
// tests take is released by the operation that took it: these make that automatic, also on early
// returns.
#pragma once

#include <obs-module.h>

#include <QByteArray>
#include <QString>

#include <memory>
#include <vector>

namespace vt {

struct SourceReleaser {
	void operator()(obs_source_t *source) const { obs_source_release(source); }
};
struct WeakSourceReleaser {
	void operator()(obs_weak_source_t *weak) const { obs_weak_source_release(weak); }
};
struct DataReleaser {
	void operator()(obs_data_t *data) const { obs_data_release(data); }
};
struct DataArrayReleaser {
	void operator()(obs_data_array_t *array) const { obs_data_array_release(array); }
};
struct PropertiesReleaser {
	void operator()(obs_properties_t *props) const { obs_properties_destroy(props); }
};
struct SceneReleaser {
	void operator()(obs_scene_t *scene) const { obs_scene_release(scene); }
};
struct SceneItemReleaser {
	void operator()(obs_sceneitem_t *item) const { obs_sceneitem_release(item); }
};
// Destroying a volume meter detaches it from its source: no callback of it runs afterwards.
struct VolmeterReleaser {
	void operator()(obs_volmeter_t *volmeter) const { obs_volmeter_destroy(volmeter); }
};
struct BmemReleaser {
	void operator()(char *text) const { bfree(text); }
};

using SourceRef = std::unique_ptr<obs_source_t, SourceReleaser>;
using WeakSourceRef = std::unique_ptr<obs_weak_source_t, WeakSourceReleaser>;
using DataRef = std::unique_ptr<obs_data_t, DataReleaser>;
using DataArrayRef = std::unique_ptr<obs_data_array_t, DataArrayReleaser>;
using PropertiesRef = std::unique_ptr<obs_properties_t, PropertiesReleaser>;
using SceneRef = std::unique_ptr<obs_scene_t, SceneReleaser>;
using SceneItemRef = std::unique_ptr<obs_sceneitem_t, SceneItemReleaser>;
using VolmeterRef = std::unique_ptr<obs_volmeter_t, VolmeterReleaser>;
using BmemString = std::unique_ptr<char, BmemReleaser>;

// A weak reference to keep between calls; upgrade it for the length of one operation.
inline WeakSourceRef weakRef(obs_source_t *source)
{
	return WeakSourceRef(source ? obs_source_get_weak_source(source) : nullptr);
}

inline SourceRef strongRef(obs_weak_source_t *weak)
{
	return SourceRef(weak ? obs_weak_source_get_source(weak) : nullptr);
}

inline SourceRef sourceByName(const QString &name)
{
	return SourceRef(obs_get_source_by_name(name.toUtf8().constData()));
}

// libobs hashes and compares exactly the first 36 bytes of the text it is given, a UUID's length: a
// shorter text is read past its end, and a longer one finds the source whose UUID it begins with.
// Only a text of that length is looked up, and only the source with exactly that UUID is taken.
inline SourceRef sourceByUuid(const QString &uuid)
{
	constexpr qsizetype kUuidLength = 36;
	const QByteArray text = uuid.toUtf8();
	if (text.size() != kUuidLength)
		return nullptr;
	SourceRef source(obs_get_source_by_uuid(text.constData()));
	if (source && text != obs_source_get_uuid(source.get()))
		return nullptr;
	return source;
}

// Takes ownership of a bmalloc'd text from libobs; null becomes the empty text.
inline QString takeBmemString(char *text)
{
	BmemString owned(text);
	return owned ? QString::fromUtf8(owned.get()) : QString();
}

inline QString sourceUuid(obs_source_t *source)
{
	return source ? QString::fromUtf8(obs_source_get_uuid(source)) : QString();
}

// The scene's items from bottom to top, each held by its own reference, so that the caller can
// change or remove them after the walk, outside the scene's locks.
inline std::vector<SceneItemRef> sceneItems(obs_scene_t *scene)
{
	std::vector<SceneItemRef> items;
	if (!scene)
		return items;
	obs_scene_enum_items(
	    scene,
	    [](obs_scene_t *, obs_sceneitem_t *item, void *param) {
		    obs_sceneitem_addref(item);
		    static_cast<std::vector<SceneItemRef> *>(param)->emplace_back(item);
		    return true;
	    },
	    &items);
	return items;
}

} // namespace vt
