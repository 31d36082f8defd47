#include "RunChild-win32.h"

#include <windows.h>
#include <winternl.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>

#include "WindowsText.h"

namespace {

void CreateInheritedPipe(HANDLE& readEnd, HANDLE& writeEnd) {
  SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, TRUE};
  if (!CreatePipe(&readEnd, &writeEnd, &attributes, 0)) throw std::runtime_error("CreatePipe");
  // Only the child's end is inherited, so that the pipe ends with the child.
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
}

std::string ReadAll(HANDLE pipe) {
  std::string text;
  char buffer[4096];
  DWORD count = 0;
  while (ReadFile(pipe, buffer, sizeof buffer, &count, nullptr) && count > 0) {
    text.append(buffer, count);
  }
  return text;
}

// A copy the child can inherit; handles that name nothing are passed as they are.
HANDLE InheritableCopy(HANDLE handle) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return handle;
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, TRUE,
                       DUPLICATE_SAME_ACCESS)) {
    throw std::runtime_error("DuplicateHandle");
  }
  return copy;
}

void CloseIfOpen(HANDLE handle) {
  if (handle != nullptr && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
}

std::string QuotedArguments(const std::vector<std::string>& arguments) {
  // Each argument in double quotes; an empty one becomes a lone pair, which
  // the program drops as a POSIX program drops an empty argument.
  std::string text;
  for (const std::string& argument : arguments) {
    if (argument.find('"') != std::string::npos) {
      throw std::invalid_argument("a command line cannot pass a double quote: " + argument);
    }
    text += " \"" + argument + "\"";
  }
  return text;
}

// What RtlCreateUserProcess fills in: the new process's handles, its ids
// and its image's details, which go unused.
struct UserProcessInformation {
  ULONG length;
  HANDLE process;
  HANDLE thread;
  CLIENT_ID ids;
  BYTE image[128];
};

// Starts the program, whose full path is of MAX_PATH characters or more,
// through ntdll, as CreateProcessW itself does underneath: CreateProcessW
// under Wine copies the program's path into buffers of MAX_PATH characters
// and cannot start it. The child gets no console; its standard handles are
// set in the process parameters, where winternl.h leaves them unnamed
// (Reserved2: the console, its flags, then input, output and error). On
// failure the last error is the NTSTATUS.
bool StartProgramOfLongPath(const std::filesystem::path& program, std::wstring& commandLine,
                            const std::filesystem::path& directory, HANDLE output, HANDLE error,
                            PROCESS_INFORMATION& started) {
  using CreateParametersCall = NTSTATUS(NTAPI*)(
      PRTL_USER_PROCESS_PARAMETERS*, PUNICODE_STRING, PUNICODE_STRING, PUNICODE_STRING,
      PUNICODE_STRING, PWSTR, PUNICODE_STRING, PUNICODE_STRING, PUNICODE_STRING, PUNICODE_STRING);
  using DestroyParametersCall = NTSTATUS(NTAPI*)(PRTL_USER_PROCESS_PARAMETERS);
  using CreateProcessCall =
      NTSTATUS(NTAPI*)(PUNICODE_STRING, ULONG, PRTL_USER_PROCESS_PARAMETERS, PVOID, PVOID, HANDLE,
                       BOOLEAN, HANDLE, HANDLE, UserProcessInformation*);
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  // Through a function type of no arguments, which any function's may be cast to.
  const auto find = [&](const char* name) {
    return reinterpret_cast<void(WINAPI*)()>(GetProcAddress(ntdll, name));
  };
  const auto createParameters =
      reinterpret_cast<CreateParametersCall>(find("RtlCreateProcessParameters"));
  const auto destroyParameters =
      reinterpret_cast<DestroyParametersCall>(find("RtlDestroyProcessParameters"));
  const auto createProcess = reinterpret_cast<CreateProcessCall>(find("RtlCreateUserProcess"));
  if (createParameters == nullptr || destroyParameters == nullptr || createProcess == nullptr) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return false;
  }
  std::wstring image = program.wstring();
  std::wstring ntImage = L"\\??\\" + image;
  std::wstring folder = directory.wstring();
  const auto text = [](std::wstring& string) {
    const auto bytes = static_cast<USHORT>(string.size() * sizeof(wchar_t));
    return UNICODE_STRING{bytes, bytes, string.data()};
  };
  UNICODE_STRING imageText = text(image);
  UNICODE_STRING ntImageText = text(ntImage);
  UNICODE_STRING folderText = text(folder);
  UNICODE_STRING commandText = text(commandLine);
  PRTL_USER_PROCESS_PARAMETERS parameters = nullptr;
  NTSTATUS status = createParameters(&parameters, &imageText, nullptr, &folderText, &commandText,
                                     nullptr, nullptr, nullptr, nullptr, nullptr);
  if (status != 0) {
    SetLastError(static_cast<DWORD>(status));
    return false;
  }
  parameters->Reserved2[0] = nullptr;
  parameters->Reserved2[2] = nullptr;
  parameters->Reserved2[3] = output;
  parameters->Reserved2[4] = error;
  UserProcessInformation information{};
  information.length = sizeof information;
  status = createProcess(&ntImageText, 0, parameters, nullptr, nullptr, nullptr, TRUE, nullptr,
                         nullptr, &information);
  destroyParameters(parameters);
  if (status != 0) {
    SetLastError(static_cast<DWORD>(status));
    return false;
  }
  started.hProcess = information.process;
  started.hThread = information.thread;
  ResumeThread(started.hThread);
  return true;
}

