// The Win32 helper process layer against real child processes (tests/process/test_child.cpp),
// cross-built with mingw-w64 and run under Wine or on Windows.
//
// Wine is not Windows; these tests hold on both, and where Wine differs they test what it shows:
// - Wine starts a conhost.exe behind every console child; it inherits the child's standard handles
//   and lives up to ~0.1 s longer. So a write to a child that has just exited may still succeed
//   once, and end of output may come a little after the exit: tests wait instead of asserting at
//   the instant of exit.
// - Processes ended because their job's last handle closed report exit code 0 under Wine; Windows'
//   value is not documented. Only their end is checked, never that code. TerminateJobObject's
//   code (1) is defined and is checked.
// - Wine starts that conhost.exe from inside the new process while it initialises; a job kill in
//   that moment leaves the conhost behind, stuck for good and holding CTest's output pipe. So no
//   test kills a child before it has printed something (its start-up is over by then).
// - Everything runs as one user under Wine, so the pipe's DACL can be read back and checked, but
//   no other account can try to open the pipe.

#include "controller/helper_process.h"

#include "win_test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <aclapi.h>

namespace vt::win32 {
HANDLE createHelperStdinPipe(const wchar_t *name);
} // namespace vt::win32

using vt::HelperProcess;
using namespace vt::wintest;

namespace {

// Leak checks repeat the work and compare the number of open handles. Wine sometimes opens one
// handle of its own lazily in a fresh prefix, at no particular moment; a leak of ours grows with
// every repetition instead.
constexpr int kLeakPasses = 3;
constexpr size_t kWineLazyHandles = 1;

// Reads stdout until a whole line has arrived; returns it without its line feed.
std::string readLine(HelperProcess &helper, std::string &buffer)
{
	const bool complete = waitFor([&]() {
		buffer += helper.readStdout();
		return buffer.find('\n') != std::string::npos;
	});
	if (!complete)
		return "<no line>";
	const size_t end = buffer.find('\n');
	const std::string line = buffer.substr(0, end);
	buffer.erase(0, end + 1);
	return line;
}

std::string readLine(HelperProcess &helper)
{
	std::string buffer;
	return readLine(helper, buffer);
}

bool waitForExit(HelperProcess &helper, uint32_t *code)
{
	return waitFor([&]() { return helper.pollExit(code); });
}

std::string lineOf(size_t size)
{
	std::string line(size - 1, 'a');
	line += '\n';
	return line;
}

// A process of our own to watch, opened by id while it is known to be alive.
class Watched {
public:
	explicit Watched(DWORD pid) : handle_(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid))
	{
	}
	~Watched()
	{
		if (handle_)
			CloseHandle(handle_);
	}
	Watched(const Watched &) = delete;
	Watched &operator=(const Watched &) = delete;

	bool opened() const { return handle_ != nullptr; }
	bool ended(DWORD waitMs = 0) const { return WaitForSingleObject(handle_, waitMs) == WAIT_OBJECT_0; }
	DWORD exitCode() const
	{
		DWORD code = 0;
		GetExitCodeProcess(handle_, &code);
		return code;
	}

private:
	HANDLE handle_;
};

// Runs the test child without the process layer, inheriting everything inheritable, and returns
// what it printed. The control for the handle-list check.
std::string runWithoutHandleList(const std::string &arguments)
{
	SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
	HANDLE readEnd = nullptr, writeEnd = nullptr;
	if (!CreatePipe(&readEnd, &writeEnd, &inheritable, 0))
		return "<no pipe>";
	SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
	STARTUPINFOW startup;
	ZeroMemory(&startup, sizeof startup);
	startup.cb = sizeof startup;
	startup.dwFlags = STARTF_USESTDHANDLES;
	startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
	startup.hStdOutput = writeEnd;
	startup.hStdError = writeEnd;
	std::wstring commandLine = L"\"" + childPathW() + L"\" " + wide(arguments);
	PROCESS_INFORMATION info;
	const BOOL created = CreateProcessW(childPathW().c_str(), &commandLine[0], nullptr, nullptr, TRUE,
					    CREATE_NO_WINDOW, nullptr, nullptr, &startup, &info);
	CloseHandle(writeEnd);
	std::string output;
	if (created) {
		char buffer[4096];
		DWORD got = 0;
		while (ReadFile(readEnd, buffer, sizeof buffer, &got, nullptr) && got > 0)
			output.append(buffer, got);
		WaitForSingleObject(info.hProcess, 10000);
		CloseHandle(info.hThread);
		CloseHandle(info.hProcess);
	}
	CloseHandle(readEnd);
	return created ? output : "<not started>";
}

