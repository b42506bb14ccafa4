/* libobs' allocator entry points and blog, with every line captured for the tests. */
#include "internal.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct LogState {
	std::mutex mutex;
	std::vector<standin::LogLine> lines;
	std::function<void(int, const std::string &)> handler;
};

LogState &logState()
{
	static LogState *state = new LogState; /* lives until exit: blog may run from any thread then */
	return *state;
}

const char *levelName(int level)
{
	switch (level) {
	case LOG_ERROR:
		return "error";
	case LOG_WARNING:
		return "warning";
	case LOG_INFO:
		return "info";
	default:
		return "debug";
	}
}

} // namespace

extern "C" {

// Allocation failure aborts the process, so callers never receive null and never check for it.
void *bmalloc(size_t size)
{
	/* libobs never returns null for a zero size either */
	void *mem = malloc(size ? size : 1);
	if (!mem)
		abort();
	return mem;
}

void *brealloc(void *ptr, size_t size)
{
	// A zero size also becomes one byte, so the block is resized rather than freed and a pointer
	// always comes back.
	void *mem = realloc(ptr, size ? size : 1);
	if (!mem)
		abort();
	return mem;
}

void bfree(void *ptr)
{
	free(ptr);
}

void *bmemdup(const void *ptr, size_t size)
{
	// For size 0 this still returns bmalloc's one-byte block and ptr is never read.
	void *mem = bmalloc(size);
	if (size)
		memcpy(mem, ptr, size);
	return mem;
}

void blog(int log_level, const char *format, ...)
{
	va_list args;
	va_start(args, format);
	va_list copy;
	va_copy(copy, args);
	// The first pass only measures, using a copy because a va_list consumed by one vsnprintf
	// cannot be reused. The second writes into the string's own buffer, with length + 1 leaving
	// room for the terminator std::string already keeps. A negative length from a bad format gives
	// an empty message.
	int length = vsnprintf(nullptr, 0, format, copy);
	va_end(copy);
	std::string message(length > 0 ? size_t(length) : 0, '\0');
	if (length > 0)
		vsnprintf(message.data(), size_t(length) + 1, format, args);
	va_end(args);

	// The handler is copied under the mutex and called after it is released, so a handler that
	// logs again or calls setLogHandler cannot deadlock on the mutex.
	std::function<void(int, const std::string &)> handler;
	{
		LogState &state = logState();
		std::lock_guard<std::mutex> lock(state.mutex);
		state.lines.push_back({log_level, message});
		handler = state.handler;
	}
	// Echoing to stderr depends only on whether the variable is set, not on its value.
	if (getenv("VT_STANDIN_LOG_STDERR"))
		fprintf(stderr, "[obs %s] %s\n", levelName(log_level), message.c_str());
	if (handler)
		handler(log_level, message);
}

} // extern "C"

namespace standin {

void setLogHandler(std::function<void(int level, const std::string &message)> handler)
{
	LogState &state = logState();
	std::lock_guard<std::mutex> lock(state.mutex);
	state.handler = std::move(handler);
}

std::vector<LogLine> logLines()
{
	LogState &state = logState();
	std::lock_guard<std::mutex> lock(state.mutex);
	return state.lines;
}

void clearLog()
{
	LogState &state = logState();
	std::lock_guard<std::mutex> lock(state.mutex);
	state.lines.clear();
}

namespace detail {

// Unlike clearLog, this also drops the handler, so a handler installed before reset() sees nothing
// afterwards.
void resetLog()
{
	LogState &state = logState();
	std::lock_guard<std::mutex> lock(state.mutex);
	state.lines.clear();
	state.handler = nullptr;
}

} // namespace detail
} // namespace standin
