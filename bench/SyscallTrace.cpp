#include "SyscallTrace.h"

#include <fstream>
#include <stdexcept>

#include "ChildRun.h"

namespace {

struct TraceLine {
  std::string name;
  std::string firstArgument;
  std::string lastArgument;
  std::string quoted;  // the first quoted argument: a path, as strace prints paths in full
  long long result = -1;
};

// Parses "PID name(arguments) = result ...". Buffers are printed as ""...
// (strace -s 0), so the commas left in the arguments separate them.
bool ParseTraceLine(const std::string& text, TraceLine& line) {
  std::size_t pos = text.find_first_not_of("0123456789 ");
  if (pos == std::string::npos || text.compare(pos, 3, "+++") == 0 ||
      text.compare(pos, 3, "---") == 0) {
    return false;
  }
  // strace pads short calls with spaces before " = ".
  const std::size_t equals = text.rfind(" = ");
  const std::size_t open = text.find('(', pos);
  const std::size_t close =
      equals == std::string::npos ? equals : text.find_last_not_of(' ', equals);
  if (open == std::string::npos || close == std::string::npos || close < open ||
      text[close] != ')') {
    return false;
  }
  line.name = text.substr(pos, open - pos);
  const std::string arguments = text.substr(open + 1, close - open - 1);
  const std::size_t firstComma = arguments.find(',');
  line.firstArgument = arguments.substr(0, firstComma);
  const std::size_t lastComma = arguments.rfind(", ");
  line.lastArgument = lastComma == std::string::npos ? arguments : arguments.substr(lastComma + 2);
  const std::size_t quote = arguments.find('"');
  const std::size_t endQuote =
      quote == std::string::npos ? std::string::npos : arguments.find('"', quote + 1);
  line.quoted =
      endQuote == std::string::npos ? "" : arguments.substr(quote + 1, endQuote - quote - 1);
  try {
    line.result = std::stoll(text.substr(equals + 3));
  } catch (const std::exception&) {
    line.result = -1;
  }
  return true;
}

bool TestOpenCall(const TraceLine& line) {
  return line.name == "openat" || line.name == "open";
}

// Counts a transfer of an exact size into the record counts; false when it is
// not one of the four record transfers.
bool CountRecordTransfer(const TraceLine& line, bool isRead, RecordCalls& records) {
  const long long size = std::stoll(line.lastArgument);
  if (line.result != size) return false;
  if (size == 4) {
    ++(isRead ? records.tagReads : records.tagWrites);
  } else if (size == 512) {
    ++(isRead ? records.bodyReads : records.bodyWrites);
  } else {
    return false;
  }
  return true;
}

}  // namespace

std::uint64_t CountFixedCalls(const TracedCalls& calls) {
  std::uint64_t count = 0;
  for (const auto& entry : calls.fixedByName) count += entry.second;
  return count;
}

TracedCalls TraceConversion(const std::string& program, const std::string& inputPath,
                            const std::string& outputPath, const std::string& logPath) {
  const ChildRun run =
      RunChild({"strace", "-f", "-qq", "-s", "0", "-o", logPath, program, inputPath, outputPath},
               "/dev/null");
  if (run.exitCode != 0) throw std::runtime_error("the traced run of " + program + " failed");

  std::ifstream log(logPath);
  if (!log) throw std::runtime_error("no strace log at " + logPath);
  TracedCalls calls;
  bool inMain = false;
  bool inRecords = false;
  std::string inputFd = "-";
  std::string outputFd = "-";
  // The tool opens the output by its name within the directory it opened.
  const std::string outputName = outputPath.substr(outputPath.find_last_of('/') + 1);
  std::string text;
  TraceLine line;
  while (std::getline(log, text)) {
    if (!ParseTraceLine(text, line)) continue;
    ++calls.total;
    const bool opensInput = TestOpenCall(line) && line.quoted == inputPath;
    if (!inMain && (opensInput || line.name == "rt_sigaction")) inMain = true;
    if (!inMain) {
      ++calls.startUp;
      continue;
    }
    if (TestOpenCall(line) && line.result >= 0) {
      if (line.quoted == inputPath) inputFd = std::to_string(line.result);
      if (line.quoted == outputPath || line.quoted == outputName)
        outputFd = std::to_string(line.result);
    }
    const bool isRead = line.name == "read";
    const bool isWrite = line.name == "write";
    if (inRecords) {
      // The records end at the output's flush (the close of a dup of it) or
      // at its close, which count among the fixed calls below.
      if ((line.name == "close" || line.name == "dup") && line.firstArgument == outputFd) {
        inRecords = false;
      } else {
        const bool onMapFile = (isRead && line.firstArgument == inputFd) ||
                               (isWrite && line.firstArgument == outputFd);
        if (!onMapFile || !CountRecordTransfer(line, isRead, calls.records)) ++calls.strayCalls;
        continue;
      }
    }
    if (isWrite && line.firstArgument == "1") {
      ++calls.consoleWrites;
    } else if (isRead && line.firstArgument == inputFd && line.lastArgument == "32") {
      ++calls.headerReads;
    } else if (isWrite && line.firstArgument == outputFd && line.lastArgument == "32") {
      ++calls.headerWrites;
      inRecords = true;
    } else if ((isRead && line.firstArgument == inputFd) ||
               (isWrite && line.firstArgument == outputFd)) {
      ++calls.strayCalls;  // a map transfer before the header or after the records
    } else {
      ++calls.fixedByName[line.name];
    }
  }
  return calls;
}
