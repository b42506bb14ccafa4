/* Shared internals of the OBS stand-in: the object layouts, the global tables and the helpers
 * the API files call into each other with.
 *
 * Locking rules (keep them, or threads deadlock):
 *   - Core::mutex (recursive) guards the tables. It may be taken while holding a scene mutex or
 *     nothing, never while holding a source mutex.
 *   - obs_source::mutex guards name, filters and the type data's size; a leaf apart from the
 *     global mutex taken before it.
 *   - obs_scene::mutex guards the item list. Held, like libobs, while item_remove and the deferred
 *     item_transform are emitted and while obs_scene_enum_items runs its callback. Item and source
 *     references are dropped after letting go of it.
 *   - Core::allocMutex and obs_scene_item::fields are leaves.
 *   - No other lock is held while a signal or a frontend callback runs. */
#pragma once

/* The standin:: controls are the library's exported C++ interface; everything else is hidden. */
#pragma GCC visibility push(default)
#include "obs-standin.h"
#pragma GCC visibility pop

#include <QJsonObject>
#include <QJsonValue>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

/* ---- obs_data ---- */

namespace standin::detail {

struct DataValue {
	enum Kind { String, Int, Double, Bool, Json } kind = String;
	std::string text;
	long long integer = 0;
	double number = 0.0;
	bool flag = false;
	QJsonValue json; /* nested objects and arrays from a loaded file, kept as they were */
};

} // namespace standin::detail

struct obs_data {
	std::atomic<long> refs{1};
	mutable std::recursive_mutex mutex;
	std::map<std::string, standin::detail::DataValue> user;
	std::map<std::string, standin::detail::DataValue> defaults;
};

/* ---- signals ---- */

struct signal_handler {
	struct Slot {
		signal_callback_t callback;
		void *data;
		bool disconnected;
	};
	struct Signal {
		std::recursive_mutex mutex; /* held for the whole emission loop */
		std::vector<Slot> connections;
		int emitting = 0;
	};
	std::mutex mapMutex;
	std::map<std::string, std::unique_ptr<Signal>> signalTable;
};

/* ---- properties ---- */

struct obs_property {
	std::string name;
	bool isButton = false;
	obs_property_clicked_t clicked = nullptr;
	obs_properties_t *parent = nullptr;
	std::unique_ptr<obs_properties> group;
};

struct obs_properties {
	std::vector<std::unique_ptr<obs_property>> list;
};

/* ---- sources ---- */

namespace standin::detail {

struct SourceType {
	const char *id;
	obs_source_type type;
	uint32_t flags;
	void (*defaults)(obs_data_t *settings);
	/* The type's update callback (also run once at creation); null when the type has none. */
	void (*update)(obs_source_t *source);
	obs_properties_t *(*properties)();
};

const SourceType *findSourceType(const char *id);

/* The implementation data a known type's create callback would allocate. */
struct TypeData {
	std::atomic<uint32_t> width{0};
	std::atomic<uint32_t> height{0};
	std::atomic<int> refreshPresses{0};
};

} // namespace standin::detail

struct obs_weak_source {
	std::atomic<long> strong{1};
	std::atomic<long> weak{1}; /* the source itself holds one until it is freed */
	obs_source_t *source = nullptr;
};

struct obs_scene;

struct obs_source {
	/* What obs_property_button_clicked hands to a button callback, as libobs' context data. */
	void *contextData = nullptr;

	obs_weak_source_t *control = nullptr;
	const standin::detail::SourceType *type = nullptr; /* null for an unknown id */
	std::string id;
	std::string uuid;
	obs_source_type kind = OBS_SOURCE_TYPE_INPUT;
	uint32_t flags = 0;
	bool isPrivate = false;

	mutable std::recursive_mutex mutex;
	std::deque<std::string> names;       /* back() is the name; old name pointers stay valid until destruction */
	std::vector<obs_source_t *> filters; /* index 0 is the newest */
	obs_source_t *filterParent = nullptr;

	obs_data_t *settings = nullptr;
	obs_data_t *privateSettings = nullptr;
	std::unique_ptr<signal_handler> signalHandler;

	std::atomic<bool> muted{false};
	std::atomic<bool> enabled{true};
	std::atomic<bool> removed{false};
	std::atomic<bool> pendingUpdate{false};
	std::atomic<float> volume{1.0f};

	std::unique_ptr<standin::detail::TypeData> typeData;
	std::unique_ptr<obs_scene> scene;
};

/* ---- scenes ---- */

struct obs_scene {
	obs_source_t *source = nullptr;
	std::recursive_mutex mutex;
	std::vector<obs_sceneitem_t *> items; /* bottom (index 0) to top */
	int64_t lastItemId = 0;
};

struct obs_scene_item {
	std::atomic<long> refs{1}; /* one is the scene's */
	std::atomic<obs_scene_t *> parent{nullptr};
	obs_source_t *source = nullptr;
	int64_t id = 0;
	obs_data_t *privateSettings = nullptr;
	std::atomic<bool> removed{false};
	std::atomic<bool> pendingTransform{false};

	mutable std::mutex fields;
	bool visible = true;
	obs_transform_info info{};
	obs_sceneitem_crop crop{};
	uint32_t lastWidth = 0; /* source size at the last transform computation */
	uint32_t lastHeight = 0;
};

struct obs_module {
	std::string binaryPath;
	std::string name;
	std::string dataDir;
	void *handle = nullptr;
	bool (*load)() = nullptr;
	void (*unload)() = nullptr;
	bool loaded = false;
	bool unloaded = false;
};

