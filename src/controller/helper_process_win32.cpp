// Win32 process layer for the helper: its stdin is a named pipe that only the current user may open
// and that must be the first instance of its name, stdout and stderr are anonymous pipes, and the
// helper runs in a job that ends it (and everything it starts) when the last job handle closes. The
// helper is created suspended, put into the job and only then resumed, and it inherits exactly its
// three standard handles. Plain Win32 API only: MSVC builds the plug-in, mingw-w64 the tests.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif

#include "controller/helper_process.h"

#include "controller/command_line.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include <windows.h>
#include <objbase.h>
#include <tlhelp32.h>

namespace vt {

namespace win32 {
// The server end of the helper's stdin pipe (see spawn). Not in the header: only this file and the
// Windows tests, which need a name of their own choosing, call it.
HANDLE createHelperStdinPipe(const wchar_t *name);
} // namespace win32

namespace {

constexpr DWORD kPipeSize = 65536;
constexpr DWORD kCreationFlags = CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW;
constexpr int kFinalStderrRounds = 16;

bool isValid(HANDLE handle)
{
	return handle != nullptr && handle != INVALID_HANDLE_VALUE;
}

void closeHandle(HANDLE &handle)
{
	if (isValid(handle))
		CloseHandle(handle);
	handle = nullptr;
}

// Bytes that are not UTF-8 cannot name what the caller meant: refuse them instead of guessing.
bool toWide(const std::string &text, std::wstring &out)
{
	out.clear();
	if (text.empty())
		return true;
	if (text.size() > static_cast<size_t>(INT_MAX))
		return false;
	const int length = static_cast<int>(text.size());
	const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, nullptr, 0);
	if (size <= 0)
		return false;
	out.resize(static_cast<size_t>(size));
	return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, &out[0], size) == size;
}

// "\\.\pipe\Vantorra-child-" and a fresh random UUID (lower case, no braces), or empty on failure.
std::wstring newPipeName()
{
	GUID guid;
	if (FAILED(CoCreateGuid(&guid)))
		return std::wstring();
	char text[40];
	std::snprintf(text, sizeof text, "%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
		      static_cast<unsigned long>(guid.Data1), static_cast<unsigned>(guid.Data2),
		      static_cast<unsigned>(guid.Data3), guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3],
		      guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
	std::wstring name = L"\\\\.\\pipe\\Vantorra-child-";
	for (const char *ch = text; *ch; ++ch)
		name += static_cast<wchar_t>(*ch);
	return name;
}

// A security descriptor whose DACL has one entry: full access for the user this process runs as.
// The default descriptor would let other local accounts open the pipe and read the helper's input.
class CurrentUserOnly {
public:
	bool init()
	{
		HANDLE token = nullptr;
		if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
			return false;
		DWORD size = 0;
		GetTokenInformation(token, TokenUser, nullptr, 0, &size);
		bool ok = size > 0;
		if (ok) {
			user_.assign(size / sizeof(DWORD) + 1, 0);
			ok = GetTokenInformation(token, TokenUser, user_.data(), size, &size) != 0;
		}
		CloseHandle(token);
		if (!ok)
			return false;

		PSID sid = reinterpret_cast<TOKEN_USER *>(user_.data())->User.Sid;
		const DWORD aclSize = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(sid);
		acl_.assign(aclSize / sizeof(DWORD) + 1, 0);
		PACL acl = reinterpret_cast<PACL>(acl_.data());
		return InitializeAcl(acl, aclSize, ACL_REVISION) &&
		       AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid) &&
		       InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) &&
		       SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE);
	}

	SECURITY_DESCRIPTOR *descriptor() { return &descriptor_; }

private:
	// DWORD storage keeps TOKEN_USER and the ACL aligned; the descriptor points into acl_.
	std::vector<DWORD> user_;
	std::vector<DWORD> acl_;
	SECURITY_DESCRIPTOR descriptor_;
};

} // namespace

namespace win32 {

HANDLE createHelperStdinPipe(const wchar_t *name)
{
	CurrentUserOnly security;
	if (!security.init())
		return INVALID_HANDLE_VALUE;
	SECURITY_ATTRIBUTES attributes;
	attributes.nLength = sizeof attributes;
	attributes.lpSecurityDescriptor = security.descriptor();
	attributes.bInheritHandle = FALSE;
	// First instance: if anyone created this name before us, fail rather than hand the helper a
	// pipe whose other instances (or whose client) someone else controls. One instance: nobody
	// can add another. Non-blocking: a write never waits for the helper.
	return CreateNamedPipeW(name, PIPE_ACCESS_OUTBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE,
				PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_NOWAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
				kPipeSize, kPipeSize, 0, &attributes);
}

} // namespace win32

struct HelperProcess::Impl {
	HANDLE process = nullptr;
	HANDLE job = nullptr;
	HANDLE stdinPipe = nullptr;
	HANDLE stdoutRead = nullptr;
	HANDLE stderrRead = nullptr;
	DWORD pid = 0;
	bool suspended = false;
	std::string finalStderr;

