/* obs_data: a reference-counted store of user values over type defaults. Ints and doubles are
 * one "number" type, strings are never returned as null. */
#include "internal.hpp"

#include <QJsonArray>
#include <QVariant>

using standin::detail::DataValue;

namespace {

// A user value takes precedence over a default. obs_data_erase removes both, so after an erase
// neither is found.
const DataValue *lookup(obs_data_t *data, const char *name)
{
	auto user = data->user.find(name);
	if (user != data->user.end())
		return &user->second;
	auto def = data->defaults.find(name);
	if (def != data->defaults.end())
		return &def->second;
	return nullptr;
}

// Replaces whatever value of any kind was stored under the name.
void store(std::map<std::string, DataValue> &map, const char *name, DataValue value)
{
	map[name] = std::move(value);
}

// A null string is stored as empty, which is why the string getter never returns null.
DataValue makeString(const char *val)
{
	DataValue v;
	v.kind = DataValue::String;
	v.text = val ? val : "";
	return v;
}

DataValue makeInt(long long val)
{
	DataValue v;
	v.kind = DataValue::Int;
	v.integer = val;
	return v;
}

DataValue makeDouble(double val)
{
	DataValue v;
	v.kind = DataValue::Double;
	v.number = val;
	return v;
}

DataValue makeBool(bool val)
{
	DataValue v;
	v.kind = DataValue::Bool;
	v.flag = val;
	return v;
}

// Json-kind values, which are objects or arrays, are returned as they were stored.
QJsonValue toJson(const DataValue &v)
{
	switch (v.kind) {
	case DataValue::String:
		return QString::fromStdString(v.text);
	case DataValue::Int:
		return qint64(v.integer);
	case DataValue::Double:
		return v.number;
	case DataValue::Bool:
		return v.flag;
	case DataValue::Json:
		return v.json;
	}
	return QJsonValue();
}

// Null and undefined JSON values return false, so dataReplace drops those keys instead of storing
// them.
bool fromJson(const QJsonValue &json, DataValue *out)
{
	switch (json.type()) {
	case QJsonValue::String:
		*out = makeString(json.toString().toStdString().c_str());
		return true;
	case QJsonValue::Bool:
		*out = makeBool(json.toBool());
		return true;
	case QJsonValue::Double:
		/* integers written by dataToJson come back as integers, fractions as doubles */
		if (json.toVariant().typeId() == QMetaType::LongLong)
			*out = makeInt(json.toInteger());
		else
			*out = makeDouble(json.toDouble());
		return true;
	case QJsonValue::Object:
	case QJsonValue::Array:
		out->kind = DataValue::Json;
		out->json = json;
		return true;
	default:
		return false;
	}
}

} // namespace

extern "C" {

obs_data_t *obs_data_create()
{
	return new obs_data; /* owned by its reference count */
}

void obs_data_addref(obs_data_t *data)
{
	if (data)
		data->refs.fetch_add(1);
}

void obs_data_release(obs_data_t *data)
{
	// fetch_sub returns the previous count, so 1 means this call released the last reference.
	if (data && data->refs.fetch_sub(1) == 1)
		delete data;
}

void obs_data_set_string(obs_data_t *data, const char *name, const char *val)
{
	if (!data || !name)
		return;
	std::lock_guard<std::recursive_mutex> lock(data->mutex);
	store(data->user, name, makeString(val));
}

// Returns a pointer into the stored std::string, which is valid until that value is changed or
// erased. A value of another kind reads as "".
const char *obs_data_get_string(obs_data_t *data, const char *name)
{
	if (!data || !name)
		return "";
	std::lock_guard<std::recursive_mutex> lock(data->mutex);
	const DataValue *v = lookup(data, name);
	return v && v->kind == DataValue::String ? v->text.c_str() : "";
}

void obs_data_set_bool(obs_data_t *data, const char *name, bool val)
{
	if (!data || !name)
		return;
	std::lock_guard<std::recursive_mutex> lock(data->mutex);
	store(data->user, name, makeBool(val));
}

bool obs_data_get_bool(obs_data_t *data, const char *name)
{
	if (!data || !name)
		return false;
	std::lock_guard<std::recursive_mutex> lock(data->mutex);
	const DataValue *v = lookup(data, name);
	return v && v->kind == DataValue::Bool ? v->flag : false;
}

void obs_data_set_double(obs_data_t *data, const char *name, double val)
{
	if (!data || !name)
		return;
	std::lock_guard<std::recursive_mutex> lock(data->mutex);
	store(data->user, name, makeDouble(val));
}

// An Int is widened, so "number" settings read the same whether they were stored as ints or
// doubles.
double obs_data_get_double(obs_data_t *data, const char *name)
{
	if (!data || !name)
		return 0.0;
	std::lock_guard<std::recursive_mutex> lock(data->mutex);
	const DataValue *v = lookup(data, name);
	if (!v)
		return 0.0;
	if (v->kind == DataValue::Double)
		return v->number;
	if (v->kind == DataValue::Int)
		return double(v->integer);
	return 0.0;
}

void obs_data_set_int(obs_data_t *data, const char *name, long long val)
{
	if (!data || !name)
		return;
	std::lock_guard<std::recursive_mutex> lock(data->mutex);
	store(data->user, name, makeInt(val));
}

long long obs_data_get_int(obs_data_t *data, const char *name)
{
	if (!data || !name)
		return 0;
	std::lock_guard<std::recursive_mutex> lock(data->mutex);
	const DataValue *v = lookup(data, name);
	if (!v)
		return 0;
	if (v->kind == DataValue::Int)
		return v->integer;
	// The cast truncates toward zero. For example, 2.9 gives 2 and -2.9 gives -2.
	if (v->kind == DataValue::Double)
		return (long long)v->number;
	return 0;
}

// Defaults do not count; only a value set through a setter, dataApply or dataReplace does.
bool obs_data_has_user_value(obs_data_t *data, const char *name)
{
	if (!data || !name)
		return false;
	std::lock_guard<std::recursive_mutex> lock(data->mutex);
	return data->user.count(name) != 0;
}

// Also removes the default, so a later get returns zero or empty rather than the old default.
void obs_data_erase(obs_data_t *data, const char *name)
{
	if (!data || !name)
		return;
	std::lock_guard<std::recursive_mutex> lock(data->mutex);
	data->user.erase(name);
	data->defaults.erase(name);
}

} // extern "C"

