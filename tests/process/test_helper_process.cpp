// The POSIX helper process layer against real child processes (tests/process/test_child.cpp).
// The test process is a child subreaper, so that grandchildren orphaned by a kill come back to
// it and their end can be checked exactly. A seccomp filter on a thread of the test's own plays
// an older kernel, a missing /proc or an exec that hangs, for the children that thread spawns.

#include "controller/helper_process.h"
#include "seccomp_filter.h"

#include <QtTest>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

using vt::HelperProcess;

namespace {

const std::string kChild = VT_TEST_CHILD;
constexpr int kTimeoutMs = 10000;

std::set<int> openDescriptors()
{
	std::set<int> fds;
	DIR *dir = ::opendir("/proc/self/fd");
	if (!dir)
		return fds;
	while (const struct dirent *entry = ::readdir(dir)) {
		if (entry->d_name[0] != '.')
			fds.insert(std::atoi(entry->d_name));
	}
	fds.erase(::dirfd(dir));
	::closedir(dir);
	return fds;
}

// The state letter of /proc/<pid>/stat ('R', 'S', 'T', 'Z', ...), or 0 when there is no such process.
char processState(pid_t pid)
{
	QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
	if (!file.open(QIODevice::ReadOnly))
		return 0;
	const QByteArray stat = file.readAll();
	const int close = stat.lastIndexOf(')');
	return close > 0 && close + 2 < stat.size() ? stat.at(close + 2) : 0;
}

pid_t processGroup(pid_t pid)
{
	QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
	if (!file.open(QIODevice::ReadOnly))
		return -1;
	const QByteArray stat = file.readAll();
	// After "pid (comm) state ppid": the process group.
	const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
	return fields.size() > 2 ? fields.at(2).toInt() : -1;
}

// True once pid, a child of this process, has ended; fills info without reaping it.
bool hasEnded(pid_t pid, siginfo_t *info, bool reap)
{
	siginfo_t local;
	siginfo_t *out = info ? info : &local;
	std::memset(out, 0, sizeof *out);
	const int flags = WEXITED | WNOHANG | (reap ? 0 : WNOWAIT);
	return ::waitid(P_PID, static_cast<id_t>(pid), out, flags) == 0 && out->si_pid == pid;
}

// pid is not (or no longer) a child of this process: reaped, no zombie left.
bool isGoneForGood(pid_t pid)
{
	siginfo_t info;
	errno = 0;
	return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD &&
	       processState(pid) == 0;
}

// Reads stdout until a whole line has arrived; returns it without its line feed.
QByteArray readLine(HelperProcess &helper, QByteArray &buffer)
{
	const bool complete = QTest::qWaitFor(
	    [&]() {
		    buffer += QByteArray::fromStdString(helper.readStdout());
		    return buffer.contains('\n');
	    },
	    kTimeoutMs);
	if (!complete)
		return QByteArray("<no line>");
	const int end = buffer.indexOf('\n');
	const QByteArray line = buffer.left(end);
	buffer.remove(0, end + 1);
	return line;
}

QByteArray readLine(HelperProcess &helper)
{
	QByteArray buffer;
	return readLine(helper, buffer);
}

bool waitForExit(HelperProcess &helper, uint32_t *code)
{
	return QTest::qWaitFor([&]() { return helper.pollExit(code); }, kTimeoutMs);
}

std::string lineOf(size_t size)
{
	std::string line(size - 1, 'a');
	line += '\n';
	return line;
}

// For a thread other than the test's own, which has no event loop to spin: the first count lines
// of stdout, then the exit code, waiting at most kTimeoutMs for each.
struct HelperRun {
	std::vector<std::string> lines;
	bool exited = false;
	uint32_t code = 0;
};

HelperRun collect(HelperProcess &helper, size_t count)
{
	HelperRun run;
	std::string buffer;
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
	while (run.lines.size() < count && std::chrono::steady_clock::now() < deadline) {
		buffer += helper.readStdout();
		size_t end;
		while (run.lines.size() < count && (end = buffer.find('\n')) != std::string::npos) {
			run.lines.push_back(buffer.substr(0, end));
			buffer.erase(0, end + 1);
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(2));
	}
	const auto exitDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
	while (!(run.exited = helper.pollExit(&run.code)) && std::chrono::steady_clock::now() < exitDeadline)
		std::this_thread::sleep_for(std::chrono::milliseconds(2));
	return run;
}

QStringList toQt(const std::vector<std::string> &lines)
{
	QStringList out;
	for (const std::string &line : lines)
		out << QString::fromStdString(line);
	return out;
}

// Raises this process's descriptor limit for one test and puts it back afterwards.
class DescriptorLimit {
public:
	DescriptorLimit() { ok_ = ::getrlimit(RLIMIT_NOFILE, &original_) == 0; }
	~DescriptorLimit()
	{
		if (ok_)
			::setrlimit(RLIMIT_NOFILE, &original_);
	}
	bool set(rlim_t soft, rlim_t hard)
	{
		const struct rlimit limit = {soft, hard};
		return ok_ && ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
	}
	rlim_t originalHard() const { return original_.rlim_max; }

private:
	struct rlimit original_ = {};
	bool ok_ = false;
};

} // namespace