// Host mode of this program: a stand-in for OBS that starts a helper (which starts a grandchild),
// reports both ids, waits for a line on stdin and then dies without any clean-up.
int runHost(const std::string &how)
{
	HelperProcess helper;
	if (!helper.spawn(childPath(), {"grandchild", "sleep"}))
		return 2;
	const std::string grandchild = readLine(helper);
	writeStdout(std::to_string(helper.pid()) + " " + grandchild + "\n");
	readStdinLine();
	if (how == "crash") {
		SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
		RaiseException(EXCEPTION_ACCESS_VIOLATION, EXCEPTION_NONCONTINUABLE, 0, nullptr);
	}
	// No destructor runs: the job handle closes only because the process ends.
	ExitProcess(0);
}

} // namespace

TEST(HelperProcessWin32, RefusesWhatCannotRun)
{
	TempDir dir;
	ASSERT_TRUE(dir.valid());
	ASSERT_TRUE(writeFileBytes(dir.file(L"not-a-program.exe"), "just text\r\n"));
	struct Row {
		const char *name;
		std::string program;
		std::vector<std::string> arguments;
	} rows[] = {
	    {"empty program", "", {}},
	    {"missing program", utf8(dir.file(L"no-such-helper.exe")), {}},
	    {"directory", utf8(dir.path()), {}},
	    {"not an executable", utf8(dir.file(L"not-a-program.exe")), {}},
	    {"NUL in an argument", childPath(), {std::string("exit\0 1", 7)}},
	    {"argument not UTF-8", childPath(), {"exit", "\xff\xfe"}},
	    {"program not UTF-8", "C:\\\xc3(.exe", {}},
	};
	const size_t before = openHandles().size();
	for (int pass = 0; pass < kLeakPasses; ++pass)
		for (const Row &row : rows) {
			SCOPED_TRACE(row.name);
			HelperProcess helper;
			EXPECT_FALSE(helper.spawn(row.program, row.arguments));
			EXPECT_FALSE(helper.exists());
			EXPECT_EQ(helper.pid(), 0u);
			uint32_t code = 99;
			EXPECT_FALSE(helper.pollExit(&code));
			EXPECT_FALSE(helper.writeLine("x\n"));
		}
	EXPECT_LE(openHandles().size(), before + kWineLazyHandles); // nothing was left open on the way out
}

TEST(HelperProcessWin32, ReportsTheExitCode)
{
	struct Row {
		std::vector<std::string> actions;
		uint32_t expected;
	} rows[] = {
	    {{"exit", "0"}, 0u},      {{"stdout", "bye", "exit", "3"}, 3u},
	    {{"exit", "255"}, 255u},  {{"exit", "70000"}, 70000u}, // Windows keeps all 32 bits
	    {{"crash"}, 0xC0000005u},                              // the access violation's status
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.actions.front() + " " + std::to_string(row.expected));
		HelperProcess helper;
		ASSERT_TRUE(helper.spawn(childPath(), row.actions));
		EXPECT_TRUE(helper.exists());
		const uint32_t pid = helper.pid();
		EXPECT_NE(pid, 0u);
		EXPECT_FALSE(helper.spawn(childPath(), {"exit", "0"})); // one helper at a time
		EXPECT_EQ(helper.pid(), pid);

		uint32_t code = 12345;
		ASSERT_TRUE(waitForExit(helper, &code));
		EXPECT_EQ(code, row.expected);
		EXPECT_FALSE(helper.exists());
		EXPECT_FALSE(helper.suspended());
		EXPECT_FALSE(helper.pollExit(&code)); // reported once
		EXPECT_TRUE(helper.readStdout().empty());
		EXPECT_FALSE(helper.writeLine("x\n"));
	}
}

TEST(HelperProcessWin32, CrashCodeInASignedLog)
{
	HelperProcess helper;
	ASSERT_TRUE(helper.spawn(childPath(), {"stderr", "Traceback: boom", "stdout", "ignored", "crash"}));
	uint32_t code = 0;
	ASSERT_TRUE(waitForExit(helper, &code));
	EXPECT_EQ(static_cast<int32_t>(code), -1073741819);
	// Its last words are kept for the log; stdout is not.
	EXPECT_EQ(helper.takeFinalStderr(), "Traceback: boom\n");
	EXPECT_TRUE(helper.takeFinalStderr().empty());
	EXPECT_TRUE(helper.readStdout().empty());
}

