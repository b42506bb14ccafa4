// Win32 whole-file replacement: a new temporary file beside the target (created exclusively), its
// data flushed to the device, then one write-through rename over the target. See durable_file.h for
// the guarantees.
//
// Why MoveFileExW(MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) and not ReplaceFileW: within
// one volume the move is a single rename, so the target name always refers to either the old file
// or the new one, and the write-through flag makes the call return only once the rename is on the
// disk (NTFS commits its log for it), which is what fsync of the directory does on POSIX.
// ReplaceFileW takes several steps (it carries the old file's attributes, ACL and streams over), and
// some of its documented failures (ERROR_UNABLE_TO_MOVE_REPLACEMENT) leave the target name with no
// file at all; it also fails when there is no target yet, as on the first save. What it would keep,
// the target's ACL, the temporary file already gets: it is created in the same directory and
// inherits the same entries.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif

#include "journal/durable_file.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <mutex>
#include <string>
#include <vector>

#include <windows.h>

namespace vt {

namespace {

// Each call makes a fresh name and creates it exclusively, so neither a concurrent writer nor a
// temporary file left by a killed process is ever reused.
std::atomic<unsigned long> temporaryCounter{0};
constexpr int kCreateAttempts = 64;
// Keeps the temporary name within the 255 characters a file name may have, even for a long target name.
constexpr size_t kMaxBaseInTemporaryName = 96;
// One WriteFile call moves at most this much; larger contents simply take several calls.
constexpr DWORD kMaxWriteChunk = DWORD(1) << 30;
// Windows refuses to replace a file that is open, even one opened with delete sharing, and a virus
// scanner, indexer or backup tool may hold the target or the new file for a moment; waiting briefly
// usually lets the rename through (up to about 0.6 s in all).
constexpr int kRenameAttempts = 7;
constexpr DWORD kFirstRenameDelayMs = 10;
// Until MoveFileExW returns, it holds the renamed file open under the target's name, so a second
// rename onto the same target in that moment would be refused: renames in this process take turns.
std::mutex renameMutex;

std::string toUtf8(const wchar_t *text, size_t length)
{
	if (length == 0 || length > static_cast<size_t>(INT_MAX))
		return std::string();
	const int size = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
	if (size <= 0)
		return std::string();
	std::string out(static_cast<size_t>(size), '\0');
	WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), &out[0], size, nullptr, nullptr);
	return out;
}

// Bytes that are not UTF-8 cannot name the file the caller meant: refuse them instead of guessing.
bool toWide(const std::string &text, std::wstring &out)
{
	out.clear();
	if (text.empty() || text.size() > static_cast<size_t>(INT_MAX))
		return false;
	const int length = static_cast<int>(text.size());
	const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, nullptr, 0);
	if (size <= 0)
		return false;
	out.resize(static_cast<size_t>(size));
	return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, &out[0], size) == size;
}

std::string describeError(DWORD error)
{
	wchar_t *message = nullptr;
	const DWORD length =
	    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
			   nullptr, error, 0, reinterpret_cast<wchar_t *>(&message), 0, nullptr);
	std::string text = message ? toUtf8(message, length) : std::string();
	if (message)
		LocalFree(message);
	while (!text.empty() &&
	       (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
		text.pop_back();
	if (text.empty())
		text = "unknown error";
	return text + " (error " + std::to_string(error) + ")";
}

bool fail(std::string *errorText, const char *step, DWORD error)
{
	if (errorText)
		*errorText = std::string(step) + ": " + describeError(error);
	return false;
}

bool writeAll(HANDLE file, const char *data, size_t size, DWORD *error)
{
	size_t done = 0;
	while (done < size) {
		const DWORD chunk = static_cast<DWORD>(std::min<size_t>(size - done, kMaxWriteChunk));
		DWORD written = 0;
		if (!WriteFile(file, data + done, chunk, &written, nullptr)) {
			*error = GetLastError();
			return false;
		}
		if (written == 0) {
			// A file that accepts nothing without an error: give up rather than spin.
			*error = ERROR_WRITE_FAULT;
			return false;
		}
		done += written;
	}
	return true;
}

bool isRetryableRenameError(DWORD error)
{
	return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION || error == ERROR_ACCESS_DENIED;
}

// Where the target's temporary files go and how their names start: ".<name>.tmp-", followed by
// three numbers (see durableReplaceFile).
struct TemporaryNaming {
	std::wstring prefix; // the directory part of the target, with its separator; empty for a bare name
	std::wstring start;
};

TemporaryNaming temporaryNaming(const std::wstring &target)
{
	const size_t separator = target.find_last_of(L"\\/:");
	TemporaryNaming naming;
	naming.prefix = separator == std::wstring::npos ? std::wstring() : target.substr(0, separator + 1);
	std::wstring baseName = separator == std::wstring::npos ? target : target.substr(separator + 1);
	if (baseName.size() > kMaxBaseInTemporaryName) {
		size_t cut = kMaxBaseInTemporaryName;
		if (baseName[cut - 1] >= 0xD800 && baseName[cut - 1] <= 0xDBFF)
			--cut; // keep a surrogate pair whole
		baseName.resize(cut);
	}
	naming.start = L"." + baseName + L".tmp-";
	return naming;
}

// The writer's own temporary name for this target: start, then three decimal numbers joined by
// '-', and nothing else.
bool isTemporaryName(const std::wstring &name, const std::wstring &start)
{
	if (name.compare(0, start.size(), start) != 0)
		return false;
	int numbers = 0;
	bool inNumber = false;
	for (size_t i = start.size(); i < name.size(); ++i) {
		if (name[i] >= L'0' && name[i] <= L'9') {
			if (!inNumber)
				++numbers;
			inNumber = true;
		} else if (name[i] == L'-' && inNumber) {
			inNumber = false;
		} else {
			return false;
		}
	}
	return numbers == 3 && inNumber;
}

} // namespace

