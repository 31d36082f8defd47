// The benchmark: converts generated maps of every resolution in three mixes
// with the tool and with the floor program, timed in interleaved pairs, then
// counts the system calls of one traced run of each and prints Markdown
// tables of the figures.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchMap.h"
#include "ChildRun.h"
#include "SyscallTrace.h"

namespace {

struct Options {
  std::string tool;
  std::string floor;
  std::string staticFloor;  // optional: the floor without dynamic loading
  std::string directory;
  // Optional: another build of the tool (the arm64 program under its
  // emulator), whose output must be the tool's for every map; not timed.
  std::vector<std::string> sameBytesAs;
  int pairs = 31;
  bool trace = true;
  std::vector<std::uint32_t> resolutions{64, 128, 256, 512, 1024, 2048, 4096, 8192};
  std::vector<MapMix> mixes{MapMix::Data, MapMix::Filler, MapMix::Mixed};
};

struct CaseResult {
  BenchMap map{};
  MapMix mix{};
  double toolSeconds = 0;
  double floorSeconds = 0;
  double staticFloorSeconds = 0;
  double ratio = 0;        // median over the pairs of tool / floor
  double staticRatio = 0;  // the same against the static floor
  long toolMaxRssKiB = 0;  // with a fixed address layout
  long floorMaxRssKiB = 0;
  long toolLeastRandomRssKiB = -1;  // the range over the timed runs
  long toolMostRandomRssKiB = 0;
  TracedCalls toolCalls;
  TracedCalls floorCalls;
};

[[noreturn]] void ExitWithUsage() {
  std::fprintf(
      stderr,
      "usage: RunBench --tool PATH --floor PATH [--static-floor PATH] --dir DIR\n"
      "                [--pairs N] [--resolutions 64,128,...] [--mixes data,filler,mixed]\n"
      "                [--same-bytes-as 'COMMAND WORDS'] [--no-trace]\n");
  std::exit(2);
}

std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> items;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    items.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) return items;
    start = comma + 1;
  }
}

MapMix ParseMix(const std::string& name) {
  for (MapMix mix : {MapMix::Data, MapMix::Filler, MapMix::Mixed}) {
    if (name == GetMixName(mix)) return mix;
  }
  ExitWithUsage();
}

Options ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--no-trace") {
      options.trace = false;
      continue;
    }
    if (i + 1 == argc) ExitWithUsage();
    const std::string value = argv[++i];
    if (flag == "--tool") {
      options.tool = value;
    } else if (flag == "--floor") {
      options.floor = value;
    } else if (flag == "--static-floor") {
      options.staticFloor = value;
    } else if (flag == "--same-bytes-as") {
      std::istringstream words(value);
      std::string word;
      while (words >> word) options.sameBytesAs.push_back(word);
    } else if (flag == "--dir") {
      options.directory = value;
    } else if (flag == "--pairs") {
      options.pairs = std::max(1, std::atoi(value.c_str()));
    } else if (flag == "--resolutions") {
      options.resolutions.clear();
      for (const std::string& item : SplitList(value)) {
        const unsigned long resolution = std::stoul(item);
        if (resolution < 64 || resolution > 8192 || (resolution & (resolution - 1)) != 0) {
          ExitWithUsage();
        }
        options.resolutions.push_back(static_cast<std::uint32_t>(resolution));
      }
    } else if (flag == "--mixes") {
      options.mixes.clear();
      for (const std::string& item : SplitList(value)) options.mixes.push_back(ParseMix(item));
    } else {
      ExitWithUsage();
    }
  }
  if (options.tool.empty() || options.floor.empty() || options.directory.empty()) ExitWithUsage();
  return options;
}