TEST(HelperProcessWin32, KillGivesOneUnlessItHadExited)
{
	HelperProcess helper;
	ASSERT_TRUE(helper.spawn(childPath(), {"exit", "5"}));
	{
		Watched child(helper.pid());
		ASSERT_TRUE(child.opened());
		ASSERT_TRUE(child.ended(10000));
	}
	helper.killHelper(); // too late: the real exit code stands
	uint32_t code = 0;
	ASSERT_TRUE(waitForExit(helper, &code));
	EXPECT_EQ(code, 5u);

	for (bool hung : {false, true}) {
		SCOPED_TRACE(hung ? "suspended" : "running");
		// "count-stdin" sits in a blocking read of its stdin: a kill must still end it.
		ASSERT_TRUE(helper.spawn(childPath(), {"stdout", "ready", "count-stdin"}));
		EXPECT_EQ(readLine(helper), "ready");
		if (hung) {
			helper.setThreadsSuspended(true);
			EXPECT_TRUE(helper.suspended());
		}
		helper.killHelper();
		EXPECT_FALSE(helper.suspended());
		EXPECT_TRUE(helper.exists()); // kept until the exit is seen
		ASSERT_TRUE(waitForExit(helper, &code));
		EXPECT_EQ(code, HelperProcess::kKilledExitCode);
	}
}

TEST(HelperProcessWin32, ChildInheritsExactlyItsThreeHandles)
{
	// An inheritable handle of the host. Without the handle list a child gets it too.
	SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
	HANDLE extra = CreateEventW(&inheritable, TRUE, FALSE, nullptr);
	ASSERT_NE(extra, nullptr);
	const std::string value = std::to_string(reinterpret_cast<uintptr_t>(extra));
	EXPECT_EQ(runWithoutHandleList("handle-valid " + value), "1\n");

	HelperProcess helper;
	ASSERT_TRUE(helper.spawn(childPath(), {"std-handles", "handle-valid", value, "echo"}));
	std::string buffer;
	EXPECT_EQ(readLine(helper, buffer), "pipe pipe pipe");
	EXPECT_EQ(readLine(helper, buffer), "0");
	helper.closeStdin();
	uint32_t code = 1;
	ASSERT_TRUE(waitForExit(helper, &code));
	EXPECT_EQ(code, 0u);
	CloseHandle(extra);
}

TEST(HelperProcessWin32, ChildIsInTheJobBeforeItRuns)
{
	// The answer only means something if this test process is in no job of its own.
	BOOL selfInJob = TRUE;
	ASSERT_TRUE(IsProcessInJob(GetCurrentProcess(), nullptr, &selfInJob));
	ASSERT_FALSE(selfInJob);

	HelperProcess helper;
	ASSERT_TRUE(helper.spawn(childPath(), {"in-job", "exit", "0"}));
	EXPECT_EQ(readLine(helper), "1");
	uint32_t code = 1;
	ASSERT_TRUE(waitForExit(helper, &code));
	EXPECT_EQ(code, 0u);
}