	void closeAll()
	{
		closeHandle(stdinPipe);
		closeHandle(stdoutRead);
		closeHandle(stderrRead);
		closeHandle(process);
		closeHandle(job);
	}
};

std::string readAvailable(PipeHandle pipe)
{
	std::string result;
	if (!isValid(pipe))
		return result;
	char buffer[HelperProcess::kReadChunk];
	while (result.size() < HelperProcess::kReadBudget) {
		// Ask first: ReadFile on an empty anonymous pipe would block.
		DWORD available = 0;
		if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) || available == 0)
			break;
		const DWORD want = std::min<DWORD>(available, static_cast<DWORD>(sizeof buffer));
		DWORD got = 0;
		if (!ReadFile(pipe, buffer, want, &got, nullptr) || got == 0)
			break;
		result.append(buffer, got);
	}
	return result;
}

HelperProcess::HelperProcess() : d(new Impl) {}

HelperProcess::~HelperProcess()
{
	if (d->pid != 0) {
		if (d->suspended)
			setThreadsSuspended(false);
		TerminateJobObject(d->job, kKilledExitCode);
	}
	d->closeAll();
}

bool HelperProcess::spawn(const std::string &program, const std::vector<std::string> &arguments)
{
	if (d->pid != 0 || program.empty())
		return false;
	// A NUL would cut the command line short; bytes that are not UTF-8 have no UTF-16 form.
	std::wstring programW, commandLineW;
	const std::string commandLine = buildCommandLine(program, arguments);
	if (commandLine.find('\0') != std::string::npos || !toWide(program, programW) ||
	    !toWide(commandLine, commandLineW))
		return false;
	const DWORD attributes = GetFileAttributesW(programW.c_str());
	if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY))
		return false;

	const std::wstring pipeName = newPipeName();
	if (pipeName.empty())
		return false;
	HANDLE stdinPipe = win32::createHelperStdinPipe(pipeName.c_str());
	if (!isValid(stdinPipe))
		return false;

	HANDLE stdinClient = nullptr, stdoutRead = nullptr, stdoutWrite = nullptr;
	HANDLE stderrRead = nullptr, stderrWrite = nullptr, job = nullptr;
	auto closeAll = [&]() {
		for (HANDLE *handle :
		     {&stdinClient, &stdoutWrite, &stderrWrite, &stdinPipe, &stdoutRead, &stderrRead, &job})
			closeHandle(*handle);
	};

	SECURITY_ATTRIBUTES inheritable;
	inheritable.nLength = sizeof inheritable;
	inheritable.lpSecurityDescriptor = nullptr;
	inheritable.bInheritHandle = TRUE;
	// The helper's end, in blocking mode: its reads wait for input as usual.
	stdinClient = CreateFileW(pipeName.c_str(), GENERIC_READ, 0, &inheritable, OPEN_EXISTING, 0, nullptr);
	if (!isValid(stdinClient)) {
		closeAll();
		return false;
	}
	// The client is already there, so a non-blocking connect reports ERROR_PIPE_CONNECTED: success.
	if (!ConnectNamedPipe(stdinPipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) {
		closeAll();
		return false;
	}

	if (!CreatePipe(&stdoutRead, &stdoutWrite, &inheritable, kPipeSize) ||
	    !CreatePipe(&stderrRead, &stderrWrite, &inheritable, kPipeSize) ||
	    !SetHandleInformation(stdoutRead, HANDLE_FLAG_INHERIT, 0) ||
	    !SetHandleInformation(stderrRead, HANDLE_FLAG_INHERIT, 0)) {
		closeAll();
		return false;
	}

	job = CreateJobObjectW(nullptr, nullptr);
	JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits;
	ZeroMemory(&limits, sizeof limits);
	limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
	if (!isValid(job) || !SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
		closeAll();
		return false;
	}

	// Exactly these three handles reach the helper, whatever else in this process is inheritable.
	HANDLE inherited[3] = {stdinClient, stdoutWrite, stderrWrite};
	SIZE_T listSize = 0;
	InitializeProcThreadAttributeList(nullptr, 1, 0, &listSize);
	std::vector<unsigned char> listStorage(listSize);
	LPPROC_THREAD_ATTRIBUTE_LIST list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listStorage.data());
	if (listSize == 0 || !InitializeProcThreadAttributeList(list, 1, 0, &listSize)) {
		closeAll();
		return false;
	}
	const bool listSet = UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
						       sizeof inherited, nullptr, nullptr) != 0;

	STARTUPINFOEXW startup;
	ZeroMemory(&startup, sizeof startup);
	startup.StartupInfo.cb = sizeof startup;
	startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
	startup.StartupInfo.hStdInput = stdinClient;
	startup.StartupInfo.hStdOutput = stdoutWrite;
	startup.StartupInfo.hStdError = stderrWrite;
	startup.lpAttributeList = list;

	PROCESS_INFORMATION info;
	ZeroMemory(&info, sizeof info);
	// Without the list the helper would inherit every inheritable handle: no list, no process.
	const bool created = listSet && CreateProcessW(programW.c_str(), &commandLineW[0], nullptr, nullptr, TRUE,
						       kCreationFlags, nullptr, nullptr, &startup.StartupInfo, &info);
	DeleteProcThreadAttributeList(list);
	// The helper holds its own copies now.
	closeHandle(stdinClient);
	closeHandle(stdoutWrite);
	closeHandle(stderrWrite);
	if (!created) {
		closeAll();
		return false;
	}

	// Still suspended: not one instruction of the helper has run outside the job.
	if (!AssignProcessToJobObject(job, info.hProcess)) {
		TerminateProcess(info.hProcess, kKilledExitCode);
		CloseHandle(info.hThread);
		CloseHandle(info.hProcess);
		closeAll();
		return false;
	}

	d->process = info.hProcess;
	d->job = job;
	d->stdinPipe = stdinPipe;
	d->stdoutRead = stdoutRead;
	d->stderrRead = stderrRead;
	d->pid = info.dwProcessId;
	d->suspended = false;
	d->finalStderr.clear();
	const bool resumed = ResumeThread(info.hThread) != static_cast<DWORD>(-1);
	CloseHandle(info.hThread);
	if (!resumed) {
		killHelper();
		d->closeAll();
		d->pid = 0;
		return false;
	}
	return true;
}

