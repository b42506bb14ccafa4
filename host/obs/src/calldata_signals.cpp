/* calldata in libobs' byte layout and per-source signal handlers.
 *
 * calldata stack: records of (size_t name size with NUL, name, size_t value size, value), ended
 * by a size_t 0. `size` counts the bytes in use including that terminator. The header's inline
 * getters and setters rely on exactly this layout. */
#include "internal.hpp"

#include <cstring>

namespace {

/* Finds a record; on success *record points at its name size and *value at its value size. */
bool findRecord(const calldata_t *data, const char *name, uint8_t **record, uint8_t **valueSize)
{
	// A null calldata, an unallocated stack or a null name all count as "not found", so the loop
	// below only ever walks a stack that has its terminator.
	if (!data || !data->stack || !name)
		return false;
	uint8_t *pos = data->stack;
	for (;;) {
		size_t nameSize;
		// Size fields are read with memcpy because records begin at arbitrary byte offsets, where
		// a direct size_t load could be misaligned.
		memcpy(&nameSize, pos, sizeof(nameSize));
		// A zero name size is the terminator, so the name is absent. Stored names always include
		// their NUL, so a real record never has a name size of 0.
		if (!nameSize)
			return false;
		uint8_t *nameBytes = pos + sizeof(size_t);
		uint8_t *sizePos = nameBytes + nameSize;
		size_t size;
		memcpy(&size, sizePos, sizeof(size));
		// The first record with the name wins. calldata_set_data keeps names unique, so there is
		// never a second one.
		if (strcmp(reinterpret_cast<const char *>(nameBytes), name) == 0) {
			*record = pos;
			*valueSize = sizePos;
			return true;
		}
		// Steps over the name size, the name, the value size and the value. Example with an 8-byte
		// size_t, name "x" (2 bytes) and a 4-byte value: the next record is 8 + 2 + 8 + 4 = 22
		// bytes further on.
		pos = sizePos + sizeof(size_t) + size;
	}
}

// Gives the total bytes of one record, which calldata_set_data cuts out when a value changes size.
// The example above gives 22.
size_t recordLength(const uint8_t *record)
{
	size_t nameSize, size;
	memcpy(&nameSize, record, sizeof(nameSize));
	memcpy(&size, record + sizeof(size_t) + nameSize, sizeof(size));
	return sizeof(size_t) + nameSize + sizeof(size_t) + size;
}

// Grows the stack to hold at least needed bytes. It doubles from the current capacity, or from 128
// when nothing is allocated; for example, capacity 0 and needed 300 go 128, 256, 512. The stack is
// left as it was when the function returns false.
bool ensureCapacity(calldata_t *data, size_t needed)
{
	if (needed <= data->capacity)
		return true;
	// A fixed buffer cannot be reallocated, so a write that does not fit fails with a logged error
	// and nothing is written.
	if (data->fixed) {
		blog(LOG_ERROR, "calldata: fixed buffer too small (%zu of %zu bytes)", needed, data->capacity);
		return false;
	}
	size_t capacity = data->capacity ? data->capacity : 128;
	while (capacity < needed)
		capacity *= 2;
	// brealloc may move the buffer, so any pointer into the old stack is stale after this.
	// calldata_set_data therefore works out its write position only after growing.
	data->stack = static_cast<uint8_t *>(brealloc(data->stack, capacity));
	data->capacity = capacity;
	return true;
}

// These signals are registered on every handler from createSignalHandler.
const char *const kSourceSignals[] = {
    "destroy", "remove", "update", "save",   "load",   "activate",   "deactivate",    "show",
    "hide",    "mute",   "volume", "enable", "rename", "filter_add", "filter_remove", "update_properties"};
// These are registered only on handlers created for scenes.
const char *const kSceneSignals[] = {"item_add",    "item_remove",   "reorder",        "refresh",    "item_visible",
				     "item_select", "item_deselect", "item_transform", "item_locked"};

} // namespace

