#include "BenchMap.h"

#include <cstdio>
#include <stdexcept>

#include "MapBytes.h"

namespace {

constexpr std::uint32_t HeaderSize = 32;
constexpr std::uint32_t TagSize = 4;
constexpr std::uint32_t BodySize = 512;
constexpr std::int32_t CarryValue = 3;

// A fixed generator, so that every run converts the same maps.
std::uint64_t DrawRandom(std::uint64_t& state) {
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

std::int32_t FindSizeCode(std::uint32_t resolution) {
  std::int32_t code = 0;
  while ((64u << code) < resolution) ++code;
  return code;
}

void FlushBytes(std::FILE* file, Bytes& bytes) {
  if (std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) {
    throw std::runtime_error("cannot write a benchmark map");
  }
  bytes.clear();
}

}  // namespace

const char* GetMixName(MapMix mix) {
  switch (mix) {
    case MapMix::Data:
      return "data";
    case MapMix::Filler:
      return "filler";
    case MapMix::Mixed:
      return "mixed";
  }
  return "?";
}

BenchMap WriteBenchMap(const std::string& path, std::uint32_t resolution, MapMix mix) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) throw std::runtime_error("cannot create " + path);
  const std::int32_t code = FindSizeCode(resolution);
  Bytes bytes = HeaderBytes(code, CarryValue, 0);

  const std::uint64_t side = resolution / 64;
  BenchMap map{resolution, side * side, 0, HeaderSize};
  std::uint64_t state =
      0x9E3779B97F4A7C15u ^ (std::uint64_t{resolution} << 8) ^ static_cast<std::uint64_t>(mix);
  for (std::uint64_t record = 0; record < map.inputRecords; ++record) {
    const std::uint64_t kind = mix == MapMix::Data     ? 2
                               : mix == MapMix::Filler ? DrawRandom(state) % 2
                                                       : DrawRandom(state) % 3;
    if (kind < 2) {
      bytes += Int32Bytes(static_cast<std::int32_t>(kind));  // zero or full tag
      map.inputBytes += TagSize;
    } else {
      Bytes block(BodySize, '\0');
      for (char& byte : block) {
        byte = static_cast<char>(static_cast<unsigned char>(DrawRandom(state) >> 32));
      }
      block[0] = 0x5A;  // never a uniform block
      bytes += DataSegment(block).record;
      ++map.dataRecords;
      map.inputBytes += TagSize + BodySize;
    }
    if (bytes.size() >= 1 << 16) FlushBytes(file, bytes);
  }
  FlushBytes(file, bytes);
  if (std::fclose(file) != 0) throw std::runtime_error("cannot write " + path);
  return map;
}

RecordCalls CountImpliedCalls(const BenchMap& map) {
  return RecordCalls{map.inputRecords, map.dataRecords, CountOutputRecords(map), map.dataRecords};
}

std::uint64_t CountOutputRecords(const BenchMap& map) {
  return 4 * map.inputRecords;
}

std::uint64_t CountOutputBytes(const BenchMap& map) {
  return HeaderSize + CountOutputRecords(map) * TagSize + map.dataRecords * BodySize;
}
