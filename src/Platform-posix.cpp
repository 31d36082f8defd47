// The platform layer over POSIX. Files are held with an exclusive flock, which
// binds to one open file and so also keeps this process from opening the same
// file a second time.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "CommandLine.h"
#include "Exception.h"
#include "Platform.h"

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

namespace {

// The text "I/O error 105" stands for a standard output that was never open.
constexpr unsigned long StandardOutputClosedError = 105;

int savedArgc = 0;
char** savedArgv = nullptr;
bool standardOutputOpen = true;

// The files this process holds, by identity, so that a second name for one of
// them is refused even where locks do not tell two opens of a process apart.
struct HeldFile {
  int descriptor;
  dev_t device;
  ino_t inode;
};
std::vector<HeldFile> heldFiles;

int ToDescriptor(FileHandle file) {
  return static_cast<int>(file);
}

bool TestDescriptorOpen(int descriptor) {
  return fcntl(descriptor, F_GETFD) != -1 || errno != EBADF;
}

// False only when another open file holds the lock; a file system without
// locks does not stop the program.
bool LockDescriptor(int descriptor) {
  int result;
  do {
    result = flock(descriptor, LOCK_EX | LOCK_NB);
  } while (result == -1 && errno == EINTR);
  return result == 0 || errno != EWOULDBLOCK;
}

bool TestIdentityHeld(const struct stat& status) {
  for (const HeldFile& held : heldFiles) {
    if (held.device == status.st_dev && held.inode == status.st_ino) return true;
  }
  return false;
}

void RecordHeld(int descriptor, const struct stat& status) {
  heldFiles.push_back(HeldFile{descriptor, status.st_dev, status.st_ino});
}

// True when the file this name leads to, following links, is one this process
// holds or is locked by another open file.
bool TestNameHeld(const std::string& path) {
  struct stat status;
  if (stat(path.c_str(), &status) != 0) return false;
  if (TestIdentityHeld(status)) return true;
  if (!S_ISREG(status.st_mode)) return false;
  const int probe = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (probe == -1) return false;
  const bool locked = !LockDescriptor(probe);
  close(probe);
  return locked;
}

}  // namespace

void StartPlatform(int argc, char** argv) {
  savedArgc = argc;
  savedArgv = argv;
  // A closed pipe or a file-size limit then fails the write instead of
  // ending the process.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  // Keep the standard descriptors taken, so that no map file is ever opened
  // as one of them.
  for (int descriptor = 0; descriptor <= 2; ++descriptor) {
    if (TestDescriptorOpen(descriptor)) continue;
    if (descriptor == STDOUT_FILENO) standardOutputOpen = false;
    const int placeholder = open("/dev/null", O_RDONLY);
    if (placeholder != -1 && placeholder != descriptor) {
      dup2(placeholder, descriptor);
      close(placeholder);
    }
  }
}

FileHandle OpenFileHeld(const std::string& path) {
  const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (descriptor == -1) return InvalidFileHandle;
  struct stat status;
  if (fstat(descriptor, &status) != 0 || S_ISDIR(status.st_mode) || !LockDescriptor(descriptor)) {
    close(descriptor);
    return InvalidFileHandle;
  }
  RecordHeld(descriptor, status);
  return descriptor;
}

bool TestFileExists(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0 && !S_ISDIR(status.st_mode);
}

void DeleteFileNamed(const std::string& path) {
  // Only files and links go, never a device, a FIFO or a socket, and never a
  // file that is held.
  struct stat status;
  if (lstat(path.c_str(), &status) != 0) return;
  if (!S_ISREG(status.st_mode) && !S_ISLNK(status.st_mode)) return;
  if (TestNameHeld(path)) return;
  unlink(path.c_str());
}

FileHandle CreateFileHeld(const std::string& path) {
  if (TestNameHeld(path)) return InvalidFileHandle;
  // O_NOFOLLOW: a link that is still there is refused, never written through.
  const int descriptor =
      open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0666);
  if (descriptor == -1) return InvalidFileHandle;
  struct stat status;
  bool usable = fstat(descriptor, &status) == 0;
  if (usable && S_ISREG(status.st_mode)) {
    // Locked before it is emptied, so that a file held elsewhere stays whole.
    usable =
        LockDescriptor(descriptor) && !TestIdentityHeld(status) && ftruncate(descriptor, 0) == 0;
  }
  if (!usable) {
    close(descriptor);
    return InvalidFileHandle;
  }
  RecordHeld(descriptor, status);
  return descriptor;
}

std::uint32_t ReadFileBytes(FileHandle file, void* buffer, std::uint32_t count) {
  ssize_t moved;
  do {
    moved = read(ToDescriptor(file), buffer, count);
  } while (moved == -1 && errno == EINTR);
  return moved > 0 ? static_cast<std::uint32_t>(moved) : 0;
}

std::uint32_t WriteFileBytes(FileHandle file, const void* buffer, std::uint32_t count) {
  ssize_t moved;
  do {
    moved = write(ToDescriptor(file), buffer, count);
  } while (moved == -1 && errno == EINTR);
  return moved > 0 ? static_cast<std::uint32_t>(moved) : 0;
}

void CloseFile(FileHandle file) {
  const int descriptor = ToDescriptor(file);
  for (auto it = heldFiles.begin(); it != heldFiles.end(); ++it) {
    if (it->descriptor == descriptor) {
      heldFiles.erase(it);
      break;
    }
  }
  close(descriptor);
}

void WriteConsoleLine(const std::string& text) {
  if (!standardOutputOpen) throw IoError(StandardOutputClosedError);
  const std::string line = text + "\r\n";
  // One request for the whole line. Should it move only part, the rest is
  // handed over once more, which brings out the system's reason (a full
  // disk, a size limit) as the error number.
  std::size_t written = 0;
  while (written < line.size()) {
    const ssize_t moved = write(STDOUT_FILENO, line.data() + written, line.size() - written);
    if (moved == -1 && errno == EINTR) continue;
    if (moved == -1) throw IoError(static_cast<unsigned long>(errno));
    if (moved == 0) throw IoError(EIO);
    written += static_cast<std::size_t>(moved);
  }
}

void WriteErrorOutput(const std::string& text) {
  const ssize_t ignored = write(STDERR_FILENO, text.data(), text.size());
  (void)ignored;
}

std::vector<std::string> GetArguments() {
  // An empty argument stands for a lone pair of double quotes: no argument.
  std::vector<std::string> arguments;
  for (int i = 1; i < savedArgc; ++i) {
    if (savedArgv[i][0] != '\0') arguments.emplace_back(savedArgv[i]);
  }
  return arguments;
}

std::string GetProgramName() {
  std::string path;
#if defined(__APPLE__)
  char buffer[4096];
  std::uint32_t size = sizeof buffer;
  if (_NSGetExecutablePath(buffer, &size) == 0) path = buffer;
#elif defined(__linux__)
  char buffer[4096];
  const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer);
  if (length > 0 && static_cast<std::size_t>(length) < sizeof buffer)
    path.assign(buffer, static_cast<std::size_t>(length));
#endif
  if (path.empty() && savedArgc > 0) path = savedArgv[0];
  return ExtractFileName(path, "/");
}

void ExitProgram(int exitCode) {
  std::exit(exitCode);
}
