// A stand-in helper for the process-layer tests: runs the actions given on its command line,
// in order, and then exits 0. Portable (POSIX and Win32), so that both process layers are tested
// against the same program.
//
//   exit N            exit with code N at once
//   crash             die of a crash (SIGSEGV; an access violation on Windows)
//   stdout TEXT       write TEXT and a line feed to stdout (stderr TEXT: to stderr)
//   flood N           write N bytes 'x' to stdout, no line feed (flood-stderr N: to stderr)
//   stderr-pipe N     Linux: make the pipe behind stderr hold N bytes, or exit 4 (elsewhere: nothing)
//   echo              copy stdin to stdout line by line until end of input
//   count-stdin       read stdin to its end, then print "<bytes> <lines> <last byte is LF: 0|1>"
//   sleep             sleep for ever without reading stdin
//   sleep-ms N        sleep N milliseconds
//   tick MS           print "tick <n>" every MS milliseconds, for ever
//   fds               print the open descriptors ("0 1 2"); "unsupported" where unknown
//   handle-valid V    print 1 if descriptor/handle V is open in this process, else 0
//   grandchild        start this program again with "sleep" and print that process's id
//   leave-group       POSIX: move into the parent's process group and print "left" ("failed" when
//                     refused), out of reach of a kill of its own group; "unsupported" on Windows
//   sigstate          print the blocked and ignored signal masks ("SigBlk: <hex> SigIgn: <hex>")
//   args              print every remaining argument as "<byte length>:<bytes>" and a line feed
//   argv0             print this program's own argv[0] as "<byte length>:<bytes>"
//   std-handles       print the kind of stdin, stdout and stderr ("pipe pipe pipe")
//   in-job            print 1 if this process is in a job object, else 0 ("unsupported" on POSIX)
//   stdin-pipe        Windows: check the named pipe behind stdin and print "<DACL entries> <only
//                     this user: 0|1> <error of a 2nd client open> <error of a 2nd instance>"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>
#include <shellapi.h>
#else
#include <dirent.h>
#include <sys/stat.h>
#include <spawn.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>
extern char **environ;
#endif

namespace {

#ifdef _WIN32
std::string toUtf8(const wchar_t *text)
{
	const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
	if (size <= 1)
		return {};
	std::string out(static_cast<size_t>(size), '\0');
	WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], size, nullptr, nullptr);
	out.resize(static_cast<size_t>(size) - 1);
	return out;
}

// The arguments as CommandLineToArgvW reads them, so that the quoting is checked end to end.
std::vector<std::string> arguments(int, char **)
{
	std::vector<std::string> out;
	int count = 0;
	wchar_t **list = CommandLineToArgvW(GetCommandLineW(), &count);
	for (int i = 0; list && i < count; ++i)
		out.push_back(toUtf8(list[i]));
	LocalFree(list);
	return out;
}

bool writeAll(int stream, const char *data, size_t size)
{
	HANDLE handle = GetStdHandle(stream == 2 ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
	while (size > 0) {
		DWORD written = 0;
		if (!WriteFile(handle, data, static_cast<DWORD>(size), &written, nullptr) || written == 0)
			return false;
		data += written;
		size -= written;
	}
	return true;
}

// >0 bytes, 0 at end of input.
long readSome(char *buffer, size_t size)
{
	DWORD got = 0;
	if (!ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, static_cast<DWORD>(size), &got, nullptr))
		return 0;
	return static_cast<long>(got);
}

void sleepMs(unsigned long ms)
{
	Sleep(static_cast<DWORD>(ms));
}

[[noreturn]] void sleepForever()
{
	for (;;)
		Sleep(INFINITE);
}

[[noreturn]] void crash()
{
	// No error dialog: the crash must simply end the process with its status code.
	SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
	RaiseException(EXCEPTION_ACCESS_VIOLATION, EXCEPTION_NONCONTINUABLE, 0, nullptr);
	ExitProcess(3);
}

// A pipe's size is fixed when it is made.
bool setStderrPipeSize(unsigned long)
{
	return true;
}

std::string openDescriptors()
{
	return "unsupported";
}

bool handleValid(const std::string &value)
{
	DWORD flags = 0;
	HANDLE handle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::strtoull(value.c_str(), nullptr, 0)));
	return GetHandleInformation(handle, &flags) != 0;
}