TEST(HelperProcessWin32, StdinPipeIsThisUsersAndTheOnlyInstance)
{
	// As the helper sees it: one DACL entry, for this user; neither a second client nor a second
	// server instance of the name can get in.
	HelperProcess helper;
	ASSERT_TRUE(helper.spawn(childPath(), {"stdin-pipe", "count-stdin"}));
	const std::string report = readLine(helper);
	unsigned entries = 0, onlyUser = 0, clientError = 0, serverError = 0;
	ASSERT_EQ(std::sscanf(report.c_str(), "%u %u %u %u", &entries, &onlyUser, &clientError, &serverError), 4)
	    << report;
	EXPECT_EQ(entries, 1u) << report;
	EXPECT_EQ(onlyUser, 1u) << report;
	EXPECT_EQ(clientError, static_cast<unsigned>(ERROR_PIPE_BUSY)) << report;
	EXPECT_NE(serverError, 0u) << report;
	// The helper's stdin still works after those attempts.
	ASSERT_TRUE(helper.writeLine("still here\n"));
	helper.closeStdin();
	EXPECT_EQ(readLine(helper), "11 1 1");
	uint32_t code = 1;
	ASSERT_TRUE(waitForExit(helper, &code));

	// Someone who created the name first (the names are random, but never trust that) makes the
	// creation fail instead of sharing the pipe with them.
	const std::wstring name = L"\\\\.\\pipe\\Vantorra-child-test-" + std::to_wstring(GetCurrentProcessId());
	HANDLE squatter = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_NOWAIT,
					   PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
	ASSERT_NE(squatter, INVALID_HANDLE_VALUE);
	HANDLE refused = vt::win32::createHelperStdinPipe(name.c_str());
	const DWORD refusal = GetLastError();
	if (!runningUnderWine()) {
		EXPECT_EQ(refused, INVALID_HANDLE_VALUE);
		EXPECT_EQ(refusal, static_cast<DWORD>(ERROR_ACCESS_DENIED));
	}
	// Wine 8 does not enforce FILE_FLAG_FIRST_PIPE_INSTANCE (it adds the instance, measured): the
	// refusal can only be seen on Windows, which documents it as ERROR_ACCESS_DENIED.
	if (refused != INVALID_HANDLE_VALUE)
		CloseHandle(refused);
	CloseHandle(squatter);

	HANDLE own = vt::win32::createHelperStdinPipe(name.c_str());
	ASSERT_NE(own, INVALID_HANDLE_VALUE);
	HANDLE second = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_NOWAIT,
					 PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
	EXPECT_EQ(second, INVALID_HANDLE_VALUE);
	if (second != INVALID_HANDLE_VALUE)
		CloseHandle(second);
	CloseHandle(own);
}

TEST(HelperProcessWin32, EchoAndEndOfInput)
{
	HelperProcess helper;
	ASSERT_TRUE(helper.spawn(childPath(), {"echo", "exit", "7"}));
	ASSERT_TRUE(helper.writeLine("{\"type\":\"authority\"}\n"));
	ASSERT_TRUE(helper.writeLine("Zoë 日本語\n"));
	std::string buffer;
	EXPECT_EQ(readLine(helper, buffer), "{\"type\":\"authority\"}");
	EXPECT_EQ(readLine(helper, buffer), "Zoë 日本語");
	EXPECT_TRUE(helper.writeLine(""));
	// Written and closed at once: the helper still reads the line, then the end of input.
	ASSERT_TRUE(helper.writeLine("last\n"));
	helper.closeStdin();
	EXPECT_FALSE(helper.writeLine("late\n"));
	EXPECT_EQ(readLine(helper, buffer), "last");
	uint32_t code = 0;
	ASSERT_TRUE(waitForExit(helper, &code));
	EXPECT_EQ(code, 7u);
}

TEST(HelperProcessWin32, LineSizeLimit)
{
	HelperProcess helper;
	ASSERT_TRUE(helper.spawn(childPath(), {"count-stdin"}));
	EXPECT_FALSE(helper.writeLine(lineOf(HelperProcess::kMaxLine + 1)));
	EXPECT_TRUE(helper.writeLine(lineOf(HelperProcess::kMaxLine)));
	EXPECT_FALSE(helper.writeLine(lineOf(HelperProcess::kMaxLine + 1)));
	helper.closeStdin();
	// Alive, and it got exactly the one whole line.
	EXPECT_EQ(readLine(helper), "65536 1 1");
	uint32_t code = 1;
	ASSERT_TRUE(waitForExit(helper, &code));
	EXPECT_EQ(code, 0u);
}

