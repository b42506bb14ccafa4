// durableReplaceFile on real files: replacement, permissions, clean failures, concurrent writers,
// the clean-up of temporary files left by killed saves, and what a SIGKILL at a random moment of
// a save leaves on disk.

#include "crash_records.h"
#include "journal/durable_file.h"
#include "journal_files.h"
#include "seccomp_filter.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <csignal>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using vt::test::directoryEntries;
using vt::test::readBytes;
using vt::test::writeBytes;

namespace {

const char *const kFileName = "native-ownership.json";

// Converts with QFile::encodeName, so the std::string handed to the journal functions holds the
// path in the file system's local 8-bit encoding rather than as UTF-16 text.
std::string nativePath(const QString &path)
{
	return QFile::encodeName(path).toStdString();
}

// Wraps the pointer-and-length form of durableReplaceFile; errorText stays optional so checks that
// only need success can pass nothing.
bool replace(const QString &path, const QByteArray &bytes, std::string *errorText = nullptr)
{
	return vt::durableReplaceFile(nativePath(path), bytes.constData(), size_t(bytes.size()), errorText);
}

// Fills size bytes with a cycle of 97 values starting at seed, so contents of other lengths or
// seeds differ and a cut or mixed file never compares equal; pattern(3, 'A') gives "ABC".
QByteArray pattern(int size, char seed)
{
	QByteArray bytes(size, Qt::Uninitialized);
	for (int i = 0; i < size; ++i)
		bytes[i] = char(seed + i % 97);
	return bytes;
}

} // namespace

// Each slot works in its own QTemporaryDir, so the directory listings it compares hold only what
// the slot and durableReplaceFile created.
class TestDurableFile : public QObject {
	Q_OBJECT

private slots:
	void replacesContent_data();
	void replacesContent();
	void keepsPermissionBits();
	void relativePath();
	void failsCleanly_data();
	void failsCleanly();
	void concurrentWritersCommitWholeContent();
	void staleTemporaryFiles_data();
	void staleTemporaryFiles();
	void staleTemporaryFilesOfKilledSaves();
	void crashLeavesOneWholeRecord_data();
	void crashLeavesOneWholeRecord();
};

void TestDurableFile::replacesContent_data()
{
	QTest::addColumn<bool>("existed");
	QTest::addColumn<QByteArray>("before");
	QTest::addColumn<QByteArray>("after");

	QTest::newRow("new file") << false << QByteArray() << QByteArray(R"({"schema":1})");
	// The 64 KiB rows show that the old file's length leaves no trace: the new content is neither
	// padded nor cut to it.
	QTest::newRow("longer over shorter") << true << QByteArray("x") << pattern(65536, 'A');
	QTest::newRow("shorter over longer") << true << pattern(65536, 'A') << QByteArray("z");
	QTest::newRow("empty content") << true << QByteArray("abc") << QByteArray();
	// The explicit length of 5 is needed because the constructor without one stops at the first
	// NUL.
	QTest::newRow("bytes with NUL") << true << QByteArray("old") << QByteArray("a\0b\0c", 5);
	QTest::newRow("1 MiB") << true << QByteArray("old") << pattern(1048576, '0');
}

void TestDurableFile::replacesContent()
{
	QFETCH(bool, existed);
	QFETCH(QByteArray, before);
	QFETCH(QByteArray, after);

	QTemporaryDir dir;
	QVERIFY(dir.isValid());
	const QString path = dir.filePath(kFileName);
	if (existed)
		QVERIFY(writeBytes(path, before));

	std::string error;
	QVERIFY2(replace(path, after, &error), error.c_str());
	QCOMPARE(readBytes(path), after);
	QCOMPARE(QFileInfo(path).size(), after.size());
	// Besides content and size, the listing proves no temporary file stays beside the target after
	// a successful replace.
	QCOMPARE(directoryEntries(dir.path()), QStringList{kFileName});
}

