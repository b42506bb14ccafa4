// The Win32 durableReplaceFile on real files: replacement, UTF-8 paths, failures that keep the
// previous content, concurrent writers, what a kill at a random moment of a save leaves, and the
// clean-up of the temporary files that kills leave.

#include "controller/helper_process.h"
#include "journal/durable_file.h"

#include "win_test_support.h"

#include <gtest/gtest.h>

#include <shellapi.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace vt::wintest;

namespace {

const wchar_t *const kFileName = L"native-ownership.json";

// Makes size bytes that repeat with a period of 97, starting at seed: pattern(3, 'A') is "ABC". A
// different seed or size gives different content, so a check on the whole file tells one write
// from another.
std::string pattern(size_t size, char seed)
{
	std::string bytes(size, '\0');
	for (size_t i = 0; i < size; ++i)
		bytes[i] = static_cast<char>(seed + static_cast<char>(i % 97));
	return bytes;
}

// Converts the wide path to UTF-8 because durableReplaceFile takes UTF-8. An error text is only
// filled in when the caller passes somewhere to put it.
bool replace(const std::wstring &path, const std::string &bytes, std::string *errorText = nullptr)
{
	return vt::durableReplaceFile(utf8(path), bytes, errorText);
}

// One record of the save loop below: its sequence number first, and a length that varies.
std::string record(long long sequence)
{
	// For a non-negative sequence the padding is between 1000 and 60999 bytes. Sequence 0 gives
	// 1000, sequence 1 gives 8919, and sequence 1000000 gives 1000 + 7919000000 % 60000 = 21000.
	// Because neighbouring records differ in length, a torn or mixed write cannot equal any
	// record.
	const size_t padding = 1000 + static_cast<size_t>(sequence * 7919 % 60000);
	return "{\"seq\":" + std::to_string(sequence) + ",\"pad\":\"" + std::string(padding, 'p') + "\"}";
}

// Save-loop mode of this program: saves records first, first+1, ... and prints each number once
// its save has returned, until it is killed.
int runSaveLoop(const std::string &path, long long first)
{
	// Runs until killed and returns only when a save fails. A number is printed only after its
	// save has returned, so the parent can treat the last whole printed line as committed.
	for (long long sequence = first;; ++sequence) {
		std::string error;
		if (!vt::durableReplaceFile(path, record(sequence), &error)) {
			writeStdout("failed: " + error + "\n");
			return 1;
		}
		writeStdout(std::to_string(sequence) + "\n");
	}
}

} // namespace

// Each row gets a fresh directory. After the replace, the file must hold exactly the new bytes and
// be the only entry, so no temporary file is left behind.
TEST(DurableFileWin32, ReplacesContent)
{
	struct Row {
		const char *name;
		bool existed;
		std::string before, after;
	} rows[] = {
	    {"new file", false, "", "{\"schema\":1}"},
	    {"longer over shorter", true, "x", pattern(65536, 'A')},
	    {"shorter over longer", true, pattern(65536, 'A'), "z"},
	    {"empty content", true, "abc", ""},
	    {"bytes with NUL", true, "old", std::string("a\0b\0c", 5)},
	    {"1 MiB", true, "old", pattern(1048576, '0')},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		TempDir dir;
		ASSERT_TRUE(dir.valid());
		const std::wstring path = dir.file(kFileName);
		if (row.existed) {
			ASSERT_TRUE(writeFileBytes(path, row.before));
		}
		std::string error;
		EXPECT_TRUE(replace(path, row.after, &error)) << error;
		EXPECT_EQ(readFileBytes(path), row.after);
		EXPECT_EQ(listDirectory(dir.path()), std::vector<std::wstring>{kFileName});
	}
}

TEST(DurableFileWin32, TakesUtf8PathsWithEitherSeparator)
{
	TempDir dir;
	ASSERT_TRUE(dir.valid());
	// The directory and file names mix accented, CJK and emoji characters; the emoji needs a
	// surrogate pair in UTF-16. The same file is written once through '/' and once through '\\' to
	// show that both separators reach it.
	const std::wstring parent = dir.file(L"Zo\u00eb \u65e5\u672c");
	ASSERT_TRUE(CreateDirectoryW(parent.c_str(), nullptr));
	const std::wstring name = L"\u00e9tat \U0001F3AE.json";
	std::string error;
	EXPECT_TRUE(vt::durableReplaceFile(utf8(parent) + "/" + utf8(name), std::string("forward"), &error)) << error;
	EXPECT_EQ(readFileBytes(parent + L"\\" + name), "forward");
	EXPECT_TRUE(vt::durableReplaceFile(utf8(parent) + "\\" + utf8(name), std::string("back"), &error)) << error;
	EXPECT_EQ(readFileBytes(parent + L"\\" + name), "back");
	EXPECT_EQ(listDirectory(parent), std::vector<std::wstring>{name});

	// Relative to the current directory.
	wchar_t previous[MAX_PATH + 1] = {};
	// The current directory is saved and put back before any expectation is checked, so the tests
	// that follow run from where they started.
	GetCurrentDirectoryW(MAX_PATH + 1, previous);
	ASSERT_TRUE(SetCurrentDirectoryW(parent.c_str()));
	const bool ok = vt::durableReplaceFile("plain.json", std::string("plain"), &error);
	SetCurrentDirectoryW(previous);
	EXPECT_TRUE(ok) << error;
	EXPECT_EQ(readFileBytes(parent + L"\\plain.json"), "plain");
}