extern "C" {

// Copies the value only when the stored size equals size exactly, so a request with a different
// width is refused rather than truncated. A stored zero-size value matches a request of 0 and
// copies nothing.
bool calldata_get_data(const calldata_t *data, const char *name, void *out, size_t size)
{
	uint8_t *record, *valueSize;
	if (!findRecord(data, name, &record, &valueSize))
		return false;
	size_t stored;
	memcpy(&stored, valueSize, sizeof(stored));
	if (stored != size)
		return false;
	if (size)
		memcpy(out, valueSize + sizeof(size_t), size);
	return true;
}

// The result points into the stack itself, so it is valid only until the next set grows or
// reshuffles the calldata. A value stored with size 0 reads back as null.
bool calldata_get_string(const calldata_t *data, const char *name, const char **str)
{
	uint8_t *record, *valueSize;
	if (!findRecord(data, name, &record, &valueSize))
		return false;
	size_t stored;
	memcpy(&stored, valueSize, sizeof(stored));
	*str = stored ? reinterpret_cast<const char *>(valueSize + sizeof(size_t)) : nullptr;
	return true;
}

void calldata_set_data(calldata_t *data, const char *name, const void *in, size_t new_size)
{
	if (!data || !name || !*name)
		return;
	// The first write to an empty calldata allocates just the terminator, so the stack always ends
	// in a zero name size before any record is appended.
	if (!data->stack) {
		if (!ensureCapacity(data, sizeof(size_t)))
			return;
		memset(data->stack, 0, sizeof(size_t));
		data->size = sizeof(size_t);
	}

	uint8_t *record, *valueSize;
	if (findRecord(data, name, &record, &valueSize)) {
		size_t stored;
		memcpy(&stored, valueSize, sizeof(stored));
		// When the size is the same, the value is overwritten in place and the record keeps its
		// position.
		if (stored == new_size) {
			if (new_size)
				memcpy(valueSize + sizeof(size_t), in, new_size);
			return;
		}
		/* a different size: drop the old record and append a new one */
		size_t length = recordLength(record);
		uint8_t *end = data->stack + data->size;
		// Moves every later record, terminator included, down over the old record. The new version
		// is then appended at the end.
		memmove(record, record + length, size_t(end - (record + length)));
		data->size -= length;
	}

	size_t nameSize = strlen(name) + 1;
	// The current size already counts the terminator. The old terminator is overwritten and a new
	// one written, so the extra bytes are just the header, name, size field and value. Example:
	// empty stack (8), name "x", 4-byte value gives 8 + 8 + 2 + 8 + 4 = 30.
	size_t needed = data->size + sizeof(size_t) + nameSize + sizeof(size_t) + new_size;
	if (!ensureCapacity(data, needed))
		return;
	uint8_t *pos = data->stack + data->size - sizeof(size_t); /* over the terminator */
	memcpy(pos, &nameSize, sizeof(size_t));
	pos += sizeof(size_t);
	memcpy(pos, name, nameSize);
	pos += nameSize;
	memcpy(pos, &new_size, sizeof(size_t));
	pos += sizeof(size_t);
	if (new_size)
		memcpy(pos, in, new_size);
	pos += new_size;
	// Writes the new terminator right after the value, which keeps size equal to the bytes in use.
	memset(pos, 0, sizeof(size_t));
	data->size = needed;
}

// Only signals present in the handler's table can be connected; unknown names are logged and
// ignored. A (callback, data) pair is stored at most once.
void signal_handler_connect(signal_handler_t *handler, const char *signal, signal_callback_t callback, void *data)
{
	if (!handler || !signal || !callback)
		return;
	signal_handler::Signal *entry = nullptr;
	{
		// The map mutex guards only the lookup. After that the entry's own recursive mutex is
		// used, so a long emit on one signal does not block lookups of other signals.
		std::lock_guard<std::mutex> lock(handler->mapMutex);
		auto it = handler->signalTable.find(signal);
		if (it != handler->signalTable.end())
			entry = it->second.get();
	}
	if (!entry) {
		blog(LOG_WARNING, "signal_handler_connect: signal '%s' not found", signal);
		return;
	}
	std::lock_guard<std::recursive_mutex> lock(entry->mutex);
	// A matching slot that was flagged during an emit is revived in place rather than appended a
	// second time.
	for (auto &slot : entry->connections) {
		if (slot.callback == callback && slot.data == data) {
			slot.disconnected = false; /* reconnected while a postponed removal was pending */
			return;
		}
	}
	entry->connections.push_back({callback, data, false});
}

void signal_handler_disconnect(signal_handler_t *handler, const char *signal, signal_callback_t callback, void *data)
{
	if (!handler || !signal)
		return;
	signal_handler::Signal *entry = nullptr;
	{
		std::lock_guard<std::mutex> lock(handler->mapMutex);
		auto it = handler->signalTable.find(signal);
		if (it != handler->signalTable.end())
			entry = it->second.get();
	}
	if (!entry)
		return;
	std::lock_guard<std::recursive_mutex> lock(entry->mutex);
	for (auto it = entry->connections.begin(); it != entry->connections.end(); ++it) {
		if (it->callback == callback && it->data == data) {
			// While an emit is running, the slot is only flagged, because erasing would shift the
			// vector the emit walks by index. The outermost emit erases it when it finishes.
			if (entry->emitting)
				it->disconnected = true;
			else
				entry->connections.erase(it);
			return;
		}
	}
}

// Unknown signals are ignored silently. The recursive mutex lets a callback emit or connect again
// on the same thread, and emitting counts how deep such nesting goes.
void signal_handler_signal(signal_handler_t *handler, const char *signal, calldata_t *params)
{
	if (!handler || !signal)
		return;
	signal_handler::Signal *entry = nullptr;
	{
		std::lock_guard<std::mutex> lock(handler->mapMutex);
		auto it = handler->signalTable.find(signal);
		if (it != handler->signalTable.end())
			entry = it->second.get();
	}
	if (!entry)
		return;
	std::lock_guard<std::recursive_mutex> lock(entry->mutex);
	entry->emitting++;
	/* by index: a callback may connect more connections on this thread */
	for (size_t i = 0; i < entry->connections.size(); i++) {
		// Each slot is copied because a callback that connects may reallocate connections, which
		// would leave a reference dangling.
		signal_handler::Slot slot = entry->connections[i];
		if (!slot.disconnected)
			slot.callback(slot.data, params);
	}
	// Only the outermost emit sweeps out flagged slots. Inner emits leave them in place so the
	// outer loop's indices stay valid.
	if (--entry->emitting == 0) {
		auto &connections = entry->connections;
		for (auto it = connections.begin(); it != connections.end();) {
			if (it->disconnected)
				it = connections.erase(it);
			else
				++it;
		}
	}
}

} // extern "C"

namespace standin::detail {

// The two name lists do not overlap, so a scene handler ends up with the source signals plus the
// scene signals.
std::unique_ptr<signal_handler> createSignalHandler(bool scene)
{
	auto handler = std::make_unique<signal_handler>();
	for (const char *name : kSourceSignals)
		handler->signalTable.emplace(name, std::make_unique<signal_handler::Signal>());
	if (scene) {
		for (const char *name : kSceneSignals)
			handler->signalTable.emplace(name, std::make_unique<signal_handler::Signal>());
	}
	return handler;
}

void clearSignalHandler(signal_handler *handler)
{
	std::lock_guard<std::mutex> lock(handler->mapMutex);
	for (auto &entry : handler->signalTable) {
		std::lock_guard<std::recursive_mutex> signalLock(entry.second->mutex);
		// A signal that is mid-emit only gets its slots flagged, and its emitting call erases them
		// later. Every other signal drops its connections at once.
		if (entry.second->emitting) {
			for (auto &slot : entry.second->connections)
				slot.disconnected = true;
		} else {
			entry.second->connections.clear();
		}
	}
}

} // namespace standin::detail
