// What a power loss during one save of the ownership journal can leave on disk. One real save of a
// new record runs through recording DurableFileOps; every state that a crash after any prefix of its
// steps could leave is then built in a directory of its own and read with the journal's own load.
// Each must give the previous record or the new one (never a corrupt, empty or missing journal), and
// the new one once the save has returned. The same is done for the save without its fsync of the file,
// without its fsync of the directory, and with another directory flushed in place of the journal's,
// which must each let some state fail: otherwise the model would be too kind to show anything.
//
// Persistence model: the weakest one a POSIX file system may have. Nothing is assumed of a particular
// file system's ordering (not ext4's data=ordered, not its flush of a renamed file's data):
// - A file's writes since its last fsync may be lost, whole or in part: it may persist as it was at
//   that fsync (empty for a new file), with only some of those writes, cut inside a write, or at its
//   new length filled with zeros (the size reached the disk, the data did not).
// - A directory operation (create, rename, unlink) since the directory's last fsync may be lost, each
//   independently of the others and of every file's data: a rename may persist while the data of the
//   file it moves does not.
// - A directory operation persists whole or not at all: a rename never leaves both names or neither.
//   Every journaling file system gives this, and no atomic replacement can be made without it.
// - fsync of a file makes its data durable, not its name; fsync of a directory makes the entries
//   made before it durable, not any file's data.
// - Permission bits are left out: the load reads the file as its owner whatever its mode.

#include "journal/durable_file.h"
#include "journal/durable_file_ops.h"
#include "journal/ownership_journal.h"
#include "journal_files.h"
#include "recovery_samples.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include <map>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>

using vt::test::writeBytes;

namespace {

const char *const kFileName = "native-ownership.json";

// What a directory step acts on: the save's own directory, or any other one.
constexpr int kSaveDirectory = -1;
constexpr int kOtherDirectory = -2;

// One file-system step of the save. Files are told apart by an identity of their own, like inodes,
// since a rename gives the same file another name.
struct Step {
	enum Kind { Create, Write, SetMode, SyncFile, Close, Rename, OpenDirectory, SyncDirectory, Unlink };
	Kind kind;
	int file = kSaveDirectory; // the file written, flushed, created or moved; < 0 for a directory
	std::string name;          // the entry created, removed or renamed; a directory's path
	std::string to;            // the name a rename moves to
	qint64 offset = 0;         // where a write starts
	QByteArray bytes;          // what a write writes

	QString text() const
	{
		const QString entry = QString::fromStdString(name);
		switch (kind) {
		case Create:
			return "create " + entry;
		case Write:
			return QString("write %1 bytes at %2 of file %3").arg(bytes.size()).arg(offset).arg(file);
		case SetMode:
			return QString("chmod file %1").arg(file);
		case SyncFile:
			return QString("fsync file %1").arg(file);
		case Close:
			return file >= 0 ? QString("close file %1").arg(file) : "close " + directoryText();
		case Rename:
			return "rename " + entry + " to " + QString::fromStdString(to);
		case OpenDirectory:
			return "open " + directoryText();
		case SyncDirectory:
			return "fsync " + directoryText();
		case Unlink:
			return "unlink " + entry;
		}
		return QString();
	}
	bool changesDirectory() const { return kind == Create || kind == Rename || kind == Unlink; }
	// Only a flush of the save's own directory makes its entries durable.
	bool flushesSaveDirectory() const { return kind == SyncDirectory && file == kSaveDirectory; }
	QString directoryText() const
	{
		return file == kSaveDirectory ? QString("the directory")
					      : "another directory " + QString::fromStdString(name);
	}
};

// A fault the recorder plays in the save, to show what the model catches with it: a flush left out,
// or the flush of another directory (the parent of the journal's) in place of the journal's own.
enum class LeftOut { Nothing, FileSync, DirectorySync, WrongDirectory };

// Runs each call of the save for real on its directory, and records the ones that succeed (a failed
// call changes nothing) as steps. A left-out flush reports success without flushing or being recorded,
// as a save that never made it would go on. A directory opened is told apart by what it is, not by
// the path it was asked for: only the save's own directory counts as flushed.
class RecordingOps final : public vt::DurableFileOps {
public:
	RecordingOps(const std::string &directory, LeftOut leftOut) : directory_(directory), leftOut_(leftOut)
	{
		// The previous record is file 0, already durable.
		names_[kFileName] = 0;
	}

	std::vector<Step> steps;

