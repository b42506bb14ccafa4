// Windows command-line quoting: exact output, and a round trip through a parser that follows
// CommandLineToArgvW's rules, so every argument comes back unchanged.

#include "controller/command_line.h"

#include <QtTest>

#include <string>
#include <vector>

namespace {

// CommandLineToArgvW: argv[0] runs to the next double quote (no escapes) or to white space;
// later arguments: 2n backslashes + '"' give n backslashes and toggle quoting, 2n+1 backslashes
// + '"' give n backslashes and a literal '"', backslashes elsewhere are literal, "" inside quotes
// is a literal quote, and unquoted spaces or tabs separate arguments.
std::vector<std::string> parseCommandLine(const std::string &line)
{
	std::vector<std::string> out;
	size_t i = 0;
	std::string first;
	// argv[0] in quotes is taken byte for byte up to the next quote, with backslashes not special,
	// and that closing quote is skipped when present; "\"C:\\a.exe\" x" gives C:\a.exe.
	if (i < line.size() && line[i] == '"') {
		++i;
		while (i < line.size() && line[i] != '"')
			first += line[i++];
		if (i < line.size())
			++i;
	} else {
		// Unquoted, argv[0] runs to the first space or tab.
		while (i < line.size() && line[i] != ' ' && line[i] != '\t')
			first += line[i++];
	}
	out.push_back(first);
	for (;;) {
		// Runs of spaces and tabs between arguments are skipped, and white space at the end of the
		// line ends the loop without adding an empty argument.
		while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
			++i;
		if (i >= line.size())
			break;
		std::string argument;
		bool quoted = false;
		while (i < line.size()) {
			const char ch = line[i];
			if (ch == '\\') {
				// The whole run of backslashes is counted first, because its meaning depends on
				// whether a quote follows it.
				size_t n = 0;
				while (i < line.size() && line[i] == '\\') {
					++n;
					++i;
				}
				if (i < line.size() && line[i] == '"') {
					// Before a quote, each pair gives one backslash. With n = 3 the output gets
					// one backslash and a literal quote, which is consumed. With n = 2 it gets one
					// backslash, and the quote is left for the quote branch to toggle quoting.
					argument.append(n / 2, '\\');
					if (n % 2 == 1) {
						argument += '"';
						++i;
					}
				} else {
					// Without a following quote, every backslash is literal, so C:\pilot\root
					// keeps its single backslashes.
					argument.append(n, '\\');
				}
			} else if (ch == '"') {
				// Inside quotes, a doubled quote gives one literal quote, and quoting stays on.
				if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
					argument += '"';
					i += 2;
				} else {
					quoted = !quoted;
					++i;
				}
			} else if ((ch == ' ' || ch == '\t') && !quoted) {
				// Only a separator outside quotes ends the argument. Inside quotes, spaces and
				// tabs are kept.
				break;
			} else {
				argument += ch;
				++i;
			}
		}
		// An argument is pushed even when it is empty, so a quoted "" comes back as an empty
		// string rather than vanishing.
		out.push_back(argument);
	}
	return out;
}

std::string str(const QByteArray &bytes)
{
	// The copy is made by explicit size, so every byte of the QByteArray is kept.
	return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

// The program path holds spaces, so the round trip also checks that argv[0] survives its own
// rules.
const char *kProgram = "C:\\Program Files\\Vantorra\\vantorra-broadcast-helper.exe";

} // namespace

