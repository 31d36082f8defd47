#pragma once

// POSIX only: running the program with its standard output redirected, a
// file-size limit, or another name.

#include <chrono>
#include <functional>

#include "RunChild.h"

enum class ChildOutput {
  Pipe,        // collected into ProgramRun::standardOutput
  Closed,      // no standard output at all
  File,        // written to ChildSetup::outputFile (such as /dev/full)
  BrokenPipe,  // a pipe whose reading end is already closed
};

struct ChildSetup {
  ChildOutput output = ChildOutput::Pipe;
  std::string outputFile;
  long fileSizeLimit = -1;  // bytes; -1 for none
  std::string argv0;        // what the child sees as its own name; empty for the path
  // Standard input and standard error closed from the start.
  bool closeInputAndError = false;
  // With a name, standard input is read from that file, and standard error
  // appended to that one, instead of the test's own and a pipe.
  std::string inputFile;
  std::string errorFile;
  // Run as this user and group, with no supplementary groups; -1 to keep the
  // test's own. Changing them needs root.
  long userId = -1;
  long groupId = -1;
  long fileMask = -1;  // the umask; -1 to keep the test's
  // With a value (Linux only), the standard output pipe has room for only
  // this many bytes: the write that would go beyond them waits until the test
  // collects the output.
  long outputRoom = -1;
};

ProgramRun RunGorvaleWith(const std::filesystem::path& directory,
                          const std::vector<std::string>& arguments, const ChildSetup& setup);

ProgramRun RunChildWith(const std::filesystem::path& program,
                        const std::filesystem::path& directory,
                        const std::vector<std::string>& arguments, const ChildSetup& setup);

// The command that runs the build's programs on this machine, in front of
// each (qemu-aarch64-static and its options for the arm64 build); empty
// where they run by themselves.
std::vector<std::string> TestEmulator();

// A child that runs on while the test does something else: started, then
// waited for once, which collects what it wrote.
struct StartedProgram {
  int processId = -1;
  int outputPipe = -1;
  int errorPipe = -1;
  std::size_t outputFiller = 0;  // bytes put in the pipe ahead of the output
};

StartedProgram StartGorvaleWith(const std::filesystem::path& directory,
                                const std::vector<std::string>& arguments, const ChildSetup& setup);
StartedProgram StartChildWith(const std::filesystem::path& program,
                              const std::filesystem::path& directory,
                              const std::vector<std::string>& arguments, const ChildSetup& setup);
ProgramRun WaitForProgram(const StartedProgram& started);

// Asks done() again and again, a tenth of a millisecond apart, until it says
// yes or the time is up; gives its last answer.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);

// True once the program has ended, within this many milliseconds; it is left
// for WaitForProgram to collect.
bool WaitForExit(const StartedProgram& started, int milliseconds);

// Everything a descriptor yields until its end.
std::string ReadToEnd(int descriptor);
