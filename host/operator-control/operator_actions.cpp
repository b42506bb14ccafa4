/*
 * Turns one JSON request into an OBS action. handleLine parses the line, handle looks up "op" in
 * the actions table and calls that member, and the argument helpers throw RequestError, which
 * handle turns into an {"ok":false,"error":...} reply. OBS references are held in owning handles,
 * so a refusal part-way releases them. A source created without a scene stays in heldSources until
 * it is removed, the collection switches, or releaseHeldSources runs. frame, grab and levels
 * return replies with readyWhen and bodyWhenReady, which the control server polls before
 * answering.
 */
#include "operator_actions.h"

#include "collection_state.h"
#include "frame_counter.h"
#include "program_levels.h"

#include <obs-frontend-api.h>

#include <QDir>
#include <QDockWidget>
#include <QFileInfo>
#include <QJsonArray>
#include <QMainWindow>
#include <QPixmap>
#include <QScreen>
#include <QJsonDocument>
#include <QSet>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>

namespace studio {

namespace {

/* A request the host refuses; its text becomes the reply's "error". */
class RequestError : public std::runtime_error {
public:
	// The message goes through std::string as UTF-8, and handle decodes it back with
	// fromStdString.
	explicit RequestError(const QString &message) : std::runtime_error(message.toStdString()) {}
};

// "ok":true is added to whatever fields the action gives; a field named "ok" would be replaced.
ControlReply ok(QJsonObject fields = {})
{
	fields.insert("ok", true);
	return {fields};
}

ControlReply refusal(const QString &error)
{
	return {{{"ok", false}, {"error", error}}};
}

// Only presence is checked here; each caller checks the type it needs.
QJsonValue required(const QJsonObject &request, const QString &key)
{
	const auto it = request.constFind(key);
	if (it == request.constEnd())
		throw RequestError(QString("missing \"%1\"").arg(key));
	return *it;
}

QString stringArg(const QJsonObject &request, const QString &key)
{
	const QJsonValue value = required(request, key);
	if (!value.isString())
		throw RequestError(QString("\"%1\" must be a string").arg(key));
	return value.toString();
}

// The type check comes first: "" is refused as empty, while 5 is refused as not a string.
QString nonEmptyStringArg(const QJsonObject &request, const QString &key)
{
	QString value = stringArg(request, key);
	if (value.isEmpty())
		throw RequestError(QString("\"%1\" must not be empty").arg(key));
	return value;
}

bool boolArg(const QJsonObject &request, const QString &key)
{
	const QJsonValue value = required(request, key);
	if (!value.isBool())
		throw RequestError(QString("\"%1\" must be true or false").arg(key));
	return value.toBool();
}

// isDouble holds for every JSON number, whole or not.
double numberValue(const QJsonValue &value, const QString &key)
{
	if (!value.isDouble())
		throw RequestError(QString("\"%1\" must be a number").arg(key));
	return value.toDouble();
}

long long integerValue(const QJsonValue &value, const QString &key, long long min, long long max)
{
	const double number = numberValue(value, key);
	// Whole and in range: with 1 to 600, 2.5, 0 and 601 are refused and 600 is accepted.
	if (std::floor(number) != number || number < double(min) || number > double(max))
		throw RequestError(QString("\"%1\" must be a whole number from %2 to %3").arg(key).arg(min).arg(max));
	return static_cast<long long>(number);
}

QJsonObject optionalObjectArg(const QJsonObject &request, const QString &key)
{
	const auto it = request.constFind(key);
	// A missing key gives an empty object, so the caller applies nothing from it.
	if (it == request.constEnd())
		return {};
	if (!it->isObject())
		throw RequestError(QString("\"%1\" must be an object").arg(key));
	return it->toObject();
}

void rejectUnknownKeys(const QJsonObject &object, const QString &what, const QSet<QString> &known)
{
	for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
		// The first key not in the set stops the request, named in the error.
		if (!known.contains(it.key()))
			throw RequestError(QString("unknown key \"%1\" in \"%2\"").arg(it.key(), what));
	}
}

/* Settings values an operator can type into a property: text, numbers and switches. */
void setDataValue(obs_data_t *data, const QString &key, const QJsonValue &value)
{
	const QByteArray name = key.toUtf8();
	if (value.isString()) {
		obs_data_set_string(data, name.constData(), value.toString().toUtf8().constData());
	} else if (value.isBool()) {
		obs_data_set_bool(data, name.constData(), value.toBool());
	} else if (value.isDouble()) {
		const double number = value.toDouble();
		/* Whole numbers are stored the way an integer property stores them. */
		constexpr double exactLimit = 9007199254740992.0; /* 2^53 */
		// 3 is stored as an int and 2.5 as a double, as is 1e20, since it lies beyond 2^53.
		if (std::floor(number) == number && std::fabs(number) <= exactLimit)
			obs_data_set_int(data, name.constData(), static_cast<long long>(number));
		else
			obs_data_set_double(data, name.constData(), number);
	} else {
		// null, arrays and objects are refused; in settingsData the partly filled data is released
		// as the throw unwinds.
		throw RequestError(QString("setting \"%1\" must be a string, number or bool").arg(key));
	}
}

DataRef settingsData(const QJsonObject &settings)
{
	DataRef data(obs_data_create());
	for (auto it = settings.constBegin(); it != settings.constEnd(); ++it)
		setDataValue(data.get(), it.key(), it.value());
	return data;
}

/* Sources are named by UUID or by name, UUID first. Removed sources are gone for an operator. */
SourceRef findSource(const QString &nameOrUuid)
{
	const QByteArray key = nameOrUuid.toUtf8();
	// UUID lookup comes first, so a string that is one source's UUID and another's name picks the
	// UUID's source.
	SourceRef source(obs_get_source_by_uuid(key.constData()));
	if (!source)
		source.reset(obs_get_source_by_name(key.constData()));
	// A removed source is dropped and reported like an unknown one.
	if (source && obs_source_removed(source.get()))
		source.reset();
	return source;
}

SourceRef sourceArg(const QJsonObject &request, const QString &key)
{
	const QString name = stringArg(request, key);
	SourceRef source = findSource(name);
	if (!source)
		throw RequestError(QString("unknown source \"%1\"").arg(name));
	return source;
}

struct SceneArg {
	SourceRef source;
	// The scene pointer carries no reference of its own; it is used only while source is held.
	obs_scene_t *scene;
};

SceneArg sceneArg(const QJsonObject &request, const QString &key)
{
	SourceRef source = sourceArg(request, key);
	obs_scene_t *scene = obs_scene_from_source(source.get());
	if (!scene)
		throw RequestError(QString("\"%1\" is not a scene").arg(stringArg(request, key)));
	return {std::move(source), scene};
}

struct ItemSearch {
	QByteArray key;
	bool byUuid;
	obs_sceneitem_t *found;
};

bool matchItem(obs_scene_t *, obs_sceneitem_t *item, void *param)
{
	auto *search = static_cast<ItemSearch *>(param);
	const obs_source_t *source = obs_sceneitem_get_source(item);
	const char *value = search->byUuid ? obs_source_get_uuid(source) : obs_source_get_name(source);
	// Returning false stops the enumeration at the first match; the extra reference lets the item
	// outlive the enumeration.
	if (value && search->key == value) {
		obs_sceneitem_addref(item);
		search->found = item;
		return false;
	}
	return true;
}

/* The bottom-most item of the scene whose source has that UUID, else that name. The item is
 * acted on only after the enumeration, which holds the scene's locks. */
SceneItemRef itemArg(const SceneArg &scene, const QJsonObject &request, const QString &key)
{
	const QString name = stringArg(request, key);
	// The whole scene is searched by UUID before any name is tried, so a UUID match anywhere beats
	// a name match lower down.
	for (bool byUuid : {true, false}) {
		ItemSearch search{name.toUtf8(), byUuid, nullptr};
		obs_scene_enum_items(scene.scene, matchItem, &search);
		if (search.found)
			return SceneItemRef(search.found);
	}
	throw RequestError(
	    QString("no item \"%1\" in scene \"%2\"").arg(name, obs_source_get_name(scene.source.get())));
}

/* The scene's items, bottom first. */
std::vector<obs_sceneitem_t *> itemOrder(obs_scene_t *scene)
{
	std::vector<obs_sceneitem_t *> order;
	obs_scene_enum_items(
	    scene,
	    [](obs_scene_t *, obs_sceneitem_t *item, void *param) {
		    // The pointers take no references; they serve only to compare positions while the
		    // scene's items are held elsewhere.
		    static_cast<std::vector<obs_sceneitem_t *> *>(param)->push_back(item);
		    return true;
	    },
	    &order);
	return order;
}

bool studioMode()
{
	return obs_frontend_preview_program_mode_active();
}

SourceRef filterArg(obs_source_t *source, const QString &name)
{
	SourceRef filter(obs_source_get_filter_by_name(source, name.toUtf8().constData()));
	if (!filter)
		throw RequestError(QString("no filter \"%1\" on \"%2\"").arg(name, obs_source_get_name(source)));
	return filter;
}

/* A source, or with "filter" one of its filters: what the operator opens from the source list or
 * from the source's filter dialog. */
SourceRef targetArg(const QJsonObject &request)
{
	SourceRef source = sourceArg(request, "source");
	// A "filter" key, which must be a string, switches the target from the source to that filter.
	if (request.contains("filter"))
		return filterArg(source.get(), stringArg(request, "filter"));
	return source;
}

vec2 vec2Value(const QJsonValue &value, const QString &key)
{
	const QJsonArray pair = value.toArray();
	// toArray on a non-array gives an empty array, so isArray is checked as well; each element
	// must be a number.
	if (!value.isArray() || pair.size() != 2)
		throw RequestError(QString("\"%1\" must be an array of two numbers").arg(key));
	vec2 result = {};
	result.x = static_cast<float>(numberValue(pair[0], key));
	result.y = static_cast<float>(numberValue(pair[1], key));
	return result;
}

// The OR of the four side flags; alignment values are only range-checked against it.
constexpr long long AllAlignments = OBS_ALIGN_LEFT | OBS_ALIGN_RIGHT | OBS_ALIGN_TOP | OBS_ALIGN_BOTTOM;

void applyTransform(const QJsonObject &transform, obs_transform_info &info)
{
	rejectUnknownKeys(
	    transform, "transform",
	    {"pos", "rot", "scale", "alignment", "boundsType", "boundsAlignment", "bounds", "cropToBounds"});
	if (transform.contains("pos"))
		info.pos = vec2Value(transform["pos"], "pos");
	if (transform.contains("rot"))
		info.rot = static_cast<float>(numberValue(transform["rot"], "rot"));
	if (transform.contains("scale"))
		info.scale = vec2Value(transform["scale"], "scale");
	if (transform.contains("alignment"))
		info.alignment =
		    static_cast<uint32_t>(integerValue(transform["alignment"], "alignment", 0, AllAlignments));
	if (transform.contains("boundsType"))
		info.bounds_type = static_cast<obs_bounds_type>(
		    integerValue(transform["boundsType"], "boundsType", OBS_BOUNDS_NONE, OBS_BOUNDS_MAX_ONLY));
	if (transform.contains("boundsAlignment"))
		info.bounds_alignment = static_cast<uint32_t>(
		    integerValue(transform["boundsAlignment"], "boundsAlignment", 0, AllAlignments));
	if (transform.contains("bounds"))
		info.bounds = vec2Value(transform["bounds"], "bounds");
	if (transform.contains("cropToBounds")) {
		if (!transform["cropToBounds"].isBool())
			throw RequestError("\"cropToBounds\" must be true or false");
		info.crop_to_bounds = transform["cropToBounds"].toBool();
	}
}

void applyCrop(const QJsonObject &cropRequest, obs_sceneitem_crop &crop)
{
	rejectUnknownKeys(cropRequest, "crop", {"left", "top", "right", "bottom"});
	// Crop sides are checked only to fit an int.
	constexpr long long min = std::numeric_limits<int>::min();
	constexpr long long max = std::numeric_limits<int>::max();
	if (cropRequest.contains("left"))
		crop.left = static_cast<int>(integerValue(cropRequest["left"], "left", min, max));
	if (cropRequest.contains("top"))
		crop.top = static_cast<int>(integerValue(cropRequest["top"], "top", min, max));
	if (cropRequest.contains("right"))
		crop.right = static_cast<int>(integerValue(cropRequest["right"], "right", min, max));
	if (cropRequest.contains("bottom"))
		crop.bottom = static_cast<int>(integerValue(cropRequest["bottom"], "bottom", min, max));
}

/* A grab waits for its frames and the writers; a levels reply for its window and OBS's audio
 * buffering. Beyond these the reply is a time-out. */
constexpr int MaxGrabFrames = 120;
constexpr int GrabTimeoutMs = 10000;
// A grab of 10 frames may take 10000 + 250 × 10 = 12500 ms before it is answered as timed out.
constexpr int GrabTimeoutPerFrameMs = 250;
constexpr int MinLevelsMs = 50;
constexpr int MaxLevelsMs = 10000;
constexpr int DefaultLevelsMs = 500;
// The default levels window of 500 ms gives a 10500 ms limit.
constexpr int LevelsTimeoutExtraMs = 10000;

/* The PNG files of a grab, checked before any frame is taken so that a bad path fails at once. */
QStringList grabFiles(const QString &file, const GrabRequest &wanted)
{
	// Path checks run before any frame is taken, so a bad path is refused at once.
	if (!QDir::isAbsolutePath(file))
		throw RequestError("\"file\" must be an absolute path");
	if (!file.endsWith(".png", Qt::CaseInsensitive))
		throw RequestError("\"file\" must end in .png");
	const QFileInfo directory(QFileInfo(file).absolutePath());
	if (!directory.isDir())
		throw RequestError(QString("cannot write %1: %2 is not a directory").arg(file, directory.filePath()));
	if (!directory.isWritable())
		throw RequestError(QString("cannot write %1: %2 is not writable").arg(file, directory.filePath()));
	if (!wanted.listFrames)
		return {file};
	QStringList files;
	for (int i = 0; i < wanted.count; ++i)
		files.append(file.chopped(4) + QString("-%1.png").arg(i, 3, 10, QChar('0')));
	return files;
}

QRect rectArg(const QJsonValue &value)
{
	const QJsonArray numbers = value.toArray();
	if (!value.isArray() || numbers.size() != 4)
		throw RequestError("\"rect\" must be [x, y, width, height]");
	constexpr long long limit = std::numeric_limits<int>::max();
	// Width and height of 0 pass this parse, but isEmpty refuses them below.
	const QRect rect(
	    int(integerValue(numbers[0], "rect", -limit, limit)), int(integerValue(numbers[1], "rect", -limit, limit)),
	    int(integerValue(numbers[2], "rect", 0, limit)), int(integerValue(numbers[3], "rect", 0, limit)));
	obs_video_info video = {};
	if (!obs_get_video_info(&video))
		throw RequestError("OBS has no video");
	const QRect canvas(0, 0, int(video.base_width), int(video.base_height));
	// On a 1920x1080 canvas, [1800, 0, 200, 100] runs past the right edge and is refused.
	if (rect.isEmpty() || !canvas.contains(rect))
		throw RequestError(
		    QString("\"rect\" must lie inside the %1x%2 program").arg(canvas.width()).arg(canvas.height()));
	return rect;
}

bool hasAudio(const obs_source_t *source)
{
	return (obs_source_get_output_flags(source) & OBS_SOURCE_AUDIO) != 0;
}

bool holds(const std::vector<SourceRef> &sources, const obs_source_t *source)
{
	// Sources are compared by pointer, so a name and a UUID of one source count as the same.
	return std::any_of(sources.begin(), sources.end(),
			   [source](const SourceRef &each) { return each.get() == source; });
}

std::vector<SourceRef> namedAudioSources(const QJsonValue &value)
{
	if (!value.isArray())
		throw RequestError("\"sources\" must be an array of source names");
	std::vector<SourceRef> sources;
	for (const QJsonValue &name : value.toArray()) {
		if (!name.isString())
			throw RequestError("\"sources\" must be an array of source names");
		SourceRef source = findSource(name.toString());
		if (!source)
			throw RequestError(QString("unknown source \"%1\"").arg(name.toString()));
		if (!hasAudio(source.get()))
			throw RequestError(QString("\"%1\" has no audio").arg(name.toString()));
		// Each name is checked before the list is used; repeated sources keep their first place.
		if (!holds(sources, source.get()))
			sources.push_back(std::move(source));
	}
	return sources;
}

struct AudioSearch {
	std::vector<SourceRef> scenes;
	std::vector<SourceRef> audio;
};

bool collectAudio(obs_scene_t *, obs_sceneitem_t *item, void *param)
{
	auto *search = static_cast<AudioSearch *>(param);
	obs_source_t *source = obs_sceneitem_get_source(item);
	// Scenes and groups go to the scenes list to be enumerated later; other sources are kept only
	// if they carry audio.
	const bool nested = obs_group_or_scene_from_source(source) != nullptr;
	std::vector<SourceRef> &list = nested ? search->scenes : search->audio;
	if ((nested || hasAudio(source)) && !holds(list, source)) {
		// A source whose reference cannot be taken is skipped.
		if (SourceRef ref{obs_source_get_ref(source)})
			list.push_back(std::move(ref));
	}
	return true;
}

/* Every audio source of the program scene, through its nested scenes and groups. Each scene is
 * enumerated on its own, so that no two scenes' locks are held at once. */
std::vector<SourceRef> programAudioSources()
{
	AudioSearch search;
	if (SourceRef program{obs_frontend_get_current_scene()})
		search.scenes.push_back(std::move(program));
	// An index is used because collectAudio appends to scenes during the loop; the size is read
	// again each pass and each scene is enumerated once.
	for (size_t i = 0; i < search.scenes.size(); ++i)
		obs_scene_enum_items(obs_group_or_scene_from_source(search.scenes[i].get()), collectAudio, &search);
	// Without a program scene the list is empty; the scene references are released at return.
	return std::move(search.audio);
}

} // namespace

