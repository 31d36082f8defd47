// The new file beside the old output: made afresh, held, given its aside name
// and dropped. The aside name is AsidePrefix and random letters, which fit
// beside any name and cannot be foreseen. On Linux the new file is an unnamed
// O_TMPFILE file of the folder, given its aside name through /proc only once
// the whole map is written, so that a run killed before leaves nothing; where
// the file system has no such files, or there is no /proc, it is made under
// its aside name at once.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "Platform-posix.h"
#include "Replace-posix.h"
#include "SystemCalls-posix.h"

const char AsidePrefix[] = ".gorvale-";
// 32 letters: each takes five bits of its byte, evenly.
const char AsideLetters[] = "abcdefghijklmnopqrstuvwxyz234567";

namespace {

// Names taken already are passed over; so many collisions mean something is
// wrong.
constexpr int AsideAttempts = 4;

// The new file just made, locked, emptied of anything another program wrote
// in before it was locked, and under the name. This run has just made it
// exclusively, so it is its own, whatever it looks like: no look-alike of a
// held file.
Step HoldNewFile(const OutputName& output, const std::string& name, MadeFile& made) {
  const int descriptor = made.descriptor;
  if (systemCalls.fstat(descriptor, &made.status) != 0 || !S_ISREG(made.status.st_mode))
    return Step::Failed;
  if (!LockDescriptor(descriptor, F_WRLCK)) return Step::Taken;
  if (!TestNameLeadsTo(output, name, made.status)) return Step::Taken;
  return systemCalls.ftruncate(descriptor, 0) == 0 ? Step::Done : Step::Failed;
}

// Creates the file exclusively under the name and holds it. On failure
// nothing is left open, and a name made but not held goes again. nameTaken
// tells a name that existed already from a file made and then held by
// another program.
Step CreateNamed(const OutputName& output, const std::string& name, MadeFile& made,
                 bool& nameTaken) {
  made.descriptor =
      systemCalls.openat(output.directory, name.c_str(),
                         O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666);
  nameTaken = false;
  if (made.descriptor == -1) {
    const int error = errno;
    nameTaken = error == EEXIST;
    return nameTaken ? Step::Taken : error == EACCES ? Step::NotPermitted : Step::Failed;
  }
  const Step held = HoldNewFile(output, name, made);
  if (held != Step::Done) {
    // Made but not held (another program locked it first).
    if (made.status.st_nlink != 0 && TestNameLeadsTo(output, name, made.status))
      systemCalls.unlinkat(output.directory, name.c_str(), 0);
    systemCalls.close(made.descriptor);
    made.descriptor = -1;
  }
  return held;
}

Step CreateNamedAside(const OutputName& output, MadeFile& made) {
  for (int attempt = 0; attempt < AsideAttempts; ++attempt) {
    std::string aside;
    if (!MakeAsideName(output, aside)) return Step::Failed;
    bool nameTaken = false;
    const Step step = CreateNamed(output, aside, made, nameTaken);
    // A taken name is passed over; a file made there and then locked by
    // another program is not.
    if (nameTaken) continue;
    if (step == Step::Done) made.aside = aside;
    return step;
  }
  return Step::Failed;
}

// An unnamed file of the folder, held; NotSupported where the file system or
// the system has no such files, or no /proc through which to name it later.
Step CreateUnnamed(const OutputName& output, MadeFile& made) {
#ifdef GORVALE_LINUX_CALLS
  if (output.directory == AT_FDCWD) return Step::NotSupported;
  made.descriptor = systemCalls.openat(output.directory, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  if (made.descriptor == -1) {
    const int error = errno;
    if (error == EOPNOTSUPP || error == EISDIR || error == EINVAL) return Step::NotSupported;
    return error == EACCES ? Step::NotPermitted : Step::Failed;
  }
  Step step = Step::Done;
  struct stat self;
  if (systemCalls.fstat(made.descriptor, &made.status) != 0) {
    step = Step::Failed;
  } else if (!LockDescriptor(made.descriptor, F_WRLCK)) {
    step = Step::Taken;
  } else if (systemCalls.fstatat(AT_FDCWD, GetSelfPath(made.descriptor).c_str(), &self, 0) != 0 ||
             !TestSameIdentity(self, made.status)) {
    step = Step::NotSupported;
  }
  if (step != Step::Done) {
    systemCalls.close(made.descriptor);
    made.descriptor = -1;
  }
  return step;
#else
  (void)output, (void)made;
  return Step::NotSupported;
#endif
}

}  // namespace

bool MakeAsideName(const OutputName& output, std::string& aside) {
  unsigned char bytes[AsideRandomLetters];
  if (systemCalls.fillRandom(bytes, sizeof bytes) != 0) return false;
  aside = output.folder + AsidePrefix;
  for (const unsigned char byte : bytes) aside += AsideLetters[byte % (sizeof AsideLetters - 1)];
  return true;
}

Step CreateUnderName(const OutputName& output, MadeFile& made) {
  bool nameTaken = false;
  return CreateNamed(output, output.name, made, nameTaken);
}

Step CreateAside(const OutputName& output, MadeFile& made) {
  made = MadeFile{};
  const Step unnamed = CreateUnnamed(output, made);
  if (unnamed != Step::NotSupported) return unnamed;
  return CreateNamedAside(output, made);
}

Step NameAside(const OutputName& output, MadeFile& made) {
  if (!made.aside.empty()) return Step::Done;
  const std::string self = GetSelfPath(made.descriptor);
  for (int attempt = 0; attempt < AsideAttempts; ++attempt) {
    std::string aside;
    if (!MakeAsideName(output, aside)) return Step::Failed;
    if (systemCalls.linkat(AT_FDCWD, self.c_str(), output.directory, aside.c_str(),
                           AT_SYMLINK_FOLLOW) == 0) {
      made.aside = aside;
      return TestNameLeadsTo(output, aside, made.status) ? Step::Done : Step::Taken;
    }
    if (errno != EEXIST) return Step::Failed;
  }
  return Step::Failed;
}

void DropAside(const OutputName& output, MadeFile& made) {
  if (!made.aside.empty() && TestNameLeadsTo(output, made.aside, made.status))
    systemCalls.unlinkat(output.directory, made.aside.c_str(), 0);
  made.aside.clear();
  if (made.descriptor != -1) systemCalls.close(made.descriptor);
  made.descriptor = -1;
}