std::string startGrandchild()
{
	wchar_t path[32768];
	const DWORD length = GetModuleFileNameW(nullptr, path, 32768);
	if (length == 0 || length >= 32768)
		return "failed";
	std::wstring commandLine = L"\"" + std::wstring(path) + L"\" sleep";
	STARTUPINFOW startup;
	ZeroMemory(&startup, sizeof startup);
	startup.cb = sizeof startup;
	PROCESS_INFORMATION info;
	// No console at all: under Wine a console process starts a conhost.exe of its own while it
	// initialises, and a job kill in that moment leaves the conhost behind for good.
	if (!CreateProcessW(path, &commandLine[0], nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr, nullptr,
			    &startup, &info))
		return "failed";
	CloseHandle(info.hThread);
	CloseHandle(info.hProcess);
	return std::to_string(info.dwProcessId);
}

// A job reaches every process in it: there is no group to leave.
std::string leaveGroup()
{
	return "unsupported";
}

std::string signalState()
{
	return "unsupported";
}

std::string handleKind(DWORD which)
{
	HANDLE handle = GetStdHandle(which);
	if (handle == nullptr || handle == INVALID_HANDLE_VALUE)
		return "invalid";
	switch (GetFileType(handle)) {
	case FILE_TYPE_PIPE:
		return "pipe";
	case FILE_TYPE_DISK:
		return "file";
	case FILE_TYPE_CHAR:
		return "char";
	default:
		return GetLastError() == NO_ERROR ? "other" : "invalid";
	}
}

std::string standardHandles()
{
	return handleKind(STD_INPUT_HANDLE) + " " + handleKind(STD_OUTPUT_HANDLE) + " " + handleKind(STD_ERROR_HANDLE);
}

std::string inJob()
{
	BOOL result = FALSE;
	if (!IsProcessInJob(GetCurrentProcess(), nullptr, &result))
		return "failed";
	return result ? "1" : "0";
}

// Who may open the pipe behind stdin (its DACL, read through this client end), and whether
// anyone could join it: a second client, or a second server instance of the same name.
std::string stdinPipe()
{
	HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
	std::vector<unsigned char> nameInfo(sizeof(FILE_NAME_INFO) + 1024 * sizeof(wchar_t), 0);
	if (!GetFileInformationByHandleEx(input, FileNameInfo, nameInfo.data(), static_cast<DWORD>(nameInfo.size())))
		return "no-name " + std::to_string(GetLastError());
	const FILE_NAME_INFO *info = reinterpret_cast<const FILE_NAME_INFO *>(nameInfo.data());
	const std::wstring name = L"\\\\.\\pipe" + std::wstring(info->FileName, info->FileNameLength / sizeof(wchar_t));

	PACL dacl = nullptr;
	PSECURITY_DESCRIPTOR descriptor = nullptr;
	if (GetSecurityInfo(input, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
			    &descriptor) != ERROR_SUCCESS)
		return "no-dacl";
	HANDLE token = nullptr;
	std::vector<DWORD> user(256, 0);
	DWORD size = 0;
	const bool haveUser =
	    OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) &&
	    GetTokenInformation(token, TokenUser, user.data(), static_cast<DWORD>(user.size() * sizeof(DWORD)), &size);
	if (token)
		CloseHandle(token);
	const PSID me = haveUser ? reinterpret_cast<TOKEN_USER *>(user.data())->User.Sid : nullptr;
	const unsigned entries = dacl ? dacl->AceCount : 0;
	bool onlyMe = dacl != nullptr && me != nullptr && entries > 0;
	for (unsigned i = 0; onlyMe && i < entries; ++i) {
		void *ace = nullptr;
		onlyMe = GetAce(dacl, i, &ace) && static_cast<ACE_HEADER *>(ace)->AceType == ACCESS_ALLOWED_ACE_TYPE &&
			 EqualSid(&static_cast<ACCESS_ALLOWED_ACE *>(ace)->SidStart, me);
	}
	LocalFree(descriptor);

	HANDLE client = CreateFileW(name.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
	const DWORD clientError = client == INVALID_HANDLE_VALUE ? GetLastError() : 0;
	if (client != INVALID_HANDLE_VALUE)
		CloseHandle(client);
	HANDLE server = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE, PIPE_UNLIMITED_INSTANCES,
					 4096, 4096, 0, nullptr);
	const DWORD serverError = server == INVALID_HANDLE_VALUE ? GetLastError() : 0;
	if (server != INVALID_HANDLE_VALUE)
		CloseHandle(server);
	return std::to_string(entries) + " " + (onlyMe ? "1" : "0") + " " + std::to_string(clientError) + " " +
	       std::to_string(serverError);
}
#else
std::vector<std::string> arguments(int argc, char **argv)
{
	return std::vector<std::string>(argv, argv + argc);
}