namespace {

QMainWindow *mainWindow()
{
	return static_cast<QMainWindow *>(obs_frontend_get_main_window());
}

} // namespace

const std::vector<std::pair<const char *, OperatorActions::Action>> &OperatorActions::actions()
{
	// Built once; handle scans it for the exact op string.
	static const std::vector<std::pair<const char *, Action>> table = {
	    {"state", &OperatorActions::state},
	    {"docks", &OperatorActions::docks},
	    {"set-muted", &OperatorActions::setMuted},
	    {"set-volume", &OperatorActions::setVolume},
	    {"set-enabled", &OperatorActions::setEnabled},
	    {"set-visible", &OperatorActions::setVisible},
	    {"move-item", &OperatorActions::moveItem},
	    {"set-item-transform", &OperatorActions::setItemTransform},
	    {"set-item-blend", &OperatorActions::setItemBlend},
	    {"group-items", &OperatorActions::groupItems},
	    {"set-setting", &OperatorActions::setSetting},
	    {"add-source", &OperatorActions::addSource},
	    {"add-scene", &OperatorActions::addScene},
	    {"add-item", &OperatorActions::addItem},
	    {"add-filter", &OperatorActions::addFilter},
	    {"remove-filter", &OperatorActions::removeFilter},
	    {"remove-source", &OperatorActions::removeSource},
	    {"remove-item", &OperatorActions::removeItem},
	    {"rename-source", &OperatorActions::renameSource},
	    {"set-current-scene", &OperatorActions::setCurrentScene},
	    {"duplicate-scene", &OperatorActions::duplicateScene},
	    {"set-show-transition", &OperatorActions::setShowTransition},
	    {"set-transition-duration", &OperatorActions::setTransitionDuration},
	    {"set-canvas", &OperatorActions::setCanvas},
	    {"set-studio-mode", &OperatorActions::setStudioMode},
	    {"set-preview-scene", &OperatorActions::setPreviewScene},
	    {"transition", &OperatorActions::transition},
	    {"properties-cancel", &OperatorActions::propertiesCancel},
	    {"switch-collection", &OperatorActions::switchCollection},
	    {"record-start", &OperatorActions::recordStart},
	    {"record-stop", &OperatorActions::recordStop},
	    {"save", &OperatorActions::save},
	    {"frame", &OperatorActions::frame},
	    {"close-dock", &OperatorActions::closeDockAction},
	    {"quit", &OperatorActions::quit},
	    {"crash", &OperatorActions::crash},
	    {"screenshot", &OperatorActions::screenshot},
	    {"grab", &OperatorActions::grab},
	    {"levels", &OperatorActions::levels},
	};
	return table;
}

