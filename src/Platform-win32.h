#pragma once

// What the files of the Windows layer (Platform-win32.cpp, Replace-win32.cpp)
// share; nothing outside the platform layer includes it.

#include <windows.h>

#include <string>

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
