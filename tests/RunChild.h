#pragma once

// Runs the built program as a child process and collects what it did. One
// source file per platform starts the process.

#include <filesystem>
#include <string>
#include <vector>

struct ProgramRun {
  int exitCode = -1;
  std::string standardOutput;
  std::string standardError;
};

// The program as the build made it.
std::filesystem::path GorvalePath();

// Starts the program in the directory with these arguments, each passed as
// one argument, and waits for it.
ProgramRun RunGorvale(const std::filesystem::path& directory,
                      const std::vector<std::string>& arguments);

// The same for any program of the build.
ProgramRun RunChild(const std::filesystem::path& program, const std::filesystem::path& directory,
                    const std::vector<std::string>& arguments);

// Runs a script file of the directory with the system's shell (sh on POSIX,
// cmd on Windows), in that directory, with the built program's folder first
// on the search path, so that the script finds the program by its name.
ProgramRun RunShellScript(const std::filesystem::path& directory, const std::string& script);
