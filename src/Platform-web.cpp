// The platform layer of the web page, over emscripten's in-memory file system.
// The page writes the input map into it and takes the output from it; console
// lines, the last-resort report and the progress of a conversion go to the
// page's script as they happen.

#include <emscripten.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "Exception.h"
#include "HeldFiles.h"
#include "Platform.h"

// The page's worker (web/worker.js) gives these callbacks to the module and
// lists them with the rest of what the page and the module tell each other.
// clang-format off
EM_JS(void, ForwardConsoleLine, (const char* text, std::size_t length), {
  Module["onConsoleLine"](UTF8ToString(text, length));
});

EM_JS(void, ForwardErrorOutput, (const char* text, std::size_t length), {
  Module["onErrorOutput"](UTF8ToString(text, length));
});

EM_JS(void, ForwardInputProgress, (double bytesRead, double inputSize), {
  Module["onInputProgress"](bytesRead, inputSize);
});
// clang-format on

namespace {

// Progress goes out once for every this many bytes of input read, and at the
// end.
constexpr std::uint32_t ProgressStep = 256 * 1024;

std::vector<std::string> savedArguments;

// The file first opened for reading after the start of a run: the input map,
// whose reading shows how far the conversion is.
bool inputAwaited = false;
int inputDescriptor = -1;
double inputSize = 0;
double inputRead = 0;
double inputReported = 0;

// The new file of a run: MEMFS grows a file by an eighth past 1 MiB, a
// copy of it each time, so the file is made larger ahead, and cut to what
// was written when it is closed: first to a quarter more than the input (a
// doubled map is little larger than its map, the filler around it taking a
// few bytes a segment), then to twice its size each time.
constexpr off_t FirstReserve = 64 * 1024;
int outputDescriptor = -1;
off_t outputReserved = 0;
off_t outputWritten = 0;

bool ReserveOutput(off_t needed) {
  if (needed <= outputReserved) return true;
  off_t reserve = outputReserved > 0
                      ? outputReserved
                      : std::max(FirstReserve, static_cast<off_t>(inputSize + inputSize / 4));
  while (reserve < needed) reserve *= 2;
  if (ftruncate(outputDescriptor, reserve) != 0) return false;
  outputReserved = reserve;
  return true;
}

bool TestNameHeld(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 && TestIdentityHeld(status);
}

void ReportInputProgress() {
  inputReported = inputRead;
  ForwardInputProgress(inputRead, inputSize);
}

}  // namespace

void StartPlatform(int argc, char** argv) {
  // Each run in the page starts as a new process would: what the last one
  // left open after an error is closed.
  CloseAllHeld();
  savedArguments.clear();
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] != '\0') savedArguments.emplace_back(argv[i]);
  }
  inputAwaited = true;
  inputDescriptor = -1;
  inputSize = inputRead = inputReported = 0;
  outputDescriptor = -1;
  outputReserved = outputWritten = 0;
}

FileHandle OpenFileHeld(const std::string& path) {
  const int descriptor = open(path.c_str(), O_RDONLY);
  if (descriptor == -1) return InvalidFileHandle;
  struct stat status;
  if (fstat(descriptor, &status) != 0 || S_ISDIR(status.st_mode) || TestIdentityHeld(status)) {
    close(descriptor);
    return InvalidFileHandle;
  }
  RecordHeld(descriptor, status);
  if (inputAwaited) {
    inputAwaited = false;
    inputDescriptor = descriptor;
    inputSize = static_cast<double>(status.st_size);
  }
  return descriptor;
}

// The page's files live in memory and are open only in this process: an old
// output that a run holds (the input under another name) is refused, anything
// else but a directory is deleted and the new file made in its place.
FileHandle ReplaceFileHeld(const std::string& path) {
  struct stat named;
  if (lstat(path.c_str(), &named) == 0) {
    if (S_ISDIR(named.st_mode) || TestNameHeld(path)) return InvalidFileHandle;
    unlink(path.c_str());
  }
  const int descriptor = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0666);
  if (descriptor == -1) return InvalidFileHandle;
  struct stat status;
  if (fstat(descriptor, &status) != 0 || S_ISDIR(status.st_mode) || TestIdentityHeld(status)) {
    close(descriptor);
    return InvalidFileHandle;
  }
  RecordHeld(descriptor, status);
  outputDescriptor = descriptor;
  outputReserved = outputWritten = 0;
  return descriptor;
}

std::uint32_t ReadFileBytes(FileHandle file, void* buffer, std::uint32_t count) {
  const ssize_t moved = read(ToDescriptor(file), buffer, count);
  if (moved <= 0) return 0;
  if (ToDescriptor(file) == inputDescriptor) {
    inputRead += static_cast<double>(moved);
    if (inputRead - inputReported >= ProgressStep) ReportInputProgress();
  }
  return static_cast<std::uint32_t>(moved);
}

std::uint32_t WriteFileBytes(FileHandle file, const void* buffer, std::uint32_t count) {
  const int descriptor = ToDescriptor(file);
  // The new file is written from its start to its end, in order.
  const bool output = descriptor == outputDescriptor;
  if (output && !ReserveOutput(outputWritten + static_cast<off_t>(count))) return 0;
  const ssize_t moved = write(descriptor, buffer, count);
  if (moved <= 0) return 0;
  if (output) outputWritten += moved;
  return static_cast<std::uint32_t>(moved);
}

bool CloseFile(FileHandle file) {
  const int descriptor = ToDescriptor(file);
  ForgetHeld(descriptor);
  if (descriptor == outputDescriptor) {
    outputDescriptor = -1;
    if (outputReserved > outputWritten && ftruncate(descriptor, outputWritten) != 0) {
      close(descriptor);
      return false;
    }
  }
  if (descriptor == inputDescriptor) {
    ReportInputProgress();
    inputDescriptor = -1;
  }
  return close(descriptor) == 0;
}

// The page's new file is made under its name: there is no old output to keep.
Placement PlaceNewFile(FileHandle file) {
  return CloseFile(file) ? Placement::Placed : Placement::WriteFailed;
}

void WriteConsoleLine(const std::string& text) {
  // The page shows lines, so the line end stays here; it would be CR LF.
  ForwardConsoleLine(text.data(), text.size());
}

void WriteErrorOutput(const std::string& text) {
  ForwardErrorOutput(text.data(), text.size());
}

std::vector<std::string> GetArguments() {
  return savedArguments;
}

std::string GetProgramName() {
  return "gorvale.html";
}

void ExitProgram(int exitCode) {
  std::exit(exitCode);
}