namespace standin::detail {

using RecursiveLock = std::unique_lock<std::recursive_mutex>;

/* A thread of the stand-in's own with a stop flag and a condition variable; the derived class says
 * what it runs. start and stop are called from the thread that owns the object. */
class WorkerThread {
public:
	virtual ~WorkerThread() = default;
	void start();
	void stop();
	bool isCurrent() const;

protected:
	virtual void loop() = 0;
	/* Whether the thread runs; call with m_mutex held. */
	bool runningLocked() const { return m_thread.joinable(); }
	std::mutex m_mutex;
	std::condition_variable m_cv;
	bool m_stop = false;

private:
	std::thread m_thread;
	std::thread::id m_id;
};

/* A worker thread that runs frames: on request (runFrame) and, when a rate is set, on a timer. */
class GraphicsThread : public WorkerThread {
public:
	void setFrameRate(int fps);
	void runFrame();
	void waitIdle();

private:
	void loop() override;
	uint64_t m_requested = 0;
	uint64_t m_served = 0;
	int m_fps = 0;
	bool m_inFrame = false;
};

/* libobs' destruction task thread: "destroy" signals and the teardown of released sources. */
class DestructionThread : public WorkerThread {
public:
	void push(obs_source_t *source);
	void drain();

private:
	void loop() override;
	std::deque<obs_source_t *> m_queue;
	bool m_busy = false;
};

struct Core {
	std::recursive_mutex mutex;

	/* Tables: live sources (creation order), by uuid, the main canvas's scenes (each holding a
	 * ref) and the inputs a loaded collection holds. */
	std::vector<obs_source_t *> sources;
	std::unordered_map<std::string, obs_source_t *> byUuid;
	std::vector<obs_source_t *> canvas;
	std::vector<obs_source_t *> collectionRefs;

	/* Everything allocated and not yet freed, so reset() can drop leftovers. Sources are under
	 * the global mutex; weak controls and items under allocMutex, a leaf that is safe to take
	 * while a scene mutex is held. */
	std::set<obs_source_t *> allocatedSources;
	std::mutex allocMutex;
	std::set<obs_weak_source_t *> allocatedControls;
	std::set<obs_sceneitem_t *> allocatedItems;

	/* read while rendering, under scene mutexes, so not behind the global mutex */
	std::atomic<uint32_t> videoWidth{1280};
	std::atomic<uint32_t> videoHeight{720};
	bool videoInitialized = true;
	std::deque<std::string> versions{"32.1.2"}; /* back() is current; handed-out pointers stay valid */
	std::string configRoot;
	std::vector<std::unique_ptr<obs_module>> modules;

	/* Bumped by reset() so that queued work from before it is dropped. */
	std::atomic<uint64_t> generation{0};

	GraphicsThread graphics;
	DestructionThread destruction;
};

Core &core();

/* calldata owned for the length of one emission. */
struct CallData {
	calldata_t data;
	CallData() { calldata_init(&data); }
	~CallData() { calldata_free(&data); }
	CallData(const CallData &) = delete;
	CallData &operator=(const CallData &) = delete;
	calldata_t *get() { return &data; }
};

/* data.cpp */
void dataApply(obs_data_t *target, obs_data_t *source);
void dataSetDefaultInt(obs_data_t *data, const char *name, long long val);
void dataSetDefaultDouble(obs_data_t *data, const char *name, double val);
void dataSetDefaultBool(obs_data_t *data, const char *name, bool val);
void dataSetDefaultString(obs_data_t *data, const char *name, const char *val);
QJsonObject dataToJson(obs_data_t *data);
obs_data_t *dataFromJson(const QJsonObject &object);
void dataReplace(obs_data_t *target, const QJsonObject &object);

/* calldata_signals.cpp */
std::unique_ptr<signal_handler> createSignalHandler(bool scene);
void clearSignalHandler(signal_handler *handler);

/* properties.cpp */
obs_properties_t *propertiesCreate();
obs_property_t *propertiesAddButton(obs_properties_t *props, const char *name, obs_property_clicked_t clicked);
obs_property_t *propertiesAdd(obs_properties_t *props, const char *name);

/* sources.cpp */
obs_source_t *createSource(const char *id, const char *name, obs_data_t *settings, const char *uuid);
void emitSourceSignal(obs_source_t *source, const char *signal, calldata_t *params);
void emitSimple(obs_source_t *source, const char *signal);
uint32_t sourceWidth(obs_source_t *source);
uint32_t sourceHeight(obs_source_t *source);
void runDeferredUpdate(obs_source_t *source);
/* Teardown on the destruction thread. */
void destroySource(obs_source_t *source);
/* reset(): free what is still allocated without signals or reference counting. */
void freeEverything();
bool isPublicInput(const obs_source_t *source);
std::string sourceName(const obs_source_t *source);

/* scenes.cpp */
std::unique_ptr<obs_scene> createSceneData(obs_source_t *source);
void renderScene(obs_scene_t *scene);
void destroySceneItems(obs_scene_t *scene);
/* Adds an item like obs_scene_add, with the id given (0 = next), and fires item_add. */
obs_sceneitem_t *sceneAdd(obs_scene_t *scene, obs_source_t *source, int64_t id);
void computeTransformNow(obs_sceneitem_t *item);
void freeItem(obs_sceneitem_t *item);

/* threads.cpp */
void runFrameWork();

/* frontend.cpp */
void resetFrontend();
void detachFrontend();
obs_source_t *frontendCurrentScene(); /* new ref or null */
void frontendSetCurrentSceneQuiet(obs_source_t *scene);
/* Runs fn on the UI (QCoreApplication) thread later; at once when there is no application. */
void queueToUi(std::function<void()> fn);
bool isUiThread();

/* memory_log.cpp */
void resetLog();

/* collection.cpp */
void resetCollectionSettings();
void removeCollectionSources();
void releaseCollectionRefs();

/* lifecycle.cpp */
void ensureThreads();

} // namespace standin::detail
