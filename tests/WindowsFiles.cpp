#include "WindowsFiles.h"

#include <windows.h>

#include <algorithm>
#include <stdexcept>

#include "WindowsText.h"

// Through FindFirstFileW, which takes a "\\?\" path of any length.
std::vector<std::string> ListFolder(const fs::path& folder) {
  std::vector<std::string> names;
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileW((folder.wstring() + L"\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    const std::wstring name = found.cFileName;
    if (name != L"." && name != L"..") names.push_back(fs::path(name).u8string());
  } while (FindNextFileW(search, &found));
  FindClose(search);
  std::sort(names.begin(), names.end());
  return names;
}

FileRemoval::~FileRemoval() {
  std::error_code ignored;
  fs::remove(path, ignored);
}

LongPathRemoval::~LongPathRemoval() {
  if (!file.empty()) DeleteFileW(file.c_str());
  for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder)
    RemoveDirectoryW(folder->c_str());
}

std::string GetHostName(const fs::path& path) {
  // Wine's own export, which allocates the name on the process heap.
  using UnixNameCall = char*(__cdecl*)(const wchar_t*);
  const auto call = reinterpret_cast<UnixNameCall>(reinterpret_cast<void (*)()>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (call == nullptr) return "";
  char* const name = call(path.c_str());
  if (name == nullptr) return "";
  const std::string unixName = name;
  HeapFree(GetProcessHeap(), 0, name);
  return unixName;
}

bool RunHostScript(const std::string& script, const fs::path& folder, bool background) {
  if (GetHostName(folder).empty()) return false;
  if (script.find('"') != std::string::npos)
    throw std::invalid_argument("a host script cannot hold a double quote");
  const fs::path done = folder / "host-script.done";
  std::error_code ignored;
  fs::remove(done, ignored);
  const std::string quotedDone = "'" + GetHostName(done) + "'";
  const std::string body =
      background ? "touch " + quotedDone + "; " + script : "(" + script + "); touch " + quotedDone;
  std::wstring commandLine = ConvertUtf8ToWide("/bin/sh -c \"" + body + "\"");
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &process))
    return false;
  for (const HANDLE handle : {process.hProcess, process.hThread})
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  for (int wait = 0; wait < 2000; ++wait) {
    if (fs::exists(done)) {
      fs::remove(done, ignored);
      return true;
    }
    Sleep(10);
  }
  return false;
}
