#include "MapConversion.h"

#include <cstdint>

#include "Exception.h"
#include "SegUtils.h"

namespace {

// Below 64 a map has no segment; above 8192 the doubled resolution has no size
// code of its own.
constexpr std::uint32_t MinResolution = 64;
constexpr std::uint32_t MaxResolution = 8192;

const char* const CreateErrorPrefix = "Error creating file: ";

void WriteSizeLine(const char* label, std::uint32_t value) {
  const std::string number = std::to_string(value);
  WriteConsoleLine(label + number + " x " + number);
}

void WriteDoubledGrid(FileHandle input, FileHandle output, std::uint32_t segmentsPerSide) {
  // The old grid fills rows and columns lo+1 .. hi.
  const std::uint32_t newSegmentsPerSide = 2 * segmentsPerSide;
  const std::uint32_t lo = GetOldGridOffset(segmentsPerSide);
  const std::uint32_t hi = lo + segmentsPerSide;
  SegmentBlock block;  // filled by each read before it is written
  for (std::uint32_t row = 1; row <= newSegmentsPerSide; ++row) {
    const bool rowInWindow = lo < row && row <= hi;
    for (std::uint32_t column = 1; column <= newSegmentsPerSide; ++column) {
      if (rowInWindow && lo < column && column <= hi) {
        ReadSegment(input, block);
        WriteSegment(output, block);
      } else {
        WriteSegmentTag(output, block, SegFullTag);
      }
    }
  }
}

}  // namespace

std::uint32_t GetOldGridOffset(std::uint32_t segmentsPerSide) {
  return segmentsPerSide / 2;
}

std::uint32_t GetLargestInputSize() {
  const std::uint32_t segmentsPerSide = MaxResolution / SegCellsPerSide;
  return SegHeaderSize + segmentsPerSide * segmentsPerSide * (SegTagSize + SegBlockSize);
}

std::uint32_t GetLargestOutputSegmentsPerSide() {
  return 2 * MaxResolution / SegCellsPerSide;
}

FileHandle OpenMapForReading(const std::string& path) {
  const FileHandle file = OpenFileHeld(path);
  if (file == InvalidFileHandle) throw Exception("Error opening file: " + path);
  return file;
}

FileHandle CreateMapForWriting(const std::string& path) {
  const FileHandle file = ReplaceFileHeld(path);
  if (file == InvalidFileHandle) throw Exception(CreateErrorPrefix + path);
  return file;
}

void CloseWrittenMap(FileHandle file, const std::string& path) {
  switch (PlaceNewFile(file)) {
    case Placement::Placed:
      return;
    case Placement::WriteFailed:
      throw Exception(SegWriteErrorMessage);
    case Placement::NameRefused:
      throw Exception(CreateErrorPrefix + path);
  }
}

void ExpandPathMap(const std::string& inputPath, const std::string& outputPath) {
  const FileHandle input = OpenMapForReading(inputPath);
  const FileHandle output = CreateMapForWriting(outputPath);
  const MapHeaderFields header = ReadMapHeader(input);
  // A map refused here leaves its empty output under the name.
  if (header.infoFlag != 0) {
    PlaceNewFile(output);
    CloseFile(input);
    throw Exception("Info maps not supported yet.");
  }
  const std::uint32_t resolution = header.resolution;
  if (resolution < MinResolution || resolution > MaxResolution) {
    PlaceNewFile(output);
    CloseFile(input);
    throw Exception("Map resolution not supported: " + std::to_string(resolution));
  }
  const std::uint32_t segmentsPerSide = resolution / SegCellsPerSide;

  WriteSizeLine("Current map resolution: ", resolution);
  WriteSizeLine("Current number of segments: ", segmentsPerSide);
  WriteSizeLine("New map resolution: ", 2 * resolution);
  WriteSizeLine("New number of segments: ", 2 * segmentsPerSide);

  WriteMapHeader(output, 2 * resolution, header.carryValue, header.infoFlag);
  WriteDoubledGrid(input, output, segmentsPerSide);
  CloseWrittenMap(output, outputPath);
  CloseFile(input);
}
