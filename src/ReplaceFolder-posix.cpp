// The output's folder and its names. Every step of the replace goes through
// one descriptor of the output's folder, opened once, so that a link to the
// folder turned elsewhere meanwhile changes nothing. A portable build without
// O_SEARCH opens the folder for reading; in a folder it may search and write
// but not read, it takes its steps by path instead.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "Platform-posix.h"
#include "Replace-posix.h"
#include "SystemCalls-posix.h"

namespace {

#ifdef GORVALE_LINUX_CALLS
// Needs no read permission on the folder.
constexpr int FolderOpenFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
constexpr bool FolderOpensWithoutReading = true;
#elif defined(O_SEARCH)
constexpr int FolderOpenFlags = O_SEARCH | O_DIRECTORY | O_CLOEXEC;
constexpr bool FolderOpensWithoutReading = true;
#else
constexpr int FolderOpenFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
constexpr bool FolderOpensWithoutReading = false;
#endif

// statx's attributes STATX_ATTR_IMMUTABLE and STATX_ATTR_APPEND, the same
// numbers on every Linux.
constexpr unsigned long long ImmutableAttribute = 0x10;
constexpr unsigned long long AppendOnlyAttribute = 0x20;
// The f_type of FUSE file systems (FUSE_SUPER_MAGIC).
constexpr long long FuseFileSystemType = 0x65735546;

// True when statx tells that the file or folder has one of these attributes.
bool TestAttributes(int descriptor, unsigned long long wanted) {
  unsigned long long mask = 0;
  unsigned long long attributes = 0;
  return systemCalls.statxAttributes(descriptor, &mask, &attributes) == 0 &&
         (mask & attributes & wanted) != 0;
}

}  // namespace

bool OpenOutputName(const std::string& path, OutputName& output) {
  const std::size_t slash = path.find_last_of('/');
  const std::string folder =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  output.folder.clear();
  output.directory = systemCalls.open(folder.c_str(), FolderOpenFlags);
  const int error = errno;
  output.name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (output.directory != -1) return true;
  // A folder this run may search and write but not read.
  if (!FolderOpensWithoutReading && error == EACCES) {
    output.directory = AT_FDCWD;
    output.folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    output.name = path;
    return true;
  }
  return false;
}

void CloseOutputName(OutputName& output) {
  if (output.directory != AT_FDCWD && output.directory != -1) systemCalls.close(output.directory);
  output.directory = -1;
}

bool TestNameLeadsTo(const OutputName& output, const std::string& name, const struct stat& status) {
  struct stat named;
  return systemCalls.fstatat(output.directory, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         TestSameIdentity(named, status);
}

bool TestFolderAppendOnly(const OutputName& output) {
  return output.directory != AT_FDCWD && TestAttributes(output.directory, AppendOnlyAttribute);
}

bool TestFileFixed(int descriptor) {
  return TestAttributes(descriptor, ImmutableAttribute | AppendOnlyAttribute);
}

bool TestFolderKeepsFile(const OutputName& output, const struct stat& old) {
  struct stat folder;
  const std::string path = output.folder.empty() ? "." : output.folder;
  const bool seen = output.directory == AT_FDCWD
                        ? systemCalls.fstatat(AT_FDCWD, path.c_str(), &folder, 0) == 0
                        : systemCalls.fstat(output.directory, &folder) == 0;
  const uid_t user = geteuid();
  return seen && (folder.st_mode & S_ISVTX) != 0 && user != 0 && old.st_uid != user &&
         folder.st_uid != user;
}

bool TestNumbersPerName(const OutputName& output) {
  long long type = 0;
  return output.directory != AT_FDCWD &&
         systemCalls.getFileSystemType(output.directory, &type) == 0 && type == FuseFileSystemType;
}
