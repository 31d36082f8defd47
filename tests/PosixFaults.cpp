/*
 * Puts the program under test into states that are hard to reach by chance: stopped or failing at
 * a chosen system call, blocked on a full output pipe, facing a file locked by another process,
 * inside a private mount namespace, or run as another user. A stalled run is a child of strace, so
 * a test starts it with StartStalled, finds the real process with GetTracee and follows its
 * progress through the strace log. Waits on other processes mostly poll with a time limit, so a
 * hang becomes a failed result. A lock taken by LockInAnotherProcess lasts until ReleaseLock.
 */
#include "PosixFaults.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "Replace-posix.h"

void PosixRunTest::SetUp() {
  SmallMapTest::SetUp();
  // The path stays empty when strace is not on the PATH.
  strace = FindProgram("strace");
}

void PosixRunTest::ExpectFailure(const std::vector<std::string>& arguments,
                                 const std::string& message) {
  ExpectFailed(RunGorvale(dir, arguments), message);
}

// The 256 segments get the block numbers 0 to 255, each once, so the cast to unsigned char loses
// nothing. The file written and the expected result returned come from the same segments.
Bytes PosixRunTest::WriteLargeInput() {
  const std::uint32_t n = 16;
  std::vector<Segment> segments;
  for (std::uint32_t i = 0; i < n * n; ++i)
    segments.push_back(DataSegment(PatternBlock(static_cast<unsigned char>(i))));
  WriteInput(MapBytes(HeaderBytes(4, 1, 0), segments));
  return ExpandedMapBytes(4, 1, n, segments);
}

