// The web page's entry points, called from its worker script (web/worker.js):
// the console program's run on two files of the in-memory file system, the
// kinds of a map's segments for the picture, the figures the worker sizes its
// reads and buffers by, and the device-name rule its save names keep to. EMSCRIPTEN_KEEPALIVE
// exports each of them from the module, so that this file is the one list of what the worker may
// call.

#include <emscripten.h>

#include <cstdint>

#include "DeviceNames.h"
#include "Driver.h"
#include "Exception.h"
#include "MapConversion.h"
#include "Platform.h"
#include "SegUtils.h"

namespace {

// The kinds the picture tells apart.
constexpr std::uint8_t ZeroKind = 0;
constexpr std::uint8_t FullKind = 1;
constexpr std::uint8_t DataKind = 2;

std::uint8_t ChooseKind(const SegmentBlock& block) {
  const std::int32_t tag = ChooseSegmentTag(block);
  if (tag == SegZeroTag) return ZeroKind;
  if (tag == SegFullTag) return FullKind;
  return DataKind;
}

}  // namespace

extern "C" {

// Runs the program as "gorvale inputPath outputPath" and gives its exit code.
// The console lines reach the page while they are written.
EMSCRIPTEN_KEEPALIVE int GorvaleConvert(const char* inputPath, const char* outputPath) {
  char programName[] = "gorvale";
  char* argv[] = {programName, const_cast<char*>(inputPath), const_cast<char*>(outputPath),
                  nullptr};
  StartPlatform(3, argv);
  return RunProgram();
}

// Writes the kind of each segment of the map, by content, row by row into
// kinds and gives the segments per side; 0 when the map cannot be read whole
// or has more segments than capacity.
EMSCRIPTEN_KEEPALIVE std::uint32_t GorvaleDescribeMap(const char* path, std::uint8_t* kinds,
                                                      std::uint32_t capacity) {
  try {
    const FileHandle file = OpenMapForReading(path);
    const std::uint32_t segmentsPerSide = ReadMapHeader(file).resolution / SegCellsPerSide;
    const std::uint64_t count = std::uint64_t{segmentsPerSide} * segmentsPerSide;
    if (count > capacity) {
      CloseFile(file);
      return 0;
    }
    SegmentBlock block;
    for (std::uint64_t i = 0; i < count; ++i) {
      ReadSegment(file, block);
      kinds[i] = ChooseKind(block);
    }
    CloseFile(file);
    return segmentsPerSide;
  } catch (const Exception&) {
    return 0;
  }
}

// Where the old grid lies in the new one: rows and columns offset + 1 to
// offset + oldSegmentsPerSide.
EMSCRIPTEN_KEEPALIVE std::uint32_t GorvaleOldGridOffset(std::uint32_t oldSegmentsPerSide) {
  return GetOldGridOffset(oldSegmentsPerSide);
}

// How much of a file the worker hands to a conversion: what lies past it is
// never read, so a file of any size converts in the time of this much.
EMSCRIPTEN_KEEPALIVE std::uint32_t GorvaleReadLimit() {
  return GetLargestInputSize();
}

// The most segments GorvaleDescribeMap can be asked to describe: those of the
// largest doubled map.
EMSCRIPTEN_KEEPALIVE std::uint32_t GorvaleKindsCapacity() {
  const std::uint32_t side = GetLargestOutputSegmentsPerSide();
  return side * side;
}

// How long a map's header is: a file shorter than this ends inside it.
EMSCRIPTEN_KEEPALIVE std::uint32_t GorvaleHeaderSize() {
  return SegHeaderSize;
}

// 1 when Windows would open a device for a file of this name (UTF-8): the
// page never saves under such a name, on any system, since the file may be
// copied to Windows later.
EMSCRIPTEN_KEEPALIVE int GorvaleTestDeviceBaseName(const char* fileName) {
  return TestDeviceBaseName(fileName) ? 1 : 0;
}
}