class TestHelperProcess : public QObject {
	Q_OBJECT

private slots:
	void initTestCase()
	{
		QVERIFY(QFileInfo(QString::fromStdString(kChild)).isExecutable());
		QCOMPARE(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
		// The writes below must prove that the layer itself keeps SIGPIPE from the host.
		std::signal(SIGPIPE, SIG_DFL);
	}

	// Every process a test started, grandchildren included, has been reaped.
	void cleanup()
	{
		siginfo_t info;
		errno = 0;
		QCOMPARE(::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT), -1);
		QCOMPARE(errno, ECHILD);
	}

	void spawnRefused_data()
	{
		QTest::addColumn<QString>("program");
		QTest::addColumn<QStringList>("arguments");

		static QTemporaryDir dir;
		QVERIFY(dir.isValid());
		auto makeFile = [&](const QString &name, const QByteArray &content, QFile::Permissions permissions) {
			QFile file(dir.filePath(name));
			if (file.open(QIODevice::WriteOnly))
				file.write(content);
			file.close();
			file.setPermissions(permissions);
			return file.fileName();
		};
		const QFile::Permissions executable = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
		QTest::newRow("empty program") << QString() << QStringList();
		QTest::newRow("missing program") << dir.filePath("no-such-helper") << QStringList();
		QTest::newRow("directory") << dir.path() << QStringList();
		QTest::newRow("not executable")
		    << makeFile("plain", "#!/bin/sh\nexit 0\n", QFile::ReadOwner | QFile::WriteOwner) << QStringList();
		// These pass the check before fork; only execve can refuse them.
		QTest::newRow("unknown format")
		    << makeFile("garbage", "\x01\x02not a program", executable) << QStringList();
		QTest::newRow("missing interpreter")
		    << makeFile("script", "#!/no/such/interpreter\n", executable) << QStringList();
		QTest::newRow("NUL in an argument")
		    << QString::fromStdString(kChild) << QStringList{QString::fromUtf8(QByteArray("exit\0 1", 7))};
	}

	void spawnRefused()
	{
		QFETCH(QString, program);
		QFETCH(QStringList, arguments);
		std::vector<std::string> args;
		for (const QString &argument : arguments)
			args.push_back(argument.toStdString());

		const std::set<int> before = openDescriptors();
		HelperProcess helper;
		QVERIFY(!helper.spawn(program.toStdString(), args));
		QVERIFY(!helper.exists());
		QCOMPARE(helper.pid(), 0u);
		uint32_t code = 99;
		QVERIFY(!helper.pollExit(&code));
		QVERIFY(!helper.writeLine("x\n"));
		QCOMPARE(openDescriptors(), before);
	}

	void exitCode_data()
	{
		QTest::addColumn<QStringList>("actions");
		QTest::addColumn<int>("externalSignal"); // sent to the child by someone else
		QTest::addColumn<uint32_t>("expected");

		QTest::newRow("exits at once") << QStringList{"exit", "0"} << 0 << 0u;
		QTest::newRow("code passes through") << QStringList{"stdout", "bye", "exit", "3"} << 0 << 3u;
		QTest::newRow("largest code") << QStringList{"exit", "255"} << 0 << 255u;
		QTest::newRow("crash") << QStringList{"crash"} << 0 << 0xC000000Bu;
		QTest::newRow("signal from elsewhere") << QStringList{"sleep"} << int(SIGTERM) << 0xC000000Fu;
	}

	void exitCode()
	{
		QFETCH(QStringList, actions);
		QFETCH(int, externalSignal);
		QFETCH(uint32_t, expected);
		std::vector<std::string> args;
		for (const QString &action : actions)
			args.push_back(action.toStdString());

		HelperProcess helper;
		QVERIFY(helper.spawn(kChild, args));
		QVERIFY(helper.exists());
		const pid_t pid = static_cast<pid_t>(helper.pid());
		QVERIFY(pid > 0);
		QVERIFY(!helper.spawn(kChild, {"exit", "0"})); // one helper at a time
		QCOMPARE(static_cast<pid_t>(helper.pid()), pid);
		if (externalSignal != 0)
			QCOMPARE(::kill(pid, externalSignal), 0);

		uint32_t code = 12345;
		QVERIFY(waitForExit(helper, &code));
		QCOMPARE(code, expected);
		QVERIFY(!helper.exists());
		QCOMPARE(helper.pid(), 0u);
		QVERIFY(!helper.suspended());
		QVERIFY(isGoneForGood(pid));
		QVERIFY(!helper.pollExit(&code)); // reported once
		QVERIFY(helper.readStdout().empty());
		QVERIFY(!helper.writeLine("x\n"));
	}

