// Writes the fuzzer's seed corpus into the directory it is given: a map of
// every resolution class with records of every kind, maps cut inside each kind
// of record, and headers that are refused. The build runs it, so no binary
// seed is kept in the tree.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "MapBytes.h"

namespace {

// The record kinds a reader meets: the two 4-byte tags, and data records whose
// blocks shrink to a tag on rewriting (all 00, all FF) or stay data, under the
// data tag and under other tags that count as data.
Bytes MakeRecord(std::uint32_t kind, std::uint32_t seed) {
  switch (kind % 8) {
    case 0:
      return Int32Bytes(0);
    case 1:
      return Int32Bytes(1);
    case 2:
      return Int32Bytes(-1) + PatternBlock(static_cast<unsigned char>(seed));
    case 3:
      return Int32Bytes(-1) + Block(0x00);
    case 4:
      return Int32Bytes(-1) + Block(0xFF);
    case 5:
      return Int32Bytes(-1) + Block(0x55);
    case 6:
      return Int32Bytes(7) + PatternBlock(static_cast<unsigned char>(seed));
    default:
      return Int32Bytes(INT32_MIN) + Bytes(511, '\x00') + '\x01';
  }
}

// All N^2 records of a map. Past the first few, only 4-byte records, so that
// the large classes stay small seeds.
Bytes MakeRecords(std::uint32_t segmentsPerSide) {
  Bytes records;
  const std::uint32_t count = segmentsPerSide * segmentsPerSide;
  for (std::uint32_t i = 0; i < count; ++i) records += MakeRecord(i < 24 ? i : i % 2, i);
  return records;
}

void WriteSeed(const std::filesystem::path& directory, const std::string& name,
               const Bytes& bytes) {
  std::ofstream out(directory / name, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    std::cerr << "cannot write " << (directory / name) << "\n";
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: MakeFuzzSeeds <directory>\n";
    return 2;
  }
  const std::filesystem::path directory = argv[1];
  std::filesystem::create_directories(directory);

  // Every size class from 64 to 8192, complete, and cut halfway inside a
  // data record.
  for (std::int32_t code = 0; code <= 7; ++code) {
    const std::uint32_t side = std::uint32_t{1} << code;
    const std::string resolution = std::to_string(64u << code);
    const Bytes map = HeaderBytes(code, 3 * code, 0) + MakeRecords(side);
    WriteSeed(directory, "map-" + resolution, map);
    if (side > 1) {
      WriteSeed(directory, "map-" + resolution + "-cut",
                HeaderBytes(code, 0, 0) + MakeRecord(0, 0) + MakeRecord(2, 1).substr(0, 260));
    }
  }

  const Bytes header128 = HeaderBytes(1, 0, 0);
  const Bytes records128 = MakeRecords(2);
  WriteSeed(directory, "map-128-trailing", header128 + records128 + "bytes past the records");
  WriteSeed(directory, "map-128-carry-wraps", HeaderBytes(1, 2147483646, 0) + records128);
  WriteSeed(directory, "map-256-every-kind", HeaderBytes(2, 5, 0) + MakeRecords(4));

  // Inputs that end inside each kind of record.
  WriteSeed(directory, "cut-header-only", header128);
  WriteSeed(directory, "cut-inside-zero-tag", header128 + Int32Bytes(0).substr(0, 3));
  WriteSeed(directory, "cut-after-full-tag", header128 + Int32Bytes(1));
  WriteSeed(directory, "cut-inside-data-tag", header128 + Int32Bytes(0) + "\xFF\xFF");
  WriteSeed(directory, "cut-after-data-tag", header128 + Int32Bytes(-1));
  WriteSeed(directory, "cut-inside-data", header128 + MakeRecord(6, 9).substr(0, 515));
  WriteSeed(directory, "cut-last-record", header128 + records128.substr(0, records128.size() - 1));
  WriteSeed(directory, "short-31", Bytes(31, '\0'));
  WriteSeed(directory, "empty", "");

  // Headers the conversion refuses: info maps, and resolutions outside
  // 64 .. 8192 (codes giving 32, 16384, 2^31, 0 and 2).
  WriteSeed(directory, "info-map", HeaderBytes(1, 0, 3) + records128);
  WriteSeed(directory, "info-negative", HeaderBytes(0, 0, -1));
  for (const std::int32_t code : {-1, 8, 25, 26, 27}) {
    WriteSeed(directory, "refused-code-" + std::to_string(code),
              HeaderBytes(code, 0, 0) + records128);
  }
  return 0;
}