void TestDurableFile::keepsPermissionBits()
{
	QTemporaryDir dir;
	QVERIFY(dir.isValid());
	const QString path = dir.filePath(kFileName);
	QVERIFY(writeBytes(path, "old"));
	// The odd mode lets the check at the end tell whether the replacement carried the target's
	// permission bits over to the new file.
	QCOMPARE(::chmod(QFile::encodeName(path).constData(), 0640), 0);

	QVERIFY(replace(path, "new"));
	struct stat status;
	QCOMPARE(::stat(QFile::encodeName(path).constData(), &status), 0);
	// The 07777 mask keeps the permission, setuid, setgid and sticky bits and drops the file-type
	// bits of st_mode.
	QCOMPARE(int(status.st_mode & 07777), 0640);
}

void TestDurableFile::relativePath()
{
	QTemporaryDir dir;
	QVERIFY(dir.isValid());
	// The current directory is process-wide, so it is restored right after the call and before any
	// check on the result can end the slot early.
	const QString previous = QDir::currentPath();
	QVERIFY(QDir::setCurrent(dir.path()));
	std::string error;
	// A bare file name, so its directory is the current one.
	const bool ok = vt::durableReplaceFile(kFileName, std::string("plain"), &error);
	QVERIFY(QDir::setCurrent(previous));

	QVERIFY2(ok, error.c_str());
	QCOMPARE(readBytes(dir.filePath(kFileName)), QByteArray("plain"));
	QCOMPARE(directoryEntries(dir.path()), QStringList{kFileName});
}

void TestDurableFile::failsCleanly_data()
{
	QTest::addColumn<QString>("situation");

	QTest::newRow("directory not writable") << "read-only directory";
	QTest::newRow("directory in the target's place") << "target is a directory";
	QTest::newRow("parent directory missing") << "missing parent";
}

