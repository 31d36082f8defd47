// The platform layer over Win32 (the replace step of the output is in
// Replace-win32.cpp, its new file in NewFile-win32.cpp). Both map files are opened with share mode
// 0, so while they are open every other open, replace or delete of them fails, from this process as
// well as from any other: a second name for the input, in whatever spelling, cannot be created over
// it.
//
// Only the UTF-16 functions take names and text, so that nothing passes
// through the ANSI code page, which turns what it cannot hold into '?' or
// into a look-alike: a full-width letter into an ASCII one, a full-width
// quotation mark into a quote. The rest of the program holds text as WTF-8.

#include "Platform-win32.h"

#include <cwchar>

#include "CommandLine.h"
#include "DeviceNames.h"
#include "Exception.h"
#include "Wtf8.h"

namespace {

bool TestHandleUsable(HANDLE handle) {
  return handle != nullptr && handle != INVALID_HANDLE_VALUE;
}

std::string ConvertToWtf8(const wchar_t* text, std::size_t length) {
  return ConvertUtf16ToWtf8(std::u16string(text, text + length));
}

std::wstring ConvertToWide(const std::string& text) {
  const std::u16string wide = ConvertWtf8ToUtf16(text);
  return std::wstring(wide.begin(), wide.end());
}

// The bytes the ANSI functions would write: the text in the ANSI code page,
// '?' for what it cannot hold, never a look-alike. A code page that takes no
// flags (UTF-8 among them) converts without.
std::string ConvertToAnsi(const std::wstring& text) {
  const int wideLength = static_cast<int>(text.size());
  DWORD flags = WC_NO_BEST_FIT_CHARS;
  int length =
      WideCharToMultiByte(CP_ACP, flags, text.data(), wideLength, nullptr, 0, nullptr, nullptr);
  if (length == 0) {
    flags = 0;
    length =
        WideCharToMultiByte(CP_ACP, flags, text.data(), wideLength, nullptr, 0, nullptr, nullptr);
  }
  std::string bytes(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_ACP, flags, text.data(), wideLength, bytes.data(), length, nullptr,
                      nullptr);
  return bytes;
}

bool TestConsole(HANDLE handle) {
  DWORD mode = 0;
  return GetConsoleMode(handle, &mode) != FALSE;
}

}  // namespace

// False for a name that would not reach Windows exactly as it was given, or
// that Windows would take to a device although it does not name one as a
// device; nothing is then done with it. Windows up to 10 opens the device NUL
// for "nul.txt", "NUL.tar.gz", "sub\nul" or "nul .map", and writes an
// output "aux.map" to a serial port: such a name is judged by the name
// alone, since any open of it, even to look at it or delete it, would already
// open the device (TestHiddenDevicePath in DeviceNames.h has the rule). A
// device name is a device only as the whole name ("NUL", "nul:", "COM1",
// never "sub\nul") or as a "\\.\" path ("\\.\NUL"); inputs are judged the
// same way, so that "nul.map" as input is refused before the output is
// touched instead of reading as an empty file.
bool ConvertFileName(const std::string& path, std::wstring& name) {
  if (!TestWtf8Exact(path) || TestHiddenDevicePath(path)) return false;
  name = ConvertToWide(path);
  return true;
}

// Windows hands over its command line as one text; GetArguments splits it.
void StartPlatform(int, char**) {}

FileHandle OpenFileHeld(const std::string& path) {
  std::wstring name;
  if (!ConvertFileName(path, name)) return InvalidFileHandle;
  // Without FILE_FLAG_BACKUP_SEMANTICS a directory cannot be opened.
  return ToFileHandle(CreateFileW(name.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
}

std::uint32_t ReadFileBytes(FileHandle file, void* buffer, std::uint32_t count) {
  DWORD moved = 0;
  if (!ReadFile(ToHandle(file), buffer, count, &moved, nullptr)) return 0;
  return moved;
}

std::uint32_t WriteFileBytes(FileHandle file, const void* buffer, std::uint32_t count) {
  DWORD moved = 0;
  if (!WriteFile(ToHandle(file), buffer, count, &moved, nullptr)) moved = 0;
  if (moved != count) NoteFailedWrite(file);
  return moved;
}

bool CloseFile(FileHandle file) {
  if (!TestPendingFile(file)) return CloseHandle(ToHandle(file)) != 0;
  DropPendingFile();
  return true;
}

// A console shows the line in UTF-16, whatever its code page; a file or a
// pipe gets the ANSI bytes, as ever.
void WriteConsoleLine(const std::string& text) {
  const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  if (!TestHandleUsable(output)) throw IoError(StandardOutputClosedError);
  const std::wstring line = ConvertToWide(text + "\r\n");
  if (TestConsole(output)) {
    WriteWholeLine(line, [output](const wchar_t* data, DWORD count, DWORD& moved) {
      return WriteConsoleW(output, data, count, &moved, nullptr);
    });
  } else {
    WriteWholeLine(ConvertToAnsi(line), [output](const char* data, DWORD count, DWORD& moved) {
      return WriteFile(output, data, count, &moved, nullptr);
    });
  }
}

void WriteErrorOutput(const std::string& text) {
  const HANDLE output = GetStdHandle(STD_ERROR_HANDLE);
  if (!TestHandleUsable(output)) return;
  const std::wstring wide = ConvertToWide(text);
  DWORD ignored = 0;
  if (TestConsole(output)) {
    WriteConsoleW(output, wide.data(), static_cast<DWORD>(wide.size()), &ignored, nullptr);
  } else {
    const std::string bytes = ConvertToAnsi(wide);
    WriteFile(output, bytes.data(), static_cast<DWORD>(bytes.size()), &ignored, nullptr);
  }
}

std::vector<std::string> GetArguments() {
  const wchar_t* text = GetCommandLineW();
  return SplitCommandLine(ConvertToWtf8(text, std::wcslen(text)));
}

std::string GetProgramName() {
  // A path longer than the buffer comes back cut to its size; grow and ask
  // again.
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return "";
    if (length < path.size())
      return ExtractFileName(ConvertToWtf8(path.data(), length), WindowsPathDelimiters);
    path.resize(2 * path.size());
  }
}

void ExitProgram(int exitCode) {
  EndPendingFile();
  ExitProcess(static_cast<UINT>(exitCode));
}
