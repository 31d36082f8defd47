// The platform layer over Win32. Both map files are opened with share mode 0,
// so while they are open every other open, replace or delete of them fails,
// from this process as well as from any other: a second name for the input,
// in whatever spelling, cannot be created over it.

#include <windows.h>

#include "CommandLine.h"
#include "Exception.h"
#include "Platform.h"

namespace {

// The text "I/O error 105" stands for a standard output that was never open.
constexpr unsigned long StandardOutputClosedError = 105;
// A console write that succeeded but moved nothing, with no reason given.
constexpr unsigned long ShortConsoleWriteError = 101;

HANDLE ToHandle(FileHandle file) {
  return reinterpret_cast<HANDLE>(file);
}

FileHandle ToFileHandle(HANDLE handle) {
  return reinterpret_cast<FileHandle>(handle);
}

bool TestHandleUsable(HANDLE handle) {
  return handle != nullptr && handle != INVALID_HANDLE_VALUE;
}

bool TestLeadByte(unsigned char byte) {
  return IsDBCSLeadByte(byte) != FALSE;
}

}  // namespace

// Windows hands over its command line as one text; GetArguments splits it.
void StartPlatform(int, char**) {}

FileHandle OpenFileHeld(const std::string& path) {
  // Without FILE_FLAG_BACKUP_SEMANTICS a directory cannot be opened.
  return ToFileHandle(CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
}

bool TestFileExists(const std::string& path) {
  WIN32_FIND_DATAA data;
  const HANDLE search = FindFirstFileA(path.c_str(), &data);
  if (search == INVALID_HANDLE_VALUE) return false;
  FindClose(search);
  return (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

void DeleteFileNamed(const std::string& path) {
  DeleteFileA(path.c_str());
}

FileHandle CreateFileHeld(const std::string& path) {
  return ToFileHandle(CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
}

std::uint32_t ReadFileBytes(FileHandle file, void* buffer, std::uint32_t count) {
  DWORD moved = 0;
  if (!ReadFile(ToHandle(file), buffer, count, &moved, nullptr)) return 0;
  return moved;
}

std::uint32_t WriteFileBytes(FileHandle file, const void* buffer, std::uint32_t count) {
  DWORD moved = 0;
  if (!WriteFile(ToHandle(file), buffer, count, &moved, nullptr)) return 0;
  return moved;
}

bool CloseFile(FileHandle file) {
  return CloseHandle(ToHandle(file)) != 0;
}

void WriteConsoleLine(const std::string& text) {
  const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  if (!TestHandleUsable(output)) throw IoError(StandardOutputClosedError);
  // One request for the whole line. Should it move only part, the rest is
  // handed over once more, which brings out the system's reason as the error
  // number, as on POSIX.
  const std::string line = text + "\r\n";
  std::size_t written = 0;
  while (written < line.size()) {
    DWORD moved = 0;
    if (!WriteFile(output, line.data() + written, static_cast<DWORD>(line.size() - written), &moved,
                   nullptr)) {
      // A handle that is no open handle is a standard output never opened.
      const DWORD error = GetLastError();
      throw IoError(error == ERROR_INVALID_HANDLE ? StandardOutputClosedError : error);
    }
    if (moved == 0) throw IoError(ShortConsoleWriteError);
    written += moved;
  }
}

void WriteErrorOutput(const std::string& text) {
  const HANDLE output = GetStdHandle(STD_ERROR_HANDLE);
  if (!TestHandleUsable(output)) return;
  DWORD ignored = 0;
  WriteFile(output, text.data(), static_cast<DWORD>(text.size()), &ignored, nullptr);
}

std::vector<std::string> GetArguments() {
  return SplitCommandLine(GetCommandLineA(), TestLeadByte);
}

std::string GetProgramName() {
  // A path longer than the buffer comes back cut to its size; grow and ask
  // again.
  std::string path(MAX_PATH, '\0');
  for (;;) {
    const DWORD length = GetModuleFileNameA(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return "";
    if (length < path.size()) {
      path.resize(length);
      break;
    }
    path.resize(2 * path.size());
  }
  return ExtractFileName(path, "\\:", TestLeadByte);
}

void ExitProgram(int exitCode) {
  ExitProcess(static_cast<UINT>(exitCode));
}