TEST(HelperProcessWin32, StalledReaderGetsNoPartialLine)
{
	// Each write is a round trip to the wineserver under Wine, so the smallest size here is 100.
	const std::vector<std::vector<size_t>> tables = {
	    {100}, {1000}, {4096}, {5000}, {20000}, {65536}, {100, 5000, 3000, 9000, 1, 4097, 12000}};
	for (const std::vector<size_t> &sizes : tables) {
		SCOPED_TRACE("first size " + std::to_string(sizes.front()));
		HelperProcess helper;
		ASSERT_TRUE(helper.spawn(childPath(), {"count-stdin"}));
		helper.setThreadsSuspended(true);

		// Fill it, then keep trying: smaller lines may still fit after a larger one was refused.
		uint64_t sent = 0, lines = 0;
		int refused = 0;
		for (int i = 0; i < 100000 && refused < 20; ++i) {
			const size_t size = sizes[static_cast<size_t>(i) % sizes.size()];
			if (helper.writeLine(lineOf(size))) {
				sent += size;
				++lines;
			} else {
				++refused;
			}
		}
		EXPECT_EQ(refused, 20);
		EXPECT_GE(sent, 32768u); // the pipe was really used
		if (sizes.size() == 1) {
			// Once a size no longer fits, it keeps failing while nobody reads.
			EXPECT_FALSE(helper.writeLine(lineOf(sizes.front())));
		}
		EXPECT_TRUE(helper.exists());

		helper.closeStdin();
		helper.setThreadsSuspended(false);
		EXPECT_EQ(readLine(helper), std::to_string(sent) + " " + std::to_string(lines) + " 1");
		uint32_t code = 1;
		ASSERT_TRUE(waitForExit(helper, &code));
		EXPECT_EQ(code, 0u);
	}
}

TEST(HelperProcessWin32, ChildThatStopsReadingMakesWritesFail)
{
	HelperProcess helper;
	ASSERT_TRUE(helper.spawn(childPath(), {"stdout", "ready", "sleep"})); // never reads its stdin
	EXPECT_EQ(readLine(helper), "ready");
	const std::string line = lineOf(1000);
	int accepted = 0;
	while (accepted < 1000 && helper.writeLine(line))
		++accepted;
	// About the 64 KiB buffer's worth went in; then the next write fails and so does the one after.
	EXPECT_GE(accepted, 32);
	EXPECT_LE(accepted, 70);
	EXPECT_FALSE(helper.writeLine(line));
	EXPECT_TRUE(helper.exists());
}

TEST(HelperProcessWin32, BusyReaderGetsOnlyWholeLines)
{
	// The reader drains while the writer keeps the pipe near full: only whole lines may arrive.
	HelperProcess helper;
	ASSERT_TRUE(helper.spawn(childPath(), {"count-stdin"}));
	const size_t sizes[] = {1, 700, 4096, 4097, 5000, 13000, 2, 3000, 20000, 65536, 8191, 300};
	uint64_t sent = 0, lines = 0;
	for (int i = 0; i < 3000; ++i) {
		const size_t size = sizes[static_cast<size_t>(i) % (sizeof sizes / sizeof sizes[0])];
		if (helper.writeLine(lineOf(size))) {
			sent += size;
			++lines;
		}
	}
	EXPECT_GT(lines, 0u);
	EXPECT_TRUE(helper.exists());
	helper.closeStdin();
	EXPECT_EQ(readLine(helper), std::to_string(sent) + " " + std::to_string(lines) + " 1");
	uint32_t code = 1;
	ASSERT_TRUE(waitForExit(helper, &code));
	EXPECT_EQ(code, 0u);
}

TEST(HelperProcessWin32, WriteToExitedHelperFails)
{
	HelperProcess helper;
	ASSERT_TRUE(helper.spawn(childPath(), {"exit", "4"}));
	{
		Watched child(helper.pid());
		ASSERT_TRUE(child.opened());
		ASSERT_TRUE(child.ended(10000));
	}
	// Gone, but not yet seen by pollExit. Wine's conhost may hold the pipe's other end a little
	// longer, so a write may still go through at first; soon every write fails.
	EXPECT_TRUE(waitFor([&]() { return !helper.writeLine("small\n"); }));
	EXPECT_FALSE(helper.writeLine(lineOf(30000)));
	uint32_t code = 0;
	ASSERT_TRUE(waitForExit(helper, &code));
	EXPECT_EQ(code, 4u);
}

