#pragma once

// Small helpers shared by the Windows tests: UTF-8 and UTF-16, the test programs' paths, scratch
// directories, and waiting with a deadline.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vt::wintest {

inline std::wstring wide(const std::string &text)
{
	if (text.empty())
		return std::wstring();
	const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
	std::wstring out(static_cast<size_t>(size), L'\0');
	MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], size);
	return out;
}

inline std::string utf8(const std::wstring &text)
{
	if (text.empty())
		return std::string();
	const int size =
	    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
	std::string out(static_cast<size_t>(size), '\0');
	WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], size, nullptr, nullptr);
	return out;
}

inline std::wstring selfPath()
{
	std::wstring path(32768, L'\0');
	const DWORD length = GetModuleFileNameW(nullptr, &path[0], static_cast<DWORD>(path.size()));
	path.resize(length);
	return path;
}

// The directory of this test program, with its trailing backslash; the test child is built there.
inline std::wstring selfDirectory()
{
	const std::wstring path = selfPath();
	return path.substr(0, path.find_last_of(L"\\/") + 1);
}

inline std::wstring childPathW()
{
	return selfDirectory() + L"vt-test-child.exe";
}

inline std::string childPath()
{
	return utf8(childPathW());
}

// Wine shows itself through an export of its ntdll that Windows does not have.
inline bool runningUnderWine()
{
	HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
	return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// The handle values open in this process, found by asking about each possible value. Unlike
// GetProcessHandleCount (always 0 under Wine 8) this works alike on Windows and under Wine.
inline std::vector<uintptr_t> openHandles()
{
	std::vector<uintptr_t> handles;
	for (uintptr_t value = 4; value < 0x10000; value += 4) {
		DWORD flags = 0;
		if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags))
			handles.push_back(value);
	}
	return handles;
}

// Polls done() until it holds or timeoutMs have passed; returns its last answer.
inline bool waitFor(const std::function<bool()> &done, DWORD timeoutMs = 10000, DWORD stepMs = 5)
{
	const ULONGLONG deadline = GetTickCount64() + timeoutMs;
	for (;;) {
		if (done())
			return true;
		if (GetTickCount64() >= deadline)
			return done();
		Sleep(stepMs);
	}
}

inline std::vector<std::wstring> listDirectory(const std::wstring &directory)
{
	std::vector<std::wstring> names;
	WIN32_FIND_DATAW entry;
	HANDLE find = FindFirstFileW((directory + L"\\*").c_str(), &entry);
	if (find == INVALID_HANDLE_VALUE)
		return names;
	do {
		const std::wstring name = entry.cFileName;
		if (name != L"." && name != L"..")
			names.push_back(name);
	} while (FindNextFileW(find, &entry));
	FindClose(find);
	std::sort(names.begin(), names.end());
	return names;
}

inline void removeTree(const std::wstring &path)
{
	const DWORD attributes = GetFileAttributesW(path.c_str());
	if (attributes == INVALID_FILE_ATTRIBUTES)
		return;
	if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
		for (const std::wstring &name : listDirectory(path))
			removeTree(path + L"\\" + name);
		RemoveDirectoryW(path.c_str());
	} else {
		SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
		DeleteFileW(path.c_str());
	}
}

// A fresh directory under the temporary directory, removed with everything in it at the end.
class TempDir {
public:
	explicit TempDir(const std::wstring &label = L"vt-test")
	{
		static std::atomic<unsigned> counter{0};
		wchar_t base[MAX_PATH + 1] = {};
		GetTempPathW(MAX_PATH + 1, base);
		path_ = std::wstring(base) + label + L"-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
			std::to_wstring(counter++) + L"-" + std::to_wstring(GetTickCount64());
		created_ = CreateDirectoryW(path_.c_str(), nullptr) != 0;
	}
	~TempDir() { removeTree(path_); }
	TempDir(const TempDir &) = delete;
	TempDir &operator=(const TempDir &) = delete;

	bool valid() const { return created_; }
	const std::wstring &path() const { return path_; }
	std::wstring file(const std::wstring &name) const { return path_ + L"\\" + name; }

private:
	std::wstring path_;
	bool created_ = false;
};

inline bool readFileBytes(const std::wstring &path, std::string &out)
{
	out.clear();
	HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
				  nullptr, OPEN_EXISTING, 0, nullptr);
	if (file == INVALID_HANDLE_VALUE)
		return false;
	char buffer[65536];
	DWORD got = 0;
	bool ok = true;
	while ((ok = ReadFile(file, buffer, sizeof buffer, &got, nullptr) != 0) && got > 0)
		out.append(buffer, got);
	CloseHandle(file);
	return ok;
}

inline std::string readFileBytes(const std::wstring &path)
{
	std::string out;
	readFileBytes(path, out);
	return out;
}

inline bool writeFileBytes(const std::wstring &path, const std::string &bytes)
{
	HANDLE file =
	    CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
	if (file == INVALID_HANDLE_VALUE)
		return false;
	DWORD written = 0;
	const bool ok =
	    bytes.empty() || (WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
			      written == bytes.size());
	CloseHandle(file);
	return ok;
}

// Writes text to this process's stdout at once, without the C runtime's buffering or CRLF.
inline void writeStdout(const std::string &text)
{
	DWORD written = 0;
	WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

// A line from this process's stdin (without its line feed); empty at end of input.
inline std::string readStdinLine()
{
	std::string line;
	char ch = 0;
	DWORD got = 0;
	while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &ch, 1, &got, nullptr) && got == 1 && ch != '\n')
		line += ch;
	return line;
}

} // namespace vt::wintest
