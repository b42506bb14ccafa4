#pragma once

// Windows command-line assembly for the helper launch. Pure text functions: built and tested on
// every platform, used by the Win32 process layer (the POSIX layer passes argv directly).

#include <string>
#include <vector>

namespace vt {

// One argument in the quoting that CommandLineToArgvW (and the C runtime's argv parser) reverses:
// always enclosed in double quotes; a run of n backslashes is emitted as is unless a double quote
// follows (then 2n + 1 backslashes and the quote) or the argument ends (then 2n backslashes before
// the closing quote). Works on UTF-8 bytes: no multi-byte sequence contains '\\' or '"'.
std::string quoteArgument(const std::string &text);

// quoteArgument(program), then for each argument one space and quoteArgument(argument).
// The program is quoted the same way; a Windows file name holds no '"' and does not end in '\\',
// so the different argv[0] rule of CommandLineToArgvW reads it back unchanged.
std::string buildCommandLine(const std::string &program, const std::vector<std::string> &arguments);

} // namespace vt