	int lstat(const char *path, struct stat *status) override
	{
		// A read: nothing that a crash could leave.
		return real_.lstat(path, status);
	}
	int createExclusive(const char *path, mode_t mode) override
	{
		const int fd = real_.createExclusive(path, mode);
		if (fd >= 0) {
			const int file = nextFile_++;
			open_[fd] = {file, 0};
			names_[entry(path)] = file;
			steps.push_back({Step::Create, file, entry(path)});
		}
		return fd;
	}
	ssize_t write(int fd, const void *data, size_t size) override
	{
		const ssize_t written = real_.write(fd, data, size);
		if (written > 0) {
			OpenFile &open = open_.at(fd);
			Step step{Step::Write, open.file};
			step.offset = open.offset;
			step.bytes = QByteArray(static_cast<const char *>(data), qsizetype(written));
			steps.push_back(step);
			open.offset += written;
		}
		return written;
	}
	int fchmod(int fd, mode_t mode) override
	{
		const int result = real_.fchmod(fd, mode);
		if (result == 0)
			steps.push_back({Step::SetMode, open_.at(fd).file});
		return result;
	}
	int fsync(int fd) override
	{
		const OpenFile &open = open_.at(fd);
		if ((open.file < 0 && leftOut_ == LeftOut::DirectorySync) ||
		    (open.file >= 0 && leftOut_ == LeftOut::FileSync))
			return 0;
		const int result = real_.fsync(fd);
		if (result == 0)
			steps.push_back(
			    {open.file < 0 ? Step::SyncDirectory : Step::SyncFile, open.file, open.directory});
		return result;
	}
	int close(int fd) override
	{
		const OpenFile open = open_.at(fd);
		open_.erase(fd);
		// Recorded whatever close says: the descriptor is gone either way.
		steps.push_back({Step::Close, open.file, open.directory});
		return real_.close(fd);
	}
	int rename(const char *from, const char *to) override
	{
		const int result = real_.rename(from, to);
		if (result == 0) {
			Step step{Step::Rename, names_.at(entry(from)), entry(from)};
			step.to = entry(to);
			names_[step.to] = step.file;
			names_.erase(step.name);
			steps.push_back(step);
		}
		return result;
	}
	int openDirectory(const char *path) override
	{
		const std::string opened = leftOut_ == LeftOut::WrongDirectory ? parentOf(path) : std::string(path);
		const int fd = real_.openDirectory(opened.c_str());
		if (fd >= 0) {
			const int directory = isSaveDirectory(fd) ? kSaveDirectory : kOtherDirectory;
			open_[fd] = {directory, 0, opened};
			steps.push_back({Step::OpenDirectory, directory, opened});
		}
		return fd;
	}
	int unlink(const char *path) override
	{
		const int result = real_.unlink(path);
		if (result == 0) {
			steps.push_back({Step::Unlink, names_.at(entry(path)), entry(path)});
			names_.erase(entry(path));
		}
		return result;
	}

private:
	struct OpenFile {
		int file;
		qint64 offset;
		std::string directory; // the path a directory was opened by
	};

	// The same directory as the save's, by device and inode, whatever path named it.
	bool isSaveDirectory(int fd) const
	{
		struct stat opened {};
		struct stat save {};
		return ::fstat(fd, &opened) == 0 && ::stat(directory_.c_str(), &save) == 0 &&
		       opened.st_dev == save.st_dev && opened.st_ino == save.st_ino;
	}

	static std::string parentOf(const std::string &path)
	{
		const size_t slash = path.find_last_of('/');
		return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
	}

	// The entry's name in the save's directory, which is the only one it may touch.
	std::string entry(const char *path) const
	{
		const std::string full(path);
		if (full.compare(0, directory_.size() + 1, directory_ + "/") != 0)
			qFatal("the save touched %s outside its directory", path);
		return full.substr(directory_.size() + 1);
	}