// Every situation must return false, give a non-empty error and leave no temporary file. Where the
// target already existed, it must keep its old content.
TEST(DurableFileWin32, FailsCleanlyAndKeepsThePreviousContent)
{
	// A read-only target also makes the rename fail on Windows, but Wine 8 replaces it: not a row.
	enum Situation { InvalidPath, TargetIsDirectory, MissingParent, TargetLocked };
	struct Row {
		const char *name;
		Situation situation;
	} rows[] = {
	    {"path not UTF-8", InvalidPath},
	    {"directory in the target's place", TargetIsDirectory},
	    {"parent directory missing", MissingParent},
	    {"target open without delete sharing (the rename fails)", TargetLocked},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		TempDir dir;
		ASSERT_TRUE(dir.valid());
		std::wstring path = dir.file(kFileName);
		std::string target = utf8(path);
		// By default the directory should end up holding only the target. The rows whose target is
		// never created in this directory clear the list.
		std::vector<std::wstring> expectedEntries{kFileName};
		HANDLE lock = INVALID_HANDLE_VALUE;

		switch (row.situation) {
		case InvalidPath:
			target = utf8(dir.path()) + "\\\xff\xfe.json";
			expectedEntries.clear();
			break;
		case TargetIsDirectory:
			ASSERT_TRUE(CreateDirectoryW(path.c_str(), nullptr));
			ASSERT_TRUE(writeFileBytes(path + L"\\inside", "kept"));
			break;
		case MissingParent:
			target = utf8(dir.path()) + "\\missing\\" + utf8(kFileName);
			expectedEntries.clear();
			break;
		case TargetLocked:
			ASSERT_TRUE(writeFileBytes(path, "old"));
			// The handle shares reading only. Without delete sharing, the final rename onto the
			// target fails, which is how this row forces a failure after the temporary file was
			// written.
			lock = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
					   nullptr);
			ASSERT_NE(lock, INVALID_HANDLE_VALUE);
			break;
		}

		std::string error;
		EXPECT_FALSE(vt::durableReplaceFile(target, pattern(4096, 'a'), &error));
		EXPECT_FALSE(error.empty());
		// Prints each error text to the test output so the messages can be read.
		std::printf("    %s: %s\n", row.name, error.c_str());
		if (lock != INVALID_HANDLE_VALUE)
			CloseHandle(lock);
		EXPECT_EQ(listDirectory(dir.path()), expectedEntries); // no temporary file left
		if (row.situation == TargetLocked) {
			EXPECT_EQ(readFileBytes(path), "old");
		}
		if (row.situation == TargetIsDirectory) {
			EXPECT_EQ(readFileBytes(path + L"\\inside"), "kept");
		}
	}
	// An empty path and a path that ends in a separator have no file name to replace. No error
	// pointer is passed, so the default nullptr is used.
	EXPECT_FALSE(vt::durableReplaceFile("", std::string("x")));
	EXPECT_FALSE(vt::durableReplaceFile("C:\\trailing\\", std::string("x")));
}