double FindMedian(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Every run creates its output afresh, as the first run on a new name would.
ChildRun RunConversion(const std::string& program, const std::string& input,
                       const std::string& output, bool fixedLayout = false) {
  unlink(output.c_str());
  const ChildRun run = RunChild({program, input, output}, "/dev/null", fixedLayout);
  if (run.exitCode != 0) throw std::runtime_error(program + " failed on " + input);
  return run;
}

bool CompareFiles(const std::string& first, const std::string& second) {
  std::ifstream a(first, std::ios::binary);
  std::ifstream b(second, std::ios::binary);
  std::vector<char> bufferA(1 << 16);
  std::vector<char> bufferB(1 << 16);
  while (a && b) {
    a.read(bufferA.data(), static_cast<std::streamsize>(bufferA.size()));
    b.read(bufferB.data(), static_cast<std::streamsize>(bufferB.size()));
    if (a.gcount() != b.gcount() ||
        !std::equal(bufferA.begin(), bufferA.begin() + a.gcount(), bufferB.begin())) {
      return false;
    }
  }
  return a.eof() && b.eof();
}

long ReadFileSize(const std::string& path) {
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  return file ? static_cast<long>(file.tellg()) : -1;
}

CaseResult MeasureCase(const Options& options, std::uint32_t resolution, MapMix mix) {
  const std::string input = options.directory + "/in.map";
  const std::string output = options.directory + "/out.map";
  const std::string toolOutput = options.directory + "/out-tool.map";
  CaseResult result;
  result.mix = mix;
  result.map = WriteBenchMap(input, resolution, mix);

  // The tool's output must be the floor's, byte for byte, or the floor does
  // not stand for the same work.
  RunConversion(options.tool, input, output);
  if (ReadFileSize(output) != static_cast<long>(CountOutputBytes(result.map))) {
    throw std::runtime_error("the tool's output has an unexpected size");
  }
  std::rename(output.c_str(), toolOutput.c_str());
  RunConversion(options.floor, input, output);
  if (!CompareFiles(toolOutput, output)) throw std::runtime_error("tool and floor outputs differ");
  if (!options.sameBytesAs.empty()) {
    std::vector<std::string> command = options.sameBytesAs;
    command.insert(command.end(), {input, output});
    unlink(output.c_str());
    if (RunChild(command, "/dev/null", false).exitCode != 0 || !CompareFiles(toolOutput, output)) {
      throw std::runtime_error("the output of " + options.sameBytesAs.back() +
                               " differs from the tool's");
    }
  }
  unlink(toolOutput.c_str());
  if (!options.staticFloor.empty()) RunConversion(options.staticFloor, input, output);

  std::vector<double> toolTimes;
  std::vector<double> floorTimes;
  std::vector<double> staticFloorTimes;
  std::vector<double> ratios;
  std::vector<double> staticRatios;
  for (int pair = 0; pair < options.pairs; ++pair) {
    const ChildRun toolRun = RunConversion(options.tool, input, output);
    const ChildRun floorRun = RunConversion(options.floor, input, output);
    toolTimes.push_back(toolRun.seconds);
    floorTimes.push_back(floorRun.seconds);
    ratios.push_back(toolRun.seconds / floorRun.seconds);
    if (result.toolLeastRandomRssKiB < 0 || toolRun.maxRssKiB < result.toolLeastRandomRssKiB) {
      result.toolLeastRandomRssKiB = toolRun.maxRssKiB;
    }
    result.toolMostRandomRssKiB = std::max(result.toolMostRandomRssKiB, toolRun.maxRssKiB);
    if (!options.staticFloor.empty()) {
      const ChildRun staticRun = RunConversion(options.staticFloor, input, output);
      staticFloorTimes.push_back(staticRun.seconds);
      staticRatios.push_back(toolRun.seconds / staticRun.seconds);
    }
  }
  result.toolSeconds = FindMedian(toolTimes);
  result.floorSeconds = FindMedian(floorTimes);
  result.ratio = FindMedian(ratios);
  if (!staticFloorTimes.empty()) {
    result.staticFloorSeconds = FindMedian(staticFloorTimes);
    result.staticRatio = FindMedian(staticRatios);
  }

  // Peak memory from runs of their own, without address randomisation, so
  // that two map sizes compare on the same layout.
  for (int run = 0; run < 3; ++run) {
    result.toolMaxRssKiB =
        std::max(result.toolMaxRssKiB, RunConversion(options.tool, input, output, true).maxRssKiB);
    result.floorMaxRssKiB = std::max(result.floorMaxRssKiB,
                                     RunConversion(options.floor, input, output, true).maxRssKiB);
  }

  if (options.trace) {
    const std::string log = options.directory + "/trace.log";
    unlink(output.c_str());
    result.toolCalls = TraceConversion(options.tool, input, output, log);
    unlink(output.c_str());
    result.floorCalls = TraceConversion(options.floor, input, output, log);
    unlink(log.c_str());
  }
  unlink(output.c_str());
  unlink(input.c_str());
  return result;
}

bool TestSameRecords(const RecordCalls& a, const RecordCalls& b) {
  return a.tagReads == b.tagReads && a.bodyReads == b.bodyReads && a.tagWrites == b.tagWrites &&
         a.bodyWrites == b.bodyWrites;
}

std::uint64_t SumRecordCalls(const RecordCalls& calls) {
  return calls.tagReads + calls.bodyReads + calls.tagWrites + calls.bodyWrites;
}

std::string FormatRecordCalls(const RecordCalls& calls) {
  return std::to_string(calls.tagReads) + "/" + std::to_string(calls.bodyReads) + "/" +
         std::to_string(calls.tagWrites) + "/" + std::to_string(calls.bodyWrites);
}

void PrintTimingTable(const std::vector<CaseResult>& results, bool withStaticFloor) {
  std::printf(
      "\n| R | mix | old records | new records | MB in+out | tool ms | floor ms | "
      "tool/floor |%s tool Mrecords/s | tool MB/s |\n",
      withStaticFloor ? " static floor ms | tool/static |" : "");
  std::printf("|---:|---|---:|---:|---:|---:|---:|---:|%s---:|---:|\n",
              withStaticFloor ? "---:|---:|" : "");
  for (const CaseResult& r : results) {
    const double megabytes = static_cast<double>(r.map.inputBytes + CountOutputBytes(r.map)) / 1e6;
    const double records = static_cast<double>(CountOutputRecords(r.map));
    std::printf("| %u | %s | %llu | %llu | %.3f | %.3f | %.3f | %.3f |", r.map.resolution,
                GetMixName(r.mix), static_cast<unsigned long long>(r.map.inputRecords),
                static_cast<unsigned long long>(CountOutputRecords(r.map)), megabytes,
                r.toolSeconds * 1e3, r.floorSeconds * 1e3, r.ratio);
    if (withStaticFloor) {
      std::printf(" %.3f | %.3f |", r.staticFloorSeconds * 1e3, r.staticRatio);
    }
    std::printf(" %.2f | %.1f |\n", records / r.toolSeconds / 1e6, megabytes / r.toolSeconds);
  }
}

void PrintCallTable(const std::vector<CaseResult>& results) {
  std::printf("\nRecord calls are reads of 4 / reads of 512 / writes of 4 / writes of 512.\n");
  std::printf(
      "\n| R | mix | tool record calls | implied | stray | floor same | calls per new "
      "record | header r+w | console | tool fixed | start-up tool/floor |\n");
  std::printf("|---:|---|---|---|---:|---|---:|---:|---:|---:|---:|\n");
  for (const CaseResult& r : results) {
    const TracedCalls& t = r.toolCalls;
    const RecordCalls implied = CountImpliedCalls(r.map);
    std::printf(
        "| %u | %s | %s | %s | %llu | %s | %.4f | %llu | %llu | %llu | %llu/%llu |\n",
        r.map.resolution, GetMixName(r.mix), FormatRecordCalls(t.records).c_str(),
        TestSameRecords(t.records, implied) ? "= (exact)" : FormatRecordCalls(implied).c_str(),
        static_cast<unsigned long long>(t.strayCalls),
        TestSameRecords(t.records, r.floorCalls.records) ? "yes" : "NO",
        static_cast<double>(SumRecordCalls(t.records)) /
            static_cast<double>(CountOutputRecords(r.map)),
        static_cast<unsigned long long>(t.headerReads + t.headerWrites),
        static_cast<unsigned long long>(t.consoleWrites),
        static_cast<unsigned long long>(CountFixedCalls(t)),
        static_cast<unsigned long long>(t.startUp),
        static_cast<unsigned long long>(r.floorCalls.startUp));
  }
}

void PrintMemoryTable(const std::vector<CaseResult>& results) {
  std::printf("\nPeak resident memory (ru_maxrss), KiB.\n");
  std::printf(
      "\n| R | mix | tool, fixed layout | floor, fixed layout | tool, timed runs min-max |\n");
  std::printf("|---:|---|---:|---:|---:|\n");
  for (const CaseResult& r : results) {
    std::printf("| %u | %s | %ld | %ld | %ld-%ld |\n", r.map.resolution, GetMixName(r.mix),
                r.toolMaxRssKiB, r.floorMaxRssKiB, r.toolLeastRandomRssKiB, r.toolMostRandomRssKiB);
  }
}

void PrintFixedCalls(const char* title, const TracedCalls& calls) {
  std::printf("\n%s (not per record): %llu runtime start-up;", title,
              static_cast<unsigned long long>(calls.startUp));
  for (const auto& entry : calls.fixedByName) {
    std::printf(" %s %llu,", entry.first.c_str(), static_cast<unsigned long long>(entry.second));
  }
  std::printf(" header %llu, console %llu.\n",
              static_cast<unsigned long long>(calls.headerReads + calls.headerWrites),
              static_cast<unsigned long long>(calls.consoleWrites));
}

// This process's own anonymous memory: a forked child carries it until exec,
// so a child's ru_maxrss cannot read lower than it.
long ReadOwnAnonymousKiB() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "RssAnon:") {
      long value = 0;
      status >> value;
      return value;
    }
    status.ignore(1 << 12, '\n');
  }
  return -1;
}

