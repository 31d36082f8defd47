// Writes the input maps of the browser tests (web/tests) into a directory:
// maps of 64, 2048 and 8192 with every kind of record, an 8192 map of data
// records with random bodies for timing, an info map, a map cut inside a data
// record, a file of 31 bytes, a header of too large a resolution and a text
// file.

#include <cstdint>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "MapBytes.h"

namespace {

bool WriteBytes(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

std::vector<Segment> RandomSegments(std::uint32_t count) {
  std::mt19937 random(20240611);
  std::vector<Segment> segments;
  for (std::uint32_t i = 0; i < count; ++i) {
    Bytes block(512, '\0');
    for (char& byte : block) byte = static_cast<char>(random() & 0xFF);
    segments.push_back(DataSegment(block));
  }
  return segments;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: MakeWebTestMaps DIRECTORY\n";
    return 2;
  }
  const std::string directory = std::string(argv[1]) + "/";
  const Bytes mixed256 = MapBytes(HeaderBytes(2, 3, 0), MixedSegments(16));
  const struct {
    const char* name;
    Bytes bytes;
  } maps[] = {
      {"mixed-64.map", MapBytes(HeaderBytes(0, 3, 0), MixedSegments(1))},
      {"mixed-2048.map", MapBytes(HeaderBytes(5, 3, 0), MixedSegments(32 * 32))},
      {"mixed-8192.map", MapBytes(HeaderBytes(7, 3, 0), MixedSegments(128 * 128))},
      {"random-8192.map", MapBytes(HeaderBytes(7, 3, 0), RandomSegments(128 * 128))},
      {"info.map", MapBytes(HeaderBytes(2, 3, 1), MixedSegments(16))},
      // Cut 100 bytes into the first record's data.
      {"cut.map", mixed256.substr(0, 32 + 4 + 100)},
      {"short-31.map", mixed256.substr(0, 31)},
      // A header asking for 16384, twice the largest there is.
      {"huge-resolution.map", HeaderBytes(8, 3, 0)},
      {"text.map", "This is a text file, not a path map.\r\nIt holds a few lines of words.\r\n"},
  };
  for (const auto& map : maps) {
    if (!WriteBytes(directory + map.name, map.bytes)) {
      std::cerr << "MakeWebTestMaps: cannot write " << directory << map.name << "\n";
      return 1;
    }
  }
  return 0;
}