bool durableReplaceFile(const std::string &path, const std::string &bytes, std::string *errorText)
{
	return durableReplaceFile(path, bytes.data(), bytes.size(), errorText);
}

bool durableReplaceFile(const std::string &path, const char *data, size_t size, std::string *errorText)
{
	if (path.empty() || path.back() == '/' || path.back() == '\\' || path.find('\0') != std::string::npos)
		return fail(errorText, "invalid target path", ERROR_INVALID_NAME);
	std::wstring target;
	if (!toWide(path, target))
		return fail(errorText, "invalid target path", ERROR_NO_UNICODE_TRANSLATION);

	// The temporary file goes into the target's directory: a rename within one volume is one step.
	const TemporaryNaming naming = temporaryNaming(target);

	// A directory in the target's place would only be found at the rename: refuse before writing.
	const DWORD targetAttributes = GetFileAttributesW(target.c_str());
	if (targetAttributes != INVALID_FILE_ATTRIBUTES && (targetAttributes & FILE_ATTRIBUTE_DIRECTORY))
		return fail(errorText, "target is a directory", ERROR_DIRECTORY);

	std::wstring temporary;
	HANDLE file = INVALID_HANDLE_VALUE;
	DWORD error = 0;
	for (int attempt = 0; attempt < kCreateAttempts && file == INVALID_HANDLE_VALUE; ++attempt) {
		LARGE_INTEGER clock;
		QueryPerformanceCounter(&clock);
		temporary = naming.prefix + naming.start + std::to_wstring(GetCurrentProcessId()) + L"-" +
			    std::to_wstring(temporaryCounter.fetch_add(1)) + L"-" + std::to_wstring(clock.QuadPart);
		file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
				   nullptr);
		if (file == INVALID_HANDLE_VALUE) {
			error = GetLastError();
			if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS)
				break;
		}
	}
	if (file == INVALID_HANDLE_VALUE)
		return fail(errorText, "create temporary file", error);

	// From here on every failure removes the temporary file; the target is still untouched.
	auto abandon = [&](const char *step, DWORD cause) {
		DeleteFileW(temporary.c_str());
		return fail(errorText, step, cause);
	};

	if (!writeAll(file, data, size, &error)) {
		CloseHandle(file);
		return abandon("write temporary file", error);
	}
	if (!FlushFileBuffers(file)) {
		error = GetLastError();
		CloseHandle(file);
		return abandon("flush temporary file", error);
	}
	if (!CloseHandle(file))
		return abandon("close temporary file", GetLastError());

	std::unique_lock<std::mutex> renameTurn(renameMutex);
	DWORD delayMs = kFirstRenameDelayMs;
	for (int attempt = 1;; ++attempt) {
		if (MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
			return true;
		error = GetLastError();
		if (attempt >= kRenameAttempts || !isRetryableRenameError(error))
			break;
		Sleep(delayMs);
		delayMs *= 2;
	}
	renameTurn.unlock();
	return abandon("replace target", error);
}

size_t removeStaleTemporaryFiles(const std::string &path)
{
	if (path.empty() || path.back() == '/' || path.back() == '\\' || path.find('\0') != std::string::npos)
		return 0;
	std::wstring target;
	if (!toWide(path, target))
		return 0;
	const TemporaryNaming naming = temporaryNaming(target);

	// The pattern only narrows the listing (it matches without regard to case, and a short 8.3 name
	// could match too); each long name is then checked exactly. Listed first, deleted afterwards.
	WIN32_FIND_DATAW found;
	const std::wstring pattern = naming.prefix + naming.start + L"*";
	HANDLE search = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
	if (search == INVALID_HANDLE_VALUE)
		return 0;
	std::vector<std::wstring> stale;
	do {
		// Only what the writer creates, a plain file: never a directory or a link of such a name.
		if ((found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0 &&
		    isTemporaryName(found.cFileName, naming.start))
			stale.push_back(naming.prefix + found.cFileName);
	} while (FindNextFileW(search, &found));
	FindClose(search);

	size_t removed = 0;
	for (const std::wstring &file : stale) {
		if (DeleteFileW(file.c_str()))
			++removed;
	}
	return removed;
}

} // namespace vt