void PrintVerdicts(const std::vector<CaseResult>& results, bool traced) {
  double worstRatio = 0;
  long smallestRss = -1;
  long largestRss = 0;
  bool callsExact = true;
  for (const CaseResult& r : results) {
    if (r.map.resolution == 8192) worstRatio = std::max(worstRatio, r.ratio);
    if (r.map.resolution == 64 && (smallestRss < 0 || r.toolMaxRssKiB < smallestRss)) {
      smallestRss = r.toolMaxRssKiB;
    }
    if (r.map.resolution == 8192) largestRss = std::max(largestRss, r.toolMaxRssKiB);
    callsExact = callsExact && r.toolCalls.strayCalls == 0 &&
                 TestSameRecords(r.toolCalls.records, CountImpliedCalls(r.map));
  }
  std::printf("\nTargets:\n");
  if (worstRatio > 0) {
    std::printf("- time on 8192 maps, worst tool/floor %.3f (target 1.03): %s\n", worstRatio,
                worstRatio <= 1.03 ? "met" : "missed");
  }
  if (traced) {
    std::printf("- record calls exactly the implied count, none stray: %s\n",
                callsExact ? "met" : "missed");
  }
  if (smallestRss >= 0 && largestRss > 0) {
    std::printf("- peak RSS 8192 minus 64: %ld KiB (target 64): %s\n", largestRss - smallestRss,
                largestRss - smallestRss <= 64 ? "met" : "missed");
  }
  std::printf("- this process's own anonymous memory, below every child's figure: %ld KiB\n",
              ReadOwnAnonymousKiB());
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = ParseOptions(argc, argv);
  std::vector<CaseResult> results;
  try {
    for (std::uint32_t resolution : options.resolutions) {
      for (MapMix mix : options.mixes) {
        std::fprintf(stderr, "%u %s...\n", resolution, GetMixName(mix));
        results.push_back(MeasureCase(options, resolution, mix));
      }
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "RunBench: %s\n", error.what());
    return 1;
  }
  if (!options.sameBytesAs.empty()) {
    std::printf("%s wrote the tool's output, byte for byte, for every map (not timed).\n\n",
                options.sameBytesAs.back().c_str());
  }
  std::printf(
      "Medians of %d interleaved runs of each program; wall time from fork to reaping the child;\n"
      "tool/floor is the median of the ratios within each pair. MB counts the bytes read and\n"
      "written (10^6 B); records are the new map's records.\n",
      options.pairs);
  PrintTimingTable(results, !options.staticFloor.empty());
  if (options.trace) {
    PrintCallTable(results);
    PrintFixedCalls("Tool, last map", results.back().toolCalls);
    PrintFixedCalls("Floor, last map", results.back().floorCalls);
  }
  PrintMemoryTable(results);
  PrintVerdicts(results, options.trace);
  return 0;
}