ControlReply OperatorActions::handleLine(const QByteArray &line)
{
	QJsonParseError error{};
	const QJsonDocument document = QJsonDocument::fromJson(line, &error);
	// A parse error is answered with Qt's own message.
	if (error.error != QJsonParseError::NoError)
		return refusal("request is not JSON: " + error.errorString());
	if (!document.isObject())
		return refusal("request must be a JSON object");
	return handle(document.object());
}

ControlReply OperatorActions::handle(const QJsonObject &request)
{
	const QJsonValue op = request.value("op");
	if (!op.isString())
		return refusal("missing \"op\"");
	for (const auto &[name, action] : actions()) {
		if (op.toString() != QLatin1String(name))
			continue;
		// Any std::exception an action throws becomes a refusal, and the handles taken before it
		// release their references as it unwinds.
		try {
			return (this->*action)(request);
		} catch (const RequestError &error) {
			return refusal(QString::fromStdString(error.what()));
		} catch (const std::exception &error) {
			return refusal(QString("internal error: %1").arg(error.what()));
		}
	}
	return refusal(QString("unknown op \"%1\"").arg(op.toString()));
}

void OperatorActions::releaseHeldSources()
{
	// Drops the host's references to sources created without a scene.
	heldSources.clear();
}

ControlReply OperatorActions::state(const QJsonObject &)
{
	return ok({{"state", collectionState()}});
}

