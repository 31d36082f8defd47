#pragma once

// Doubling a path map: the old segments in the middle of a grid twice as wide,
// filler segments around them.

#include <cstdint>
#include <string>

#include "Platform.h"

FileHandle OpenMapForReading(const std::string& path);
FileHandle CreateMapForWriting(const std::string& path);

// Gives a written map its name (PlaceNewFile); raises the failed write, or
// the name that could not be given, as Exception.
void CloseWrittenMap(FileHandle file, const std::string& path);

// Writes the doubled map of inputPath to outputPath and reports both sizes on
// the console. Raises Exception on any failure. The map is written beside any
// old output and takes its name once written; a failure that ends the run
// before that leaves what was written under the name when the run ends,
// unless a write of it failed, which keeps the old output (ExitProgram).
void ExpandPathMap(const std::string& inputPath, const std::string& outputPath);

// Where ExpandPathMap puts the old grid in the doubled one: rows and columns
// offset + 1 to offset + segmentsPerSide. A map of one segment keeps it at
// row 1, column 1 rather than leaving it out.
std::uint32_t GetOldGridOffset(std::uint32_t segmentsPerSide);

// The most a conversion ever reads of its input: the header and the records
// of the largest map it converts, each at its longest. Bytes past this are
// never looked at.
std::uint32_t GetLargestInputSize();

// Segments per side of the largest doubled map.
std::uint32_t GetLargestOutputSegmentsPerSide();
