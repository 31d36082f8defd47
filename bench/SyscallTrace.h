#pragma once

// Counting the system calls of one conversion from an strace log, sorted into
// what the conversion is built to make and what it makes besides.

#include <cstdint>
#include <map>
#include <string>

#include "BenchMap.h"

struct TracedCalls {
  std::uint64_t startUp = 0;       // the loader's and the runtime's, before main's first call
  std::uint64_t headerReads = 0;   // read of 32 on the input
  std::uint64_t headerWrites = 0;  // write of 32 on the output
  std::uint64_t consoleWrites = 0;
  RecordCalls records{};         // exact-size transfers after the header
  std::uint64_t strayCalls = 0;  // anything else between the header write and closing the output
  std::map<std::string, std::uint64_t> fixedByName;  // main's other calls, outside the records
  std::uint64_t total = 0;
};

// The calls not per record and not a transfer of the map files or the console.
std::uint64_t CountFixedCalls(const TracedCalls& calls);

// Runs the program on the two files under strace and sorts its calls. main's
// first call is taken to be the tool's signal setup or either program's open
// of the input, whichever comes first.
TracedCalls TraceConversion(const std::string& program, const std::string& inputPath,
                            const std::string& outputPath, const std::string& logPath);
