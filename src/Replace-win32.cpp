// The replace step of the output on Windows (ReplaceFileHeld), the same on
// every Windows from Vista on: it needs none of Windows 10's POSIX semantics
// for deletes and renames. The new file is made first, swapped into the name,
// and only then is the old file deleted, through the handle that holds it.
//
// - A short (8.3) name is first made the long name, so that the new file
//   takes the old file's real name, not a new one spelt like its short name;
//   that long name, and a name given in the "\\?\" form, are then used in
//   that form, as spelt, by every open and rename.
// - The old file is opened with DELETE and share mode 0. That open fails
//   while any other handle may read, write or delete the file, whatever
//   sharing it allows, delete included: such a file is refused and kept. A
//   handle that holds only the attributes, or nothing (access 0), as
//   indexers, virus scanners and previews do, does not stop it.
// - The new file is made beside the old one with CREATE_NEW under a short
//   random name of its own (MakeAsideName), so nothing already there is
//   ever opened. The old file is then renamed to another such name through
//   its own handle, the new file renamed into the name without replacing,
//   and the old file marked for deletion through its handle. Whatever took
//   the name in between makes that rename fail: the old file is renamed back
//   (or, if the name is still taken, stays under its aside name), the new
//   file is deleted and the call fails. A delete is marked only once the new
//   file has the name, so a failed call never leaves one pending; a holder of
//   the old file's attributes keeps it, under its aside name, until it closes
//   it, while the new file is a file of its own and stays whole.
// - A name without a file is created with CREATE_NEW directly, so that a
//   file planted meanwhile fails the call instead of being opened.
// - An old file that cannot be deleted (read-only, or DELETE denied), or
//   whose folder takes no new file, is emptied and written in place when it
//   can be written, but only while it has no other name (nNumberOfLinks 1),
//   since emptying it would empty its other names too; once it was held, only
//   if the open for writing reaches that same file. Links are never written
//   through.
// - A device (NUL, a \\.\ path) is opened and written as it is.

#define _CRT_RAND_S  // rand_s, from msvcrt.dll of every Windows from Vista on

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <vector>

#include "Platform-win32.h"

