#pragma once

// POSIX only: the tools of the tests that bring about faults from outside the
// program: strace's stalls and injected errors, locks held by another
// process, runs held at their standard output, and mounts in a private mount
// namespace.

#include <string>
#include <vector>

#include "AsideNames.h"
#include "LoopDevice.h"
#include "PosixBuild.h"
#include "RunChild-posix.h"
#include "TestFiles.h"

// The fixture of the POSIX end-to-end tests: in.map is the small map of
// SmallMapTest, and strace is found when it is installed.
class PosixRunTest : public SmallMapTest {
 protected:
  void SetUp() override;

  void ExpectFailure(const std::vector<std::string>& arguments, const std::string& message);

  // A 1024 x 1024 map of data records only, whose output is far more than a
  // pipe holds, as in.map. Returns what converting it writes.
  Bytes WriteLargeInput();

  // out.fifo, made here with the test as its reader; the reads do not wait.
  int OpenFifoReader();

  fs::path strace;  // empty without it
};

// True once the FIFO holds a byte: the run has it open and writes.
bool WaitForFirstByte(int fifo);

// The number of times a file was opened while the watch (inotify, made
// without blocking, watching IN_OPEN) stood. inotify merges like events in a
// row, which may make several opens one, but never none.
int CountOpens(int watch);

// Under CI, which installs every tool and runs as root, a test is never
// skipped: what it cannot do is a failure there.
bool TestRunningInCi();
#define SKIP_OR_FAIL_IN_CI(reason)           \
  do {                                       \
    if (TestRunningInCi()) FAIL() << reason; \
    GTEST_SKIP() << reason;                  \
  } while (false)

// The arm64 build runs its programs under user-mode emulation (RunChild puts
// qemu in front), where what a test sees from outside is the emulator, not
// the program: strace traces the emulator's own system calls, a script or
// another tool started by the test starts the program without the emulator,
// and /proc/PID/syscall shows the host's numbers. Such tests run on the
// native build only.
#define SKIP_UNDER_EMULATION(reason)                                            \
  do {                                                                          \
    if (!TestEmulator().empty()) GTEST_SKIP() << "under emulation: " << reason; \
  } while (false)
constexpr const char* TracedByStrace = "strace would trace the emulator's system calls";
constexpr const char* StartedByAnotherTool =
    "the program is started by another tool, without the emulator";
constexpr const char* WatchesItsSystemCall = "/proc/PID/syscall shows the host's system calls";

// A program found on the search path; empty without it.
fs::path FindProgram(const std::string& name);

// Collects the run, killing it first should it not end within 10 seconds.
ProgramRun WaitForProgramWithin(const StartedProgram& started);

// The program run under strace, which tampers with one system call (a delay,
// an error or a short result, strace's injection) and logs each entry of that
// call to strace.log as it happens. A sanitized build's leak check cannot work
// under a tracer and is left out. Given a file, only the calls on that file
// count, are logged and tampered with (strace's -P), not the loader's or the
// runtime's own.
StartedProgram StartStalled(const fs::path& strace, const fs::path& directory,
                            const std::string& call, const std::string& injection,
                            const std::vector<std::string>& arguments,
                            const ChildSetup& setup = ChildSetup{},
                            const fs::path& program = GorvalePath(),
                            const fs::path& onlyOnFile = fs::path());

// The same with several injections (strace's inject=... each) on the traced
// calls (trace=...).
StartedProgram StartStalledWith(const fs::path& strace, const fs::path& directory,
                                const std::string& traced,
                                const std::vector<std::string>& injections,
                                const std::vector<std::string>& arguments,
                                const ChildSetup& setup = ChildSetup{},
                                const fs::path& program = GorvalePath(),
                                const fs::path& onlyOnFile = fs::path());

// The program that strace, started by StartStalled, runs: its own process,
// with strace's pipes, for WaitUntilHeldAtOutput. It waits until strace has
// started it (strace starts short-lived copies of itself first).
StartedProgram GetTracee(const StartedProgram& tracer, const fs::path& program = GorvalePath());

// True once strace has logged this many entries of the call.
bool WaitForCallEntered(const fs::path& log, const std::string& call, int count);

// The lines of strace's log, one call each; none when there is no log.
std::vector<std::string> ReadLoggedCalls(const fs::path& log);

// True once strace's log holds this text.
bool WaitForLogged(const fs::path& log, const std::string& text);

// Waits until the run has written its banner into a standard output with room
// for no more and is waiting in a write to go on, or has ended; false, with a
// failure, after 10 seconds. (A run asleep for another reason is not held at
// its output.)
bool WaitUntilHeldAtOutput(const StartedProgram& run);

// The locks another program may hold: an exclusive flock, or a POSIX record
// lock over the whole file, bound to its process.
// Lease: a read lease (Linux), whose holder ignores the signal that asks it
// to let go, so that an open for writing waits the system's whole lease-break
// time unless it is made without waiting. WriteLease: the same with a write
// lease, which any other open breaks.
enum class LockKind { Flock, SharedFlock, RecordWrite, RecordRead, Lease, WriteLease };

bool LockWith(int file, LockKind kind);

// A child process that holds a lock on a file until the test closes its end
// of the release pipe.
struct HeldLock {
  int process;
  int release;
};

// The child runs as this user (-1: the test's own).
HeldLock LockInAnotherProcess(const fs::path& path, LockKind kind = LockKind::Flock,
                              long userId = -1);
void ReleaseLock(const HeldLock& lock);

// Runs the shell script as root in a private mount namespace, in the
// directory, with these arguments ($1 ...): the mounts it makes there end with
// it. A script that cannot make its mount ends with NoMountExitCode.
constexpr int NoMountExitCode = 77;
ProgramRun RunInMountNamespace(const fs::path& directory, const std::string& script,
                               const std::vector<std::string>& arguments);
// Skips (fails under CI) where the script's mount could not be made;
// otherwise the script must have ended well.
#define ASSERT_MOUNT_SCRIPT_RAN(run)                                \
  do {                                                              \
    if ((run).exitCode == NoMountExitCode)                          \
      SKIP_OR_FAIL_IN_CI("no mount made: " << (run).standardError); \
    ASSERT_EQ((run).exitCode, 0) << (run).standardError;            \
  } while (false)

// Runs the body as a script like RunInMountNamespace, with a FUSE file system
// of tests/tools (its name and arguments, among them the mount point) mounted
// first, on a folder of the directory that this makes, and unmounted after
// it; $1 is the program. Without root or /dev/fuse it ends with
// NoMountExitCode.
ProgramRun RunWithFuseMount(const fs::path& directory, const std::vector<std::string>& fileSystem,
                            const std::string& mountPoint, const std::string& body);
// The same with the tests' mirror file system showing the directory's folder
// `shown` at "mirror"; with a field (st_size, st_mtime, st_ctime), every file
// shows that field off by one.
ProgramRun RunWithFuseMirror(const fs::path& directory, const std::string& shown,
                             const std::string& body, const std::string& fieldOffByOne = "");

// Running the program as another user of the system (nobody, daemon), which
// needs root and a directory the user can reach: the program is copied into
// the test's directory, which the test opens to that user as it needs.
struct OtherUser {
  ChildSetup setup;     // with the user's and a group's ids
  fs::path program;     // the copy
  std::string missing;  // why it cannot be done; empty when it can
};
OtherUser PrepareOtherUser(const fs::path& directory, const std::string& name);
#define SKIP_WITHOUT_OTHER_USER(user) \
  if (!(user).missing.empty()) SKIP_OR_FAIL_IN_CI((user).missing)
