#include "collection_state.h"

#include "obs_refs.h"

#include <obs-frontend-api.h>

#include <QJsonArray>
#include <QJsonDocument>

namespace studio {

namespace {

QJsonObject dataObject(obs_data_t *data)
{
	if (!data)
		return {};
	return QJsonDocument::fromJson(obs_data_get_json(data)).object();
}

QJsonArray vec(const vec2 &value)
{
	return QJsonArray{double(value.x), double(value.y)};
}

QJsonObject filterState(obs_source_t *filter)
{
	DataRef settings(obs_source_get_settings(filter));
	DataRef privateSettings(obs_source_get_private_settings(filter));
	return QJsonObject{{"uuid", obs_source_get_uuid(filter)},
			   {"name", obs_source_get_name(filter)},
			   {"id", obs_source_get_id(filter)},
			   {"settings", dataObject(settings.get())},
			   {"private_settings", dataObject(privateSettings.get())},
			   {"enabled", obs_source_enabled(filter)}};
}

QJsonObject itemState(obs_sceneitem_t *item)
{
	obs_source_t *source = obs_sceneitem_get_source(item);
	obs_transform_info info = {};
	obs_sceneitem_get_info2(item, &info);
	obs_sceneitem_crop crop = {};
	obs_sceneitem_get_crop(item, &crop);
	DataRef privateSettings(obs_sceneitem_get_private_settings(item));
	return QJsonObject{
	    {"id", qint64(obs_sceneitem_get_id(item))},
	    {"source_uuid", obs_source_get_uuid(source)},
	    {"source_name", obs_source_get_name(source)},
	    {"visible", obs_sceneitem_visible(item)},
	    {"pos", vec(info.pos)},
	    {"rot", double(info.rot)},
	    {"scale", vec(info.scale)},
	    {"alignment", qint64(info.alignment)},
	    {"bounds_type", int(info.bounds_type)},
	    {"bounds_alignment", qint64(info.bounds_alignment)},
	    {"bounds", vec(info.bounds)},
	    {"crop_to_bounds", info.crop_to_bounds},
	    {"crop",
	     QJsonObject{{"left", crop.left}, {"top", crop.top}, {"right", crop.right}, {"bottom", crop.bottom}}},
	    {"private_settings", dataObject(privateSettings.get())}};
}

QJsonObject sourceState(obs_source_t *source)
{
	DataRef settings(obs_source_get_settings(source));
	DataRef privateSettings(obs_source_get_private_settings(source));
	QJsonObject state{{"uuid", obs_source_get_uuid(source)},
			  {"name", obs_source_get_name(source)},
			  {"id", obs_source_get_id(source)},
			  {"settings", dataObject(settings.get())},
			  {"private_settings", dataObject(privateSettings.get())},
			  {"muted", obs_source_muted(source)},
			  {"volume", double(obs_source_get_volume(source))},
			  {"enabled", obs_source_enabled(source)},
			  {"width", qint64(obs_source_get_width(source))},
			  {"height", qint64(obs_source_get_height(source))}};
	QJsonArray filters;
	obs_source_enum_filters(
	    source,
	    [](obs_source_t *, obs_source_t *filter, void *param) {
		    static_cast<QJsonArray *>(param)->append(filterState(filter));
	    },
	    &filters);
	state["filters"] = filters;
	if (obs_scene_t *scene = obs_scene_from_source(source)) {
		QJsonArray items;
		obs_scene_enum_items(
		    scene,
		    [](obs_scene_t *, obs_sceneitem_t *item, void *param) {
			    static_cast<QJsonArray *>(param)->append(itemState(item));
			    return true;
		    },
		    &items);
		state["items"] = items;
	}
	return state;
}

} // namespace

QJsonObject collectionState()
{
	QJsonArray inputs;
	obs_enum_sources(
	    [](void *param, obs_source_t *source) {
		    static_cast<QJsonArray *>(param)->append(sourceState(source));
		    return true;
	    },
	    &inputs);
	QJsonArray scenes;
	obs_frontend_source_list list = {};
	obs_frontend_get_scenes(&list);
	for (size_t i = 0; i < list.sources.num; i++)
		scenes.append(sourceState(list.sources.array[i]));
	obs_frontend_source_list_free(&list);

	SourceRef current(obs_frontend_get_current_scene());
	char *collection = obs_frontend_get_current_scene_collection();
	QJsonObject state{{"name", QString::fromUtf8(collection ? collection : "")},
			  {"sources", inputs},
			  {"scenes", scenes},
			  {"current_scene", current ? obs_source_get_name(current.get()) : ""},
			  {"current_scene_uuid", current ? obs_source_get_uuid(current.get()) : ""},
			  {"recording", obs_frontend_recording_active()}};
	bfree(collection);
	return state;
}

} // namespace studio