// Four threads each save 30 times to one path. Every save must succeed, the final file must equal
// exactly one of the 120 contents, and only the target may remain. For example, writer 1's save 2
// is 1000 + (7717 + 262) % 60000 = 8979 bytes seeded 'B'.
TEST(DurableFileWin32, ConcurrentWritersCommitWholeContent)
{
	TempDir dir;
	ASSERT_TRUE(dir.valid());
	const std::wstring path = dir.file(kFileName);
	constexpr int kWriters = 4;
	constexpr int kSavesEach = 30;
	auto content = [](int writer, int save) {
		return pattern(1000 + static_cast<size_t>((writer * 7717 + save * 131) % 60000),
			       static_cast<char>('A' + writer));
	};
	std::atomic<int> failures{0};
	std::vector<std::thread> writers;
	for (int writer = 0; writer < kWriters; ++writer) {
		writers.emplace_back([&, writer]() {
			for (int save = 0; save < kSavesEach; ++save) {
				if (!replace(path, content(writer, save)))
					++failures;
			}
		});
	}
	for (std::thread &writer : writers)
		writer.join();

	EXPECT_EQ(failures.load(), 0);
	const std::string final = readFileBytes(path);
	bool known = false;
	// The search stops at the first content that matches.
	for (int writer = 0; writer < kWriters && !known; ++writer)
		for (int save = 0; save < kSavesEach && !known; ++save)
			known = final == content(writer, save);
	EXPECT_TRUE(known);
	EXPECT_EQ(listDirectory(dir.path()), std::vector<std::wstring>{kFileName});
}

// A name counts as stale only when it is the target's name cut to 96 units, with a leading dot,
// ".tmp-" and exactly three decimal numbers. It must also be a regular file directly beside the
// target. In the pair row, the emoji fills units 95 and 96, so the cut keeps 95 units rather than
// split the pair.
TEST(DurableFileWin32, RemovesOnlyItsOwnStaleTemporaryFiles)
{
	const std::wstring target = kFileName;
	const std::wstring tmp = L"." + target + L".tmp-";
	// The writer keeps only the first 96 UTF-16 units of a long target name, and never half of a
	// surrogate pair.
	const std::wstring longTarget = std::wstring(120, L'n') + L".json";
	const std::wstring pairAtCut = std::wstring(95, L'n') + L"\U0001F3AE.json";
	enum Kind { File, Directory, Nested };
	struct Row {
		const char *name;
		std::wstring target, entry;
		Kind kind;
		bool removed;
	} rows[] = {
	    {"temporary file", target, tmp + L"4242-0-123456789", File, true},
	    {"largest numbers", target, tmp + L"4294967295-18446744073709551615-9223372036854775807", File, true},
	    {"long target", longTarget, L"." + longTarget.substr(0, 96) + L".tmp-1-2-3", File, true},
	    {"surrogate pair at the cut", pairAtCut, L"." + std::wstring(95, L'n') + L".tmp-1-2-3", File, true},
	    {"long target's name not cut", longTarget, L"." + longTarget + L".tmp-1-2-3", File, false},
	    {"another target's", target, L".other.json.tmp-1-2-3", File, false},
	    {"a shorter target's", target, L".native-ownership.tmp-1-2-3", File, false},
	    {"no leading dot", target, target + L".tmp-1-2-3", File, false},
	    {"two numbers", target, tmp + L"1-2", File, false},
	    {"four numbers", target, tmp + L"1-2-3-4", File, false},
	    {"empty number", target, tmp + L"1--3", File, false},
	    {"letter after the numbers", target, tmp + L"1-2-3x", File, false},
	    {"unrelated file", target, L"notes.txt", File, false},
	    {"directory of that name", target, tmp + L"1-2-3", Directory, false},
	    {"in a subdirectory", target, tmp + L"1-2-3", Nested, false},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		TempDir dir;
		ASSERT_TRUE(dir.valid());
		const std::wstring path = dir.file(row.target);
		ASSERT_TRUE(writeFileBytes(path, "target"));
		std::wstring entryPath = dir.file(row.entry);
		if (row.kind == Nested) {
			ASSERT_TRUE(CreateDirectoryW(dir.file(L"sub").c_str(), nullptr));
			entryPath = dir.file(L"sub\\" + row.entry);
		}
		if (row.kind == Directory) {
			ASSERT_TRUE(CreateDirectoryW(entryPath.c_str(), nullptr));
		} else {
			ASSERT_TRUE(writeFileBytes(entryPath, "partial"));
		}

		// The return value is the number of entries removed: 1 for a matching row, 0 otherwise.
		// The target itself must survive with its content.
		EXPECT_EQ(vt::removeStaleTemporaryFiles(utf8(path)), row.removed ? 1u : 0u);
		EXPECT_EQ(GetFileAttributesW(entryPath.c_str()) == INVALID_FILE_ATTRIBUTES, row.removed);
		EXPECT_EQ(readFileBytes(path), "target");
		if (row.kind != Directory && !row.removed) {
			EXPECT_EQ(readFileBytes(entryPath), "partial");
		}
	}

	TempDir dir;
	ASSERT_TRUE(dir.valid());
	// A missing parent directory and an empty path both count zero instead of failing.
	EXPECT_EQ(vt::removeStaleTemporaryFiles(utf8(dir.file(L"missing\\")) + utf8(kFileName)), 0u);
	EXPECT_EQ(vt::removeStaleTemporaryFiles(""), 0u);
}