namespace {

// The aside name: AsideNamePrefix, eight upper-case hexadecimal digits, then
// AsideNameSuffix. Written digit by digit, so that no formatted printing of
// the C runtime is linked in for it.
constexpr const wchar_t* AsideNamePrefix = L"~gv";
constexpr const wchar_t* AsideNameSuffix = L".tmp";
constexpr int AsideNameDigits = 8;
// A random name is taken only where it was planted: a few tries suffice.
constexpr int AsideNameTries = 8;

std::wstring MakeAsideName() {
  unsigned int value = 0;
  if (rand_s(&value) != 0) value = GetTickCount() ^ (GetCurrentProcessId() << 16);
  std::wstring name = AsideNamePrefix;
  for (int shift = 4 * (AsideNameDigits - 1); shift >= 0; shift -= 4)
    name += L"0123456789ABCDEF"[(value >> shift) & 0xF];
  return name + AsideNameSuffix;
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

// A full path in the "\\?\" form, which no MAX_PATH limit cuts when a
// longer aside name stands beside the name and which Windows takes as it is
// spelt; a "\\.\" path as it is.
std::wstring MakeVerbatim(const std::wstring& full) {
  if (full.rfind(L"\\\\?\\", 0) == 0 || full.rfind(L"\\\\.\\", 0) == 0) return full;
  if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

// The full path of the name in the "\\?\" form; empty on failure. A name in
// that form already is taken as it is: making it full would drop a trailing
// dot or space, and name another file.
std::wstring GetVerbatimPath(const std::wstring& name) {
  if (name.rfind(L"\\\\?\\", 0) == 0) return name;
  const std::wstring full = GetFullName(name);
  return full.empty() ? full : MakeVerbatim(full);
}

// The name as Windows stores it, each short part made long, in the "\\?\"
// form: a plain path would not reach every long name as it is spelt, but take
// "nul.long name" to the device NUL and "dotted.map." to "dotted.map". The
// name as it was where it has no short part or leads to no file.
std::wstring GetLongName(const std::wstring& name) {
  const std::wstring full = name.rfind(L"\\\\?\\", 0) == 0 ? name : GetFullName(name);
  if (full.empty() || full.rfind(L"\\\\.\\", 0) == 0) return name;
  const DWORD size = GetLongPathNameW(full.c_str(), nullptr, 0);
  if (size == 0) return name;
  std::wstring longName(size, L'\0');
  const DWORD length = GetLongPathNameW(full.c_str(), longName.data(), size);
  if (length == 0 || length >= size) return name;
  longName.resize(length);
  return longName == full ? name : MakeVerbatim(longName);
}

// Renames the file of this handle, never over another file.
bool RenameHeld(HANDLE file, const std::wstring& target) {
  const std::size_t bytes = target.size() * sizeof(wchar_t);
  std::vector<unsigned char> buffer(offsetof(FILE_RENAME_INFO, FileName) + bytes + sizeof(wchar_t));
  auto* const information = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  information->ReplaceIfExists = FALSE;
  information->RootDirectory = nullptr;
  information->FileNameLength = static_cast<DWORD>(bytes);
  std::memcpy(information->FileName, target.c_str(), bytes + sizeof(wchar_t));
  return SetFileInformationByHandle(file, FileRenameInfo, information,
                                    static_cast<DWORD>(buffer.size())) != FALSE;
}

bool MarkForDeletion(HANDLE file) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  return SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition) !=
         FALSE;
}

void DeleteHeld(HANDLE file) {
  MarkForDeletion(file);
  CloseHandle(file);
}

// The new file, made under an aside name in the folder (ending in '\'), or
// INVALID_HANDLE_VALUE with the reason in error.
HANDLE CreateAsideFile(const std::wstring& folder, std::wstring& aside, DWORD& error) {
  for (int attempt = 0; attempt < AsideNameTries; ++attempt) {
    aside = folder + MakeAsideName();
    const HANDLE file = CreateFileW(aside.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0,
                                    nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) return file;
    error = GetLastError();
    if (error != ERROR_FILE_EXISTS) break;
  }
  return INVALID_HANDLE_VALUE;
}

bool RenameAside(HANDLE file, const std::wstring& folder) {
  for (int attempt = 0; attempt < AsideNameTries; ++attempt) {
    if (RenameHeld(file, folder + MakeAsideName())) return true;
    if (GetLastError() != ERROR_ALREADY_EXISTS && GetLastError() != ERROR_FILE_EXISTS) break;
  }
  return false;
}

bool TestSameFile(const BY_HANDLE_FILE_INFORMATION& one, const BY_HANDLE_FILE_INFORMATION& other) {
  return one.dwVolumeSerialNumber == other.dwVolumeSerialNumber &&
         one.nFileIndexHigh == other.nFileIndexHigh && one.nFileIndexLow == other.nFileIndexLow;
}

// The old file that the call may not delete, opened for writing without
// following a link and emptied: a disk file with no other name, the one that
// was held before (seen) where it was. A device found here is written as it
// is; anything else is refused.
FileHandle WriteInPlace(const std::wstring& name, const BY_HANDLE_FILE_INFORMATION* seen) {
  const HANDLE file =
      CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return InvalidFileHandle;
  if (seen == nullptr && GetFileType(file) != FILE_TYPE_DISK) return ToFileHandle(file);
  BY_HANDLE_FILE_INFORMATION information;
  const DWORD refused = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
  if (GetFileType(file) == FILE_TYPE_DISK && GetFileInformationByHandle(file, &information) &&
      information.nNumberOfLinks == 1 && (information.dwFileAttributes & refused) == 0 &&
      (seen == nullptr || TestSameFile(*seen, information)) && SetEndOfFile(file))
    return ToFileHandle(file);
  CloseHandle(file);
  return InvalidFileHandle;
}

// A device the first look held: opened as it is, and never a disk file that
// took its name since.
FileHandle OpenDevice(const std::wstring& name) {
  const HANDLE device = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (device == INVALID_HANDLE_VALUE) return InvalidFileHandle;
  if (GetFileType(device) != FILE_TYPE_DISK) return ToFileHandle(device);
  CloseHandle(device);
  return InvalidFileHandle;
}

// The swap of the held old file with a new one, as the head comment says;
// old is closed in every case.
FileHandle SwapIntoName(HANDLE old, const std::wstring& name,
                        const BY_HANDLE_FILE_INFORMATION& seen) {
  const std::wstring full = GetVerbatimPath(name);
  const std::size_t folderEnd = full.rfind(L'\\');
  if (folderEnd == std::wstring::npos) {
    CloseHandle(old);
    return InvalidFileHandle;
  }
  const std::wstring folder = full.substr(0, folderEnd + 1);
  std::wstring createdAside;
  DWORD error = 0;
  const HANDLE created = CreateAsideFile(folder, createdAside, error);
  if (created == INVALID_HANDLE_VALUE) {
    CloseHandle(old);
    return error == ERROR_ACCESS_DENIED ? WriteInPlace(name, &seen) : InvalidFileHandle;
  }
  if (!RenameAside(old, folder)) {
    DeleteHeld(created);
    CloseHandle(old);
    return InvalidFileHandle;
  }
  if (!RenameHeld(created, full)) {
    RenameHeld(old, full);
    DeleteHeld(created);
    CloseHandle(old);
    return InvalidFileHandle;
  }
  if (!MarkForDeletion(old)) {
    // Both renames undone, in the reverse order; should the first fail, the
    // new file keeps the name and the old one its aside name.
    if (RenameHeld(created, createdAside)) {
      RenameHeld(old, full);
      DeleteHeld(created);
    } else {
      CloseHandle(created);
    }
    CloseHandle(old);
    return InvalidFileHandle;
  }
  CloseHandle(old);
  return ToFileHandle(created);
}

}  // namespace

FileHandle ReplaceFileHeld(const std::string& path) {
  std::wstring name;
  if (!ConvertFileName(path, name)) return InvalidFileHandle;
  name = GetLongName(name);
  // Without FILE_FLAG_BACKUP_SEMANTICS a directory is not opened.
  const HANDLE old = CreateFileW(name.c_str(), DELETE | FILE_READ_ATTRIBUTES, 0, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (old == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND)
      return ToFileHandle(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                      CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    return error == ERROR_ACCESS_DENIED ? WriteInPlace(name, nullptr) : InvalidFileHandle;
  }
  if (GetFileType(old) != FILE_TYPE_DISK) {
    CloseHandle(old);
    return OpenDevice(name);
  }
  BY_HANDLE_FILE_INFORMATION seen;
  if (!GetFileInformationByHandle(old, &seen)) {
    CloseHandle(old);
    return InvalidFileHandle;
  }
  // A read-only file can be renamed but not deleted.
  if ((seen.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
    CloseHandle(old);
    return WriteInPlace(name, &seen);
  }
  return SwapIntoName(old, name, seen);
}
