// The output's name as the replace step uses it: full, in the "\\?\" form,
// its last part the long name Windows stores. Only calls whose buffer the
// caller sizes are given a path, so that no length of path is cut or
// overruns a buffer of the system's: GetFullPathNameW, FindFirstFileW on the
// "\\?\" path, and GetFileInformationByHandleEx for a handle's own name
// (Wine's GetLongPathNameW copies into a fixed buffer of 1,024 characters and
// its GetFinalPathNameByHandleW into another).

#include <algorithm>
#include <vector>

#include "DeviceNames.h"
#include "Platform-win32.h"

namespace {

constexpr const wchar_t* VerbatimPrefix = L"\\\\?\\";
constexpr const wchar_t* DevicePrefix = L"\\\\.\\";

bool TestPrefix(const std::wstring& text, const wchar_t* prefix) {
  return text.rfind(prefix, 0) == 0;
}

bool TestSameText(const std::wstring& one, const std::wstring& other) {
  return CompareStringOrdinal(one.data(), static_cast<int>(one.size()), other.data(),
                              static_cast<int>(other.size()), TRUE) == CSTR_EQUAL;
}

// The full path, empty on failure.
std::wstring GetFullName(const std::wstring& name) {
  const DWORD size = GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
  if (size == 0) return L"";
  std::wstring full(size, L'\0');
  const DWORD length = GetFullPathNameW(name.c_str(), size, full.data(), nullptr);
  if (length == 0 || length >= size) return L"";
  full.resize(length);
  return full;
}

// A full path in the "\\?\" form, which no MAX_PATH limit cuts and which
// Windows takes as it is spelt; a "\\.\" path as it is. A name in the "\\?\"
// form already is taken as it is: making it full would drop a trailing dot
// or space, and name another file. One spelt "//?/" is made full as Windows
// makes it, into the "\\?\" form: no UNC path to a server "?".
std::wstring GetVerbatimPath(const std::wstring& name) {
  if (TestPrefix(name, VerbatimPrefix)) return name;
  const std::wstring full = GetFullName(name);
  if (full.empty() || TestPrefix(full, DevicePrefix) || TestPrefix(full, VerbatimPrefix))
    return full;
  if (TestPrefix(full, L"\\\\")) return std::wstring(VerbatimPrefix) + L"UNC\\" + full.substr(2);
  return VerbatimPrefix + full;
}

// The last part as the folder stores it: as it is where a file is spelt so
// exactly; else the spelling of the first file of that name in other
// letters' case, which the system opens for it; else the long name where it
// is the short (8.3) name of a file; else as it is, a file to be made. So the
// new file takes the old file's real name, not the spelling it was given.
// Every name that FindFirstFileW matches is compared in full, so that a
// pattern character or a trailing dot never makes another file's name the
// output's.
std::wstring GetLongLeaf(const std::wstring& full, const std::wstring& leaf) {
  if (leaf.find_first_of(L"*?<>\"") != std::wstring::npos) return leaf;
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileW(full.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return leaf;
  std::wstring longLeaf = leaf;
  bool longNameFound = false;
  do {
    if (leaf == found.cFileName) {
      longLeaf = leaf;
      break;
    }
    if (TestSameText(found.cFileName, leaf)) {
      if (!longNameFound) longLeaf = found.cFileName;
      longNameFound = true;
    } else if (!longNameFound && found.cAlternateFileName[0] != L'\0' &&
               TestSameText(found.cAlternateFileName, leaf)) {
      longLeaf = found.cFileName;
    }
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return longLeaf;
}

// The handle's path from its volume's root, empty where the system tells none.
std::wstring GetHandleName(HANDLE file) {
  std::vector<unsigned char> buffer(sizeof(FILE_NAME_INFO) + 512 * sizeof(wchar_t));
  for (;;) {
    if (GetFileInformationByHandleEx(file, FileNameInfo, buffer.data(),
                                     static_cast<DWORD>(buffer.size()))) {
      const auto* const information = reinterpret_cast<const FILE_NAME_INFO*>(buffer.data());
      return std::wstring(information->FileName, information->FileNameLength / sizeof(wchar_t));
    }
    if (GetLastError() != ERROR_MORE_DATA || buffer.size() > 1 << 20) return L"";
    buffer.resize(2 * buffer.size());
  }
}

// True where the name leads to the file of the handle.
bool TestNamesFile(const std::wstring& name, HANDLE file) {
  const HANDLE named =
      CreateFileW(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (named == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION one;
  BY_HANDLE_FILE_INFORMATION other;
  const bool same = GetFileInformationByHandle(named, &one) &&
                    GetFileInformationByHandle(file, &other) && TestSameFile(one, other);
  CloseHandle(named);
  return same;
}

}  // namespace

bool ResolveOutputPath(const std::wstring& name, OutputPath& output) {
  const std::wstring full = GetVerbatimPath(name);
  const std::size_t folderEnd = full.rfind(L'\\');
  if (full.empty() || folderEnd == std::wstring::npos || folderEnd + 1 == full.size()) return false;
  output.folder = full.substr(0, folderEnd + 1);
  output.leaf = GetLongLeaf(full, full.substr(folderEnd + 1));
  output.full = output.folder + output.leaf;
  return true;
}

bool TestDevicePath(const std::string& path, const std::wstring& name) {
  const bool colonAfter = !path.empty() && path.back() == ':';
  if (TestBareDeviceName(path.substr(0, path.size() - (colonAfter ? 1 : 0)))) return true;
  return !TestPrefix(name, VerbatimPrefix) && TestPrefix(GetFullName(name), DevicePrefix);
}

// The folder's name and the file's are asked of the system alike, through
// the same spelling of the folder, so that a mounted folder or a drive of its
// own on the way changes both alike, and they are compared exactly: under
// Wine a link "case.map" to CASE.MAP in the same folder differs from its
// target only in letters' case. Wine hands the name of "dotted.map." back as
// "dotted.map", so names that differ only in dots and spaces at the end
// match too, unless the handle's own name leads to its file: a link
// "dotted.map." to dotted.map does.
bool TestHandleNamed(HANDLE file, const OutputPath& output) {
  const HANDLE folder = CreateFileW(output.folder.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (folder == INVALID_HANDLE_VALUE) return true;
  std::wstring expected = GetHandleName(folder);
  CloseHandle(folder);
  std::wstring actual = GetHandleName(file);
  if (expected.empty() || actual.empty()) return true;
  if (expected.back() != L'\\') expected += L'\\';
  const std::size_t folderLength = expected.size();
  expected += output.leaf;
  if (actual == expected) return true;
  const std::wstring actualLeaf = actual.substr(std::min(folderLength, actual.size()));
  for (std::wstring* text : {&expected, &actual}) text->erase(text->find_last_not_of(L". ") + 1);
  return actual == expected && !TestNamesFile(output.folder + actualLeaf, file);
}