bool writeAll(int stream, const char *data, size_t size)
{
	while (size > 0) {
		const ssize_t written = ::write(stream, data, size);
		if (written < 0 && errno == EINTR)
			continue;
		if (written <= 0)
			return false;
		data += written;
		size -= static_cast<size_t>(written);
	}
	return true;
}

long readSome(char *buffer, size_t size)
{
	for (;;) {
		const ssize_t got = ::read(STDIN_FILENO, buffer, size);
		if (got < 0 && errno == EINTR)
			continue;
		return got < 0 ? 0 : static_cast<long>(got);
	}
}

void sleepMs(unsigned long ms)
{
	struct timespec left = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
	while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
	}
}

[[noreturn]] void sleepForever()
{
	for (;;)
		::pause();
}

[[noreturn]] void crash()
{
	// A sanitizer runtime may have claimed SIGSEGV; the default action is the crash wanted here.
	std::signal(SIGSEGV, SIG_DFL);
	std::raise(SIGSEGV);
	::_exit(3);
}

bool setStderrPipeSize(unsigned long size)
{
#ifdef F_SETPIPE_SZ
	return ::fcntl(2, F_SETPIPE_SZ, static_cast<int>(size)) >= static_cast<int>(size);
#else
	(void)size;
	return true;
#endif
}

std::string openDescriptors()
{
#ifdef __linux__
	const char *directory = "/proc/self/fd";
#else
	const char *directory = "/dev/fd";
#endif
	DIR *dir = ::opendir(directory);
	if (!dir)
		return "unsupported";
	std::vector<long> fds;
	while (const struct dirent *entry = ::readdir(dir)) {
		if (entry->d_name[0] == '.')
			continue;
		const long fd = std::strtol(entry->d_name, nullptr, 10);
		if (fd != ::dirfd(dir)) // the listing's own descriptor
			fds.push_back(fd);
	}
	::closedir(dir);
	std::sort(fds.begin(), fds.end());
	std::string out;
	for (long fd : fds)
		out += (out.empty() ? "" : " ") + std::to_string(fd);
	return out;
}

bool handleValid(const std::string &value)
{
	return ::fcntl(std::atoi(value.c_str()), F_GETFD) != -1;
}

std::string startGrandchild()
{
	char path[4096];
	const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
	if (length <= 0)
		return "failed";
	path[length] = '\0';
	char sleepArg[] = "sleep";
	char *const argv[] = {path, sleepArg, nullptr};
	pid_t pid = 0;
	if (::posix_spawn(&pid, path, nullptr, nullptr, argv, environ) != 0)
		return "failed";
	return std::to_string(pid);
}

std::string leaveGroup()
{
	return ::setpgid(0, ::getpgid(::getppid())) == 0 ? "left" : "failed";
}

std::string signalState()
{
	std::FILE *status = std::fopen("/proc/self/status", "r");
	if (!status)
		return "unsupported";
	std::string out;
	char line[512];
	while (std::fgets(line, sizeof line, status)) {
		std::string text(line);
		if (text.rfind("SigBlk:", 0) == 0 || text.rfind("SigIgn:", 0) == 0) {
			while (!text.empty() && (text.back() == '\n' || text.back() == '\t'))
				text.pop_back();
			for (char &ch : text)
				ch = ch == '\t' ? ' ' : ch;
			out += (out.empty() ? "" : " ") + text;
		}
	}
	std::fclose(status);
	return out;
}

std::string handleKind(int fd)
{
	struct stat info;
	if (::fstat(fd, &info) != 0)
		return "invalid";
	if (S_ISFIFO(info.st_mode))
		return "pipe";
	if (S_ISREG(info.st_mode))
		return "file";
	return S_ISCHR(info.st_mode) ? "char" : "other";
}