	void crashCodeInASignedLog()
	{
		HelperProcess helper;
		QVERIFY(helper.spawn(kChild, {"crash"}));
		uint32_t code = 0;
		QVERIFY(waitForExit(helper, &code));
		QCOMPARE(static_cast<int32_t>(code), -1073741813);
	}

	void killReportsOneUnlessItHadExited()
	{
		HelperProcess helper;
		QVERIFY(helper.spawn(kChild, {"exit", "5"}));
		const pid_t pid = static_cast<pid_t>(helper.pid());
		QVERIFY(QTest::qWaitFor([&]() { return hasEnded(pid, nullptr, false); }, kTimeoutMs));
		helper.killHelper(); // too late: the real exit code stands
		uint32_t code = 0;
		QVERIFY(waitForExit(helper, &code));
		QCOMPARE(code, 5u);

		QVERIFY(helper.spawn(kChild, {"sleep"}));
		helper.killHelper();
		QVERIFY(helper.exists()); // kept until the exit is seen
		QVERIFY(waitForExit(helper, &code));
		QCOMPARE(code, HelperProcess::kKilledExitCode);
	}

	void lastWordsAreKeptAtExit()
	{
		HelperProcess helper;
		QVERIFY(helper.spawn(kChild, {"stderr", "Traceback: boom", "stdout", "ignored", "crash"}));
		uint32_t code = 0;
		QVERIFY(waitForExit(helper, &code));
		QCOMPARE(code, 0xC000000Bu);
		QCOMPARE(helper.takeFinalStderr(), std::string("Traceback: boom\n"));
		QVERIFY(helper.takeFinalStderr().empty());
		QVERIFY(helper.readStderr().empty());
		QVERIFY(helper.readStdout().empty()); // stdout is not kept
	}