ControlReply OperatorActions::docks(const QJsonObject &)
{
	QJsonArray list;
	// Every dock widget under the main window, with its Qt dock area given as an int.
	for (QDockWidget *dock : mainWindow()->findChildren<QDockWidget *>()) {
		QMainWindow *window = mainWindow();
		list.append(QJsonObject{{"id", dock->objectName()},
					{"title", dock->windowTitle()},
					{"visible", dock->isVisible()},
					{"floating", dock->isFloating()},
					{"area", int(window->dockWidgetArea(dock))}});
	}
	return ok({{"docks", list}});
}

ControlReply OperatorActions::setMuted(const QJsonObject &request)
{
	const SourceRef source = sourceArg(request, "source");
	const bool muted = boolArg(request, "muted");
	obs_source_set_muted(source.get(), muted);
	return ok();
}

ControlReply OperatorActions::setVolume(const QJsonObject &request)
{
	const SourceRef source = sourceArg(request, "source");
	const double volume = numberValue(required(request, "volume"), "volume");
	// Only negative volumes are refused here.
	if (volume < 0.0)
		throw RequestError("\"volume\" must not be negative");
	obs_source_set_volume(source.get(), static_cast<float>(volume));
	return ok();
}

ControlReply OperatorActions::setEnabled(const QJsonObject &request)
{
	// targetArg lets a filter be enabled or disabled as well as a source.
	const SourceRef target = targetArg(request);
	const bool enabled = boolArg(request, "enabled");
	obs_source_set_enabled(target.get(), enabled);
	return ok();
}

