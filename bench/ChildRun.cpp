#include "ChildRun.h"

#include <fcntl.h>
#include <sys/personality.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

ChildRun RunChild(const std::vector<std::string>& arguments, const std::string& stdoutPath,
                  bool fixedLayout) {
  // Everything the child needs is made before the fork.
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  const char* outPath = stdoutPath.c_str();

  // fork rather than a vfork-style spawn: a child that shares this process's
  // memory until exec would be charged this process's peak as its own.
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child == -1) throw std::runtime_error("fork failed");
  if (child == 0) {
    const int out = open(outPath, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (out == -1 || dup2(out, STDOUT_FILENO) == -1) _exit(126);
    close(out);
    if (fixedLayout) {
      const int persona = personality(0xffffffff);
      if (persona == -1 ||
          personality(static_cast<unsigned long>(persona) | ADDR_NO_RANDOMIZE) == -1) {
        _exit(125);
      }
    }
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  pid_t reaped;
  do {
    reaped = wait4(child, &status, 0, &usage);
  } while (reaped == -1 && errno == EINTR);
  const auto end = std::chrono::steady_clock::now();
  if (reaped != child) throw std::runtime_error("wait4 failed");
  return ChildRun{std::chrono::duration<double>(end - start).count(), usage.ru_maxrss,
                  WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}