TEST(HelperProcessWin32, ReadAvailableNeverBlocksAndStopsAtItsBudget)
{
	EXPECT_TRUE(vt::readAvailable(nullptr).empty());
	EXPECT_TRUE(vt::readAvailable(INVALID_HANDLE_VALUE).empty());

	// A pipe that holds far more than one budget.
	HANDLE readEnd = nullptr, writeEnd = nullptr;
	ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, nullptr, 1 << 20));
	const std::string data(200000, 'd');
	std::thread writer([&]() {
		DWORD written = 0;
		WriteFile(writeEnd, data.data(), static_cast<DWORD>(data.size()), &written, nullptr);
	});
	ASSERT_TRUE(waitFor([&]() {
		DWORD available = 0;
		return PeekNamedPipe(readEnd, nullptr, 0, nullptr, &available, nullptr) && available == data.size();
	}));
	writer.join();
	EXPECT_EQ(vt::readAvailable(readEnd).size(), HelperProcess::kReadBudget);
	size_t total = HelperProcess::kReadBudget;
	std::string chunk;
	while (!(chunk = vt::readAvailable(readEnd)).empty())
		total += chunk.size();
	EXPECT_EQ(total, data.size());
	// Empty with the writer still open: returns at once instead of blocking.
	ULONGLONG start = GetTickCount64();
	EXPECT_TRUE(vt::readAvailable(readEnd).empty());
	EXPECT_LT(GetTickCount64() - start, 1000u);
	DWORD written = 0;
	ASSERT_TRUE(WriteFile(writeEnd, "tail", 4, &written, nullptr));
	CloseHandle(writeEnd);
	EXPECT_EQ(vt::readAvailable(readEnd), "tail"); // then the broken pipe ends it
	EXPECT_TRUE(vt::readAvailable(readEnd).empty());
	CloseHandle(readEnd);

	// A helper flooding its stdout: no call returns more than one budget plus one chunk.
	const size_t floodSize = 1000000;
	HelperProcess helper;
	ASSERT_TRUE(helper.spawn(childPath(), {"flood", std::to_string(floodSize), "sleep"}));
	size_t received = 0, largest = 0;
	EXPECT_TRUE(waitFor(
	    [&]() {
		    const size_t got = helper.readStdout().size();
		    received += got;
		    largest = std::max(largest, got);
		    return received >= floodSize;
	    },
	    30000, 20)); // the pause lets the pipe fill up between calls
	EXPECT_EQ(received, floodSize);
	EXPECT_GE(largest, HelperProcess::kReadBudget);
	EXPECT_LE(largest, HelperProcess::kReadBudget + HelperProcess::kReadChunk - 1);
	start = GetTickCount64();
	EXPECT_TRUE(helper.readStdout().empty()); // the helper sleeps with its stdout open
	EXPECT_LT(GetTickCount64() - start, 1000u);
}

TEST(HelperProcessWin32, HangStopsOutputAndKillResumesFirst)
{
	HelperProcess helper;
	ASSERT_TRUE(helper.spawn(childPath(), {"tick", "5"}));
	EXPECT_EQ(readLine(helper).rfind("tick ", 0), 0u);

	helper.setThreadsSuspended(true);
	helper.setThreadsSuspended(true); // a second "hang" changes nothing
	EXPECT_TRUE(helper.suspended());
	Sleep(50); // a write under way when the thread stopped may still land
	helper.readStdout();
	Sleep(300); // many tick periods: a running helper would have printed
	EXPECT_TRUE(helper.readStdout().empty());

	helper.setThreadsSuspended(false); // one resume undoes both hangs
	EXPECT_FALSE(helper.suspended());
	EXPECT_EQ(readLine(helper).rfind("tick ", 0), 0u);

	helper.setThreadsSuspended(true);
	helper.killHelper();
	EXPECT_FALSE(helper.suspended());
	uint32_t code = 0;
	ASSERT_TRUE(waitForExit(helper, &code));
	EXPECT_EQ(code, 1u);
}

TEST(HelperProcessWin32, KillEndsGrandchildren)
{
	HelperProcess helper;
	ASSERT_TRUE(helper.spawn(childPath(), {"grandchild", "sleep"}));
	Watched grandchild(static_cast<DWORD>(std::stoul(readLine(helper))));
	ASSERT_TRUE(grandchild.opened());
	EXPECT_FALSE(grandchild.ended());

	helper.killHelper();
	uint32_t code = 0;
	ASSERT_TRUE(waitForExit(helper, &code));
	EXPECT_EQ(code, 1u);
	ASSERT_TRUE(grandchild.ended(10000));
	EXPECT_EQ(grandchild.exitCode(), 1u); // the same job, terminated with the same code
}

