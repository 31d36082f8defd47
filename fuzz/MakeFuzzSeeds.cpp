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

namespace {

using Bytes = std::string;

Bytes EncodeInt32(std::int32_t value) {
  const auto bits = static_cast<std::uint32_t>(value);
  Bytes bytes;
  for (int shift = 0; shift < 32; shift += 8) bytes += static_cast<char>((bits >> shift) & 0xFF);
  return bytes;
}

Bytes MakeHeader(std::int32_t sizeCode, std::int32_t carry, std::int32_t info) {
  const auto carryPlusSix = static_cast<std::int32_t>(static_cast<std::uint32_t>(carry) + 6);
  return EncodeInt32(sizeCode) + EncodeInt32(sizeCode) + EncodeInt32(carryPlusSix) +
         EncodeInt32(carry) + EncodeInt32(info) + EncodeInt32(2) + EncodeInt32(0) + EncodeInt32(-1);
}

Bytes MakePatternBlock(std::uint32_t seed) {
  Bytes block(512, '\0');
  for (std::size_t i = 0; i < block.size(); ++i)
    block[i] = static_cast<char>((seed * 7 + i) & 0xFF);
  return block;
}

// The record kinds a reader meets: the two 4-byte tags, and data records whose
// blocks shrink to a tag on rewriting (all 00, all FF) or stay data, under the
// data tag and under other tags that count as data.
Bytes MakeRecord(std::uint32_t kind, std::uint32_t seed) {
  switch (kind % 8) {
    case 0:
      return EncodeInt32(0);
    case 1:
      return EncodeInt32(1);
    case 2:
      return EncodeInt32(-1) + MakePatternBlock(seed);
    case 3:
      return EncodeInt32(-1) + Bytes(512, '\x00');
    case 4:
      return EncodeInt32(-1) + Bytes(512, '\xFF');
    case 5:
      return EncodeInt32(-1) + Bytes(512, '\x55');
    case 6:
      return EncodeInt32(7) + MakePatternBlock(seed);
    default:
      return EncodeInt32(INT32_MIN) + Bytes(511, '\x00') + '\x01';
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
    const Bytes map = MakeHeader(code, 3 * code, 0) + MakeRecords(side);
    WriteSeed(directory, "map-" + resolution, map);
    if (side > 1) {
      WriteSeed(directory, "map-" + resolution + "-cut",
                MakeHeader(code, 0, 0) + MakeRecord(0, 0) + MakeRecord(2, 1).substr(0, 260));
    }
  }

  const Bytes header128 = MakeHeader(1, 0, 0);
  const Bytes records128 = MakeRecords(2);
  WriteSeed(directory, "map-128-trailing", header128 + records128 + "bytes past the records");
  WriteSeed(directory, "map-128-carry-wraps", MakeHeader(1, 2147483646, 0) + records128);
  WriteSeed(directory, "map-256-every-kind", MakeHeader(2, 5, 0) + MakeRecords(4));

  // Inputs that end inside each kind of record.
  WriteSeed(directory, "cut-header-only", header128);
  WriteSeed(directory, "cut-inside-zero-tag", header128 + EncodeInt32(0).substr(0, 3));
  WriteSeed(directory, "cut-after-full-tag", header128 + EncodeInt32(1));
  WriteSeed(directory, "cut-inside-data-tag", header128 + EncodeInt32(0) + "\xFF\xFF");
  WriteSeed(directory, "cut-after-data-tag", header128 + EncodeInt32(-1));
  WriteSeed(directory, "cut-inside-data", header128 + MakeRecord(6, 9).substr(0, 515));
  WriteSeed(directory, "cut-last-record", header128 + records128.substr(0, records128.size() - 1));
  WriteSeed(directory, "short-31", Bytes(31, '\0'));
  WriteSeed(directory, "empty", "");

  // Headers the conversion refuses: info maps, and resolutions outside
  // 64 .. 8192 (codes giving 32, 16384, 2^31, 0 and 2).
  WriteSeed(directory, "info-map", MakeHeader(1, 0, 3) + records128);
  WriteSeed(directory, "info-negative", MakeHeader(0, 0, -1));
  for (const std::int32_t code : {-1, 8, 25, 26, 27}) {
    WriteSeed(directory, "refused-code-" + std::to_string(code),
              MakeHeader(code, 0, 0) + records128);
  }
  return 0;
}
