// The replace step of the output on Windows (ReplaceFileHeld), the same on
// every Windows from Vista on: it needs none of Windows 10's POSIX semantics
// for deletes and renames. It chooses by kind of output; the new file beside
// an old one and its placing are in NewFile-win32.cpp, the name's resolving
// in OutputPath-win32.cpp.
//
// - A device path (a "\\.\" path in any slashes, NUL, nul:) is opened once,
//   as it is, and written: no other open reaches it first, so a named pipe's
//   server sees one connection, the map's. A disk file named so, or one to
//   be made, is replaced or made as any other.
// - Otherwise the name is made full, in the "\\?\" form, its last part the
//   long name where it was a short (8.3) one, so that the new file takes the
//   old file's real name, not a new one spelt like its short name; every
//   open and rename uses that form.
// - The old file is opened with DELETE and share mode 0, and held so until
//   the new file has its name. That open fails while any other handle may
//   read, write or delete the file, whatever sharing it allows, delete
//   included: such a file is refused and kept. A handle that holds only the
//   attributes, or nothing (access 0), as indexers, virus scanners and
//   previews do, does not stop it. A handle that reached another file than
//   the one of that name (under Wine, the file or device a Unix symbolic
//   link leads to) is refused: a link is never written through, and nothing
//   outside the output is renamed or deleted.
// - A name without a file is created with CREATE_NEW directly, so that a
//   file planted meanwhile fails the call instead of being opened; the map
//   is written under the name, as there is nothing to keep.
// - An old file that cannot be deleted (read-only, or DELETE denied), or
//   whose folder takes no new file or lets none be renamed, is emptied and
//   written in place when it can be written, but only while it has no other
//   name (nNumberOfLinks 1), since emptying it would empty its other names
//   too; once it was held, only if the open for writing reaches that same
//   file.

#include "Platform-win32.h"

namespace {

// The old file that the call may not delete, opened for writing without
// following a link and emptied: a disk file with no other name, of its own
// name, the one that was held before (seen) where it was. A device found
// here is written as it is; anything else is refused.
FileHandle WriteInPlace(const OutputPath& output, const BY_HANDLE_FILE_INFORMATION* seen) {
  const HANDLE file =
      CreateFileW(output.full.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return InvalidFileHandle;
  if (seen == nullptr && GetFileType(file) != FILE_TYPE_DISK) return ToFileHandle(file);
  BY_HANDLE_FILE_INFORMATION information;
  const DWORD refused = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
  if (GetFileType(file) == FILE_TYPE_DISK && GetFileInformationByHandle(file, &information) &&
      information.nNumberOfLinks == 1 && (information.dwFileAttributes & refused) == 0 &&
      (seen == nullptr || TestSameFile(*seen, information)) && TestHandleNamed(file, output) &&
      SetEndOfFile(file))
    return ToFileHandle(file);
  CloseHandle(file);
  return InvalidFileHandle;
}

// A device that a plain name reached (under Wine, a Unix device node or
// FIFO in the folder): opened as it is, and never a disk file that took its
// name since, nor a device that a Unix link leads to.
FileHandle OpenDevice(const OutputPath& output) {
  const HANDLE device = CreateFileW(output.full.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (device == INVALID_HANDLE_VALUE) return InvalidFileHandle;
  if (GetFileType(device) != FILE_TYPE_DISK && TestHandleNamed(device, output))
    return ToFileHandle(device);
  CloseHandle(device);
  return InvalidFileHandle;
}

// The held old file: a new file beside it, or the old one written in place.
// old is closed unless the new file keeps it.
FileHandle ReplaceHeld(HANDLE old, const OutputPath& output) {
  BY_HANDLE_FILE_INFORMATION seen;
  if (!GetFileInformationByHandle(old, &seen) || !TestHandleNamed(old, output)) {
    CloseHandle(old);
    return InvalidFileHandle;
  }
  // A read-only file can be renamed but not deleted.
  if ((seen.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
    CloseHandle(old);
    return WriteInPlace(output, &seen);
  }
  NameStep step = NameStep::Failed;
  const HANDLE created = CreateNewFileBeside(output, old, step);
  if (created != INVALID_HANDLE_VALUE) return ToFileHandle(created);
  CloseHandle(old);
  return step == NameStep::Denied ? WriteInPlace(output, &seen) : InvalidFileHandle;
}

}  // namespace

FileHandle ReplaceFileHeld(const std::string& path) {
  std::wstring name;
  if (!ConvertFileName(path, name)) return InvalidFileHandle;
  if (TestDevicePath(path, name)) {
    const HANDLE device = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    // A name that leads to nothing may still name a file to be made.
    if (device == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_NOT_FOUND)
      return InvalidFileHandle;
    if (device != INVALID_HANDLE_VALUE && GetFileType(device) != FILE_TYPE_DISK)
      return ToFileHandle(device);
    if (device != INVALID_HANDLE_VALUE) CloseHandle(device);
  }
  OutputPath output;
  if (!ResolveOutputPath(name, output)) return InvalidFileHandle;
  // Without FILE_FLAG_BACKUP_SEMANTICS a directory is not opened.
  const HANDLE old = CreateFileW(output.full.c_str(), DELETE | FILE_READ_ATTRIBUTES, 0, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (old == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND)
      return ToFileHandle(CreateFileW(output.full.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                      CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    return error == ERROR_ACCESS_DENIED ? WriteInPlace(output, nullptr) : InvalidFileHandle;
  }
  if (GetFileType(old) != FILE_TYPE_DISK) {
    // Looked at before it is opened for writing, which a FIFO's reader sees.
    const bool named = TestHandleNamed(old, output);
    CloseHandle(old);
    return named ? OpenDevice(output) : InvalidFileHandle;
  }
  return ReplaceHeld(old, output);
}