// The child's text at this address, up to its terminating zero.
std::wstring ReadChildText(HANDLE process, const void* address) {
  std::wstring text;
  const auto* at = static_cast<const wchar_t*>(address);
  for (wchar_t character = 0; at != nullptr && text.size() < 32768; ++at) {
    if (!ReadProcessMemory(process, at, &character, sizeof character, nullptr) || character == 0)
      break;
    text += character;
  }
  return text;
}

// The target name of the child's FILE_RENAME_INFO at this address.
std::wstring ReadChildRenameTarget(HANDLE process, const BYTE* information) {
  DWORD bytes = 0;
  if (information == nullptr ||
      !ReadProcessMemory(process, information + offsetof(FILE_RENAME_INFO, FileNameLength), &bytes,
                         sizeof bytes, nullptr) ||
      bytes > 65536)
    return L"";
  std::wstring text(bytes / sizeof(wchar_t), L'\0');
  if (!ReadProcessMemory(process, information + offsetof(FILE_RENAME_INFO, FileName), text.data(),
                         text.size() * sizeof(wchar_t), nullptr))
    return L"";
  return text;
}

// Runs the debugged child until it ends, stopping it at the calls that
// atFileCall watches: a breakpoint (int3) at each function's entry, where
// the child runs the same system DLLs at the same addresses as the test,
// which the child's bytes there show. At a stop the instruction is put back
// and stepped over, then the breakpoint set again. False when the child did
// not end within the time.
bool DebugUntilExit(const PROCESS_INFORMATION& process,
                    const std::function<void(const std::wstring&)>& atFileCall, DWORD timeout) {
  const HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  auto* const createFile = reinterpret_cast<BYTE*>(GetProcAddress(kernel32, "CreateFileW"));
  auto* const setInformation =
      reinterpret_cast<BYTE*>(GetProcAddress(kernel32, "SetFileInformationByHandle"));
  std::map<BYTE*, BYTE> saved;  // each stop's first byte of code
  const BYTE breakpoint = 0xCC;
  const auto arm = [&](BYTE* at) {
    WriteProcessMemory(process.hProcess, at, &breakpoint, 1, nullptr);
    FlushInstructionCache(process.hProcess, at, 1);
  };
  const auto armAll = [&] {
    for (BYTE* at : {createFile, setInformation}) {
      BYTE code = 0;
      if (saved.count(at) == 0 && ReadProcessMemory(process.hProcess, at, &code, 1, nullptr) &&
          code == *at) {
        saved[at] = code;
        arm(at);
      }
    }
  };
  BYTE* stepping = nullptr;
  const DWORD deadline = GetTickCount() + timeout;
  for (;;) {
    DEBUG_EVENT event{};
    const DWORD now = GetTickCount();
    if (now >= deadline || !WaitForDebugEvent(&event, deadline - now)) return false;
    DWORD status = DBG_CONTINUE;
    if (event.dwDebugEventCode == CREATE_PROCESS_DEBUG_EVENT) {
      CloseIfOpen(event.u.CreateProcessInfo.hFile);
    } else if (event.dwDebugEventCode == LOAD_DLL_DEBUG_EVENT) {
      CloseIfOpen(event.u.LoadDll.hFile);
      armAll();
    } else if (event.dwDebugEventCode == EXCEPTION_DEBUG_EVENT) {
      const EXCEPTION_RECORD& record = event.u.Exception.ExceptionRecord;
      auto* at = static_cast<BYTE*>(record.ExceptionAddress);
      if (record.ExceptionCode == EXCEPTION_BREAKPOINT && saved.count(at) == 0 &&
          saved.count(at - 1) != 0)
        --at;
      if (record.ExceptionCode == EXCEPTION_BREAKPOINT && saved.count(at) != 0) {
        WriteProcessMemory(process.hProcess, at, &saved[at], 1, nullptr);
        FlushInstructionCache(process.hProcess, at, 1);
        const HANDLE thread =
            OpenThread(THREAD_GET_CONTEXT | THREAD_SET_CONTEXT, FALSE, event.dwThreadId);
        CONTEXT context{};
        context.ContextFlags = CONTEXT_CONTROL;
        GetThreadContext(thread, &context);
        context.Eip = static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(at));
        context.EFlags |= 0x100;  // the trap flag: one instruction, then a stop
        SetThreadContext(thread, &context);
        CloseHandle(thread);
        stepping = at;
        // CreateFileW's name is its first argument, above the return address;
        // SetFileInformationByHandle's class and information are its second
        // and third.
        std::wstring name;
        const void* nameAddress = nullptr;
        if (at == createFile &&
            ReadProcessMemory(process.hProcess, reinterpret_cast<void*>(context.Esp + 4),
                              &nameAddress, sizeof nameAddress, nullptr))
          name = ReadChildText(process.hProcess, nameAddress);
        struct {
          FILE_INFO_BY_HANDLE_CLASS kind;
          const BYTE* information;
        } arguments{};
        if (at == setInformation &&
            ReadProcessMemory(process.hProcess, reinterpret_cast<void*>(context.Esp + 8),
                              &arguments, sizeof arguments, nullptr) &&
            arguments.kind == FileRenameInfo)
          name = ReadChildRenameTarget(process.hProcess, arguments.information);
        atFileCall(name);
      } else if (record.ExceptionCode == EXCEPTION_SINGLE_STEP && stepping != nullptr) {
        arm(stepping);
        stepping = nullptr;
      } else if (record.ExceptionCode == EXCEPTION_BREAKPOINT) {
        armAll();  // the loader's own, once the system DLLs are in
      } else {
        status = DBG_EXCEPTION_NOT_HANDLED;
      }
    }
    ContinueDebugEvent(event.dwProcessId, event.dwThreadId, status);
    if (event.dwDebugEventCode == EXIT_PROCESS_DEBUG_EVENT) return true;
  }
}

}  // namespace

