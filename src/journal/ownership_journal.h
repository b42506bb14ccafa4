#pragma once

// The ownership journal: native-ownership.json, which always holds the newest ownership record that
// was saved whole. The record left by the previous run is read once at construction; afterwards
// records are handed over from the OBS UI thread and saved durably by a worker thread of the
// journal's own, so the UI thread never waits for the disk (except, for a bounded time, when it
// destroys the journal; see below). It polls isBusy() and hasFailed() instead.
//
// Records are not queued: the newest one handed over wins, and the ones in between, each a complete
// snapshot, are skipped.
//
// Durability: after write(r), the first isBusy() that returns false means r (or a later record) has
// been settled, either committed or failed; a failure is published before the record stops being
// busy, so hasFailed() and failureReason() read after that isBusy() always include it. A record is
// durable only when isBusy() returned false and hasFailed(), read afterwards, is false.
//
// A record whose compact text exceeds kMaxFileBytes is a failed write: the journal never commits a
// file that it would refuse to read back as corrupt at the next start.
//
// Destruction stops the worker and joins it, so that no thread of the journal is left running in
// the module when OBS unloads it: at once while the worker waits with nothing to save, otherwise
// once the newest record handed over has been saved (a write delay is cut short; a save under way
// finishes first, and a record handed over behind it is saved next). The wait is bounded by
// kStopWaitMs: a save stuck on the disk for longer is abandoned with a warning in the log, its thread
// detached; it holds its own reference to the shared Worker state and ends after its saves.

#include <QJsonObject>
#include <QString>
#include <QtGlobal>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace vt {

class OwnershipJournal {
public:
	static constexpr qint64 kMaxFileBytes = 1048576;
	static constexpr int kMaxWriteDelayMs = 4000;
	// How long the destructor waits for a save under way to finish.
	static constexpr int kStopWaitMs = 2000;

	// Loads the file at path (absent: empty document, not corrupt; unreadable, over kMaxFileBytes,
	// not JSON, or not one JSON object: empty document, corrupt), removes the temporary files that
	// saves killed mid-way left beside it (removeStaleTemporaryFiles in durable_file.h), then
	// starts the worker thread. Throws std::runtime_error if the thread cannot be started.
	explicit OwnershipJournal(const QString &path);
	// Tells the worker to stop, wakes it, and joins it; waits at most kStopWaitMs for the saves
	// still due (see above).
	~OwnershipJournal();
	OwnershipJournal(const OwnershipJournal &) = delete;
	OwnershipJournal &operator=(const OwnershipJournal &) = delete;

	// The record read at construction; it never changes afterwards.
	const QJsonObject &document() const { return document_; }
	bool isCorrupt() const { return corrupt_; }

	// Hands the record to the worker, replacing one that it has not taken yet. Never touches the
	// disk on the caller's thread.
	void write(const QJsonObject &record);
	// True while a record is waiting to be taken or being saved.
	bool isBusy() const;
	// Latched by the first failed save, for the life of the journal.
	bool hasFailed() const;
	// Why the first failed save failed; empty while hasFailed() is false, and set together with it
	// (a hasFailed() that returned true is always followed by a non-empty reason), then unchanged
	// for the life of the journal. One of "record-too-large" (over kMaxFileBytes),
	// "injected-failure" (failNextWrite), "out-of-memory", or the durable writer's text for a disk
	// failure: the step and the system's error, e.g. "replace target: Permission denied (errno 13)".
	QString failureReason() const;

	// Fault injection: a wait before each save, clamped to 0..kMaxWriteDelayMs.
	void setWriteDelay(int ms);
	// Fault injection: the next save fails without touching the file.
	void failNextWrite();
	// Test seam: runs on the worker thread at the start of each save, after the write delay and
	// before the file is touched; a hook that blocks plays a slow disk.
	void setSaveHook(std::function<void()> hook);

	struct Worker;

private:
	QJsonObject document_;
	bool corrupt_ = false;
	std::shared_ptr<Worker> worker_;
	std::thread thread_;
};

// State shared by the journal and its worker thread.
struct OwnershipJournal::Worker {
	QString path;
	QJsonObject pending;
	std::mutex mutex;
	std::condition_variable cv;
	// Guarded by mutex, as are pending and hasPending.
	bool stop = false;
	bool hasPending = false;
	// Set once, by the first failed save, just before failed.
	std::string failureReason;
	std::function<void()> saveHook;
	// Set by the worker thread as it leaves its loop, for the destructor.
	bool exited = false;
	// Set and cleared only with mutex held, so that isBusy() sees it together with hasPending.
	std::atomic<bool> writing{false};
	std::atomic<bool> failed{false};
	std::atomic<bool> failNext{false};
	std::atomic<std::int32_t> writeDelayMs{0};
};

} // namespace vt
