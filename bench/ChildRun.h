#pragma once

// Running one program of the benchmark as a child process and taking its
// wall time and peak memory.

#include <string>
#include <vector>

struct ChildRun {
  double seconds;  // from fork to reaping the child
  long maxRssKiB;  // the child's ru_maxrss
  int exitCode;    // -1 when it did not exit normally
};

// Runs arguments[0] (searched on PATH when it has no slash) with standard
// output sent to stdoutPath and standard error inherited. With fixedLayout
// the child's addresses are not randomised: its peak memory then no longer
// moves by a hundred KiB or so from run to run with where its pages fall.
ChildRun RunChild(const std::vector<std::string>& arguments, const std::string& stdoutPath,
                  bool fixedLayout = false);
