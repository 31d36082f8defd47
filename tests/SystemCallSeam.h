#pragma once

// POSIX only: the tests' hold on the platform layer's table of system calls
// (SystemCalls-posix.h), writable in the tests' build of the layer. A test
// fails a call, or acts as another program just before or after it, and
// counts the calls; everything goes back to the system's own calls when the
// seam goes.

#include <functional>
#include <string>
#include <utility>
#include <vector>

enum class Call {
  Open,
  Openat,
  Close,
  Dup,
  Fstat,
  Fstatat,
  Linkat,
  Unlinkat,
  Renameat,
  Flock,
  Fcntl,
  Ftruncate,
  FillRandom,
  Renameat2,
  StatxAttributes,
  GetFileSystemType,
};

// What happens at a call: the nth one (from 1; 0 for every one) of this
// call whose name argument (the file name of the last path it is given, the
// whole path under /proc; empty for calls on descriptors) matches `name` when that is not empty (a
// name ending in * matches every name it begins). `before` runs first, then the call fails with
// `error` (when not 0) or goes through, then `after` runs.
struct Fault {
  Call call;
  int nth = 1;
  std::string name;
  int error = 0;
  std::function<void()> before;
  std::function<void()> after;
};

// The nth such call fails with the error.
Fault FailCall(Call call, int nth, const std::string& name, int error);
// The action runs just before the nth such call, which then goes through.
Fault ActBefore(Call call, int nth, const std::string& name, std::function<void()> action);
// The action runs just after it.
Fault ActAfter(Call call, int nth, const std::string& name, std::function<void()> action);

class SystemCallSeam {
 public:
  SystemCallSeam();
  ~SystemCallSeam();
  SystemCallSeam(const SystemCallSeam&) = delete;
  SystemCallSeam& operator=(const SystemCallSeam&) = delete;

  void Add(const Fault& fault);
  // Every file system seems of this type (fstatfs's f_type).
  void ShowFileSystemType(long long type);
  // How many calls of the kind were made, with that name when given.
  int Count(Call call, const std::string& name = "") const;
  // The calls in order, each as its kind and name.
  struct Made {
    Call call;
    std::string name;
  };
  const std::vector<Made>& GetCalls() const;
};