std::filesystem::path GorvalePath() {
  return std::filesystem::path(GORVALE_PROGRAM).make_preferred();
}

std::string QuotedGorvalePath() {
  return "\"" + GorvalePath().u8string() + "\"";
}

ProgramRun RunChild(const std::filesystem::path& program, const std::filesystem::path& directory,
                    const std::vector<std::string>& arguments) {
  WindowsChildSetup setup;
  setup.program = std::filesystem::path(program).make_preferred();
  return RunCommandLine("\"" + setup.program.u8string() + "\"" + QuotedArguments(arguments),
                        directory, setup);
}

ProgramRun RunGorvale(const std::filesystem::path& directory,
                      const std::vector<std::string>& arguments) {
  return RunChild(GorvalePath(), directory, arguments);
}

ProgramRun RunShellScript(const std::filesystem::path& directory, const std::string& script) {
  // The child inherits the search path, which is set for it and then put back.
  const DWORD size = GetEnvironmentVariableW(L"PATH", nullptr, 0);
  std::wstring path(size, L'\0');
  GetEnvironmentVariableW(L"PATH", path.data(), size);
  path.resize(size == 0 ? 0 : size - 1);
  SetEnvironmentVariableW(L"PATH", (GorvalePath().parent_path().wstring() + L";" + path).c_str());
  WindowsChildSetup setup;
  setup.timeoutMilliseconds = 120000;
  ProgramRun run;
  try {
    run = RunCommandLine("cmd /c \"" + script + "\"", directory, setup);
  } catch (...) {
    SetEnvironmentVariableW(L"PATH", path.c_str());
    throw;
  }
  SetEnvironmentVariableW(L"PATH", path.c_str());
  return run;
}