ControlReply OperatorActions::setVisible(const QJsonObject &request)
{
	// Arguments are resolved in order (scene, item, visible); the first one that fails gives the
	// error.
	const SceneArg scene = sceneArg(request, "scene");
	const SceneItemRef item = itemArg(scene, request, "item");
	const bool visible = boolArg(request, "visible");
	obs_sceneitem_set_visible(item.get(), visible);
	return ok();
}

ControlReply OperatorActions::moveItem(const QJsonObject &request)
{
	static const std::vector<std::pair<QString, obs_order_movement>> movements = {
	    {"up", OBS_ORDER_MOVE_UP},
	    {"down", OBS_ORDER_MOVE_DOWN},
	    {"top", OBS_ORDER_MOVE_TOP},
	    {"bottom", OBS_ORDER_MOVE_BOTTOM},
	};
	const SceneArg scene = sceneArg(request, "scene");
	const SceneItemRef item = itemArg(scene, request, "item");
	const QString movement = stringArg(request, "movement");
	for (const auto &[name, value] : movements) {
		if (name == movement) {
			obs_sceneitem_set_order(item.get(), value);
			return ok();
		}
	}
	// An unrecognized movement is refused after the item has been found, with nothing changed.
	throw RequestError("\"movement\" must be \"up\", \"down\", \"top\" or \"bottom\"");
}

ControlReply OperatorActions::setItemTransform(const QJsonObject &request)
{
	const SceneArg scene = sceneArg(request, "scene");
	const SceneItemRef item = itemArg(scene, request, "item");
	const bool hasTransform = request.contains("transform");
	const bool hasCrop = request.contains("crop");
	if (!hasTransform && !hasCrop)
		throw RequestError("give \"transform\", \"crop\" or both");

	/* Everything is checked before anything changes: a refused request changes nothing. */
	obs_transform_info info = {};
	obs_sceneitem_get_info2(item.get(), &info);
	if (hasTransform)
		applyTransform(optionalObjectArg(request, "transform"), info);
	obs_sceneitem_crop crop = {};
	obs_sceneitem_get_crop(item.get(), &crop);
	if (hasCrop)
		applyCrop(optionalObjectArg(request, "crop"), crop);

	// Both setters run only once both parts have been parsed.
	if (hasTransform)
		obs_sceneitem_set_info2(item.get(), &info);
	if (hasCrop)
		obs_sceneitem_set_crop(item.get(), &crop);
	return ok();
}

ControlReply OperatorActions::setItemBlend(const QJsonObject &request)
{
	const SceneArg scene = sceneArg(request, "scene");
	const SceneItemRef item = itemArg(scene, request, "item");
	const QString name = stringArg(request, "mode");
	const std::optional<obs_blending_type> mode = blendingModeNamed(name);
	// A name blendingModeNamed does not know yields no mode and is refused.
	if (!mode)
		throw RequestError(QString("unknown blending mode \"%1\"").arg(name));
	obs_sceneitem_set_blending_mode(item.get(), *mode);
	return ok();
}

ControlReply OperatorActions::groupItems(const QJsonObject &request)
{
	const SceneArg scene = sceneArg(request, "scene");
	const QJsonValue names = required(request, "items");
	if (!names.isArray() || names.toArray().isEmpty())
		throw RequestError("\"items\" must be a non-empty array of item names");
	std::vector<SceneItemRef> items;
	for (const QJsonValue &name : names.toArray()) {
		if (!name.isString())
			throw RequestError("\"items\" must be a non-empty array of item names");
		// Each name is resolved through a one-key request; duplicates are found by item pointer,
		// so a name and the UUID of one item count as listed twice.
		SceneItemRef item = itemArg(scene, QJsonObject{{"item", name}}, "item");
		const bool listed = std::any_of(items.begin(), items.end(),
						[&item](const SceneItemRef &each) { return each.get() == item.get(); });
		if (listed)
			throw RequestError(QString("item \"%1\" is listed twice").arg(name.toString()));
		/* OBS offers grouping only when no group is among the selected items. */
		if (obs_sceneitem_is_group(item.get()))
			throw RequestError(QString("\"%1\" is a group: groups do not nest").arg(name.toString()));
		items.push_back(std::move(item));
	}
	const QString name = nonEmptyStringArg(request, "name");
	/* As when the new group is named in the source list: a name in use is refused. */
	if (SourceRef(obs_get_source_by_name(name.toUtf8().constData())))
		throw RequestError(QString("a source named \"%1\" exists already").arg(name));

	/* OBS hands the selection over bottom first, whatever order it was picked in; the group takes
	 * the place of the top-most of them. */
	const std::vector<obs_sceneitem_t *> order = itemOrder(scene.scene);
	const auto position = [&order](const SceneItemRef &item) {
		// An item's index in the bottom-first order; with order [A, B, C] and a request [C, A],
		// the sorted selection is [A, C].
		return std::find(order.begin(), order.end(), item.get()) - order.begin();
	};
	std::sort(items.begin(), items.end(),
		  [&position](const SceneItemRef &a, const SceneItemRef &b) { return position(a) < position(b); });
	std::vector<obs_sceneitem_t *> selected;
	for (const SceneItemRef &item : items)
		selected.push_back(item.get());

	obs_sceneitem_t *group =
	    obs_scene_insert_group(scene.scene, name.toUtf8().constData(), selected.data(), selected.size());
	// Nothing has changed before this call; the item references are released at return either way.
	if (!group)
		throw RequestError("OBS could not group the items");
	/* The source list leaves the new group selected in place of the items. */
	for (obs_sceneitem_t *item : selected)
		obs_sceneitem_select(item, false);
	obs_sceneitem_select(group, true);
	const obs_source_t *source = obs_sceneitem_get_source(group);
	return ok({{"uuid", obs_source_get_uuid(source)}, {"name", obs_source_get_name(source)}});
}