	vt::DurableFileOps &real_ = vt::systemFileOps();
	const std::string directory_;
	const LeftOut leftOut_;
	std::map<int, OpenFile> open_;
	std::map<std::string, int> names_;
	int nextFile_ = 1;
};

// A directory as a crash leaves it: each entry's content.
using Disk = std::map<std::string, QByteArray>;

struct CrashState {
	Disk disk;
	bool saveReturned; // the crash came after the save had returned, so the new record must be there
	QString how;
};

void applyWrite(QByteArray &content, qint64 offset, const QByteArray &bytes)
{
	if (content.size() < offset + bytes.size())
		content.append(QByteArray(offset + bytes.size() - content.size(), '\0'));
	content.replace(offset, bytes.size(), bytes);
}

// Every content that a file may have after the crash: what its last fsync made durable, and what its
// later writes may have added to that.
std::vector<std::pair<QByteArray, QString>> fileOutcomes(const QByteArray &durable, const std::vector<Step> &pending)
{
	std::vector<std::pair<QByteArray, QString>> outcomes{{durable, "its unflushed writes lost"}};
	if (pending.empty())
		return outcomes;
	QByteArray content = durable;
	QByteArray zeros = durable;
	for (size_t i = 0; i < pending.size(); ++i) {
		const Step &write = pending[i];
		QByteArray cut = content;
		applyWrite(cut, write.offset, write.bytes.left(write.bytes.size() / 2));
		outcomes.emplace_back(cut, QString("cut inside its unflushed write %1").arg(i + 1));
		applyWrite(content, write.offset, write.bytes);
		outcomes.emplace_back(content, i + 1 == pending.size()
						   ? QString("all its unflushed writes kept")
						   : QString("its first %1 unflushed writes kept").arg(i + 1));
		applyWrite(zeros, write.offset, QByteArray(write.bytes.size(), '\0'));
	}
	outcomes.emplace_back(zeros, "at its new length, zero-filled");
	return outcomes;
}

// Every state that a crash after each prefix of the steps may leave, starting from a directory that
// holds only the previous record, durable. States that look alike at one crash point count once.
std::vector<CrashState> crashStates(const std::vector<Step> &steps, const QByteArray &previous)
{
	std::vector<CrashState> states;
	for (size_t done = 0; done <= steps.size(); ++done) {
		const QString when = done == 0 ? QString("before the save")
				     : done == steps.size()
					 ? QString("after the save returned")
					 : QString("after step %1 (%2)").arg(done).arg(steps[done - 1].text());

		// The directory as its last fsync left it, and the entry changes made since.
		size_t directoryFlushed = 0;
		for (size_t i = 0; i < done; ++i) {
			if (steps[i].flushesSaveDirectory())
				directoryFlushed = i + 1;
		}
		std::map<std::string, int> durableNames{{kFileName, 0}};
		std::vector<const Step *> pendingEntries;
		auto applyEntry = [](std::map<std::string, int> &names, const Step &step) {
			if (step.kind == Step::Create)
				names[step.name] = step.file;
			else if (step.kind == Step::Unlink)
				names.erase(step.name);
			else if (step.kind == Step::Rename) {
				// The moved file, whether or not the entry it came from persisted.
				names.erase(step.name);
				names[step.to] = step.file;
			}
		};
		for (size_t i = 0; i < done; ++i) {
			if (!steps[i].changesDirectory())
				continue;
			if (i < directoryFlushed)
				applyEntry(durableNames, steps[i]);
			else
				pendingEntries.push_back(&steps[i]);
		}

		// Each file's content as its last fsync left it, and its writes since.
		std::map<int, QByteArray> durableData{{0, previous}};
		std::map<int, std::vector<Step>> pendingWrites;
		for (size_t i = 0; i < done; ++i) {
			const Step &step = steps[i];
			if (step.kind == Step::Write)
				pendingWrites[step.file].push_back(step);
			else if (step.kind == Step::SyncFile) {
				for (const Step &write : pendingWrites[step.file])
					applyWrite(durableData[step.file], write.offset, write.bytes);
				pendingWrites[step.file].clear();
			}
		}

		std::set<Disk> seen;
		for (unsigned kept = 0; kept < (1u << pendingEntries.size()); ++kept) {
			std::map<std::string, int> names = durableNames;
			QStringList lost;
			for (size_t i = 0; i < pendingEntries.size(); ++i) {
				if (kept & (1u << i))
					applyEntry(names, *pendingEntries[i]);
				else
					lost.append(pendingEntries[i]->text());
			}
			// Every combination of the outcomes of the files that have a name; a file with two names
			// would show the same content under both.
			std::map<int, std::vector<std::pair<QByteArray, QString>>> choices;
			for (const auto &[name, file] : names)
				choices.emplace(file, fileOutcomes(durableData[file], pendingWrites[file]));
			std::map<int, size_t> pick;
			for (const auto &choice : choices)
				pick[choice.first] = 0;
			for (;;) {
				CrashState state{{}, done == steps.size(), when};
				if (!lost.isEmpty())
					state.how += "; lost: " + lost.join(", ");
				for (const auto &[name, file] : names) {
					const auto &outcomes = choices.at(file);
					state.disk[name] = outcomes[pick[file]].first;
					if (outcomes.size() > 1)
						state.how += QString("; %1 %2").arg(QString::fromStdString(name),
										    outcomes[pick[file]].second);
				}
				if (seen.insert(state.disk).second)
					states.push_back(state);
				// The next combination, counting through each file's outcomes in turn.
				auto next = pick.begin();
				while (next != pick.end() && ++next->second == choices.at(next->first).size())
					(next++)->second = 0;
				if (next == pick.end())
					break;
			}
		}
	}
	return states;
}

// Builds the state in a directory of its own and reads it as the plug-in does at start. Empty when the
// load gives an acceptable record; otherwise what went wrong.
QString loadFailure(const QString &directory, const CrashState &state, const QJsonObject &previous,
		    const QJsonObject &next)
{
	if (!QDir().mkpath(directory))
		return "cannot make " + directory;
	for (const auto &[name, content] : state.disk) {
		if (!writeBytes(directory + "/" + QString::fromStdString(name), content))
			return "cannot write " + QString::fromStdString(name);
	}
	const vt::OwnershipJournal journal(directory + "/" + kFileName);
	if (journal.isCorrupt())
		return "the journal loads as corrupt";
	if (journal.document().isEmpty())
		return "the journal loads empty: no record";
	if (journal.document() == previous && state.saveReturned)
		return "the previous record came back although the save had returned";
	if (journal.document() != previous && journal.document() != next)
		return "the journal loads a record that was never saved";
	// The load also clears away what the interrupted save left beside the journal.
	if (QDir(directory).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot) != QStringList{kFileName})
		return "a temporary file stays after the load";
	return QString();
}

} // namespace

