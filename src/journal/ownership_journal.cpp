#include "journal/ownership_journal.h"

#include "journal/durable_file.h"
#include "base/regular_file.h"

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QtGlobal>

#include <chrono>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

namespace vt {

namespace {

std::string nativePath(const QString &path)
{
#ifdef Q_OS_WIN
	// The Win32 durable writer takes UTF-8 and widens it itself.
	const QByteArray bytes = path.toUtf8();
#else
	const QByteArray bytes = QFile::encodeName(path);
#endif
	return std::string(bytes.constData(), size_t(bytes.size()));
}

// One save of a taken record, outside the lock. Empty when it was committed whole; otherwise why
// not, in a few words.
std::string saveRecord(OwnershipJournal::Worker &worker, const QJsonObject &record)
{
	try {
		const QByteArray text = QJsonDocument(record).toJson(QJsonDocument::Compact);
		if (worker.failNext.exchange(false))
			return "injected-failure";
		// A file over the limit reads back as corrupt and would block every later start: keep the
		// last readable record on disk instead.
		if (text.size() > OwnershipJournal::kMaxFileBytes)
			return "record-too-large";
		std::string error;
		if (durableReplaceFile(nativePath(worker.path), text.constData(), size_t(text.size()), &error))
			return std::string();
		return error.empty() ? std::string("unknown-error") : error;
	} catch (...) {
		// Out of memory while serializing: the record is not saved, and the thread must not take
		// OBS down with it.
		return "out-of-memory";
	}
}

// The worker's loop; returns, with the lock held, once told to stop and nothing handed over is left
// unsaved: the last record of a clean quit (the checkpoint after an execution) must reach the disk.
void serve(const std::shared_ptr<OwnershipJournal::Worker> &worker, std::unique_lock<std::mutex> &lock)
{
	for (;;) {
		worker->cv.wait(lock, [&] { return worker->stop || worker->hasPending; });
		if (!worker->hasPending)
			return;

		// Take the newest record. The copy shares its data with the caller's record; Qt's
		// implicit sharing makes that safe across threads, since whoever modifies detaches first.
		QJsonObject record;
		record.swap(worker->pending);
		worker->hasPending = false;
		worker->writing = true;

		const std::int32_t delayMs = worker->writeDelayMs.load();
		const auto deadline =
		    std::chrono::steady_clock::now() + std::chrono::milliseconds(delayMs > 0 ? delayMs : 0);
		// Waiting releases the mutex: writes meanwhile only replace pending. A stop cuts the wait
		// short; the record is saved at once.
		worker->cv.wait_until(lock, deadline, [&] { return worker->stop; });
		const std::function<void()> hook = worker->saveHook;
		lock.unlock();

		if (hook)
			hook();
		const std::string failure = saveRecord(*worker, record);
		record = QJsonObject();

		lock.lock();
		// Published before writing is cleared: whoever sees isBusy() false then sees the failure,
		// and its reason, which is set first so that hasFailed() true always comes with one.
		if (!failure.empty() && !worker->failed) {
			worker->failureReason = failure;
			worker->failed = true;
		}
		worker->writing = false;
	}
}

void runWorker(std::shared_ptr<OwnershipJournal::Worker> worker)
{
	{
		std::unique_lock<std::mutex> lock(worker->mutex);
		serve(worker, lock);
		worker->exited = true;
	}
	// The destructor waits for this; what follows is only the return into the thread library.
	worker->cv.notify_all();
}

} // namespace

OwnershipJournal::OwnershipJournal(const QString &path) : worker_(std::make_shared<Worker>())
{
	worker_->path = path;

	if (QFileInfo::exists(path)) {
		QFile file(path);
		// Anything but a regular file where the record belongs is no record.
		if (!openRegularFile(file, QIODevice::ReadOnly) || file.size() > kMaxFileBytes) {
			corrupt_ = true;
		} else {
			// Read one byte past the limit in case the file grew since its size was taken.
			const QByteArray content = file.read(kMaxFileBytes + 1);
			QJsonParseError parseError{};
			const QJsonDocument parsed = QJsonDocument::fromJson(content, &parseError);
			if (file.error() != QFileDevice::NoError || content.size() > kMaxFileBytes ||
			    parseError.error != QJsonParseError::NoError || !parsed.isObject())
				corrupt_ = true;
			else
				document_ = parsed.object();
		}
	}

	// Saves killed mid-way (a crash, a kill at exit) leave their temporary files beside the journal;
	// no save of this journal has started yet, so every one of them is stale. Best effort: what
	// stays is only clutter.
	try {
		removeStaleTemporaryFiles(nativePath(path));
	} catch (...) {
	}

	try {
		thread_ = std::thread(runWorker, worker_);
	} catch (const std::system_error &error) {
		throw std::runtime_error(std::string("ownership journal: cannot start the worker thread: ") +
					 error.what());
	}
}

OwnershipJournal::~OwnershipJournal()
{
	std::unique_lock<std::mutex> lock(worker_->mutex);
	worker_->stop = true;
	worker_->cv.notify_all();
	const bool exited =
	    worker_->cv.wait_for(lock, std::chrono::milliseconds(kStopWaitMs), [&] { return worker_->exited; });
	lock.unlock();
	if (exited) {
		// It has left the loop and only returns now: the join is immediate, and afterwards no
		// thread of ours runs in this module, which OBS may unload next.
		thread_.join();
		return;
	}
	// Stuck on the disk. Hanging OBS's UI thread for good would be worse: the thread keeps the
	// shared state alive and ends after its save; should the module be unloaded before that, it
	// would run unloaded code, which is why this is logged.
	qWarning("ownership journal: a save still under way after %d ms is abandoned; its thread is left to "
		 "finish on its own",
		 kStopWaitMs);
	thread_.detach();
}

void OwnershipJournal::write(const QJsonObject &record)
{
	{
		std::lock_guard<std::mutex> lock(worker_->mutex);
		worker_->pending = record;
		worker_->hasPending = true;
	}
	worker_->cv.notify_all();
}

bool OwnershipJournal::isBusy() const
{
	std::lock_guard<std::mutex> lock(worker_->mutex);
	return worker_->hasPending || worker_->writing;
}

bool OwnershipJournal::hasFailed() const
{
	return worker_->failed.load();
}

QString OwnershipJournal::failureReason() const
{
	std::lock_guard<std::mutex> lock(worker_->mutex);
	return QString::fromStdString(worker_->failureReason);
}

void OwnershipJournal::setWriteDelay(int ms)
{
	worker_->writeDelayMs = ms > kMaxWriteDelayMs ? kMaxWriteDelayMs : ms < 0 ? 0 : ms;
}

void OwnershipJournal::failNextWrite()
{
	worker_->failNext = true;
}

void OwnershipJournal::setSaveHook(std::function<void()> hook)
{
	std::lock_guard<std::mutex> lock(worker_->mutex);
	worker_->saveHook = std::move(hook);
}

} // namespace vt
