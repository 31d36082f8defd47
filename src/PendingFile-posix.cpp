// The one replacement of an output that stands between ReplaceFileHeld and the
// placement of its new file, and the signal handler that drops a new file
// with a name (an aside name) when SIGINT, SIGTERM or SIGHUP ends the run. An
// unnamed new file needs none: the system drops it with the process.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "Platform-posix.h"
#include "Replace-posix.h"

namespace {

Replacement pending;
bool hasPending = false;

constexpr int DroppingSignals[] = {SIGINT, SIGTERM, SIGHUP};

// What the handler reads: written only while the signals wait.
volatile sig_atomic_t dropOnSignal = 0;
int dropDirectory = -1;
char dropName[PATH_MAX + 64];
struct stat dropStatus;

extern "C" void DropNamedNewFile(int signalNumber) {
  if (dropOnSignal) {
    struct stat named;
    if (fstatat(dropDirectory, dropName, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        TestSameIdentity(named, dropStatus))
      unlinkat(dropDirectory, dropName, 0);
  }
  signal(signalNumber, SIG_DFL);
  raise(signalNumber);
}

void HandleDroppingSignals() {
  for (const int signalNumber : DroppingSignals) {
    struct sigaction current {};
    if (sigaction(signalNumber, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) continue;
    struct sigaction handler {};
    handler.sa_handler = DropNamedNewFile;
    sigemptyset(&handler.sa_mask);
    sigaction(signalNumber, &handler, nullptr);
  }
}

sigset_t GetDroppingSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  for (const int signalNumber : DroppingSignals) sigaddset(&signals, signalNumber);
  return signals;
}

}  // namespace

SignalsHeld::SignalsHeld() {
  const sigset_t signals = GetDroppingSignals();
  sigprocmask(SIG_BLOCK, &signals, &saved_);
}

SignalsHeld::~SignalsHeld() {
  sigprocmask(SIG_SETMASK, &saved_, nullptr);
}

void KeepPending(const Replacement& replacement) {
  pending = replacement;
  hasPending = true;
  const std::string& aside = pending.made.aside;
  // Only a named new file needs the handler; the signals wait while it is
  // set up.
  if (!aside.empty() && aside.size() < sizeof dropName) {
    const SignalsHeld held;
    std::memcpy(dropName, aside.c_str(), aside.size() + 1);
    dropDirectory = pending.output.directory;
    dropStatus = pending.made.status;
    dropOnSignal = 1;
    HandleDroppingSignals();
  }
}

Replacement* FindPending(int descriptor) {
  return hasPending && pending.made.descriptor == descriptor ? &pending : nullptr;
}

Replacement* GetPending() {
  return hasPending ? &pending : nullptr;
}

void ForgetPending() {
  if (dropOnSignal) {
    const SignalsHeld held;
    dropOnSignal = 0;
  }
  hasPending = false;
  pending = Replacement{};
}
