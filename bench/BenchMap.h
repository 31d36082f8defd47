#pragma once

// The maps the benchmark converts: every resolution the tool takes, in three
// mixes of records, written with canonical tags so that a plain copy of each
// record moves the same bytes as the tool's conversion.

#include <cstdint>
#include <string>

enum class MapMix { Data, Filler, Mixed };

struct BenchMap {
  std::uint32_t resolution;
  std::uint64_t inputRecords;  // N x N
  std::uint64_t dataRecords;   // those with a 512-byte body
  std::uint64_t inputBytes;
};

// The system calls the conversion of a map needs on its two files after the
// headers, one kind of transfer each.
struct RecordCalls {
  std::uint64_t tagReads;    // read of 4
  std::uint64_t bodyReads;   // read of 512
  std::uint64_t tagWrites;   // write of 4
  std::uint64_t bodyWrites;  // write of 512
};

const char* GetMixName(MapMix mix);

// Data bodies are random and never all 00 or all FF, so none shrinks on the
// way through and the tool writes back every record as it was read.
BenchMap WriteBenchMap(const std::string& path, std::uint32_t resolution, MapMix mix);

// One tag read per old record and one body read per data record; one tag
// write per new record (old ones and the 3 N x N fillers) and one body write
// per data record.
RecordCalls CountImpliedCalls(const BenchMap& map);

std::uint64_t CountOutputRecords(const BenchMap& map);
std::uint64_t CountOutputBytes(const BenchMap& map);