TEST(DurableFileWin32, KilledSaveLeavesOneWholeRecord)
{
	TempDir dir;
	ASSERT_TRUE(dir.valid());
	const std::wstring path = dir.file(kFileName);
	// The seed is printed so a failing run's random choices are on record.
	const unsigned seed = std::random_device()();
	std::printf("    random seed %u\n", seed);
	std::mt19937 random(seed);

	constexpr int kKills = 12;
	for (int round = 0; round < kKills; ++round) {
		SCOPED_TRACE("kill " + std::to_string(round));
		// Each round starts a million numbers apart. If the check that durable >= first holds, the
		// file on disk must come from this round's saver, not a leftover from an earlier round.
		const long long first = static_cast<long long>(round) * 1000000;
		vt::HelperProcess saver;
		// Starts this same executable in the save-loop mode that main recognises.
		ASSERT_TRUE(saver.spawn(utf8(selfPath()), {"--save-loop", utf8(path), std::to_string(first)}));
		// This handle lets the test wait until the process has really ended after the kill.
		HANDLE watch = OpenProcess(SYNCHRONIZE, FALSE, saver.pid());
		ASSERT_NE(watch, nullptr);

		// Let it commit a few records, then kill it at a random moment of a later save.
		std::string output;
		// The test waits for 1 to 6 committed records and then sleeps 0 to 5 ms. This moves the
		// kill to different points inside a later save.
		const size_t wanted = 1 + random() % 6;
		ASSERT_TRUE(waitFor(
		    [&]() {
			    output += saver.readStdout();
			    size_t lines = 0;
			    for (char ch : output)
				    lines += ch == '\n';
			    return lines >= wanted;
		    },
		    30000, 1))
		    << output;
		Sleep(random() % 6);
		saver.killHelper();
		EXPECT_EQ(WaitForSingleObject(watch, 10000), WAIT_OBJECT_0);
		CloseHandle(watch);
		// Everything it printed is in the pipe now (Wine's conhost may still hold the other end).
		for (std::string chunk; !(chunk = saver.readStdout()).empty();)
			output += chunk;
		uint32_t code = 0;
		ASSERT_TRUE(waitFor([&]() { return saver.pollExit(&code); }));
		EXPECT_EQ(code, vt::HelperProcess::kKilledExitCode) << output;

		// The last number printed was durable; the save after it may or may not have committed.
		const std::string complete = output.substr(0, output.rfind('\n'));
		const long long durable = std::stoll(complete.substr(complete.rfind('\n') + 1));
		ASSERT_GE(durable, first);
		const std::string onDisk = readFileBytes(path);
		long long sequence = -1;
		ASSERT_EQ(std::sscanf(onDisk.c_str(), "{\"seq\":%lld", &sequence), 1) << onDisk.substr(0, 40);
		EXPECT_TRUE(sequence == durable || sequence == durable + 1) << sequence << " vs " << durable;
		// The whole file must equal the record for the number it starts with, so a mixed or
		// truncated file fails.
		EXPECT_EQ(onDisk, record(sequence));
	}
	// A killed save can leave its temporary file; the target is never affected by it, and the
	// clean-up recognises each one by its real name.
	const size_t left = listDirectory(dir.path()).size() - 1;
	std::printf("    %s temporary files left by %d kills\n", std::to_string(left).c_str(), kKills);
	const std::string onDisk = readFileBytes(path);
	EXPECT_EQ(vt::removeStaleTemporaryFiles(utf8(path)), left);
	EXPECT_EQ(listDirectory(dir.path()), std::vector<std::wstring>{kFileName});
	EXPECT_EQ(readFileBytes(path), onDisk);
}

int main(int argc, char **argv)
{
	// With "--save-loop" and three arguments the process acts as the killed saver; otherwise it
	// runs the tests.
	if (argc == 4 && std::strcmp(argv[1], "--save-loop") == 0) {
		// The path as UTF-8: argv is in the ANSI code page.
		int count = 0;
		// The wide command line is parsed again to get the path as UTF-8. If parsing fails, the
		// path is empty, the first save fails, and the child prints "failed:" and exits with 1.
		wchar_t **list = CommandLineToArgvW(GetCommandLineW(), &count);
		const std::string path = list && count == 4 ? utf8(list[2]) : std::string();
		LocalFree(list);
		return runSaveLoop(path, std::stoll(argv[3]));
	}
	testing::InitGoogleTest(&argc, argv);
	return RUN_ALL_TESTS();
}
