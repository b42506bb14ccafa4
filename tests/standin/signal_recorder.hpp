/* Test helper: records the signals a source emits, with the thread each one arrived on. */
#pragma once

#include <obs-standin.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Each watched signal gets its own connected Binding, and every emission appends one Call under
// m_mutex. Signals raised on the graphics thread and on the test thread therefore land in one list
// in arrival order, and the accessors below read that list.
class SignalRecorder {
public:
	struct Call {
		std::string signal;
		std::thread::id thread;
		bool onGraphicsThread;
		void *item;
		void *scene;
	};

	SignalRecorder() = default;
	// Copying is deleted because each Binding stores the recorder's own address, which record
	// dereferences at every emission.
	SignalRecorder(const SignalRecorder &) = delete;
	SignalRecorder &operator=(const SignalRecorder &) = delete;

	~SignalRecorder()
	{
		for (auto &binding : m_bindings) {
			// The binding's weak reference is used because the test may already have released or
			// removed the source. A null result means there is no longer a signal handler to
			// disconnect from.
			obs_source_t *source = obs_weak_source_get_source(binding->weak);
			if (source) {
				signal_handler_disconnect(obs_source_get_signal_handler(source),
							  binding->signal.c_str(), &SignalRecorder::record,
							  binding.get());
				obs_source_release(source);
			} else {
				/* gone: let a pending "destroy" be delivered before the binding goes away */
				standin::drainDestruction();
			}
			// Each binding took its own weak reference in watch, so it is released here whether or
			// not the source survived.
			obs_weak_source_release(binding->weak);
		}
	}

	// Each name gets a separate binding and connection. Watching "item_add" and "item_transform"
	// together records both kinds in one call list, and watching the same name twice records each
	// emission twice.
	void watch(obs_source_t *source, std::initializer_list<const char *> names)
	{
		for (const char *signal : names) {
			auto binding = std::make_unique<Binding>();
			binding->recorder = this;
			binding->signal = signal;
			binding->weak = obs_source_get_weak_source(source);
			signal_handler_connect(obs_source_get_signal_handler(source), signal, &SignalRecorder::record,
					       binding.get());
			m_bindings.push_back(std::move(binding));
		}
	}

	// Returns a copy taken under the lock, so a test can iterate it while emissions on another
	// thread keep appending.
	std::vector<Call> calls() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_calls;
	}

	// Counts by exact string match over all recorded calls, for example 1 when a scene emitted
	// "reorder" once.
	int count(const std::string &signal) const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		int n = 0;
		for (const Call &call : m_calls)
			n += call.signal == signal;
		return n;
	}

	std::vector<std::string> names() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		std::vector<std::string> result;
		for (const Call &call : m_calls)
			result.push_back(call.signal);
		return result;
	}

	void clear()
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_calls.clear();
	}

private:
	struct Binding {
		SignalRecorder *recorder;
		std::string signal;
		obs_weak_source_t *weak;
	};

	// Runs on whichever thread emits, so the thread id and the graphics-thread flag describe the
	// emitter. "item" and "scene" are read from the calldata; the reorder test shows item staying
	// null for a signal that carries only the scene.
	static void record(void *data, calldata_t *cd)
	{
		auto *binding = static_cast<Binding *>(data);
		Call call{binding->signal, std::this_thread::get_id(), standin::isGraphicsThread(),
			  calldata_ptr(cd, "item"), calldata_ptr(cd, "scene")};
		std::lock_guard<std::mutex> lock(binding->recorder->m_mutex);
		binding->recorder->m_calls.push_back(call);
	}

	mutable std::mutex m_mutex;
	std::vector<Call> m_calls;
	// unique_ptr keeps each Binding at a fixed address while the vector grows, since that address
	// was handed to signal_handler_connect as the callback data.
	std::vector<std::unique_ptr<Binding>> m_bindings;
};

/* Owns one strong source reference for the length of a test. */
struct SourceRef {
	obs_source_t *source = nullptr;
	explicit SourceRef(obs_source_t *s) : source(s) {}
	~SourceRef() { obs_source_release(source); }
	SourceRef(const SourceRef &) = delete;
	SourceRef &operator=(const SourceRef &) = delete;
	obs_source_t *get() const { return source; }
	// Hands the reference to the caller and clears the field, so this object no longer owns it.
	obs_source_t *release()
	{
		obs_source_t *s = source;
		source = nullptr;
		return s;
	}
};

struct DataRef {
	obs_data_t *data;
	// With no argument a new data object is created and owned, which is how the tests build fresh
	// settings.
	explicit DataRef(obs_data_t *d = obs_data_create()) : data(d) {}
	~DataRef() { obs_data_release(data); }
	DataRef(const DataRef &) = delete;
	DataRef &operator=(const DataRef &) = delete;
	obs_data_t *get() const { return data; }
};
