#pragma once

// Doubling a path map: the old segments in the middle of a grid twice as wide,
// filler segments around them.

#include <string>

#include "Platform.h"

FileHandle OpenMapForReading(const std::string& path);
FileHandle CreateMapForWriting(const std::string& path);

// Writes the doubled map of inputPath to outputPath and reports both sizes on
// the console. Raises Exception on any failure; the output keeps what was
// written up to it.
void ExpandPathMap(const std::string& inputPath, const std::string& outputPath);