uint32_t HelperProcess::pid() const
{
	return d->pid;
}

bool HelperProcess::suspended() const
{
	return d->suspended;
}

bool HelperProcess::pollExit(uint32_t *exitCode)
{
	if (d->pid == 0 || WaitForSingleObject(d->process, 0) != WAIT_OBJECT_0)
		return false;

	DWORD code = 0;
	if (!GetExitCodeProcess(d->process, &code))
		code = kKilledExitCode;
	d->pid = 0;
	d->suspended = false;

	// Last words, such as a crash trace written just before exit. Bounded: a process left in the
	// job may still hold the write end until the job closes below.
	d->finalStderr.clear();
	for (int round = 0; round < kFinalStderrRounds; ++round) {
		const std::string chunk = readAvailable(d->stderrRead);
		if (chunk.empty())
			break;
		d->finalStderr += chunk;
	}
	// Closing the job last ends whatever the helper left running in it.
	d->closeAll();

	if (exitCode)
		*exitCode = code;
	return true;
}

void HelperProcess::killHelper()
{
	if (d->pid == 0)
		return;
	// Resume first, so that the exit is seen the same way as any other.
	if (d->suspended)
		setThreadsSuspended(false);
	TerminateJobObject(d->job, kKilledExitCode);
}

void HelperProcess::setThreadsSuspended(bool suspend)
{
	if (d->pid == 0 || d->suspended == suspend)
		return;
	d->suspended = suspend;
	HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
	if (!isValid(snapshot))
		return;
	THREADENTRY32 entry;
	entry.dwSize = sizeof entry;
	for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
		if (entry.th32OwnerProcessID != d->pid)
			continue;
		HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID);
		if (!thread)
			continue; // ended meanwhile, or not ours to touch
		if (suspend)
			SuspendThread(thread);
		else
			ResumeThread(thread);
		CloseHandle(thread);
	}
	CloseHandle(snapshot);
}

bool HelperProcess::writeLine(const std::string &line)
{
	if (!isValid(d->stdinPipe) || line.size() > kMaxLine)
		return false;
	if (line.empty())
		return true;
	// One WriteFile on the non-blocking pipe. When the line does not fit, Windows reports success
	// with 0 bytes written: only the byte count tells.
	DWORD written = 0;
	const BOOL ok = WriteFile(d->stdinPipe, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
	if (ok && written == line.size())
		return true;
	if (written > 0) {
		// Not seen from Windows so far, but a fragment could not be taken back: end the helper
		// before it runs on, and close stdin so that nothing completes the line.
		killHelper();
		closeStdin();
	}
	return false;
}

std::string HelperProcess::readStdout()
{
	return readAvailable(d->stdoutRead);
}

std::string HelperProcess::readStderr()
{
	return readAvailable(d->stderrRead);
}

std::string HelperProcess::takeFinalStderr()
{
	std::string taken;
	taken.swap(d->finalStderr);
	return taken;
}

void HelperProcess::closeStdin()
{
	// CloseHandle, never DisconnectNamedPipe: a disconnect throws away what the helper has not
	// read yet, whereas after a close it still reads every byte and then sees the end.
	closeHandle(d->stdinPipe);
}

void HelperProcess::closePipes()
{
	closeHandle(d->stdinPipe);
	closeHandle(d->stdoutRead);
	closeHandle(d->stderrRead);
}

} // namespace vt
