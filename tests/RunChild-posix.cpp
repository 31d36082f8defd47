/*
 * Starts a program as a child with its standard streams, limits, user and name set up as a
 * ChildSetup asks, and collects what it wrote and how it ended. The Run functions all come down to
 * StartChildWith followed by WaitForProgram; a test that must act while the child runs calls the
 * two itself. The StartedProgram passed between them owns the process and the reading ends of both
 * pipes, so it must be waited for once: that closes the pipes and reaps the child. WaitForExit may
 * come before, as it leaves the child uncollected.
 */
#include "RunChild-posix.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

std::filesystem::path GorvalePath() {
  return GORVALE_PROGRAM;
}

std::vector<std::string> TestEmulator() {
#ifdef GORVALE_EMULATOR
  return {GORVALE_EMULATOR};
#else
  return {};
#endif
}

ProgramRun RunGorvale(const std::filesystem::path& directory,
                      const std::vector<std::string>& arguments) {
  return RunGorvaleWith(directory, arguments, ChildSetup{});
}

ProgramRun RunChild(const std::filesystem::path& program, const std::filesystem::path& directory,
                    const std::vector<std::string>& arguments) {
  return RunChildWith(program, directory, arguments, ChildSetup{});
}

// The inner script text gets the program's directory as $1 and the script as $2, "sh" being its
// $0. Passing them as arguments spares them any quoting, and the exec makes the script's exit
// status the child's.
ProgramRun RunShellScript(const std::filesystem::path& directory, const std::string& script) {
  return RunChild("/bin/sh", directory,
                  {"-c", "PATH=\"$1:$PATH\" exec /bin/sh \"$2\"", "sh",
                   GorvalePath().parent_path().string(), script});
}

ProgramRun RunGorvaleWith(const std::filesystem::path& directory,
                          const std::vector<std::string>& arguments, const ChildSetup& setup) {
  return RunChildWith(GorvalePath(), directory, arguments, setup);
}

ProgramRun RunChildWith(const std::filesystem::path& program,
                        const std::filesystem::path& directory,
                        const std::vector<std::string>& arguments, const ChildSetup& setup) {
  return WaitForProgram(StartChildWith(program, directory, arguments, setup));
}

StartedProgram StartGorvaleWith(const std::filesystem::path& directory,
                                const std::vector<std::string>& arguments,
                                const ChildSetup& setup) {
  return StartChildWith(GorvalePath(), directory, arguments, setup);
}