	void childInheritsOnlyItsStandardStreams()
	{
		// Inheritable descriptors of the host, one of them far up.
		int extra[2];
		QCOMPARE(::pipe(extra), 0);
		const int high = ::dup2(extra[0], 200);
		QCOMPARE(high, 200);

		const std::set<int> before = openDescriptors();
		HelperProcess helper;
		QVERIFY(helper.spawn(kChild, {"fds", "handle-valid", "200", "echo"}));
		QByteArray buffer;
		QCOMPARE(readLine(helper, buffer), QByteArray("0 1 2"));
		QCOMPARE(readLine(helper, buffer), QByteArray("0"));

		// The plug-in's three ends: non-blocking, not inherited, 64 KiB.
		std::set<int> added = openDescriptors();
		for (int fd : before)
			added.erase(fd);
		QCOMPARE(int(added.size()), 3);
		for (int fd : added) {
			QVERIFY(::fcntl(fd, F_GETFL) & O_NONBLOCK);
			QVERIFY(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
			QCOMPARE(::fcntl(fd, F_GETPIPE_SZ), 65536);
		}

		helper.closeStdin();
		uint32_t code = 1;
		QVERIFY(waitForExit(helper, &code));
		QCOMPARE(code, 0u);
		QCOMPARE(openDescriptors(), before);
		::close(extra[0]);
		::close(extra[1]);
		::close(high);
	}

	// However the kernel lets the child close descriptors: close_range, else a listing of
	// /proc/self/fd, else a loop up to the limit. The host's descriptor sits far above the current
	// soft limit (which the host lowered after opening it), and above 65,535 where the hard limit
	// can be raised that far: where a loop bounded by the soft limit would never look. A seccomp
	// filter on the spawning thread plays the older kernel or the missing /proc for the child.
	void childInheritsNoDescriptorWhateverTheKernelOffers_data()
	{
		QTest::addColumn<bool>("closeRange");
		QTest::addColumn<bool>("procListing");

		QTest::newRow("close_range") << true << true;
		QTest::newRow("no close_range") << false << true;
		QTest::newRow("no close_range, /proc cannot be listed") << false << false;
	}

	void childInheritsNoDescriptorWhateverTheKernelOffers()
	{
		QFETCH(bool, closeRange);
		QFETCH(bool, procListing);

		// 70,000 where the hard limit can be raised that far (it takes CAP_SYS_RESOURCE), else
		// the highest descriptor the hard limit allows.
		constexpr int kLoweredSoftLimit = 4096;
		DescriptorLimit limit;
		rlim_t hard = 140000;
		if (!limit.set(hard, hard)) {
			hard = std::min<rlim_t>(limit.originalHard(), 140000);
			QVERIFY(limit.set(hard, hard));
		}
		const int high = int(std::min<rlim_t>(70000, hard - 1));
		if (high < 2 * kLoweredSoftLimit)
			QSKIP("the descriptor limit is too low for a descriptor far above the soft limit");
		int extra[2];
		QCOMPARE(::pipe(extra), 0);
		QCOMPARE(::dup2(extra[0], high), high);
		QCOMPARE(::dup2(extra[0], 200), 200);
		QVERIFY(limit.set(kLoweredSoftLimit, hard));
		qInfo("host descriptors 200 and %d, soft limit %d, hard limit %llu", high, kLoweredSoftLimit,
		      static_cast<unsigned long long>(hard));

		std::vector<vt::test::SyscallRule> rules;
		if (!closeRange)
			rules.push_back({SYS_close_range, vt::test::failWith(ENOSYS)});
		if (!procListing)
			rules.push_back({SYS_getdents64, vt::test::failWith(ENOSYS)});
		std::vector<std::string> actions{"handle-valid", "200", "handle-valid", std::to_string(high)};
		QStringList expected{"0", "0"};
		if (procListing) {
			actions.push_back("fds");
			expected << "0 1 2";
		}

		// The filter stays with the thread that installs it, and the helper has to be spawned,
		// read and reaped by that same thread (its parent-death signal follows the thread).
		int filterError = 0;
		bool spawned = false;
		HelperRun run;
		std::thread spawner([&] {
			if (vt::test::installSyscallFilter(rules) != 0) {
				filterError = errno;
				return;
			}
			HelperProcess helper;
			spawned = helper.spawn(kChild, actions);
			if (spawned)
				run = collect(helper, size_t(expected.size()));
		});
		spawner.join();
		::close(high);
		::close(200);
		::close(extra[0]);
		::close(extra[1]);

		if (filterError != 0)
			QSKIP(qPrintable(QString("no seccomp filter here: %1").arg(std::strerror(filterError))));
		QVERIFY(spawned);
		QCOMPARE(toQt(run.lines), expected);
		QVERIFY(run.exited);
		QCOMPARE(run.code, 0u);
	}

	// The child reports a failed exec through a pipe that closes when exec succeeds; spawn() waits
	// for that only briefly. Here the child's execve hangs (a seccomp filter holds it until the
	// test answers) and spawn() must return meanwhile; how the exec ends is seen afterwards, as
	// the helper's output and exit code.
	void spawnDoesNotWaitForAnExecThatHangs_data()
	{
		QTest::addColumn<bool>("execSucceeds");
		QTest::addColumn<QStringList>("lines");
		QTest::addColumn<uint32_t>("code");

		QTest::newRow("exec goes on") << true << QStringList{"started"} << 0u;
		QTest::newRow("exec fails") << false << QStringList{} << 127u;
	}

	void spawnDoesNotWaitForAnExecThatHangs()
	{
		QFETCH(bool, execSucceeds);
		QFETCH(QStringList, lines);
		QFETCH(uint32_t, code);

		std::mutex mutex;
		std::condition_variable changed;
		int listener = -2; // -1: refused
		int filterError = 0;
		bool spawnReturned = false;
		bool spawned = false;
		bool answered = false;
		HelperRun run;

		std::thread spawner([&] {
			const int fd = vt::test::installSyscallFilter(
			    {{SYS_execve, SECCOMP_RET_USER_NOTIF}, {SYS_execveat, SECCOMP_RET_USER_NOTIF}}, true);
			{
				std::lock_guard<std::mutex> lock(mutex);
				listener = fd;
				filterError = fd < 0 ? errno : 0;
			}
			changed.notify_all();
			if (fd < 0)
				return;
			HelperProcess helper;
			const bool ok = helper.spawn(kChild, {"stdout", "started"});
			{
				std::lock_guard<std::mutex> lock(mutex);
				spawnReturned = true;
				spawned = ok;
			}
			changed.notify_all();
			std::unique_lock<std::mutex> lock(mutex);
			changed.wait(lock, [&] { return answered; });
			lock.unlock();
			if (ok)
				run = collect(helper, size_t(lines.size()));
		});

		std::unique_lock<std::mutex> lock(mutex);
		changed.wait(lock, [&] { return listener != -2; });
		lock.unlock();
		if (listener < 0) {
			spawner.join();
			QSKIP(qPrintable(QString("no seccomp listener here: %1").arg(std::strerror(filterError))));
		}

		// The child's execve arrives and waits for an answer.
		struct pollfd pending = {listener, POLLIN, 0};
		const bool arrived = ::poll(&pending, 1, kTimeoutMs) == 1;
		struct seccomp_notif notification;
		std::memset(&notification, 0, sizeof notification);
		const bool received = arrived && ::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &notification) == 0;

		// Whether spawn() came back while the exec still hung; the answer below is given in any
		// case, so that a spawn() that waits does not wait for ever.
		lock.lock();
		const bool returnedWhileHanging =
		    received &&
		    changed.wait_for(lock, std::chrono::milliseconds(kTimeoutMs), [&] { return spawnReturned; });
		lock.unlock();

		struct seccomp_notif_resp response;
		std::memset(&response, 0, sizeof response);
		response.id = notification.id;
		if (execSucceeds)
			response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
		else
			response.error = -ENOEXEC;
		const bool sent = received && ::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response) == 0;
		::close(listener);
		{
			std::lock_guard<std::mutex> guard(mutex);
			answered = true;
		}
		changed.notify_all();
		spawner.join();