ControlReply OperatorActions::setSetting(const QJsonObject &request)
{
	const SourceRef source = targetArg(request);
	const QString key = nonEmptyStringArg(request, "key");
	DataRef change(obs_data_create());
	setDataValue(change.get(), key, required(request, "value"));
	obs_source_update(source.get(), change.get());
	return ok();
}

ControlReply OperatorActions::addSource(const QJsonObject &request)
{
	const QString id = nonEmptyStringArg(request, "id");
	const QString name = nonEmptyStringArg(request, "name");
	if (id == "scene")
		throw RequestError("scenes are added with \"add-scene\"");
	const DataRef settings = settingsData(optionalObjectArg(request, "settings"));
	std::optional<SceneArg> scene;
	// The scene is resolved before the source is created, so a bad scene name creates nothing.
	if (request.contains("scene"))
		scene = sceneArg(request, "scene");

	SourceRef source(
	    obs_source_create(id.toUtf8().constData(), name.toUtf8().constData(), settings.get(), nullptr));
	if (!source)
		throw RequestError(QString("could not create a source of type \"%1\"").arg(id));
	const QJsonObject reply{{"uuid", obs_source_get_uuid(source.get())},
				{"name", obs_source_get_name(source.get())}};
	if (!scene) {
		// With no scene, heldSources keeps the new source alive; otherwise the handle's reference
		// is dropped at return and the scene item keeps it.
		heldSources.push_back(std::move(source));
		return ok(reply);
	}
	if (!obs_scene_add(scene->scene, source.get())) {
		// A source that could not be placed is marked removed before its reference goes.
		obs_source_remove(source.get());
		throw RequestError("the source could not be added to the scene");
	}
	return ok(reply);
}

ControlReply OperatorActions::addScene(const QJsonObject &request)
{
	const QString name = nonEmptyStringArg(request, "name");
	obs_scene_t *scene = obs_scene_create(name.toUtf8().constData());
	if (!scene)
		throw RequestError(QString("could not create scene \"%1\"").arg(name));
	// The scene's source pointer is borrowed, so its UUID and name are read before the reference
	// is released.
	obs_source_t *source = obs_scene_get_source(scene);
	const QJsonObject reply{{"uuid", obs_source_get_uuid(source)}, {"name", obs_source_get_name(source)}};
	/* The canvas keeps the scene alive. */
	obs_scene_release(scene);
	return ok(reply);
}

ControlReply OperatorActions::addItem(const QJsonObject &request)
{
	const SceneArg scene = sceneArg(request, "scene");
	const SourceRef source = sourceArg(request, "source");
	if (!obs_scene_add(scene.scene, source.get()))
		throw RequestError("the source could not be added to the scene");
	return ok();
}

ControlReply OperatorActions::addFilter(const QJsonObject &request)
{
	const SourceRef source = sourceArg(request, "source");
	const QString id = nonEmptyStringArg(request, "id");
	const QString name = nonEmptyStringArg(request, "name");
	const DataRef settings = settingsData(optionalObjectArg(request, "settings"));
	/* OBS's filter dialog does not allow two filters of one name on a source. */
	if (SourceRef(obs_source_get_filter_by_name(source.get(), name.toUtf8().constData())))
		throw RequestError(
		    QString("\"%1\" already has a filter \"%2\"").arg(obs_source_get_name(source.get()), name));

	const SourceRef filter(
	    obs_source_create(id.toUtf8().constData(), name.toUtf8().constData(), settings.get(), nullptr));
	if (!filter)
		throw RequestError(QString("could not create a filter of type \"%1\"").arg(id));
	obs_source_filter_add(source.get(), filter.get());
	// The filter is looked up again by name and compared by identity, which shows whether OBS
	// actually attached it.
	const SourceRef attached(obs_source_get_filter_by_name(source.get(), name.toUtf8().constData()));
	if (attached.get() != filter.get())
		throw RequestError(
		    QString("a \"%1\" filter cannot be added to \"%2\"").arg(id, obs_source_get_name(source.get())));
	// The handle's reference is dropped at return; the source keeps the attached filter.
	return ok({{"uuid", obs_source_get_uuid(filter.get())}});
}

ControlReply OperatorActions::removeFilter(const QJsonObject &request)
{
	const SourceRef source = sourceArg(request, "source");
	const SourceRef filter = filterArg(source.get(), stringArg(request, "filter"));
	obs_source_filter_remove(source.get(), filter.get());
	return ok();
}

ControlReply OperatorActions::removeSource(const QJsonObject &request)
{
	const SourceRef source = sourceArg(request, "source");
	obs_source_remove(source.get());
	// Only a source the host created without a scene is in heldSources; others leave the list
	// unchanged.
	for (auto it = heldSources.begin(); it != heldSources.end(); ++it) {
		if (it->get() == source.get()) {
			heldSources.erase(it);
			break;
		}
	}
	return ok();
}

ControlReply OperatorActions::removeItem(const QJsonObject &request)
{
	const SceneArg scene = sceneArg(request, "scene");
	const SceneItemRef item = itemArg(scene, request, "item");
	obs_sceneitem_remove(item.get());
	return ok();
}

ControlReply OperatorActions::renameSource(const QJsonObject &request)
{
	const SourceRef source = targetArg(request);
	const QString name = nonEmptyStringArg(request, "name");
	obs_source_set_name(source.get(), name.toUtf8().constData());
	// The reply gives the name as read back from the source.
	return ok({{"name", obs_source_get_name(source.get())}});
}

