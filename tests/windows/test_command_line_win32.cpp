// The helper's command line read back by Windows itself: CommandLineToArgvW in this process, and in
// a real child started through the process layer from a directory whose name has a space and a
// non-ASCII letter.

#include "controller/command_line.h"
#include "controller/helper_process.h"

#include "win_test_support.h"

#include <gtest/gtest.h>

#include <shellapi.h>

#include <string>
#include <vector>

using namespace vt::wintest;

namespace {

// Arguments that need every rule of the quoting (as UTF-8).
const std::vector<std::string> kArguments = {
    "",
    "plain",
    "a b  c",
    "C:\\pilot root\\",                                                 // trailing backslash
    "a\\\\",                                                            // two trailing backslashes
    "\\",                                                               // a lone backslash
    "\"",                                                               // a lone quote
    "say \"hi\"",                                                       // quotes inside
    "a\\\"b",                                                           // one backslash before a quote
    "a\\\\\"b",                                                         // two backslashes before a quote
    "\\\"",                                                             // backslash and quote at the end
    "a\tb",                                                             // tab
    "a\nb",                                                             // line feed
    "%PATH%",                                                           // not expanded
    "^&|<>()!",                                                         // shell characters
    "Zo\xc3\xab \xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e \xf0\x9f\x8e\xae", // é, CJK, an emoji
    "\\\\server\\share\\",                                              // UNC path
    "{\"a\":\"b\\\\c\"}",                                               // JSON
};

const char *const kProgram = "C:\\Program Files\\Vantorra\\vantorra-broadcast-helper.exe";

std::vector<std::string> commandLineToArgv(const std::string &commandLine)
{
	std::vector<std::string> out;
	int count = 0;
	wchar_t **list = CommandLineToArgvW(wide(commandLine).c_str(), &count);
	for (int i = 0; list && i < count; ++i)
		out.push_back(utf8(list[i]));
	LocalFree(list);
	return out;
}

// Splits the child's "<byte length>:<bytes>\n" records; stops at anything malformed.
std::vector<std::string> parseRecords(const std::string &output)
{
	std::vector<std::string> records;
	size_t at = 0;
	while (at < output.size()) {
		const size_t colon = output.find(':', at);
		if (colon == std::string::npos)
			break;
		const size_t length = std::stoul(output.substr(at, colon - at));
		if (colon + 1 + length >= output.size() || output[colon + 1 + length] != '\n')
			break;
		records.push_back(output.substr(colon + 1, length));
		at = colon + 1 + length + 1;
	}
	return records;
}

} // namespace

TEST(CommandLineWin32, CommandLineToArgvWReadsEveryArgumentBack)
{
	for (const std::string &argument : kArguments) {
		SCOPED_TRACE(argument);
		const std::vector<std::string> expected{kProgram, "--before", argument, "--after"};
		EXPECT_EQ(commandLineToArgv(vt::buildCommandLine(kProgram, {"--before", argument, "--after"})),
			  expected);
	}
	// All of them on one line, empty ones included.
	std::vector<std::string> expected{kProgram};
	expected.insert(expected.end(), kArguments.begin(), kArguments.end());
	EXPECT_EQ(commandLineToArgv(vt::buildCommandLine(kProgram, kArguments)), expected);
}

TEST(CommandLineWin32, ChildStartedFromAPathWithASpaceGetsEveryArgument)
{
	TempDir dir(L"vt dir with space \u00e9");
	ASSERT_TRUE(dir.valid());
	const std::wstring program = dir.file(L"helper copy.exe");
	ASSERT_TRUE(CopyFileW(childPathW().c_str(), program.c_str(), TRUE));

	std::vector<std::string> arguments{"argv0", "args"};
	arguments.insert(arguments.end(), kArguments.begin(), kArguments.end());
	vt::HelperProcess helper;
	ASSERT_TRUE(helper.spawn(utf8(program), arguments));
	std::vector<std::string> expected{utf8(program)};
	expected.insert(expected.end(), kArguments.begin(), kArguments.end());
	std::string output;
	waitFor([&]() {
		output += helper.readStdout();
		return parseRecords(output).size() >= expected.size();
	});
	EXPECT_EQ(parseRecords(output), expected) << output;
	uint32_t code = 1;
	ASSERT_TRUE(waitFor([&]() { return helper.pollExit(&code); }));
	EXPECT_EQ(code, 0u);
}