namespace standin::detail {

// Copies only user values and keeps target keys that source lacks. The source is copied under its
// own lock before the target is locked, so the two locks are never held together. Passing the same
// object twice is a no-op.
void dataApply(obs_data_t *target, obs_data_t *source)
{
	if (!target || !source || target == source)
		return;
	std::map<std::string, DataValue> values;
	{
		std::lock_guard<std::recursive_mutex> lock(source->mutex);
		values = source->user;
	}
	std::lock_guard<std::recursive_mutex> lock(target->mutex);
	for (auto &entry : values)
		target->user[entry.first] = std::move(entry.second);
}

// The default setters do not check for null, unlike the public setters, so callers must pass a
// valid data and name.
void dataSetDefaultInt(obs_data_t *data, const char *name, long long val)
{
	std::lock_guard<std::recursive_mutex> lock(data->mutex);
	store(data->defaults, name, makeInt(val));
}

void dataSetDefaultDouble(obs_data_t *data, const char *name, double val)
{
	std::lock_guard<std::recursive_mutex> lock(data->mutex);
	store(data->defaults, name, makeDouble(val));
}

void dataSetDefaultBool(obs_data_t *data, const char *name, bool val)
{
	std::lock_guard<std::recursive_mutex> lock(data->mutex);
	store(data->defaults, name, makeBool(val));
}

void dataSetDefaultString(obs_data_t *data, const char *name, const char *val)
{
	std::lock_guard<std::recursive_mutex> lock(data->mutex);
	store(data->defaults, name, makeString(val));
}

// Writes user values only, so defaults are never saved and are supplied again by type code on
// load.
QJsonObject dataToJson(obs_data_t *data)
{
	QJsonObject object;
	if (!data)
		return object;
	std::lock_guard<std::recursive_mutex> lock(data->mutex);
	for (const auto &entry : data->user)
		object.insert(QString::fromStdString(entry.first), toJson(entry.second));
	return object;
}

// Converts outside the lock, then swaps the whole user map in one step. Values that cannot be
// converted are dropped, and defaults stay as they were.
void dataReplace(obs_data_t *target, const QJsonObject &object)
{
	std::map<std::string, DataValue> values;
	for (auto it = object.begin(); it != object.end(); ++it) {
		DataValue v;
		if (fromJson(it.value(), &v))
			values[it.key().toStdString()] = std::move(v);
	}
	std::lock_guard<std::recursive_mutex> lock(target->mutex);
	target->user = std::move(values);
}

// The caller receives the creation reference and must release it, as loadOne does.
obs_data_t *dataFromJson(const QJsonObject &object)
{
	obs_data_t *data = obs_data_create();
	dataReplace(data, object);
	return data;
}

} // namespace standin::detail