		QVERIFY(received);
		QVERIFY(sent);
		QVERIFY2(returnedWhileHanging, "spawn() waited for the hanging exec");
		QVERIFY(spawned);
		QCOMPARE(toQt(run.lines), lines);
		QVERIFY(run.exited);
		QCOMPARE(run.code, code);
	}

	void childStartsWithDefaultSignalsInItsOwnGroup()
	{
		// A host that ignores and blocks signals must not pass that on.
		struct sigaction ignore, previousUsr1, previousPipe;
		std::memset(&ignore, 0, sizeof ignore);
		ignore.sa_handler = SIG_IGN;
		::sigaction(SIGUSR1, &ignore, &previousUsr1);
		::sigaction(SIGPIPE, &ignore, &previousPipe);
		sigset_t block, previousMask, mask;
		sigemptyset(&block);
		sigaddset(&block, SIGUSR2);
		::pthread_sigmask(SIG_BLOCK, &block, &previousMask);

		HelperProcess helper;
		const bool spawned = helper.spawn(kChild, {"sigstate", "sleep"});
		::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
		const bool maskKept = sigismember(&mask, SIGUSR2) == 1 && sigismember(&mask, SIGTERM) == 0;
		::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
		::sigaction(SIGUSR1, &previousUsr1, nullptr);
		::sigaction(SIGPIPE, &previousPipe, nullptr);
		QVERIFY(spawned);
		QVERIFY(maskKept);

		QCOMPARE(readLine(helper), QByteArray("SigBlk: 0000000000000000 SigIgn: 0000000000000000"));
		const pid_t pid = static_cast<pid_t>(helper.pid());
		QCOMPARE(processGroup(pid), pid);
		QVERIFY(processGroup(pid) != ::getpgrp());
	}

	void manySpawnsLeakNothing()
	{
		const std::set<int> before = openDescriptors();
		HelperProcess helper;
		for (int round = 0; round < 40; ++round) {
			uint32_t code = 0;
			switch (round % 4) {
			case 0:
				QVERIFY(helper.spawn(kChild, {"exit", "0"}));
				QVERIFY(waitForExit(helper, &code));
				break;
			case 1:
				QVERIFY(helper.spawn(kChild, {"stdout", "x", "sleep"}));
				QCOMPARE(readLine(helper), QByteArray("x"));
				helper.killHelper();
				QVERIFY(waitForExit(helper, &code));
				QCOMPARE(code, 1u);
				break;
			case 2:
				QVERIFY(!helper.spawn("/no/such/helper", {}));
				break;
			case 3:
				QVERIFY(helper.spawn(kChild, {"echo"}));
				QVERIFY(helper.writeLine("ping\n"));
				QCOMPARE(readLine(helper), QByteArray("ping"));
				helper.closeStdin();
				QVERIFY(waitForExit(helper, &code));
				QCOMPARE(code, 0u);
				break;
			}
		}
		QCOMPARE(openDescriptors(), before);
	}

	void echoAndEndOfInput()
	{
		HelperProcess helper;
		QVERIFY(helper.spawn(kChild, {"echo", "exit", "7"}));
		QVERIFY(helper.writeLine("{\"type\":\"authority\"}\n"));
		QVERIFY(helper.writeLine("second\n"));
		QByteArray buffer;
		QCOMPARE(readLine(helper, buffer), QByteArray("{\"type\":\"authority\"}"));
		QCOMPARE(readLine(helper, buffer), QByteArray("second"));
		QVERIFY(helper.writeLine(""));
		helper.closeStdin();
		QVERIFY(!helper.writeLine("late\n"));
		uint32_t code = 0;
		QVERIFY(waitForExit(helper, &code));
		QCOMPARE(code, 7u);
	}

	void lineSizeLimit()
	{
		HelperProcess helper;
		QVERIFY(helper.spawn(kChild, {"count-stdin"}));
		QVERIFY(!helper.writeLine(lineOf(HelperProcess::kMaxLine + 1)));
		QVERIFY(helper.writeLine(lineOf(HelperProcess::kMaxLine)));
		QVERIFY(!helper.writeLine(lineOf(HelperProcess::kMaxLine + 1)));
		helper.closeStdin();
		// The helper is alive and got exactly the one whole line.
		QCOMPARE(readLine(helper), QByteArray("65536 1 1"));
		uint32_t code = 1;
		QVERIFY(waitForExit(helper, &code));
		QCOMPARE(code, 0u);
	}

	void stalledReaderGetsNoPartialLine_data()
	{
		QTest::addColumn<QList<int>>("sizes"); // line sizes, used in turn

		QTest::newRow("tiny") << QList<int>{1};
		QTest::newRow("small") << QList<int>{100};
		QTest::newRow("PIPE_BUF") << QList<int>{4096};
		QTest::newRow("just over PIPE_BUF") << QList<int>{4097};
		QTest::newRow("5000") << QList<int>{5000};
		QTest::newRow("20000") << QList<int>{20000};
		QTest::newRow("largest") << QList<int>{65536};
		QTest::newRow("mixed") << QList<int>{100, 5000, 3000, 9000, 1, 4097, 12000};
	}

	void stalledReaderGetsNoPartialLine()
	{
		QFETCH(QList<int>, sizes);
		HelperProcess helper;
		QVERIFY(helper.spawn(kChild, {"count-stdin"}));
		const pid_t pid = static_cast<pid_t>(helper.pid());
		helper.setThreadsSuspended(true);
		QVERIFY(QTest::qWaitFor([&]() { return processState(pid) == 'T'; }, kTimeoutMs));

		// Fill it, then keep trying: smaller lines may still fit after a larger one was refused.
		qint64 sent = 0, lines = 0;
		int refused = 0;
		for (int i = 0; i < 100000 && refused < 20; ++i) {
			const int size = sizes.at(i % sizes.size());
			if (helper.writeLine(lineOf(static_cast<size_t>(size)))) {
				sent += size;
				++lines;
			} else {
				++refused;
			}
		}
		QCOMPARE(refused, 20);
		QVERIFY2(sent >= 32768, qPrintable(QString::number(sent))); // the pipe was really used
		QVERIFY(helper.exists());

		helper.closeStdin();
		helper.setThreadsSuspended(false);
		QCOMPARE(readLine(helper), QStringLiteral("%1 %2 1").arg(sent).arg(lines).toUtf8());
		uint32_t code = 1;
		QVERIFY(waitForExit(helper, &code));
		QCOMPARE(code, 0u);
	}

	void busyReaderGetsOnlyWholeLines()
	{
		// The reader drains while the writer keeps the pipe near full: free space moves under
		// every check, and still only whole lines may reach the helper.
		HelperProcess helper;
		QVERIFY(helper.spawn(kChild, {"count-stdin"}));
		const int sizes[] = {1, 700, 4096, 4097, 5000, 13000, 2, 3000, 20000, 65536, 8191, 300};
		qint64 sent = 0, lines = 0;
		for (int i = 0; i < 20000; ++i) {
			const int size = sizes[i % (sizeof sizes / sizeof sizes[0])];
			if (helper.writeLine(lineOf(static_cast<size_t>(size)))) {
				sent += size;
				++lines;
			}
		}
		QVERIFY(lines > 0);
		QVERIFY(helper.exists());
		helper.closeStdin();
		QCOMPARE(readLine(helper), QStringLiteral("%1 %2 1").arg(sent).arg(lines).toUtf8());
		uint32_t code = 1;
		QVERIFY(waitForExit(helper, &code));
		QCOMPARE(code, 0u);
	}

	void writeToExitedHelperFailsWithoutSigpipe()
	{
		HelperProcess helper;
		QVERIFY(helper.spawn(kChild, {"exit", "4"}));
		const pid_t pid = static_cast<pid_t>(helper.pid());
		// Gone, but not yet seen by pollExit: the stdin end is still open and its reader is not.
		QVERIFY(QTest::qWaitFor([&]() { return hasEnded(pid, nullptr, false); }, kTimeoutMs));
		sigset_t maskBefore, maskAfter, pending;
		::pthread_sigmask(SIG_SETMASK, nullptr, &maskBefore);
		QVERIFY(!helper.writeLine("small\n"));
		QVERIFY(!helper.writeLine(lineOf(30000)));
		// Still here, with nothing pending and the thread's mask as it was.
		sigpending(&pending);
		QVERIFY(!sigismember(&pending, SIGPIPE));
		::pthread_sigmask(SIG_SETMASK, nullptr, &maskAfter);
		QCOMPARE(sigismember(&maskAfter, SIGPIPE), sigismember(&maskBefore, SIGPIPE));
		uint32_t code = 0;
		QVERIFY(waitForExit(helper, &code));
		QCOMPARE(code, 4u);
	}

	void readAvailableStopsAtItsBudget()
	{
		QVERIFY(vt::readAvailable(-1).empty());

		// A blocking pipe that holds more than one budget.
		int fds[2];
		QCOMPARE(::pipe(fds), 0);
		QVERIFY(::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20) >= (1 << 18));
		const std::string data(200000, 'd');
		QCOMPARE(::write(fds[1], data.data(), data.size()), ssize_t(data.size()));
		QCOMPARE(vt::readAvailable(fds[0]).size(), HelperProcess::kReadBudget);
		size_t total = HelperProcess::kReadBudget;
		std::string chunk;
		while (!(chunk = vt::readAvailable(fds[0])).empty())
			total += chunk.size();
		QCOMPARE(total, data.size());
		// Empty with the writer still open: returns at once instead of blocking.
		QElapsedTimer timer;
		timer.start();
		QVERIFY(vt::readAvailable(fds[0]).empty());
		QVERIFY(timer.elapsed() < 1000);
		QCOMPARE(::write(fds[1], "tail", 4), ssize_t(4));
		::close(fds[1]);
		QCOMPARE(vt::readAvailable(fds[0]), std::string("tail")); // then end of file
		QVERIFY(vt::readAvailable(fds[0]).empty());
		::close(fds[0]);

		// A helper flooding its stdout: no call returns more than one budget plus one chunk.
		const size_t floodSize = 1000000;
		HelperProcess helper;
		QVERIFY(helper.spawn(kChild, {"flood", std::to_string(floodSize), "sleep"}));
		size_t received = 0, largest = 0;
		QVERIFY(QTest::qWaitFor(
		    [&]() {
			    const size_t got = helper.readStdout().size();
			    received += got;
			    largest = std::max(largest, got);
			    return received >= floodSize;
		    },
		    kTimeoutMs));
		QCOMPARE(received, floodSize);
		QVERIFY(largest >= HelperProcess::kReadBudget);
		QVERIFY(largest <= HelperProcess::kReadBudget + HelperProcess::kReadChunk - 1);
		timer.restart();
		QVERIFY(helper.readStdout().empty()); // the helper sleeps with its stdout open
		QVERIFY(timer.elapsed() < 1000);
	}

	void hangStopsOutputAndKillResumesFirst()
	{
		HelperProcess helper;
		QVERIFY(helper.spawn(kChild, {"tick", "5"}));
		const pid_t pid = static_cast<pid_t>(helper.pid());
		QVERIFY(readLine(helper).startsWith("tick "));

		helper.setThreadsSuspended(true);
		helper.setThreadsSuspended(true); // a second "hang" changes nothing
		QVERIFY(helper.suspended());
		QVERIFY(QTest::qWaitFor([&]() { return processState(pid) == 'T'; }, kTimeoutMs));
		helper.readStdout();
		QTest::qWait(200); // several tick periods: a running helper would have printed
		QVERIFY(helper.readStdout().empty());

		helper.setThreadsSuspended(false); // one resume undoes both hangs
		QVERIFY(!helper.suspended());
		QVERIFY(readLine(helper).startsWith("tick "));

		helper.setThreadsSuspended(true);
		QVERIFY(QTest::qWaitFor([&]() { return processState(pid) == 'T'; }, kTimeoutMs));
		helper.killHelper();
		QVERIFY(!helper.suspended());
		uint32_t code = 0;
		QVERIFY(waitForExit(helper, &code));
		QCOMPARE(code, 1u);
	}

	void killEndsGrandchildren()
	{
		HelperProcess helper;
		QVERIFY(helper.spawn(kChild, {"grandchild", "sleep"}));
		const pid_t pid = static_cast<pid_t>(helper.pid());
		const pid_t grandchild = readLine(helper).toInt();
		QVERIFY(grandchild > 0);
		QCOMPARE(processGroup(grandchild), pid);

		helper.killHelper();
		uint32_t code = 0;
		QVERIFY(waitForExit(helper, &code));
		QCOMPARE(code, 1u);
		// Orphaned to this subreaper: it must have been killed, not left running.
		siginfo_t info;
		QVERIFY(QTest::qWaitFor([&]() { return hasEnded(grandchild, &info, true); }, kTimeoutMs));
		QCOMPARE(info.si_code, CLD_KILLED);
		QCOMPARE(info.si_status, SIGKILL);
	}

	void exitEndsTheRestOfTheGroup()
	{
		// As when a job closes: what the helper left behind does not outlive it.
		HelperProcess helper;
		QVERIFY(helper.spawn(kChild, {"grandchild", "exit", "0"}));
		const pid_t grandchild = readLine(helper).toInt();
		QVERIFY(grandchild > 0);
		uint32_t code = 1;
		QVERIFY(waitForExit(helper, &code));
		QCOMPARE(code, 0u);
		siginfo_t info;
		QVERIFY(QTest::qWaitFor([&]() { return hasEnded(grandchild, &info, true); }, kTimeoutMs));
		QCOMPARE(info.si_code, CLD_KILLED);
	}

	void destroyingTheRecordKillsTheHelper()
	{
		pid_t pid = 0, grandchild = 0;
		{
			HelperProcess helper;
			QVERIFY(helper.spawn(kChild, {"grandchild", "sleep"}));
			pid = static_cast<pid_t>(helper.pid());
			grandchild = readLine(helper).toInt();
			QVERIFY(grandchild > 0);
			helper.setThreadsSuspended(true);
			QVERIFY(QTest::qWaitFor([&]() { return processState(pid) == 'T'; }, kTimeoutMs));
		}
		QVERIFY(isGoneForGood(pid));
		siginfo_t info;
		QVERIFY(QTest::qWaitFor([&]() { return hasEnded(grandchild, &info, true); }, kTimeoutMs));
		QCOMPARE(info.si_status, SIGKILL);
	}

	// A helper the kill cannot end must not hang OBS when the plug-in lets go of it at unload. This
	// one left its process group, so the group's SIGKILL misses it; a helper stuck in the kernel
	// would be the same to the destructor.
	void destroyingTheRecordWaitsForTheHelperWithinABound()
	{
		auto helper = std::make_unique<HelperProcess>();
		QVERIFY(helper->spawn(kChild, {"leave-group", "sleep"}));
		const pid_t pid = static_cast<pid_t>(helper->pid());
		QCOMPARE(readLine(*helper), QByteArray("left"));
		QCOMPARE(processGroup(pid), ::getpgrp());

		std::atomic<bool> destroyed{false};
		std::thread unload([&] {
			helper.reset();
			destroyed = true;
		});
		const bool returned = QTest::qWaitFor([&] { return destroyed.load(); }, kTimeoutMs);
		// Ended here either way, so that the thread is never left waiting.
		::kill(pid, SIGKILL);
		unload.join();
		QVERIFY(returned);
		// Let go of unreaped: it is still this process's child.
		siginfo_t info;
		QVERIFY(QTest::qWaitFor([&] { return hasEnded(pid, &info, true); }, kTimeoutMs));
		QCOMPARE(info.si_status, SIGKILL);
	}

	void helperDiesWithItsParent()
	{
		// A stand-in host that starts a helper and then dies without any clean-up.
		int report[2];
		QCOMPARE(::pipe(report), 0);
		const pid_t host = ::fork();
		QVERIFY(host >= 0);
		if (host == 0) {
			::close(report[0]);
			HelperProcess helper;
			pid_t pid = helper.spawn(kChild, {"sleep"}) ? static_cast<pid_t>(helper.pid()) : 0;
			ssize_t ignored = ::write(report[1], &pid, sizeof pid);
			(void)ignored;
			::_exit(0);
		}
		::close(report[1]);
		pid_t helperPid = 0;
		const ssize_t got = ::read(report[0], &helperPid, sizeof helperPid);
		::close(report[0]);
		int status = 0;
		QCOMPARE(::waitpid(host, &status, 0), host);
		QCOMPARE(got, ssize_t(sizeof helperPid));
		QVERIFY(helperPid > 0);

		// The helper is in its own group, so only the parent-death signal can have ended it.
		siginfo_t info;
		QVERIFY(QTest::qWaitFor([&]() { return hasEnded(helperPid, &info, true); }, kTimeoutMs));
		QCOMPARE(info.si_code, CLD_KILLED);
		QCOMPARE(info.si_status, SIGKILL);
	}
};

QTEST_GUILESS_MAIN(TestHelperProcess)
#include "test_helper_process.moc"
