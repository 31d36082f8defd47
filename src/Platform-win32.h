#pragma once

// What the files of the Windows layer (Platform-win32.cpp, Replace-win32.cpp)
// share; nothing outside the platform layer includes it but the test of its
// line writes.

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

// The name in UTF-16, false for a name that is refused without being looked
// at (the rule stands beside the code in Platform-win32.cpp).
bool ConvertFileName(const std::string& path, std::wstring& name);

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
