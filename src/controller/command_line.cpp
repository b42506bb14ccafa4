#include "controller/command_line.h"

namespace vt {

std::string quoteArgument(const std::string &text)
{
	std::string out;
	out.reserve(text.size() + 2);
	out += '"';
	size_t backslashes = 0;
	for (char ch : text) {
		if (ch == '\\') {
			++backslashes;
			continue;
		}
		// Backslashes only escape when a double quote follows them.
		if (ch == '"')
			out.append(2 * backslashes + 1, '\\');
		else
			out.append(backslashes, '\\');
		out += ch;
		backslashes = 0;
	}
	// The closing quote follows, so trailing backslashes must be doubled.
	out.append(2 * backslashes, '\\');
	out += '"';
	return out;
}

std::string buildCommandLine(const std::string &program, const std::vector<std::string> &arguments)
{
	std::string line = quoteArgument(program);
	for (const std::string &argument : arguments) {
		line += ' ';
		line += quoteArgument(argument);
	}
	return line;
}

} // namespace vt