class TestCommandLine : public QObject {
	Q_OBJECT

private slots:
	void quoteArgument_data()
	{
		QTest::addColumn<QByteArray>("text");
		QTest::addColumn<QByteArray>("quoted");
		QTest::newRow("plain word is still quoted") << QByteArray("abc") << QByteArray("\"abc\"");
		QTest::newRow("empty") << QByteArray("") << QByteArray("\"\"");
		QTest::newRow("spaces") << QByteArray("a b  c") << QByteArray("\"a b  c\"");
		QTest::newRow("tab") << QByteArray("a\tb") << QByteArray("\"a\tb\"");
		QTest::newRow("newline") << QByteArray("a\nb") << QByteArray("\"a\nb\"");
		QTest::newRow("inner backslashes stay single")
		    << QByteArray("C:\\pilot\\root") << QByteArray("\"C:\\pilot\\root\"");
		QTest::newRow("trailing backslash doubled")
		    << QByteArray("C:\\pilot\\") << QByteArray("\"C:\\pilot\\\\\"");
		QTest::newRow("two trailing backslashes") << QByteArray("a\\\\") << QByteArray("\"a\\\\\\\\\"");
		QTest::newRow("lone backslash") << QByteArray("\\") << QByteArray("\"\\\\\"");
		QTest::newRow("lone quote") << QByteArray("\"") << QByteArray("\"\\\"\"");
		QTest::newRow("quote inside") << QByteArray("say \"hi\"") << QByteArray("\"say \\\"hi\\\"\"");
		QTest::newRow("one backslash before quote") << QByteArray("a\\\"b") << QByteArray("\"a\\\\\\\"b\"");
		QTest::newRow("two backslashes before quote")
		    << QByteArray("a\\\\\"b") << QByteArray("\"a\\\\\\\\\\\"b\"");
		QTest::newRow("backslash then quote at end") << QByteArray("\\\"") << QByteArray("\"\\\\\\\"\"");
		QTest::newRow("environment reference") << QByteArray("%PATH%") << QByteArray("\"%PATH%\"");
		QTest::newRow("shell metacharacters") << QByteArray("^&|<>()!") << QByteArray("\"^&|<>()!\"");
		QTest::newRow("non-ASCII UTF-8")
		    << QByteArray("C:\\Users\\Zoë\\日本語 🎮") << QByteArray("\"C:\\Users\\Zoë\\日本語 🎮\"");
		QTest::newRow("JSON") << QByteArray("{\"a\":\"b\\\\c\"}")
				      << QByteArray("\"{\\\"a\\\":\\\"b\\\\c\\\"}\"");
		QTest::newRow("UNC path")
		    << QByteArray("\\\\server\\share\\") << QByteArray("\"\\\\server\\share\\\\\"");
	}

	void quoteArgument()
	{
		QFETCH(QByteArray, text);
		QFETCH(QByteArray, quoted);
		const std::string result = vt::quoteArgument(str(text));
		// The exact bytes are compared, not just the parsed result.
		QCOMPARE(QByteArray::fromStdString(result), quoted);

		// CommandLineToArgvW gives the argument back unchanged, also between other arguments.
		const std::vector<std::string> parsed =
		    parseCommandLine(vt::buildCommandLine(kProgram, {"--before", str(text), "--after"}));
		// The program comes back as argv[0], and the text comes back unchanged between two
		// neighbours.
		const std::vector<std::string> expected{kProgram, "--before", str(text), "--after"};
		QCOMPARE(parsed, expected);
	}

	void assembledCommandLine()
	{
		// The Python launch: interpreter, script, then the pairs, each quoted and one space apart.
		const std::string line = vt::buildCommandLine(
		    "C:\\Python 3.12\\python.exe", {"C:\\pilot root\\/package/helper.py", "--root", "C:\\pilot root\\",
						    "--session", "0f8fad5b-d9cb-469f-a165-70867728950e"});
		// Each part is quoted and joined by a single space. Only the trailing backslash before the
		// closing quote is doubled.
		QCOMPARE(QByteArray::fromStdString(line),
			 QByteArray("\"C:\\Python 3.12\\python.exe\" \"C:\\pilot root\\/package/helper.py\" "
				    "\"--root\" \"C:\\pilot root\\\\\" \"--session\" "
				    "\"0f8fad5b-d9cb-469f-a165-70867728950e\""));
		// With no arguments, the line is just the quoted program, with no trailing space.
		QCOMPARE(QByteArray::fromStdString(vt::buildCommandLine("C:\\a.exe", {})), QByteArray("\"C:\\a.exe\""));
		// An empty argument still shows as "" and is not lost.
		QCOMPARE(QByteArray::fromStdString(vt::buildCommandLine("C:\\a.exe", {""})),
			 QByteArray("\"C:\\a.exe\" \"\""));

		// Every argument comes back, empty ones included.
		const std::vector<std::string> arguments{"", "a\\", "\\\"", "x y", "", "\"\"", "%PATH%", "é"};
		std::vector<std::string> expected{kProgram};
		expected.insert(expected.end(), arguments.begin(), arguments.end());
		// Two empty arguments and a quote-only argument check that the parser keeps both count and
		// order.
		QCOMPARE(parseCommandLine(vt::buildCommandLine(kProgram, arguments)), expected);
	}
};

QTEST_GUILESS_MAIN(TestCommandLine)
#include "test_command_line.moc"