StartedProgram StartChildWith(const std::filesystem::path& program,
                              const std::filesystem::path& directory,
                              const std::vector<std::string>& arguments, const ChildSetup& setup) {
  // Every descriptor the tests make is closed on exec, so that a child
  // started while another runs holds none of the other's pipes (whose end
  // of file would then wait for both) and none of the test's files.
  int outPipe[2];
  int errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe");
  std::size_t filler = 0;
  if (setup.outputRoom >= 0) {
#ifdef F_SETPIPE_SZ
    // One page, filled but for the room; writes of a page or less go in
    // whole or wait.
    const int capacity = fcntl(outPipe[1], F_SETPIPE_SZ, 4096);
    // The call returns the size really set, or -1 on failure, which is below any room asked for
    // and so throws here too.
    if (capacity < setup.outputRoom) throw std::runtime_error("pipe size");
    // With a capacity of 4096 and a room of 100, 3996 filler bytes go in first, and WaitForProgram
    // cuts them off again.
    filler = static_cast<std::size_t>(capacity - setup.outputRoom);
    const std::string bytes(filler, '-');
    if (write(outPipe[1], bytes.data(), filler) != static_cast<ssize_t>(filler))
      throw std::runtime_error("pipe filler");
#else
    throw std::runtime_error("no pipe sizes");
#endif
  }
  // A build for another processor runs its programs under user-mode
  // emulation, which no binfmt handler starts by itself: the emulator is put
  // in front, and told the name the program is to see.
  const std::string programText = program.string();
  const std::string shownName = setup.argv0.empty() ? programText : setup.argv0;
  std::vector<std::string> argvText = TestEmulator();
  // What execv loads and what the child sees as argv[0] are kept apart, so a test can give another
  // name without changing which file runs.
  const std::string executable = argvText.empty() ? programText : argvText.front();
  if (argvText.empty()) {
    argvText.push_back(shownName);
  } else {
    argvText.insert(argvText.end(), {"-0", shownName, programText});
  }
  argvText.insert(argvText.end(), arguments.begin(), arguments.end());
  // These point into the strings of argvText, which must not change from here on. The list is
  // built before the fork and ends in the null that execv requires.
  std::vector<char*> argv;
  for (std::string& argument : argvText) argv.push_back(argument.data());
  argv.push_back(nullptr);

  const pid_t child = fork();
  if (child == -1) throw std::runtime_error("fork");
  if (child == 0) {
    // Comes first, so relative names of the output, error and input files, and of the program, are
    // resolved in this directory. Exit code 126 means the setup failed, 127 that the program could
    // not be started.
    if (chdir(directory.c_str()) != 0) _exit(126);
    switch (setup.output) {
      case ChildOutput::Pipe:
        // The copy made by dup2 does not carry the close-on-exec flag, so it outlives execv while
        // the original does not.
        dup2(outPipe[1], STDOUT_FILENO);
        break;
      case ChildOutput::Closed:
        close(STDOUT_FILENO);
        break;
      case ChildOutput::File: {
        const int file =
            open(setup.outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (file == -1) _exit(126);
        dup2(file, STDOUT_FILENO);
        close(file);
        break;
      }
      case ChildOutput::BrokenPipe: {
        int broken[2];
        if (pipe2(broken, O_CLOEXEC) != 0) _exit(126);
        // With no reader left, the child's first write to standard output raises SIGPIPE, or fails
        // with EPIPE where that signal is ignored.
        close(broken[0]);
        dup2(broken[1], STDOUT_FILENO);
        close(broken[1]);
        break;
      }
    }
    dup2(errPipe[1], STDERR_FILENO);
    // Replaces the pipe just put there; with no writer left the pipe ends at once, and
    // standardError comes back empty.
    if (!setup.errorFile.empty()) {
      const int file =
          open(setup.errorFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (file == -1) _exit(126);
      dup2(file, STDERR_FILENO);
      close(file);
    }
    if (!setup.inputFile.empty()) {
      const int file = open(setup.inputFile.c_str(), O_RDONLY | O_CLOEXEC);
      if (file == -1) _exit(126);
      dup2(file, STDIN_FILENO);
      close(file);
    }
    close(outPipe[0]);
    close(outPipe[1]);
    close(errPipe[0]);
    close(errPipe[1]);
    // After the redirections, so it wins over inputFile and errorFile when both are set.
    if (setup.closeInputAndError) {
      close(STDIN_FILENO);
      close(STDERR_FILENO);
    }
    // Both the soft and the hard limit are set, and they stay in force across execv.
    if (setup.fileSizeLimit >= 0) {
      const rlimit limit{static_cast<rlim_t>(setup.fileSizeLimit),
                         static_cast<rlim_t>(setup.fileSizeLimit)};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (setup.fileMask >= 0) umask(static_cast<mode_t>(setup.fileMask));
    // The group first: once the user is changed, changing it is not allowed.
    if (setup.groupId != -1 &&
        (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(setup.groupId)) != 0))
      _exit(126);
    // Last before execv, so the files above are opened with the test's own rights, while the
    // program itself must be executable for the new user.
    if (setup.userId != -1 && setuid(static_cast<uid_t>(setup.userId)) != 0) _exit(126);
    execv(executable.c_str(), argv.data());
    _exit(127);
  }
  // The parent has to give up its writing ends, or its reads would never come to an end of file.
  close(outPipe[1]);
  close(errPipe[1]);
  return StartedProgram{child, outPipe[0], errPipe[0], filler};
}

// How long a child may take before it is killed, so that a hung run fails
// its test in a minute rather than at CTest's time limit.
constexpr auto ChildTimeLimit = std::chrono::seconds(60);

// Reads both pipes to their ends as the child writes them; kills the child
// once the time is up.
void CollectOutputs(const StartedProgram& started, std::string& output, std::string& error) {
  // The time counts from the start of collecting, not from the start of the child.
  const auto deadline = std::chrono::steady_clock::now() + ChildTimeLimit;
  pollfd pipes[] = {{started.outputPipe, POLLIN, 0}, {started.errorPipe, POLLIN, 0}};
  std::string* texts[] = {&output, &error};
  bool killed = false;
  // Both pipes are served together, as a child blocked on one full pipe would never finish the
  // other. The loop runs until both have ended, even after the kill, so a grandchild that still
  // holds a writing end prolongs it.
  while (pipes[0].fd != -1 || pipes[1].fd != -1) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 && !killed) {
      kill(started.processId, SIGKILL);
      killed = true;
    }
    // The time left is positive when it is used here, since the kill above comes first otherwise;
    // a negative timeout would make poll wait without limit.
    if (poll(pipes, 2, killed ? 1000 : static_cast<int>(left.count())) == -1 && errno != EINTR)
      return;
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, not just POLLIN: a hang-up without data must reach the read
      // that returns 0.
      if (pipes[i].fd == -1 || pipes[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t count = read(pipes[i].fd, buffer, sizeof buffer);
      if (count > 0) {
        texts[i]->append(buffer, static_cast<std::size_t>(count));
      } else if (count == 0 || errno != EINTR) {
        // poll skips an entry with a negative descriptor. The pipe itself stays open until
        // WaitForProgram closes it.
        pipes[i].fd = -1;
      }
    }
  }
}

ProgramRun WaitForProgram(const StartedProgram& started) {
  ProgramRun run;
  // Before waitpid, because a child whose output does not fit in the pipe cannot exit until
  // someone reads it.
  CollectOutputs(started, run.standardOutput, run.standardError);
  // The min keeps substr from throwing when less than the filler was read. With a filler of 3996
  // and 4010 bytes read, the last 14 are the program's.
  run.standardOutput =
      run.standardOutput.substr(std::min(started.outputFiller, run.standardOutput.size()));
  close(started.outputPipe);
  close(started.errorPipe);
  int status = 0;
  while (waitpid(started.processId, &status, 0) == -1 && errno == EINTR) {
  }
  // A signal is reported the way a shell does it: SIGKILL, which is 9, gives 137, and so does a
  // run killed at the time limit.
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Asked before the clock is looked at, so done() is called at least once, even with a limit of
    // zero.
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

bool WaitForExit(const StartedProgram& started, int milliseconds) {
  return WaitUntil(
      [&] {
        siginfo_t info{};
        // WNOWAIT leaves the ended child for the later waitpid. With WNOHANG the call also returns
        // 0 when nothing has ended, so the zeroed si_pid is what tells the two apart.
        return waitid(P_PID, static_cast<id_t>(started.processId), &info,
                      WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid != 0;
      },
      std::chrono::milliseconds(milliseconds));
}

// Blocks until the last writing end is closed. An interrupted read is tried again; another error
// ends the reading like an end of file and gives the text so far. The descriptor is left open.
std::string ReadToEnd(int descriptor) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t count = read(descriptor, buffer, sizeof buffer);
    if (count > 0) {
      text.append(buffer, static_cast<std::size_t>(count));
    } else if (count == 0 || errno != EINTR) {
      return text;
    }
  }
}