void TestDurableFile::failsCleanly()
{
	QFETCH(QString, situation);

	QTemporaryDir dir;
	QVERIFY(dir.isValid());
	// The target sits in its own subdirectory so the read-only row changes permissions of that
	// directory only, and the final listing covers just it.
	const QString parent = dir.filePath("pilot");
	QVERIFY(QDir().mkpath(parent));
	QString path = parent + "/" + kFileName;
	QStringList expectedEntries{kFileName};

	if (situation == "read-only directory") {
		QVERIFY(writeBytes(path, "old"));
		QVERIFY(QFile::setPermissions(parent, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
		// Probes whether the read-only directory still takes new files; for root it does, so the
		// row would prove nothing and is skipped after restoring the write bit.
		if (writeBytes(parent + "/probe", "")) {
			QFile::remove(parent + "/probe");
			QFile::setPermissions(parent,
					      QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
			QSKIP("this user writes into a read-only directory (root)");
		}
	} else if (situation == "target is a directory") {
		// The target's name is taken by a non-empty directory whose content must survive the
		// failed replace.
		QVERIFY(QDir(parent).mkdir(kFileName));
		QVERIFY(writeBytes(path + "/inside", "kept"));
	} else {
		// The parent 'pilot' exists but stays empty: the replace must neither create 'missing' nor
		// leave anything else behind.
		path = parent + "/missing/" + kFileName;
		expectedEntries.clear();
	}

	std::string error;
	const bool ok = replace(path, pattern(4096, 'a'), &error);
	// Write permission comes back before any QVERIFY can end the slot, so the directory is never
	// left read-only.
	if (situation == "read-only directory")
		QVERIFY(QFile::setPermissions(parent, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
							  QFileDevice::ExeOwner));

	QVERIFY(!ok);
	QVERIFY(!error.empty());
	qInfo("%s: %s", qPrintable(situation), error.c_str());
	// Every failure leaves the parent exactly as it was, with no temporary file of the failed
	// save.
	QCOMPARE(directoryEntries(parent), expectedEntries);
	if (situation == "read-only directory")
		QCOMPARE(readBytes(path), QByteArray("old"));
	if (situation == "target is a directory")
		QCOMPARE(readBytes(path + "/inside"), QByteArray("kept"));
}

void TestDurableFile::concurrentWritersCommitWholeContent()
{
	QTemporaryDir dir;
	QVERIFY(dir.isValid());
	const QString path = dir.filePath(kFileName);
	constexpr int kWriters = 4;
	constexpr int kSavesEach = 30;

	auto content = [](int writer, int save) {
		// Lengths run from 1000 to 60999; writer 1, save 2 gives 1000 + (7717 + 262) % 60000 =
		// 8979 bytes seeded with 'B', so writers' contents differ even at equal length.
		return pattern(1000 + (writer * 7717 + save * 131) % 60000, char('A' + writer));
	};
	std::atomic<int> failures{0};
	std::vector<std::thread> writers;
	for (int writer = 0; writer < kWriters; ++writer) {
		writers.emplace_back([&, writer] {
			for (int save = 0; save < kSavesEach; ++save) {
				// Failures are only counted here, since QTest macros are used on the test thread
				// alone.
				if (!replace(path, content(writer, save)))
					++failures;
			}
		});
	}
	for (std::thread &writer : writers)
		writer.join();

	QCOMPARE(failures.load(), 0);
	const QByteArray final = readBytes(path);
	bool known = false;
	// The file must equal one of the 120 contents written whole, which rules out interleaved or
	// truncated bytes from overlapping saves.
	for (int writer = 0; writer < kWriters && !known; ++writer)
		for (int save = 0; save < kSavesEach && !known; ++save)
			known = final == content(writer, save);
	QVERIFY(known);
	QCOMPARE(directoryEntries(dir.path()), QStringList{kFileName});
}

void TestDurableFile::staleTemporaryFiles_data()
{
	QTest::addColumn<QString>("target");
	QTest::addColumn<QString>("entry"); // beside the target, or under sub/ when it starts so
	QTest::addColumn<QString>("kind");  // file, directory or symlink
	QTest::addColumn<bool>("removed");

	const QString target = kFileName;
	// The writer keeps only the first 96 bytes of a long target name in its temporary names.
	const QString longTarget = QString(120, QChar(u'n')) + ".json";
	// The prefix shared by the writer's temporary names: a dot, the target's name and ".tmp-",
	// followed by three dash-separated decimal numbers.
	const QString tmp = "." + target + ".tmp-";

	QTest::newRow("temporary file") << target << tmp + "4242-0-123456789"
					<< "file" << true;
	// The three numbers are the maxima of 32-bit unsigned, 64-bit unsigned and 64-bit signed
	// integers, so each field must be accepted at full width.
	QTest::newRow("largest numbers") << target << tmp + "4294967295-18446744073709551615-9223372036854775807"
					 << "file" << true;
	QTest::newRow("empty temporary file of a long target") << longTarget << "." + longTarget.left(96) + ".tmp-1-2-3"
							       << "file" << true;
	QTest::newRow("long target's name not cut") << longTarget << "." + longTarget + ".tmp-1-2-3"
						    << "file" << false;
	// These rows differ from a real temporary name in one respect each, and none may be removed.
	QTest::newRow("another target's") << target << ".other.json.tmp-1-2-3"
					  << "file" << false;
	QTest::newRow("a shorter target's") << target << ".native-ownership.tmp-1-2-3"
					    << "file" << false;
	QTest::newRow("no leading dot") << target << target + ".tmp-1-2-3"
					<< "file" << false;
	QTest::newRow("two numbers") << target << tmp + "1-2"
				     << "file" << false;
	QTest::newRow("four numbers") << target << tmp + "1-2-3-4"
				      << "file" << false;
	QTest::newRow("empty number") << target << tmp + "1--3"
				      << "file" << false;
	QTest::newRow("letter after the numbers") << target << tmp + "1-2-3x"
						  << "file" << false;
	QTest::newRow("negative number") << target << tmp + "-1-2-3"
					 << "file" << false;
	QTest::newRow("unrelated file") << target << "notes.txt"
					<< "file" << false;
	// Only regular files are removed; a directory or symbolic link under a matching name stays.
	QTest::newRow("directory of that name") << target << tmp + "1-2-3"
						<< "directory" << false;
	QTest::newRow("symbolic link of that name") << target << tmp + "1-2-3"
						    << "symlink" << false;
	QTest::newRow("in a subdirectory") << target << "sub/" + tmp + "1-2-3"
					   << "file" << false;
}

void TestDurableFile::staleTemporaryFiles()
{
	QFETCH(QString, target);
	QFETCH(QString, entry);
	QFETCH(QString, kind);
	QFETCH(bool, removed);

	QTemporaryDir dir;
	QVERIFY(dir.isValid());
	const QString path = dir.filePath(target);
	QVERIFY(writeBytes(path, "target"));
	// A bystander whose content must not change in any row; in the symlink row it is the link's
	// target, so removing the link must not touch it.
	QVERIFY(writeBytes(dir.filePath("elsewhere"), "elsewhere"));
	const QString entryPath = dir.filePath(entry);
	if (entry.startsWith("sub/"))
		QVERIFY(QDir(dir.path()).mkdir("sub"));
	if (kind == "file")
		QVERIFY(writeBytes(entryPath, "partial"));
	else if (kind == "directory")
		QVERIFY(QDir(dir.path()).mkdir(entry));
	else
		QVERIFY(QFile::link(dir.filePath("elsewhere"), entryPath));

	// The return value counts removed entries: one or zero here.
	QCOMPARE(vt::removeStaleTemporaryFiles(nativePath(path)), removed ? size_t(1) : size_t(0));
	// exists() follows links, so isSymLink() is asked too, to count a link left behind even if
	// what it points to were gone.
	QCOMPARE(QFileInfo::exists(entryPath) || QFileInfo(entryPath).isSymLink(), !removed);
	QCOMPARE(readBytes(path), QByteArray("target"));
	QCOMPARE(readBytes(dir.filePath("elsewhere")), QByteArray("elsewhere"));
	if (kind == "file" && !removed)
		QCOMPARE(readBytes(entryPath), QByteArray("partial"));
}

void TestDurableFile::staleTemporaryFilesOfKilledSaves()
{
	QTemporaryDir dir;
	QVERIFY(dir.isValid());
	const QString path = dir.filePath(kFileName);
	QVERIFY(writeBytes(path, "old"));
	const std::string target = nativePath(path);

	// Saves killed at their rename, the step after which nothing is left behind: each leaves its
	// temporary file, under the name the writer really gives it.
	constexpr int kKilledSaves = 3;
	for (int save = 0; save < kKilledSaves; ++save) {
		// The child ends only through _exit or a signal, so the copy of the Qt process runs no
		// clean-up of its own.
		const pid_t child = ::fork();
		QVERIFY(child >= 0);
		if (child == 0) {
			// The filter kills the child with SIGSYS at any rename call, so the save dies after
			// writing its temporary file; exit code 2 means the filter did not install and 3 that
			// the save returned, and both fail the check below.
			const uint32_t kill = SECCOMP_RET_KILL_PROCESS;
			if (vt::test::installSyscallFilter(
				{{SYS_rename, kill}, {SYS_renameat, kill}, {SYS_renameat2, kill}}) != 0)
				::_exit(2);
			vt::durableReplaceFile(target, std::string("new"));
			::_exit(3);
		}
		int status = 0;
		QCOMPARE(::waitpid(child, &status, 0), child);
		QVERIFY2(WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS,
			 qPrintable(QString("the save was not killed at its rename: status %1").arg(status)));
	}
	// The target plus one temporary file per killed save.
	QCOMPARE(directoryEntries(dir.path()).size(), kKilledSaves + 1);

	QCOMPARE(vt::removeStaleTemporaryFiles(target), size_t(kKilledSaves));
	QCOMPARE(directoryEntries(dir.path()), QStringList{kFileName});
	QCOMPARE(readBytes(path), QByteArray("old"));
	// A second pass finds nothing, so the first removed every stale file.
	QCOMPARE(vt::removeStaleTemporaryFiles(target), size_t(0));

	// A missing directory has nothing to remove.
	QCOMPARE(vt::removeStaleTemporaryFiles(nativePath(dir.filePath("missing/") + kFileName)), size_t(0));
}

void TestDurableFile::crashLeavesOneWholeRecord_data()
{
	QTest::addColumn<QString>("mode");
	QTest::addColumn<int>("kills");

	QTest::newRow("durableReplaceFile") << "direct" << 15;
	QTest::newRow("through the journal") << "journal" << 15;
}

void TestDurableFile::crashLeavesOneWholeRecord()
{
	QFETCH(QString, mode);
	QFETCH(int, kills);

	QTemporaryDir dir;
	QVERIFY(dir.isValid());
	const QString path = dir.filePath(kFileName);
	// Logged so a failing sequence of waits and kill moments can be repeated with the same seed.
	const quint32 seed = QRandomGenerator::global()->generate();
	qInfo("random seed %u", seed);
	QRandomGenerator random(seed);

	for (int round = 0; round < kills; ++round) {
		// Each round's numbers start a million above the previous round's, so round 3 starts at
		// 3000000 and a record left by an earlier round cannot pass as this round's.
		const qint64 first = qint64(round) * 1000000;
		QProcess child;
		child.setProgram(VT_JOURNAL_CRASH_CHILD);
		child.setArguments({path, mode, QString::number(first)});
		child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
		child.start();
		QVERIFY2(child.waitForStarted(), qPrintable(child.errorString()));

		// Let it commit a few records, then kill it at a random moment of a later save.
		QByteArray output;
		// bounded(6) yields 0 to 5, so the kill follows between 1 and 6 printed lines.
		const int wanted = 1 + int(random.bounded(6));
		QVERIFY(QTest::qWaitFor(
		    [&] {
			    output += child.readAllStandardOutput();
			    return output.count('\n') >= wanted || child.state() == QProcess::NotRunning;
		    },
		    30000));
		// Up to 5 ms more, so the kill lands at a varying point of the save under way.
		QThread::usleep(random.bounded(5000));
		child.kill();
		QVERIFY(child.waitForFinished(10000));
		output += child.readAllStandardOutput();
		// A crash exit shows the kill ended the child, not the child finishing on its own.
		QVERIFY2(child.exitStatus() == QProcess::CrashExit,
			 qPrintable(QString("the child ended by itself with code %1").arg(child.exitCode())));

		// The last number printed was durable; the save after it may or may not have committed.
		const QList<QByteArray> lines = output.left(output.lastIndexOf('\n')).split('\n');
		const qint64 durable = lines.constLast().toLongLong();
		QVERIFY(durable >= first);
		const QByteArray onDisk = readBytes(path);
		QJsonParseError parseError{};
		const QJsonDocument parsed = QJsonDocument::fromJson(onDisk, &parseError);
		QVERIFY2(parseError.error == QJsonParseError::NoError && parsed.isObject(),
			 qPrintable(QString("kill %1: %2 bytes that do not parse").arg(round).arg(onDisk.size())));
		// A missing seq gives -1, which fails the check because durable is at least first, never
		// below 0.
		const qint64 sequence = parsed.object().value("seq").toInteger(-1);
		// Either the save under way had not committed (durable), or it committed and the child
		// died before printing its number (durable + 1).
		QVERIFY2(sequence == durable || sequence == durable + 1,
			 qPrintable(
			     QString("kill %1: file holds %2, last durable %3").arg(round).arg(sequence).arg(durable)));
		// Bytes are compared too, so a file that parses but is not exactly the record for that
		// number still fails.
		QCOMPARE(onDisk, vt::test::crashRecordText(sequence));
	}

	// A killed save can leave its temporary file; the target is never affected by it.
	qInfo("%lld temporary files left by %d kills", qlonglong(directoryEntries(dir.path()).size() - 1), kills);
}

QTEST_GUILESS_MAIN(TestDurableFile)
#include "test_durable_file.moc"
