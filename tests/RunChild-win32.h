#pragma once

// Windows only: starting a program with a raw command line, so that the
// child's GetCommandLineW sees exactly that text, and with standard output
// and error of the test's choosing.

#include <windows.h>

#include <functional>
#include <string>

#include "RunChild.h"

struct WindowsChildSetup {
  // The program file to start; empty to let CreateProcessW find it from the
  // command line's first word, as a console would. A full path of MAX_PATH
  // characters or more is started through ntdll, without a console: Wine's
  // CreateProcessW cannot start it.
  std::filesystem::path program;
  // True: standard output is collected into ProgramRun::standardOutput.
  // False: the child gets standardOutput as it is (nullptr for none).
  bool pipeOutput = true;
  HANDLE standardOutput = nullptr;
  // The same for standard error.
  bool pipeError = true;
  HANDLE standardError = nullptr;
  // A child still running after this long is ended, with exit code
  // WAIT_TIMEOUT and a note on its standard error, so that a run that hangs
  // fails its test in seconds.
  DWORD timeoutMilliseconds = 30000;
  // When set, the child runs under the test as its debugger and is stopped
  // at the entry of each of its calls of CreateFileW and of
  // SetFileInformationByHandle, the calls that open, rename and delete
  // files, while this is called with CreateFileW's name or a rename's target
  // name (empty for the other calls): whatever it does to the files happens
  // between two of the child's calls.
  std::function<void(const std::wstring& name)> atFileCall;
};

ProgramRun RunCommandLine(const std::wstring& commandLine, const std::filesystem::path& directory,
                          const WindowsChildSetup& setup);
// The command line in UTF-8, converted by Windows.
ProgramRun RunCommandLine(const std::string& commandLine, const std::filesystem::path& directory,
                          const WindowsChildSetup& setup);

// The built program's path in double quotes, to begin a command line with.
std::string QuotedGorvalePath();