std::string standardHandles()
{
	return handleKind(0) + " " + handleKind(1) + " " + handleKind(2);
}

std::string inJob()
{
	return "unsupported";
}

std::string stdinPipe()
{
	return "unsupported";
}
#endif

bool writeText(int stream, const std::string &text)
{
	return writeAll(stream, text.data(), text.size());
}

bool printLine(const std::string &text)
{
	return writeText(1, text + "\n");
}

unsigned long number(const std::vector<std::string> &args, size_t index)
{
	return index < args.size() ? std::strtoul(args[index].c_str(), nullptr, 10) : 0;
}

void echo()
{
	std::string pending;
	char buffer[4096];
	for (;;) {
		const long got = readSome(buffer, sizeof buffer);
		if (got <= 0)
			break;
		pending.append(buffer, static_cast<size_t>(got));
		size_t end;
		while ((end = pending.find('\n')) != std::string::npos) {
			writeText(1, pending.substr(0, end + 1));
			pending.erase(0, end + 1);
		}
	}
	if (!pending.empty())
		writeText(1, pending);
}

void countStdin()
{
	unsigned long long bytes = 0, lines = 0;
	char last = 0;
	char buffer[4096];
	for (;;) {
		const long got = readSome(buffer, sizeof buffer);
		if (got <= 0)
			break;
		bytes += static_cast<unsigned long long>(got);
		for (long i = 0; i < got; ++i)
			lines += buffer[i] == '\n';
		last = buffer[got - 1];
	}
	printLine(std::to_string(bytes) + " " + std::to_string(lines) + " " + (last == '\n' ? "1" : "0"));
}

void flood(int stream, unsigned long size)
{
	const std::string chunk(4096, 'x');
	while (size > 0) {
		const size_t n = size < chunk.size() ? size : chunk.size();
		if (!writeAll(stream, chunk.data(), n))
			return;
		size -= n;
	}
}

} // namespace

int main(int argc, char **argv)
{
	const std::vector<std::string> args = arguments(argc, argv);
	for (size_t i = 1; i < args.size(); ++i) {
		const std::string &action = args[i];
		if (action == "exit") {
			std::exit(static_cast<int>(number(args, ++i)));
		} else if (action == "crash") {
			crash();
		} else if (action == "stdout" || action == "stderr") {
			const std::string text = i + 1 < args.size() ? args[++i] : std::string();
			writeText(action == "stdout" ? 1 : 2, text + "\n");
		} else if (action == "flood" || action == "flood-stderr") {
			flood(action == "flood" ? 1 : 2, number(args, ++i));
		} else if (action == "stderr-pipe") {
			if (!setStderrPipeSize(number(args, ++i)))
				return 4;
		} else if (action == "echo") {
			echo();
		} else if (action == "count-stdin") {
			countStdin();
		} else if (action == "sleep") {
			sleepForever();
		} else if (action == "sleep-ms") {
			sleepMs(number(args, ++i));
		} else if (action == "tick") {
			const unsigned long interval = number(args, ++i);
			for (unsigned long n = 0;; ++n) {
				printLine("tick " + std::to_string(n));
				sleepMs(interval);
			}
		} else if (action == "fds") {
			printLine(openDescriptors());
		} else if (action == "handle-valid") {
			printLine(handleValid(i + 1 < args.size() ? args[++i] : std::string()) ? "1" : "0");
		} else if (action == "grandchild") {
			printLine(startGrandchild());
		} else if (action == "leave-group") {
			printLine(leaveGroup());
		} else if (action == "sigstate") {
			printLine(signalState());
		} else if (action == "args") {
			for (++i; i < args.size(); ++i)
				printLine(std::to_string(args[i].size()) + ":" + args[i]);
		} else if (action == "argv0") {
			printLine(std::to_string(args[0].size()) + ":" + args[0]);
		} else if (action == "std-handles") {
			printLine(standardHandles());
		} else if (action == "in-job") {
			printLine(inJob());
		} else if (action == "stdin-pipe") {
			printLine(stdinPipe());
		} else {
			writeText(2, "test_child: unknown action " + action + "\n");
			return 2;
		}
	}
	return 0;
}