ProgramRun RunCommandLine(const std::string& commandLine, const std::filesystem::path& directory,
                          const WindowsChildSetup& setup) {
  return RunCommandLine(ConvertUtf8ToWide(commandLine), directory, setup);
}

ProgramRun RunCommandLine(const std::wstring& commandLine, const std::filesystem::path& directory,
                          const WindowsChildSetup& setup) {
  HANDLE outRead = nullptr;
  HANDLE outWrite = nullptr;
  HANDLE errRead = nullptr;
  HANDLE errWrite = nullptr;
  if (setup.pipeOutput) {
    CreateInheritedPipe(outRead, outWrite);
  } else {
    outWrite = InheritableCopy(setup.standardOutput);
  }
  if (setup.pipeError) {
    CreateInheritedPipe(errRead, errWrite);
  } else {
    errWrite = InheritableCopy(setup.standardError);
  }

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nullptr;
  startup.hStdOutput = outWrite;
  startup.hStdError = errWrite;
  PROCESS_INFORMATION process{};
  std::wstring text = commandLine;  // CreateProcessW may write to it
  const bool longPath = setup.program.native().size() >= MAX_PATH;
  const BOOL started =
      longPath
          ? StartProgramOfLongPath(setup.program, text, directory, outWrite, errWrite, process)
          : CreateProcessW(setup.program.empty() ? nullptr : setup.program.c_str(), text.data(),
                           nullptr, nullptr, TRUE, setup.atFileCall ? DEBUG_ONLY_THIS_PROCESS : 0,
                           nullptr, directory.c_str(), &startup, &process);
  const DWORD startError = GetLastError();
  CloseIfOpen(outWrite);
  CloseIfOpen(errWrite);
  if (!started) {
    CloseIfOpen(outRead);
    CloseIfOpen(errRead);
    throw std::runtime_error(std::string(longPath ? "The start through ntdll" : "CreateProcessW") +
                             " failed with " + std::to_string(startError));
  }

  ProgramRun run;
  // Each pipe is read on a thread of its own, so that a child filling one
  // pipe never waits for the other to be read, and the wait for the child
  // can end.
  std::thread outputReader([&] {
    if (outRead != nullptr) run.standardOutput = ReadAll(outRead);
  });
  std::thread errorReader([&] {
    if (errRead != nullptr) run.standardError = ReadAll(errRead);
  });
  const bool ended =
      setup.atFileCall
          ? DebugUntilExit(process, setup.atFileCall, setup.timeoutMilliseconds)
          : WaitForSingleObject(process.hProcess, setup.timeoutMilliseconds) == WAIT_OBJECT_0;
  if (!ended) TerminateProcess(process.hProcess, WAIT_TIMEOUT);
  if (!ended && setup.atFileCall) DebugActiveProcessStop(process.dwProcessId);
  WaitForSingleObject(process.hProcess, INFINITE);
  outputReader.join();
  errorReader.join();
  if (!ended)
    run.standardError +=
        "[ended by the test after " + std::to_string(setup.timeoutMilliseconds) + " ms]";
  DWORD exitCode = 0;
  GetExitCodeProcess(process.hProcess, &exitCode);
  run.exitCode = static_cast<int>(exitCode);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  CloseIfOpen(outRead);
  CloseIfOpen(errRead);
  return run;
}