TEST(HelperProcessWin32, ExitClosesTheJobAndEndsWhatIsLeft)
{
	HelperProcess helper;
	ASSERT_TRUE(helper.spawn(childPath(), {"grandchild", "exit", "0"}));
	Watched grandchild(static_cast<DWORD>(std::stoul(readLine(helper))));
	ASSERT_TRUE(grandchild.opened());
	Watched child(helper.pid());
	ASSERT_TRUE(child.ended(10000));
	// Only the closing of the job can end it: nothing else touches it.
	EXPECT_FALSE(grandchild.ended(200));

	uint32_t code = 1;
	ASSERT_TRUE(waitForExit(helper, &code));
	EXPECT_EQ(code, 0u);
	EXPECT_TRUE(grandchild.ended(10000));
}

TEST(HelperProcessWin32, DestroyingTheRecordKillsEverything)
{
	auto helper = std::make_unique<HelperProcess>();
	ASSERT_TRUE(helper->spawn(childPath(), {"grandchild", "sleep"}));
	// Our own handles also keep the ids from being reused while the record goes away.
	Watched child(helper->pid());
	Watched grandchild(static_cast<DWORD>(std::stoul(readLine(*helper))));
	ASSERT_TRUE(child.opened() && grandchild.opened());
	helper->setThreadsSuspended(true);
	helper.reset();
	EXPECT_TRUE(child.ended(10000));
	EXPECT_TRUE(grandchild.ended(10000));
	EXPECT_EQ(child.exitCode(), 1u);
}

TEST(HelperProcessWin32, HelperDiesWithItsHost)
{
	// The host is this program in host mode; it dies without closing anything, and the closing of
	// its job handle by the system must end the helper and the grandchild.
	for (const char *how : {"exit", "crash"}) {
		SCOPED_TRACE(how);
		HelperProcess host;
		ASSERT_TRUE(host.spawn(utf8(selfPath()), {"--host", how}));
		unsigned long helperPid = 0, grandchildPid = 0;
		const std::string report = readLine(host);
		ASSERT_EQ(std::sscanf(report.c_str(), "%lu %lu", &helperPid, &grandchildPid), 2) << report;
		Watched helper(helperPid), grandchild(grandchildPid);
		ASSERT_TRUE(helper.opened() && grandchild.opened());
		EXPECT_FALSE(helper.ended());

		ASSERT_TRUE(host.writeLine("go\n"));
		// Checked before this record's own job closes (pollExit), which would end them too.
		EXPECT_TRUE(helper.ended(10000));
		EXPECT_TRUE(grandchild.ended(10000));
		uint32_t code = 0;
		ASSERT_TRUE(waitForExit(host, &code));
		EXPECT_EQ(code, std::string(how) == "crash" ? 0xC0000005u : 0u);
	}
}

TEST(HelperProcessWin32, ManySpawnsLeakNoHandles)
{
	HelperProcess helper;
	// Warm-up: the first spawn loads libraries and creates handles that stay for good.
	ASSERT_TRUE(helper.spawn(childPath(), {"exit", "0"}));
	uint32_t code = 0;
	ASSERT_TRUE(waitForExit(helper, &code));
	const size_t before = openHandles().size();
	for (int round = 0; round < 12; ++round) {
		switch (round % 4) {
		case 0:
			ASSERT_TRUE(helper.spawn(childPath(), {"exit", "0"}));
			ASSERT_TRUE(waitForExit(helper, &code));
			break;
		case 1:
			ASSERT_TRUE(helper.spawn(childPath(), {"stdout", "x", "sleep"}));
			EXPECT_EQ(readLine(helper), "x");
			helper.setThreadsSuspended(true);
			helper.killHelper();
			ASSERT_TRUE(waitForExit(helper, &code));
			EXPECT_EQ(code, 1u);
			break;
		case 2:
			EXPECT_FALSE(helper.spawn("C:\\no\\such\\helper.exe", {}));
			break;
		case 3:
			ASSERT_TRUE(helper.spawn(childPath(), {"echo"}));
			ASSERT_TRUE(helper.writeLine("ping\n"));
			EXPECT_EQ(readLine(helper), "ping");
			helper.closeStdin();
			ASSERT_TRUE(waitForExit(helper, &code));
			EXPECT_EQ(code, 0u);
			break;
		}
	}
	EXPECT_LE(openHandles().size(), before + kWineLazyHandles);
}

int main(int argc, char **argv)
{
	if (argc == 3 && std::strcmp(argv[1], "--host") == 0)
		return runHost(argv[2]);
	testing::InitGoogleTest(&argc, argv);
	return RUN_ALL_TESTS();
}
