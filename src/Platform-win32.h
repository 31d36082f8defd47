#pragma once

// What the files of the Windows layer share: Platform-win32.cpp (files,
// console, arguments), OutputPath-win32.cpp (the output's name resolved),
// Replace-win32.cpp (the replace step by kind of old output) and
// NewFile-win32.cpp (the new file written beside the old one and then given
// its name). Nothing outside the platform layer includes it but the test of
// its line writes.

#include <windows.h>

#include <cstddef>
#include <string>

#include "Exception.h"
#include "Platform.h"

inline HANDLE ToHandle(FileHandle file) {
  return reinterpret_cast<HANDLE>(file);
}

inline FileHandle ToFileHandle(HANDLE handle) {
  return reinterpret_cast<FileHandle>(handle);
}

// The same file: the same volume and file index.
inline bool TestSameFile(const BY_HANDLE_FILE_INFORMATION& one,
                         const BY_HANDLE_FILE_INFORMATION& other) {
  return one.dwVolumeSerialNumber == other.dwVolumeSerialNumber &&
         one.nFileIndexHigh == other.nFileIndexHigh && one.nFileIndexLow == other.nFileIndexLow;
}

// The name in UTF-16, false for a name that is refused without being looked
// at (the rule stands beside the code in Platform-win32.cpp).
bool ConvertFileName(const std::string& path, std::wstring& name);

// The output's name resolved (OutputPath-win32.cpp): the full path in the
// "\\?\" form, the folder it is in (ending in '\') and its last part, a short
// (8.3) last part made the long name it stands for.
struct OutputPath {
  std::wstring full;
  std::wstring folder;
  std::wstring leaf;
};
// False where the name has no full path or no last part.
bool ResolveOutputPath(const std::wstring& name, OutputPath& output);
// True for a name Windows takes to a device as it is: a "\\.\" path in any
// slashes, as GetFullPathNameW makes it, or a device name alone (NUL, nul:).
bool TestDevicePath(const std::string& path, const std::wstring& name);
// False where the file of this handle is, for certain, not the one named so
// in that folder: under Wine a Unix symbolic link as the name opens the file
// it leads to, whose own name the handle then has.
bool TestHandleNamed(HANDLE file, const OutputPath& output);

// The new file and its aside names (NewFile-win32.cpp).
// What became of a file made or renamed under a name of the run's choosing.
enum class NameStep {
  Done,
  Taken,   // a file or folder of that name is there
  Denied,  // the folder or the file does not let it be done
  Failed,
};
// Renames the file of this handle, never over another file.
NameStep RenameHeld(HANDLE file, const std::wstring& target);
// Sets or clears the delete that closing the handle carries out.
bool MarkForDeletion(HANDLE file, bool deleted = true);
// The new file, made under an aside name in the folder of the output for
// reading and writing, shared with nobody, and marked for deletion until it
// is placed, so that a run that dies leaves no file behind; old is the old
// output's handle, held until then. INVALID_HANDLE_VALUE on failure, with
// what became of the file's name in step (Denied: the folder takes no file
// that could be given the name), old left open.
HANDLE CreateNewFileBeside(const OutputPath& output, HANDLE old, NameStep& step);
// The new file of CreateNewFileBeside not placed yet.
bool TestPendingFile(FileHandle file);
// Remembers that a write to the file failed, when it is the pending new file.
void NoteFailedWrite(FileHandle file);
// Drops the pending new file and lets the old output go, kept.
void DropPendingFile();
// When the run ends: the pending new file placed, or dropped where a write
// to it failed.
void EndPendingFile();

// The text "I/O error 105" stands for a standard output that was never open.
constexpr unsigned long StandardOutputClosedError = 105;
// A console write that succeeded but moved nothing, with no reason given.
constexpr unsigned long ShortConsoleWriteError = 101;

// One request for the whole line. Should it move only part, the rest is
// handed over once more, which brings out the system's reason as the error
// number, as on POSIX.
template <typename Text, typename Write>
void WriteWholeLine(const Text& line, Write write) {
  std::size_t written = 0;
  while (written < line.size()) {
    DWORD moved = 0;
    if (!write(line.data() + written, static_cast<DWORD>(line.size() - written), moved)) {
      // A handle that is no open handle is a standard output never opened.
      const DWORD error = GetLastError();
      throw IoError(error == ERROR_INVALID_HANDLE ? StandardOutputClosedError : error);
    }
    if (moved == 0) throw IoError(ShortConsoleWriteError);
    written += moved;
  }
}
