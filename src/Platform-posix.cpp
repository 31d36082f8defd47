// The platform layer over POSIX. A held file carries an exclusive flock and a
// record lock: a read lock on the input, a write lock on the output. On Linux
// the record lock is an open-file-description lock, which binds to the one
// open file and so also keeps this process from opening the same file a
// second time; elsewhere it is a classic fcntl lock, bound to the process.
// Between them they stop other runs and every program that locks with flock,
// fcntl or lockf. A program that does not lock cannot be stopped. Character
// devices such as /dev/null are written unlocked, so that any number of runs
// may write to them at once. Block devices are also opened exclusively
// (Linux's O_EXCL), which no second exclusive opener and no mount gets past.
// A loop device stands for what it is over, followed down through loop
// devices over loop devices to the file at the bottom.
//
// The replacement of an old output has files of its own, Replace-posix.cpp
// and the rooms it names; the system calls of both go through the table of
// SystemCalls-posix.h.
//
// GORVALE_POSIX_PORTABLE builds what other POSIX systems get: classic record
// locks, no exclusive opens of block devices and no loop devices.

#include "Platform-posix.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "CommandLine.h"
#include "Exception.h"
#include "HeldFiles.h"
#include "Platform.h"

#ifdef GORVALE_LINUX_CALLS
#include <linux/loop.h>
#include <linux/major.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#endif

namespace {

// The text "I/O error 105" stands for a standard output that was never open.
constexpr unsigned long StandardOutputClosedError = 105;

#ifdef GORVALE_LINUX_CALLS
constexpr int SetRecordLock = F_OFD_SETLK;
constexpr int GetRecordLock = F_OFD_GETLK;
// Deeper stacks of loop devices count as what cannot be known.
constexpr int MaxLoopLevels = 8;
#else
constexpr int SetRecordLock = F_SETLK;
constexpr int GetRecordLock = F_GETLK;
#endif

int savedArgc = 0;
char** savedArgv = nullptr;
bool standardOutputOpen = true;

bool TestSameTime(const struct timespec& one, const struct timespec& other) {
  return one.tv_sec == other.tv_sec && one.tv_nsec == other.tv_nsec;
}

// True when the two are one file. Device nodes are one when they stand for
// the same device. A regular file seen through an overlay or a mirror of
// another mount shows its inode number, size, modification and change time
// on another device: such a look-alike counts as the same file, since
// refusing it is safe and writing over the input is not. A copy on another
// file system that happens to get the same inode number has a change time of
// its own.
bool TestSameFile(const struct stat& held, const struct stat& other) {
  if (TestSameIdentity(held, other)) return true;
  const mode_t kind = held.st_mode & S_IFMT;
  if (kind != (other.st_mode & S_IFMT)) return false;
  if (kind == S_IFCHR || kind == S_IFBLK) return held.st_rdev == other.st_rdev;
  return kind == S_IFREG && held.st_ino == other.st_ino && held.st_size == other.st_size &&
         TestSameTime(held.st_mtim, other.st_mtim) && TestSameTime(held.st_ctim, other.st_ctim);
}

// What a block device stands on: the devices from itself down through the
// loop devices under it, and the regular file at the bottom, if a loop
// device's is one.
struct DeviceLevels {
  std::vector<dev_t> devices;
  bool overFile = false;
  dev_t fileDevice = 0;
  ino_t fileInode = 0;
  bool known = true;  // false when a level could not be read
};

#ifdef GORVALE_LINUX_CALLS
// A loop device of these numbers, opened for its status only, through the
// node the system names it by (its name in /sys under /dev), which must be
// that very device. -1 when there is none.
int OpenLoopDevice(dev_t numbers) {
  const std::string entry =
      "/sys/dev/block/" + std::to_string(major(numbers)) + ":" + std::to_string(minor(numbers));
  char target[256];
  const ssize_t length = readlink(entry.c_str(), target, sizeof target - 1);
  if (length <= 0) return -1;
  const std::string link(target, static_cast<std::size_t>(length));
  const std::string node = "/dev/" + link.substr(link.find_last_of('/') + 1);
  const int device = systemCalls.open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  struct stat status;
  if (device != -1 && (systemCalls.fstat(device, &status) != 0 || !S_ISBLK(status.st_mode) ||
                       status.st_rdev != numbers)) {
    systemCalls.close(device);
    return -1;
  }
  return device;
}
#endif

// The levels of the block device open on the descriptor.
DeviceLevels GetDeviceLevels(int descriptor, const struct stat& status) {
  DeviceLevels levels;
  levels.devices.push_back(status.st_rdev);
#ifdef GORVALE_LINUX_CALLS
  int device = descriptor;
  for (int level = 0; level < MaxLoopLevels; ++level) {
    struct loop_info64 loop {};
    const bool isLoop = ioctl(device, LOOP_GET_STATUS64, &loop) == 0;
    const int error = errno;
    if (device != descriptor) systemCalls.close(device);
    const dev_t numbers = levels.devices.back();
    // A loop device with nothing under it (ENXIO) stands for nothing else,
    // and so does a device that is no loop device.
    if (!isLoop) {
      levels.known = major(numbers) != LOOP_MAJOR || error == ENXIO;
      return levels;
    }
    if (loop.lo_rdevice == 0) {
      levels.overFile = true;
      levels.fileDevice = static_cast<dev_t>(loop.lo_device);
      levels.fileInode = static_cast<ino_t>(loop.lo_inode);
      return levels;
    }
    const dev_t lower = static_cast<dev_t>(loop.lo_rdevice);
    levels.devices.push_back(lower);
    if (major(lower) != LOOP_MAJOR) return levels;
    device = OpenLoopDevice(lower);
    if (device == -1) break;
  }
  levels.known = false;
#else
  (void)descriptor;
#endif
  return levels;
}

bool TestOverFile(const DeviceLevels& levels, const struct stat& file) {
  return levels.overFile && levels.fileDevice == file.st_dev && levels.fileInode == file.st_ino;
}

// True when the two block devices share a level: one is over the other, or
// both are over one device or one file.
bool TestSharedLevel(const DeviceLevels& one, const DeviceLevels& other) {
  for (const dev_t device : one.devices) {
    for (const dev_t otherDevice : other.devices) {
      if (device == otherDevice) return true;
    }
  }
  return one.overFile && other.overFile && one.fileDevice == other.fileDevice &&
         one.fileInode == other.fileInode;
}

}  // namespace

