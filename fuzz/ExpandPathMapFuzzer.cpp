// libFuzzer target: the fuzz input is the whole input map. Each run converts
// it between real files in a private temporary directory and checks what must
// hold whatever the bytes: the conversion returns or raises Exception with the
// message the input calls for, the input file is never written, the output
// never outgrows the doubled grid, and afterwards no file of the run is open
// or held. POSIX only: it redirects standard output and lists the process's
// open descriptors.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "Exception.h"
#include "MapConversion.h"
#include "Platform.h"
#include "SegUtils.h"

namespace {

std::string workDirectory;
std::string inputPath;
std::string outputPath;

std::int32_t LoadInt32(const std::uint8_t* bytes) {
  return static_cast<std::int32_t>(std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 |
                                   std::uint32_t{bytes[2]} << 16 | std::uint32_t{bytes[3]} << 24);
}

bool TestAllBytes(const std::uint8_t* bytes, std::size_t count, std::uint8_t value) {
  for (std::size_t i = 0; i < count; ++i) {
    if (bytes[i] != value) return false;
  }
  return true;
}

// What the conversion must do with these input bytes, worked out from the
// file layout alone.
struct Expectation {
  std::string message;          // empty when the conversion must succeed
  std::uint64_t maxOutputSize;  // the header and 4N^2 records of 516 bytes
  std::uint64_t successSize;    // the exact output size of a success
  bool handlesMayStayOpen;      // the error paths that end the program at once
};

Expectation ExpectFor(const std::uint8_t* data, std::size_t size) {
  if (size < SegHeaderSize) return {"Error reading file", 0, 0, true};
  if (LoadInt32(data + 16) != 0) return {"Info maps not supported yet.", 0, 0, false};
  const std::uint32_t resolution = SizeCodeToResolution(LoadInt32(data));
  if (resolution < 64 || resolution > 8192)
    return {"Map resolution not supported: " + std::to_string(resolution), 0, 0, false};
  const std::uint64_t n = resolution / SegCellsPerSide;
  Expectation expectation{"", SegHeaderSize + 4 * n * n * (SegTagSize + SegBlockSize),
                          SegHeaderSize + 3 * n * n * SegTagSize, true};
  // The window's N^2 records must all be there; each comes out as 4 bytes when
  // its block is all 00 or all FF, else as 516.
  std::size_t offset = SegHeaderSize;
  for (std::uint64_t record = 0; record < n * n; ++record) {
    if (size - offset < SegTagSize)
      return {"Error reading file", expectation.maxOutputSize, 0, true};
    const std::int32_t tag = LoadInt32(data + offset);
    offset += SegTagSize;
    if (tag == SegZeroTag || tag == SegFullTag) {
      expectation.successSize += SegTagSize;
      continue;
    }
    if (size - offset < SegBlockSize)
      return {"Error reading file", expectation.maxOutputSize, 0, true};
    const std::uint8_t* block = data + offset;
    offset += SegBlockSize;
    const bool filler =
        TestAllBytes(block, SegBlockSize, 0x00) || TestAllBytes(block, SegBlockSize, 0xFF);
    expectation.successSize += filler ? SegTagSize : SegTagSize + SegBlockSize;
  }
  return expectation;
}

void RemoveWorkDirectory() {
  unlink(inputPath.c_str());
  unlink(outputPath.c_str());
  rmdir(workDirectory.c_str());
}

// libFuzzer saves the input that led here.
[[noreturn]] void FailRun(const std::string& what) {
  std::fprintf(stderr, "\nGorvaleFuzzer: %s\n", what.c_str());
  std::fflush(stderr);
  RemoveWorkDirectory();
  std::abort();
}

// Every descriptor of the process but the one that does the listing.
std::set<int> ListOpenDescriptors() {
  std::set<int> descriptors;
  DIR* listing = opendir("/proc/self/fd");
  if (listing == nullptr) FailRun("cannot list /proc/self/fd");
  const int own = dirfd(listing);
  while (const dirent* entry = readdir(listing)) {
    if (entry->d_name[0] == '.') continue;
    const int descriptor = std::atoi(entry->d_name);
    if (descriptor != own) descriptors.insert(descriptor);
  }
  closedir(listing);
  return descriptors;
}

bool TestSameFile(int descriptor, const std::string& path) {
  struct stat opened;
  struct stat named;
  return fstat(descriptor, &opened) == 0 && stat(path.c_str(), &named) == 0 &&
         opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

void WriteWholeFile(const std::string& path, const std::uint8_t* data, std::size_t size) {
  const int descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (descriptor == -1) FailRun("cannot write " + path);
  std::size_t written = 0;
  while (written < size) {
    const ssize_t moved = write(descriptor, data + written, size - written);
    if (moved <= 0) FailRun("cannot write " + path);
    written += static_cast<std::size_t>(moved);
  }
  close(descriptor);
}

std::string ReadWholeFile(const std::string& path) {
  std::string bytes;
  const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor == -1) FailRun("cannot read " + path);
  char buffer[65536];
  ssize_t moved;
  while ((moved = read(descriptor, buffer, sizeof buffer)) > 0)
    bytes.append(buffer, static_cast<std::size_t>(moved));
  close(descriptor);
  if (moved < 0) FailRun("cannot read " + path);
  return bytes;
}

std::uint64_t MeasureFile(const std::string& path) {
  struct stat status;
  if (stat(path.c_str(), &status) != 0) FailRun("no output file " + path);
  return static_cast<std::uint64_t>(status.st_size);
}

// On the error paths that end the program at once the conversion leaves its
// files open, and process exit would release them. Here the run closes them
// through the platform layer, which also forgets that it held them; anything
// else still open is a leak.
void ReleaseLeftOpen(const std::set<int>& before, bool mayStayOpen) {
  for (const int descriptor : ListOpenDescriptors()) {
    if (before.count(descriptor) != 0) continue;
    if (!mayStayOpen) FailRun("descriptor " + std::to_string(descriptor) + " left open");
    if (!TestSameFile(descriptor, inputPath) && !TestSameFile(descriptor, outputPath))
      FailRun("descriptor " + std::to_string(descriptor) + " is neither map file");
    CloseFile(descriptor);
  }
}

// Both files can be taken again: no lock and no record of holding them is
// left behind. Replaces the output with an empty file, as a conversion would:
// a held output is neither deleted nor created afresh.
void CheckFilesFree() {
  const FileHandle input = OpenFileHeld(inputPath);
  if (input == InvalidFileHandle) FailRun("the input is still held");
  CloseFile(input);
  const FileHandle output = ReplaceFileHeld(outputPath);
  if (output == InvalidFileHandle) FailRun("the output is still held");
  CloseFile(output);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  StartPlatform(*argc, *argv);
  // The report lines would drown libFuzzer's own output, which goes to
  // standard error.
  const int null = open("/dev/null", O_WRONLY);
  if (null == -1 || dup2(null, STDOUT_FILENO) == -1) FailRun("cannot silence standard output");
  close(null);
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/gorvale-fuzz-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) FailRun("cannot make a temporary directory");
  workDirectory = pattern;
  inputPath = workDirectory + "/in.map";
  outputPath = workDirectory + "/out.map";
  std::atexit(RemoveWorkDirectory);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Expectation expectation = ExpectFor(data, size);
  WriteWholeFile(inputPath, data, size);
  unlink(outputPath.c_str());
  const std::set<int> before = ListOpenDescriptors();

  std::string message;
  bool raised = false;
  try {
    ExpandPathMap(inputPath, outputPath);
  } catch (const Exception& error) {
    raised = true;
    message = error.Message();
  } catch (...) {
    FailRun("an exception that is no Exception");
  }

  if (raised && message.empty()) FailRun("an Exception without a message");
  if (message != expectation.message)
    FailRun("outcome \"" + message + "\" where \"" + expectation.message + "\" was due");
  ReleaseLeftOpen(before, raised && expectation.handlesMayStayOpen);

  const std::uint64_t outputSize = MeasureFile(outputPath);
  if (outputSize > expectation.maxOutputSize)
    FailRun("output of " + std::to_string(outputSize) + " bytes, more than " +
            std::to_string(expectation.maxOutputSize));
  if (!raised && outputSize != expectation.successSize)
    FailRun("output of " + std::to_string(outputSize) + " bytes where " +
            std::to_string(expectation.successSize) + " were due");
  if (ReadWholeFile(inputPath) != std::string(reinterpret_cast<const char*>(data), size))
    FailRun("the input file changed");
  CheckFilesFree();
  return 0;
}