ControlReply OperatorActions::setCurrentScene(const QJsonObject &request)
{
	const SceneArg scene = sceneArg(request, "scene");
	obs_frontend_set_current_scene(scene.source.get());
	return ok();
}

/* As the scene list's "Duplicate": a copy sharing the sources, made the current scene. */
ControlReply OperatorActions::duplicateScene(const QJsonObject &request)
{
	const SceneArg scene = sceneArg(request, "scene");
	const QString name = nonEmptyStringArg(request, "name");
	// As in groupItems, a name already in use is refused before anything is made.
	if (SourceRef(obs_get_source_by_name(name.toUtf8().constData())))
		throw RequestError(QString("a source named \"%1\" exists already").arg(name));
	obs_scene_t *copy = obs_scene_duplicate(scene.scene, name.toUtf8().constData(), OBS_SCENE_DUP_REFS);
	if (!copy)
		throw RequestError("the scene could not be duplicated");
	obs_frontend_set_current_scene(obs_scene_get_source(copy));
	// The copy's reference is released after it has been made current.
	obs_scene_release(copy);
	return ok();
}

/* As the item's context menu "Show Transition": a private transition of its own, with a duration. */
ControlReply OperatorActions::setShowTransition(const QJsonObject &request)
{
	const SceneArg scene = sceneArg(request, "scene");
	const SceneItemRef item = itemArg(scene, request, "item");
	const QString id = nonEmptyStringArg(request, "id");
	// A missing or non-number duration gives 300 ms; the cast below drops any fraction.
	const double duration = request.value("duration").toDouble(300);
	SourceRef transition(obs_source_create_private(id.toUtf8().constData(), "Show Transition", nullptr));
	// A null source or one of another type is refused, and the handle releases whatever was
	// created.
	if (!transition || obs_source_get_type(transition.get()) != OBS_SOURCE_TYPE_TRANSITION)
		throw RequestError(QString("\"%1\" is not a transition").arg(id));
	obs_sceneitem_set_transition(item.get(), true, transition.get());
	obs_sceneitem_set_transition_duration(item.get(), true, uint32_t(duration));
	return ok();
}

/* The duration box beside the scene transition. */
ControlReply OperatorActions::setTransitionDuration(const QJsonObject &request)
{
	// A missing or non-number duration gives -1, which the range refuses; 50 and 20000 are
	// themselves accepted.
	const double duration = request.value("duration").toDouble(-1);
	if (duration < 50 || duration > 20000)
		throw RequestError("\"duration\" must be 50 to 20000 ms");
	obs_frontend_set_transition_duration(int(duration));
	return ok();
}

/* The base (canvas) resolution of Settings > Video, applied as OBS applies it: the video reset. */
ControlReply OperatorActions::setCanvas(const QJsonObject &request)
{
	const double width = request.value("width").toDouble(0);
	const double height = request.value("height").toDouble(0);
	// A missing size gives 0 and is refused; accepted sizes run from 32x32 to 7680x4320 inclusive.
	if (width < 32 || height < 32 || width > 7680 || height > 4320)
		throw RequestError("\"width\" and \"height\" must be a canvas size");
	obs_video_info video = {};
	if (!obs_get_video_info(&video))
		throw RequestError("no video");
	// Every other video setting is kept from the current info; only the base size changes.
	video.base_width = uint32_t(width);
	video.base_height = uint32_t(height);
	const int result = obs_reset_video(&video);
	// Any result other than OBS_VIDEO_SUCCESS is reported with its code.
	if (result != OBS_VIDEO_SUCCESS)
		throw RequestError(QString("the video reset failed (%1)").arg(result));
	return ok();
}

ControlReply OperatorActions::setStudioMode(const QJsonObject &request)
{
	obs_frontend_set_preview_program_mode(boolArg(request, "enabled"));
	return ok();
}

ControlReply OperatorActions::setPreviewScene(const QJsonObject &request)
{
	const SceneArg scene = sceneArg(request, "scene");
	/* Outside studio mode OBS ignores it: the program is the only scene shown. */
	if (!studioMode())
		throw RequestError("there is no preview scene outside studio mode");
	obs_frontend_set_current_preview_scene(scene.source.get());
	return ok();
}

ControlReply OperatorActions::transition(const QJsonObject &)
{
	/* OBS shows the Transition button only in studio mode and ignores the call outside it. */
	if (!studioMode())
		throw RequestError("the transition needs studio mode");
	obs_frontend_preview_program_trigger_transition();
	return ok();
}

ControlReply OperatorActions::propertiesCancel(const QJsonObject &request)
{
	const SourceRef source = targetArg(request);

	/* Opening: the dialog keeps a copy of the settings (not the source's own object, which the
	 * edits change), shows the source while it is open, and builds its properties, whose flags
	 * say whether edits reach the source at once or only with OK. */
	DataRef oldSettings(obs_data_create());
	{
		const DataRef current(obs_source_get_settings(source.get()));
		// Applied into a fresh object, so edits to the source's own settings leave the copy
		// untouched.
		obs_data_apply(oldSettings.get(), current.get());
	}
	// Paired with the decrement below; no step in between throws.
	obs_source_inc_showing(source.get());
	const PropertiesRef properties(obs_source_properties(source.get()));
	// With no properties the source is treated as taking edits at once.
	const bool deferUpdate =
	    properties && (obs_properties_get_flags(properties.get()) & OBS_PROPERTIES_DEFER_UPDATE) != 0;

	/* Cancel: the settings are emptied and the old ones put back, so that a key the edits added
	 * goes too; a source that took the edits at once is updated with the old settings, one that
	 * defers them never saw them. */
	{
		const DataRef settings(obs_source_get_settings(source.get()));
		obs_data_clear(settings.get());
		if (deferUpdate)
			obs_data_apply(settings.get(), oldSettings.get());
		else
			obs_source_update(source.get(), oldSettings.get());
	}

	/* Closing: the source is no longer shown by the dialog and OBS saves the collection. */
	obs_source_dec_showing(source.get());
	obs_frontend_save();
	return ok();
}