bool TestHeldElsewhere(int error) {
  // Any other failure, such as a file system without locks (ENOLCK), does not
  // stop the program.
  return error == EWOULDBLOCK || error == EAGAIN || error == EACCES;
}

bool LockWhole(int descriptor) {
  int result;
  do {
    result = systemCalls.flock(descriptor, LOCK_EX | LOCK_NB);
  } while (result == -1 && errno == EINTR);
  return result == 0 || !TestHeldElsewhere(errno);
}

bool LockRecords(int descriptor, short type) {
  struct flock range {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  int result;
  do {
    result = systemCalls.fcntl(descriptor, SetRecordLock, &range);
  } while (result == -1 && errno == EINTR);
  return result == 0 || !TestHeldElsewhere(errno);
}

bool LockDescriptor(int descriptor, short recordType) {
  return LockWhole(descriptor) && LockRecords(descriptor, recordType);
}

bool TestRecordLocked(int descriptor) {
  struct flock range {};
  range.l_type = F_WRLCK;
  range.l_whence = SEEK_SET;
  return systemCalls.fcntl(descriptor, GetRecordLock, &range) == 0 && range.l_type != F_UNLCK;
}

bool TestHoldable(const struct stat& status) {
  return S_ISREG(status.st_mode) || S_ISFIFO(status.st_mode) || S_ISBLK(status.st_mode);
}

bool TestSameIdentity(const struct stat& one, const struct stat& other) {
  return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

bool TestHeld(const struct stat& status, int descriptor) {
  const bool openDevice = descriptor != -1 && S_ISBLK(status.st_mode);
  DeviceLevels levels;
  if (openDevice) {
    levels = GetDeviceLevels(descriptor, status);
    if (!levels.known) return true;
  }
  const bool file = S_ISREG(status.st_mode);
  for (const HeldFile& held : GetHeldFiles()) {
    if (TestSameFile(held.status, status)) return true;
    if (S_ISBLK(held.status.st_mode) && (file || openDevice)) {
      const DeviceLevels heldLevels = GetDeviceLevels(held.descriptor, held.status);
      if (!heldLevels.known || (file && TestOverFile(heldLevels, status)) ||
          (openDevice && TestSharedLevel(levels, heldLevels)))
        return true;
    }
    if (openDevice && S_ISREG(held.status.st_mode) && TestOverFile(levels, held.status))
      return true;
  }
  return false;
}

void StartPlatform(int argc, char** argv) {
  savedArgc = argc;
  savedArgv = argv;
  // A closed pipe or a file-size limit then fails the write instead of
  // ending the process.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  // The files that the standard descriptors are open on count as held, so
  // that no map replaces the console's own file. Closed ones are kept taken,
  // so that no map file is ever opened as one of them.
  for (int descriptor = 0; descriptor <= 2; ++descriptor) {
    struct stat status;
    if (fstat(descriptor, &status) == 0) {
      if (TestHoldable(status)) RecordHeld(descriptor, status);
      continue;
    }
    if (errno != EBADF) continue;
    if (descriptor == STDOUT_FILENO) standardOutputOpen = false;
    const int placeholder = open("/dev/null", O_RDONLY);
    if (placeholder != -1 && placeholder != descriptor) {
      dup2(placeholder, descriptor);
      close(placeholder);
    }
  }
}

FileHandle OpenFileHeld(const std::string& path) {
  // A FIFO without a writer waits here until one comes, as any reader does.
  const int descriptor = open(path.c_str(), O_RDONLY | ExclusiveDeviceFlag | O_CLOEXEC | O_NOCTTY);
  if (descriptor == -1) return InvalidFileHandle;
  struct stat status;
  if (fstat(descriptor, &status) != 0 || S_ISDIR(status.st_mode) ||
      !LockDescriptor(descriptor, F_RDLCK)) {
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
  if (moved != static_cast<ssize_t>(count)) NoteFailedWrite(ToDescriptor(file));
  return moved > 0 ? static_cast<std::uint32_t>(moved) : 0;
}

bool CloseFile(FileHandle file) {
  const int descriptor = ToDescriptor(file);
  if (DropPendingNewFile(descriptor)) return true;
  ForgetHeld(descriptor);
  return close(descriptor) == 0;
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
#ifdef __linux__
  char buffer[4096];
  const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer);
  if (length > 0 && static_cast<std::size_t>(length) < sizeof buffer)
    path.assign(buffer, static_cast<std::size_t>(length));
#endif
  if (path.empty() && savedArgc > 0) path = savedArgv[0];
  return ExtractFileName(path, PosixPathDelimiters);
}

void ExitProgram(int exitCode) {
  PlacePendingAtExit();
  std::exit(exitCode);
}
