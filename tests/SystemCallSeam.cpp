#include "SystemCallSeam.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "SystemCalls-posix.h"

namespace {

#ifdef O_TMPFILE
constexpr int TakesMode = O_CREAT | O_TMPFILE;
#else
constexpr int TakesMode = O_CREAT;
#endif

std::vector<Fault> faults;
bool showsType = false;
long long shownType = 0;
std::vector<SystemCallSeam::Made> made;

// The last path component of a name, as the tests name files; a path under
// /proc keeps the whole path, so that a test can take /proc away.
std::string GetFileName(const char* path) {
  if (path == nullptr) return "";
  if (std::strncmp(path, "/proc/", 6) == 0) return path;
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

// An empty pattern matches every name; one ending in * every name it begins.
bool TestNameMatches(const std::string& pattern, const std::string& name) {
  if (pattern.empty()) return true;
  if (pattern.back() == '*') return name.rfind(pattern.substr(0, pattern.size() - 1), 0) == 0;
  return pattern == name;
}

// Notes the call and runs the faults that match it; true when it must fail
// (errno set), after the `before` actions. Actions run with the seam set
// aside, so that what they do is not counted.
const Fault* Enter(Call call, const char* path) {
  const std::string name = GetFileName(path);
  made.push_back({call, name});
  int count = 0;
  for (const SystemCallSeam::Made& one : made) {
    if (one.call == call) ++count;
  }
  for (const Fault& fault : faults) {
    if (fault.call != call || !TestNameMatches(fault.name, name)) continue;
    int nth = count;
    if (!fault.name.empty()) {
      nth = 0;
      for (const SystemCallSeam::Made& one : made) {
        if (one.call == call && TestNameMatches(fault.name, one.name)) ++nth;
      }
    }
    if (fault.nth != 0 && fault.nth != nth) continue;
    if (fault.before) {
      const SystemCalls saved = systemCalls;
      systemCalls = systemOwnCalls;
      fault.before();
      systemCalls = saved;
    }
    return &fault;
  }
  return nullptr;
}

int Leave(const Fault* fault, int result) {
  if (fault == nullptr) return result;
  if (fault->after) {
    const int error = errno;
    const SystemCalls saved = systemCalls;
    systemCalls = systemOwnCalls;
    fault->after();
    systemCalls = saved;
    errno = error;
  }
  return result;
}

bool Fails(const Fault* fault) {
  if (fault == nullptr || fault->error == 0) return false;
  errno = fault->error;
  return true;
}

int SeamOpen(const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = (flags & TakesMode) != 0 ? va_arg(arguments, mode_t) : 0;
  va_end(arguments);
  const Fault* fault = Enter(Call::Open, path);
  if (Fails(fault)) return Leave(fault, -1);
  return Leave(fault, systemOwnCalls.open(path, flags, mode));
}

int SeamOpenat(int directory, const char* path, int flags, ...) {
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = (flags & TakesMode) != 0 ? va_arg(arguments, mode_t) : 0;
  va_end(arguments);
  const Fault* fault = Enter(Call::Openat, path);
  if (Fails(fault)) return Leave(fault, -1);
  return Leave(fault, systemOwnCalls.openat(directory, path, flags, mode));
}

int SeamClose(int descriptor) {
  const Fault* fault = Enter(Call::Close, nullptr);
  if (Fails(fault)) {
    systemOwnCalls.close(descriptor);
    return Leave(fault, -1);
  }
  return Leave(fault, systemOwnCalls.close(descriptor));
}

int SeamDup(int descriptor) {
  const Fault* fault = Enter(Call::Dup, nullptr);
  if (Fails(fault)) return Leave(fault, -1);
  return Leave(fault, systemOwnCalls.dup(descriptor));
}

int SeamFstat(int descriptor, struct stat* status) {
  const Fault* fault = Enter(Call::Fstat, nullptr);
  if (Fails(fault)) return Leave(fault, -1);
  return Leave(fault, systemOwnCalls.fstat(descriptor, status));
}

int SeamFstatat(int directory, const char* path, struct stat* status, int flags) {
  const Fault* fault = Enter(Call::Fstatat, path);
  if (Fails(fault)) return Leave(fault, -1);
  return Leave(fault, systemOwnCalls.fstatat(directory, path, status, flags));
}

int SeamLinkat(int fromDirectory, const char* from, int toDirectory, const char* to, int flags) {
  const Fault* fault = Enter(Call::Linkat, to);
  if (Fails(fault)) return Leave(fault, -1);
  return Leave(fault, systemOwnCalls.linkat(fromDirectory, from, toDirectory, to, flags));
}

int SeamUnlinkat(int directory, const char* path, int flags) {
  const Fault* fault = Enter(Call::Unlinkat, path);
  if (Fails(fault)) return Leave(fault, -1);
  return Leave(fault, systemOwnCalls.unlinkat(directory, path, flags));
}

int SeamRenameat(int fromDirectory, const char* from, int toDirectory, const char* to) {
  const Fault* fault = Enter(Call::Renameat, to);
  if (Fails(fault)) return Leave(fault, -1);
  return Leave(fault, systemOwnCalls.renameat(fromDirectory, from, toDirectory, to));
}

int SeamFlock(int descriptor, int operation) {
  const Fault* fault = Enter(Call::Flock, nullptr);
  if (Fails(fault)) return Leave(fault, -1);
  return Leave(fault, systemOwnCalls.flock(descriptor, operation));
}

int SeamFcntl(int descriptor, int command, ...) {
  va_list arguments;
  va_start(arguments, command);
  const Fault* fault = nullptr;
  int result;
  if (command == F_SETFL) {
    const int flags = va_arg(arguments, int);
    fault = Enter(Call::Fcntl, nullptr);
    result = Fails(fault) ? -1 : systemOwnCalls.fcntl(descriptor, command, flags);
  } else {
    void* argument = va_arg(arguments, void*);
    fault = Enter(Call::Fcntl, nullptr);
    result = Fails(fault) ? -1 : systemOwnCalls.fcntl(descriptor, command, argument);
  }
  va_end(arguments);
  return Leave(fault, result);
}

int SeamFtruncate(int descriptor, off_t length) {
  const Fault* fault = Enter(Call::Ftruncate, nullptr);
  if (Fails(fault)) return Leave(fault, -1);
  return Leave(fault, systemOwnCalls.ftruncate(descriptor, length));
}

int SeamFillRandom(void* bytes, std::size_t count) {
  const Fault* fault = Enter(Call::FillRandom, nullptr);
  if (Fails(fault)) return Leave(fault, -1);
  return Leave(fault, systemOwnCalls.fillRandom(bytes, count));
}

int SeamRenameat2(int fromDirectory, const char* from, int toDirectory, const char* to,
                  unsigned int flags) {
  const Fault* fault = Enter(Call::Renameat2, to);
  if (Fails(fault)) return Leave(fault, -1);
  return Leave(fault, systemOwnCalls.renameat2(fromDirectory, from, toDirectory, to, flags));
}

int SeamStatxAttributes(int descriptor, unsigned long long* mask, unsigned long long* attributes) {
  const Fault* fault = Enter(Call::StatxAttributes, nullptr);
  if (Fails(fault)) return Leave(fault, -1);
  return Leave(fault, systemOwnCalls.statxAttributes(descriptor, mask, attributes));
}

int SeamGetFileSystemType(int descriptor, long long* type) {
  const Fault* fault = Enter(Call::GetFileSystemType, nullptr);
  if (Fails(fault)) return Leave(fault, -1);
  if (showsType) {
    *type = shownType;
    return Leave(fault, 0);
  }
  return Leave(fault, systemOwnCalls.getFileSystemType(descriptor, type));
}

const SystemCalls seamCalls = {
    SeamOpen,       SeamOpenat,    SeamClose,           SeamDup,
    SeamFstat,      SeamFstatat,   SeamLinkat,          SeamUnlinkat,
    SeamRenameat,   SeamFlock,     SeamFcntl,           SeamFtruncate,
    SeamFillRandom, SeamRenameat2, SeamStatxAttributes, SeamGetFileSystemType};

}  // namespace

Fault FailCall(Call call, int nth, const std::string& name, int error) {
  return Fault{call, nth, name, error, nullptr, nullptr};
}

Fault ActBefore(Call call, int nth, const std::string& name, std::function<void()> action) {
  return Fault{call, nth, name, 0, std::move(action), nullptr};
}

Fault ActAfter(Call call, int nth, const std::string& name, std::function<void()> action) {
  return Fault{call, nth, name, 0, nullptr, std::move(action)};
}

SystemCallSeam::SystemCallSeam() {
  faults.clear();
  showsType = false;
  made.clear();
  systemCalls = seamCalls;
}

SystemCallSeam::~SystemCallSeam() {
  systemCalls = systemOwnCalls;
  faults.clear();
}

void SystemCallSeam::ShowFileSystemType(long long type) {
  showsType = true;
  shownType = type;
}

void SystemCallSeam::Add(const Fault& fault) {
  faults.push_back(fault);
}

int SystemCallSeam::Count(Call call, const std::string& name) const {
  int count = 0;
  for (const Made& one : made) {
    if (one.call == call && TestNameMatches(name, one.name)) ++count;
  }
  return count;
}

const std::vector<SystemCallSeam::Made>& SystemCallSeam::GetCalls() const {
  return made;
}
