// The web page's entry points, called from its worker script: the console
// program's run on two files of the in-memory file system, and the kinds of a
// map's segments for the picture.

#include <cstdint>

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
int GorvaleConvert(const char* inputPath, const char* outputPath) {
  char programName[] = "gorvale";
  char* argv[] = {programName, const_cast<char*>(inputPath), const_cast<char*>(outputPath),
                  nullptr};
  StartPlatform(3, argv);
  return RunProgram();
}

// Writes the kind of each segment of the map, by content, row by row into
// kinds and gives the segments per side; 0 when the map cannot be read whole
// or has more segments than capacity.
std::uint32_t GorvaleDescribeMap(const char* path, std::uint8_t* kinds, std::uint32_t capacity) {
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

// Where ExpandPathMap puts the old grid in the new one: rows and columns
// offset + 1 to offset + N. A map of one segment keeps it at row 1, column 1.
std::uint32_t GorvaleOldGridOffset(std::uint32_t oldSegmentsPerSide) {
  return oldSegmentsPerSide / 2;
}
}
