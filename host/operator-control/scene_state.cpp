/*
 * Turns sources, their filters and scene items into JSON through OBS's getters, and descends into
 * scenes and groups through itemsOf. Settings arrive as OBS's own JSON text, which Qt parses back.
 * BlendingModes maps the blending enum to names in both directions, so the names written out are
 * the same names that are accepted back in.
 */
#include "scene_state.h"

#include "base/obs_ref.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <utility>
#include <vector>

namespace studio {

using vt::DataRef;
using vt::SceneItemRef;

namespace {

// One table serves both directions, so a mode added here is written and parsed at once. A mode
// that is not listed is printed as "unknown (n)", and blendingModeNamed rejects that name.
const std::pair<obs_blending_type, const char *> BlendingModes[] = {
    {OBS_BLEND_NORMAL, "normal"}, {OBS_BLEND_ADDITIVE, "additive"}, {OBS_BLEND_SUBTRACT, "subtract"},
    {OBS_BLEND_SCREEN, "screen"}, {OBS_BLEND_MULTIPLY, "multiply"}, {OBS_BLEND_LIGHTEN, "lighten"},
    {OBS_BLEND_DARKEN, "darken"},
};

// Null data gives an empty object. So does text that is not a JSON object, because object() of a
// failed parse is empty.
QJsonObject dataObject(obs_data_t *data)
{
	if (!data)
		return {};
	return QJsonDocument::fromJson(obs_data_get_json(data)).object();
}

// A vec2 becomes a two-element [x, y] array of doubles.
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

/* The items are read after the enumeration, which holds the scene's locks: a group's items are
 * enumerated in turn, and no two scenes' locks are held at once. */
QJsonArray itemsOf(obs_scene_t *scene)
{
	QJsonArray items;
	// Each item goes through itemState, which descends into groups, so nesting in the JSON follows
	// nesting in the scene.
	for (const SceneItemRef &item : vt::sceneItems(scene))
		items.append(itemState(item.get()));
	return items;
}

} // namespace

QJsonObject itemState(obs_sceneitem_t *item)
{
	obs_source_t *source = obs_sceneitem_get_source(item);
	obs_transform_info info = {};
	obs_sceneitem_get_info2(item, &info);
	obs_sceneitem_crop crop = {};
	obs_sceneitem_get_crop(item, &crop);
	DataRef privateSettings(obs_sceneitem_get_private_settings(item));
	// Alignment and bounds_alignment are written as raw alignment flags, and bounds_type as its
	// enum number; only the blending mode is given a name.
	QJsonObject state{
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
	    {"blending_mode", blendingModeName(obs_sceneitem_get_blending_mode(item))},
	    {"group", obs_sceneitem_is_group(item)},
	    {"private_settings", dataObject(privateSettings.get())}};
	/* A group's own items, bottom first. */
	if (obs_scene_t *group = obs_sceneitem_group_get_scene(item))
		state["items"] = itemsOf(group);
	return state;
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
	// Filters are appended in the order OBS enumerates them; the callback reaches the array
	// through param.
	obs_source_enum_filters(
	    source,
	    [](obs_source_t *, obs_source_t *filter, void *param) {
		    static_cast<QJsonArray *>(param)->append(filterState(filter));
	    },
	    &filters);
	state["filters"] = filters;
	// obs_scene_from_source gives null for a source that is not a scene, so only scenes get
	// "items" here.
	if (obs_scene_t *scene = obs_scene_from_source(source))
		state["items"] = itemsOf(scene);
	return state;
}

QString blendingModeName(obs_blending_type mode)
{
	// A linear search over the table; an unlisted value is not an error but a readable name with
	// its number, so mode 9 gives "unknown (9)".
	for (const auto &[value, name] : BlendingModes) {
		if (value == mode)
			return name;
	}
	return QString("unknown (%1)").arg(int(mode));
}

std::optional<obs_blending_type> blendingModeNamed(const QString &name)
{
	for (const auto &[value, known] : BlendingModes) {
		// Matching is exact and case-sensitive: "Normal" returns nullopt.
		if (name == QLatin1String(known))
			return value;
	}
	return std::nullopt;
}

} // namespace studio