int PosixRunTest::OpenFifoReader() {
  const fs::path path = dir / "out.fifo";
  if (mkfifo(path.c_str(), 0600) != 0) return -1;
  // O_NONBLOCK lets the reading end open before there is a writer; a plain open would wait for
  // one. The caller owns the descriptor, and -1 means that making or opening the FIFO failed.
  return open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

// The byte is left in the FIFO for the caller to read. A writer that closes without writing raises
// POLLHUP without POLLIN, which gives false.
bool WaitForFirstByte(int fifo) {
  pollfd ready{fifo, POLLIN, 0};
  return poll(&ready, 1, 60000) == 1 && (ready.revents & POLLIN) != 0;
}

ProgramRun WaitForProgramWithin(const StartedProgram& started) {
  const bool ended = WaitForExit(started, 10000);
  // The kill has to come before WaitForProgram, which would otherwise wait on a run that does not
  // end.
  if (!ended) kill(started.processId, SIGKILL);
  EXPECT_TRUE(ended) << "the run did not end";
  return WaitForProgram(started);
}

// No kind waits for a conflicting lock: a conflict returns false at once.
bool LockWith(int file, LockKind kind) {
  switch (kind) {
    case LockKind::Flock:
      return flock(file, LOCK_EX | LOCK_NB) == 0;
    case LockKind::SharedFlock:
      return flock(file, LOCK_SH | LOCK_NB) == 0;
    case LockKind::RecordWrite:
      // A length of 0 reaches from the current offset to the end of the file, however far it
      // grows, so the offset must be 0 to cover the whole file.
      return lockf(file, F_TLOCK, 0) == 0;
    case LockKind::RecordRead: {
      // The zeroed start and length, counted from SEEK_SET, cover the whole file.
      struct flock range {};
      range.l_type = F_RDLCK;
      range.l_whence = SEEK_SET;
      return fcntl(file, F_SETLK, &range) == 0;
    }
    case LockKind::Lease:
    case LockKind::WriteLease:
      // The kernel announces a conflicting open to the lease holder with SIGIO, whose default
      // action would end the process and drop the lease. The setting applies to the whole process.
      signal(SIGIO, SIG_IGN);
      return fcntl(file, F_SETLEASE, kind == LockKind::Lease ? F_RDLCK : F_WRLCK) == 0;
  }
  return false;
}

bool TestRunningInCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

fs::path FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream directories(path != nullptr ? path : "/usr/bin:/bin");
  std::string directory;
  while (std::getline(directories, directory, ':')) {
    const fs::path candidate = fs::path(directory) / name;
    // Empty PATH entries are skipped, not taken as the current directory.
    if (!directory.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

StartedProgram StartStalled(const fs::path& strace, const fs::path& directory,
                            const std::string& call, const std::string& injection,
                            const std::vector<std::string>& arguments, const ChildSetup& setup,
                            const fs::path& program, const fs::path& onlyOnFile) {
  // For example, the call "fsync" with the injection "error=EIO" traces fsync and injects
  // "fsync:error=EIO".
  return StartStalledWith(strace, directory, call, {call + ":" + injection}, arguments, setup,
                          program, onlyOnFile);
}

// The process started is strace itself, so the returned process id is strace's; GetTracee finds
// the program's.
StartedProgram StartStalledWith(const fs::path& strace, const fs::path& directory,
                                const std::string& traced,
                                const std::vector<std::string>& injections,
                                const std::vector<std::string>& arguments, const ChildSetup& setup,
                                const fs::path& program, const fs::path& onlyOnFile) {
  const char* options = std::getenv("ASAN_OPTIONS");
  std::vector<std::string> straceArguments = {"-qq", "-o", "strace.log", "-e", "trace=" + traced};
  if (!onlyOnFile.empty()) {
    straceArguments.push_back("-P");
    straceArguments.push_back(onlyOnFile.string());
  }
  for (const std::string& injection : injections) {
    straceArguments.push_back("-e");
    straceArguments.push_back("inject=" + injection);
  }
  straceArguments.push_back("-E");
  // LeakSanitizer cannot work in a process that is already being traced. The setting goes last
  // because a later option overrides an earlier one, and the caller's other options are kept.
  straceArguments.push_back("ASAN_OPTIONS=" + std::string(options != nullptr ? options : "") +
                            ":detect_leaks=0");
  straceArguments.push_back(program.string());
  straceArguments.insert(straceArguments.end(), arguments.begin(), arguments.end());
  return StartChildWith(strace, directory, straceArguments, setup);
}

StartedProgram GetTracee(const StartedProgram& tracer, const fs::path& program) {
  const std::string process = std::to_string(tracer.processId);
  // The copy keeps the pipes of the run; just the process id is replaced.
  StartedProgram tracee = tracer;
  // strace may not have started it yet, and starts short-lived copies of
  // itself first to try what the system's tracing can do.
  const fs::path expected = fs::canonical(program);
  const bool started = WaitUntil(
      [&] {
        std::ifstream children("/proc/" + process + "/task/" + process + "/children");
        for (int child; children >> child;) {
          std::error_code gone;
          // A child may end between being listed and being looked up; the error code turns that
          // into an empty path, which does not match, instead of an exception.
          if (fs::read_symlink("/proc/" + std::to_string(child) + "/exe", gone) == expected) {
            tracee.processId = child;
            return true;
          }
        }
        return false;
      },
      std::chrono::seconds(10));
  if (!started) ADD_FAILURE() << "strace runs no program";
  return tracee;
}

std::vector<std::string> ReadLoggedCalls(const fs::path& log) {
  std::ifstream in(log);
  std::vector<std::string> calls;
  for (std::string line; std::getline(in, line);) calls.push_back(line);
  return calls;
}

// Lines are matched by prefix, so "rename" also counts "renameat2(" lines; add the opening
// parenthesis to count one call exactly.
bool WaitForCallEntered(const fs::path& log, const std::string& call, int count) {
  return WaitUntil(
      [&] {
        const std::vector<std::string> calls = ReadLoggedCalls(log);
        return std::count_if(calls.begin(), calls.end(), [&](const std::string& line) {
                 return line.rfind(call, 0) == 0;
               }) >= count;
      },
      std::chrono::seconds(30));
}

bool WaitForLogged(const fs::path& log, const std::string& text) {
  return WaitUntil(
      [&] {
        const std::vector<std::string> calls = ReadLoggedCalls(log);
        return std::any_of(calls.begin(), calls.end(), [&](const std::string& line) {
          return line.find(text) != std::string::npos;
        });
      },
      std::chrono::seconds(30));
}

// True means that the run has ended or is blocked writing after its banner, so a caller that needs
// it still alive must check that separately.
bool WaitUntilHeldAtOutput(const StartedProgram& run) {
  const std::string process = "/proc/" + std::to_string(run.processId);
  // The space ends the number, so that call 1 is not mistaken for call 16.
  const std::string inWrite = std::to_string(SYS_write) + " ";
  const bool held = WaitUntil(
      [&] {
        std::ifstream in(process + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The program name may itself hold parentheses, so the last one counts. In "7 (gorvale) S
        // 1" it is at index 10 and the state at index 12.
        const std::size_t nameEnd = stat.rfind(')');
        const char state =
            nameEnd != std::string::npos && nameEnd + 2 < stat.size() ? stat[nameEnd + 2] : '?';
        if (state == 'Z') return true;
        int waiting = 0;
        // The pipe holds exactly the filler and the banner. This alone could be seen just before
        // the next write, so the state and the current call are checked too.
        const bool full =
            ioctl(run.outputPipe, FIONREAD, &waiting) == 0 &&
            static_cast<std::size_t>(waiting) == run.outputFiller + BannerText().size();
        std::ifstream call(process + "/syscall");
        std::string current;
        std::getline(call, current);
        return state == 'S' && full && current.rfind(inWrite, 0) == 0;
      },
      std::chrono::seconds(10));
  if (!held) ADD_FAILURE() << "the run neither ended nor waited at its output";
  return held;
}

// One pipe carries the child's answer, the other holds the child until its writing end is closed.
// A separate process is needed because record locks do not conflict within one process.
HeldLock LockInAnotherProcess(const fs::path& path, LockKind kind, long userId) {
  int ready[2];
  int release[2];
  // Programs started meanwhile must not keep the release pipe open.
  if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(release, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe");
  const passwd* user = userId != -1 ? getpwuid(static_cast<uid_t>(userId)) : nullptr;
  // A user id without a passwd entry, such as 54321, is used as the group id as well.
  const gid_t groupId = user != nullptr ? user->pw_gid : static_cast<gid_t>(userId);
  const pid_t child = fork();
  if (child == -1) throw std::runtime_error("fork");
  if (child == 0) {
    close(ready[0]);
    // If the child kept this end open, its read below would never see the end of the pipe.
    close(release[1]);
    // Groups are changed first, since after setuid the process may no longer change them.
    if (userId != -1 && (setgroups(0, nullptr) != 0 || setgid(groupId) != 0 ||
                         setuid(static_cast<uid_t>(userId)) != 0))
      _exit(1);
    // A write record lock needs a writable descriptor, while a read lease is refused on one.
    const bool writes = kind == LockKind::RecordWrite || kind == LockKind::WriteLease;
    const int file = open(path.c_str(), (writes ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    const char locked = file != -1 && LockWith(file, kind) ? 'y' : 'n';
    if (write(ready[1], &locked, 1) != 1) _exit(1);
    char ignored;
    while (read(release[0], &ignored, 1) == -1 && errno == EINTR) {
    }
    _exit(0);
  }
  // With the parent's copy closed, a child that exits without answering ends the read below, and
  // the answer stays 'n'.
  close(ready[1]);
  close(release[0]);
  char locked = 'n';
  while (read(ready[0], &locked, 1) == -1 && errno == EINTR) {
  }
  close(ready[0]);
  EXPECT_EQ(locked, 'y') << "the child could not lock " << path;
  return {child, release[1]};
}

void ReleaseLock(const HeldLock& lock) {
  // Closing comes first, because the child waits for it. Once waitpid returns, the child is gone
  // and its lock with it.
  close(lock.release);
  while (waitpid(lock.process, nullptr, 0) == -1 && errno == EINTR) {
  }
}

ProgramRun RunInMountNamespace(const fs::path& directory, const std::string& script,
                               const std::vector<std::string>& arguments) {
  // The final "sh" becomes $0, so the first of the arguments is $1 in the script.
  std::vector<std::string> unshareArguments = {"--mount", "--propagation", "private", "/bin/sh",
                                               "-c",      script,          "sh"};
  unshareArguments.insert(unshareArguments.end(), arguments.begin(), arguments.end());
  const fs::path unshare = FindProgram("unshare");
  if (unshare.empty()) return ProgramRun{NoMountExitCode, "", "unshare is not installed"};
  ProgramRun run =
      WaitForProgram(StartChildWith(unshare, directory, unshareArguments, ChildSetup{}));
  // unshare itself failed, before the script: no namespace could be made here
  // (as in a chroot whose root is no mount point).
  if (run.exitCode != 0 && run.standardError.rfind("unshare: ", 0) == 0)
    run.exitCode = NoMountExitCode;
  return run;
}

// The file system runs in the background and gets about 10 seconds (1000 tries of 0.01) to mount.
// The body finds the program's path in $1. The closing wait returns 0, so a failure in the body
// shows in the exit code only if the body exits by itself. Arguments must not contain single
// quotes.
ProgramRun RunWithFuseMount(const fs::path& directory, const std::vector<std::string>& fileSystem,
                            const std::string& point, const std::string& body) {
  if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0)
    return ProgramRun{NoMountExitCode, "", "a FUSE mount needs root and /dev/fuse"};
  fs::create_directory(directory / point);
  std::string mount = "'" + (fs::path(TOOLS_DIR) / fileSystem.front()).string() + "'";
  for (std::size_t i = 1; i < fileSystem.size(); ++i) mount += " '" + fileSystem[i] + "'";
  const std::string script = mount + " 2> fs.log &\n" + "for i in $(seq 1000); do mountpoint -q " +
                             point + " && break; sleep 0.01; done\n" + "mountpoint -q " + point +
                             " || { cat fs.log >&2; exit 77; }\n" + body + "\numount " + point +
                             "\nwait\n";
  return RunInMountNamespace(directory, script, {GorvalePath().string()});
}

ProgramRun RunWithFuseMirror(const fs::path& directory, const std::string& shown,
                             const std::string& body, const std::string& fieldOffByOne) {
  std::vector<std::string> fileSystem = {"mirror-fs.py", shown, "mirror"};
  if (!fieldOffByOne.empty()) fileSystem.push_back(fieldOffByOne);
  return RunWithFuseMount(directory, fileSystem, "mirror", body);
}

// A non-empty "missing" gives the reason why the user cannot be used; the other fields are then
// not filled in.
OtherUser PrepareOtherUser(const fs::path& directory, const std::string& name) {
  OtherUser user;
  if (geteuid() != 0) {
    user.missing = "running the program as another user needs root";
    return user;
  }
  const passwd* entry = getpwnam(name.c_str());
  if (entry == nullptr) {
    user.missing = "there is no user " + name;
    return user;
  }
  // Entering a directory needs search permission on each one above it: for /tmp/a/b this checks
  // /tmp/a, /tmp and the root.
  for (fs::path above = directory.parent_path();; above = above.parent_path()) {
    struct stat status;
    if (stat(above.c_str(), &status) != 0 || (status.st_mode & S_IXOTH) == 0) {
      user.missing = name + " cannot enter " + above.string();
      return user;
    }
    if (above == above.root_path()) break;
  }
  user.setup.userId = entry->pw_uid;
  user.setup.groupId = entry->pw_gid;
  user.program = directory / "gorvale";
  if (!fs::exists(user.program)) {
    fs::copy_file(GorvalePath(), user.program);
    fs::permissions(user.program, fs::perms(0755));
  }
  return user;
}

// The watch must be non-blocking, since the loop ends when a read yields nothing. Reading consumes
// the events, so a second call counts just the later opens.
int CountOpens(int watch) {
  int opens = 0;
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t count = read(watch, buffer, sizeof buffer);
    if (count <= 0) return opens;
    for (ssize_t at = 0; at < count;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if ((event->mask & IN_OPEN) != 0) ++opens;
      // Events vary in size: the name that follows the header takes len bytes, which is 0 for a
      // watch on a single file.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}