Q_DECLARE_METATYPE(LeftOut)

class TestPowerLoss : public QObject {
	Q_OBJECT

private slots:
	void crashAnywhereInASaveLeavesAWholeRecord_data();
	void crashAnywhereInASaveLeavesAWholeRecord();
};

void TestPowerLoss::crashAnywhereInASaveLeavesAWholeRecord_data()
{
	QTest::addColumn<LeftOut>("leftOut");

	QTest::newRow("the save as it is") << LeftOut::Nothing;
	QTest::newRow("without the fsync of the file") << LeftOut::FileSync;
	QTest::newRow("without the fsync of the directory") << LeftOut::DirectorySync;
	QTest::newRow("with another directory flushed") << LeftOut::WrongDirectory;
}

void TestPowerLoss::crashAnywhereInASaveLeavesAWholeRecord()
{
	QFETCH(LeftOut, leftOut);

	// A record as the ownership state writes it, and the next one: a later epoch with a proposal
	// prepared.
	const QJsonObject previous = vt::test::sampleRecord();
	const QJsonObject next =
	    vt::test::patched(previous, QJsonObject{{"epoch", 8}, {"prepared", vt::test::nightPhase("closed")}});
	// The journal's own serialization (OwnershipJournal's save).
	const QByteArray previousText = QJsonDocument(previous).toJson(QJsonDocument::Compact);
	const QByteArray nextText = QJsonDocument(next).toJson(QJsonDocument::Compact);

	QTemporaryDir root;
	QVERIFY(root.isValid());
	const QString saveDirectory = root.filePath("save");
	QVERIFY(QDir().mkpath(saveDirectory));
	const std::string savePath = QFile::encodeName(saveDirectory + "/" + kFileName).toStdString();
	QVERIFY(vt::durableReplaceFile(savePath, previousText.constData(), size_t(previousText.size())));

	RecordingOps ops(QFile::encodeName(saveDirectory).toStdString(), leftOut);
	std::string error;
	QVERIFY2(vt::durableReplaceFile(ops, savePath, nextText.constData(), size_t(nextText.size()), &error),
		 error.c_str());

	const std::vector<CrashState> states = crashStates(ops.steps, previousText);
	QStringList failures;
	for (size_t i = 0; i < states.size(); ++i) {
		const QString failure =
		    loadFailure(root.filePath(QString("state-%1").arg(i)), states[i], previous, next);
		if (!failure.isEmpty())
			failures.append(failure + ": crash " + states[i].how);
	}
	QStringList sequence;
	for (const Step &step : ops.steps)
		sequence.append(step.text());
	qInfo("%zu steps (%s); %zu crash states, %lld of them fail", ops.steps.size(), qPrintable(sequence.join(", ")),
	      states.size(), qlonglong(failures.size()));
	if (!failures.isEmpty())
		qInfo("the first that fails: %s", qPrintable(failures.first()));

	if (leftOut == LeftOut::Nothing)
		QVERIFY2(failures.isEmpty(), qPrintable(failures.join("\n")));
	else
		QVERIFY2(!failures.isEmpty(), "no crash state shows that the left-out flush matters");
}

QTEST_GUILESS_MAIN(TestPowerLoss)
#include "test_power_loss.moc"