ControlReply OperatorActions::switchCollection(const QJsonObject &request)
{
	const QString name = nonEmptyStringArg(request, "name");
	/* Sources held for the old collection go with it. */
	heldSources.clear();
	const QByteArray utf8 = name.toUtf8();
	/* As the Scene Collection menu does: switch to a known collection, or create a new one (OBS
	 * switches to a new collection as it creates it). */
	bool known = false;
	char **collections = obs_frontend_get_scene_collections();
	// The list ends at a null entry; a null list counts as no known collections.
	for (char **it = collections; it && *it; ++it)
		known = known || name == QString::fromUtf8(*it);
	bfree(collections);
	if (known)
		obs_frontend_set_current_scene_collection(utf8.constData());
	else if (!obs_frontend_add_scene_collection(utf8.constData()))
		throw RequestError(QString("could not create collection \"%1\"").arg(name));
	return ok();
}

ControlReply OperatorActions::recordStart(const QJsonObject &)
{
	obs_frontend_recording_start();
	return ok();
}

ControlReply OperatorActions::recordStop(const QJsonObject &)
{
	obs_frontend_recording_stop();
	return ok();
}

ControlReply OperatorActions::save(const QJsonObject &)
{
	obs_frontend_save();
	return ok();
}

ControlReply OperatorActions::frame(const QJsonObject &request)
{
	long long count = 2;
	if (request.contains("count"))
		count = integerValue(request.value("count"), "count", 1, 600);
	/* The reply waits for the frames without holding up the UI thread: OBS's graphics thread may
	 * need it meanwhile. */
	ControlReply reply = ok();
	// Counted from now: with 100 frames rendered and the default count of 2, the reply is ready at
	// 102.
	const uint64_t target = frames.rendered() + uint64_t(count);
	reply.readyWhen = [this, target] { return frames.rendered() >= target; };
	return reply;
}

ControlReply OperatorActions::closeDockAction(const QJsonObject &request)
{
	const QString id = stringArg(request, "id");
	// Found by object name anywhere under the main window.
	QDockWidget *dock = mainWindow()->findChild<QDockWidget *>(id);
	if (!dock)
		throw RequestError(QString("unknown dock \"%1\"").arg(id));
	/* The dock's close button. */
	dock->close();
	return ok();
}

ControlReply OperatorActions::quit(const QJsonObject &)
{
	// The reply is written first; the control server then closes the main window.
	ControlReply reply = ok();
	reply.then = ControlReply::Then::Quit;
	return reply;
}

ControlReply OperatorActions::screenshot(const QJsonObject &request)
{
	const QString file = nonEmptyStringArg(request, "file");
	QMainWindow *window = mainWindow();
	QScreen *screen = window->screen();
	/* The screen's pixels, so that OBS's OpenGL preview shows as it is drawn. */
	const QPixmap picture = screen->grabWindow(window->winId());
	// A null picture or a failed save is refused; the path is not checked beforehand as grab's is.
	if (picture.isNull() || !picture.save(file, "PNG"))
		throw RequestError(QString("could not write %1").arg(file));
	return ok({{"width", picture.width()}, {"height", picture.height()}});
}

ControlReply OperatorActions::grab(const QJsonObject &request)
{
	// "op" is in the known set because the whole request is checked.
	rejectUnknownKeys(request, "grab", {"op", "file", "count", "rect"});
	GrabRequest wanted;
	if (request.contains("count")) {
		wanted.count = int(integerValue(request.value("count"), "count", 1, MaxGrabFrames));
		wanted.listFrames = true;
	}
	// grabFiles reads wanted.count, so count has to be parsed before file.
	if (request.contains("file"))
		wanted.files = grabFiles(nonEmptyStringArg(request, "file"), wanted);
	if (request.contains("rect"))
		wanted.rect = rectArg(request.value("rect"));

	// The largest grab, 120 frames, may take 10000 + 250 × 120 = 40000 ms.
	const int timeoutMs = GrabTimeoutMs + GrabTimeoutPerFrameMs * wanted.count;
	// The job is shared by the capture and both reply callbacks, so it lives until the last of
	// them lets go.
	auto job = std::make_shared<GrabJob>(std::move(wanted));
	capture.add(job);
	ControlReply reply;
	reply.readyWhen = [job] { return job->finished(); };
	reply.bodyWhenReady = [job] { return job->reply(); };
	reply.readyTimeoutMs = timeoutMs;
	return reply;
}

ControlReply OperatorActions::levels(const QJsonObject &request)
{
	rejectUnknownKeys(request, "levels", {"op", "ms", "sources"});
	int ms = DefaultLevelsMs;
	if (request.contains("ms"))
		ms = int(integerValue(request.value("ms"), "ms", MinLevelsMs, MaxLevelsMs));
	std::vector<SourceRef> sources =
	    request.contains("sources") ? namedAudioSources(request.value("sources")) : programAudioSources();
	// Audio output is checked after the sources are collected; a refusal here releases them.
	if (!obs_get_audio())
		throw RequestError("OBS has no audio output");

	auto job = std::make_shared<LevelsJob>(ms, std::move(sources));
	ControlReply reply;
	reply.readyWhen = [job] { return job->finished(); };
	reply.bodyWhenReady = [job] { return job->reply(); };
	reply.readyTimeoutMs = ms + LevelsTimeoutExtraMs;
	return reply;
}

ControlReply OperatorActions::crash(const QJsonObject &)
{
	ControlReply reply = ok();
	// The reply is written first; the control server then ends the process with its crash exit
	// code.
	reply.then = ControlReply::Then::Crash;
	return reply;
}

} // namespace studio
