#pragma once

// The bytes of path maps built by hand, for the tests, the fuzzer's seeds, the
// browser tests' maps and the benchmark's maps. No GoogleTest here.

#include <cstdint>
#include <string>
#include <vector>

// Raw file contents; a string compares and prints well in assertions.
using Bytes = std::string;

Bytes Int32Bytes(std::int32_t value);
Bytes HeaderBytes(std::int32_t sizeCode, std::int32_t carry, std::int32_t info);
Bytes Block(unsigned char fill);
// A block whose bytes count up from seed, so that no two places look alike.
Bytes PatternBlock(unsigned char seed);

// One input segment: its record as stored, and the record a rewrite gives.
struct Segment {
  Bytes record;
  Bytes rewritten;
};
Segment ZeroSegment();
Segment FullSegment();
Segment DataSegment(const Bytes& block);
Segment TaggedSegment(std::int32_t tag, const Bytes& block);
// Segments of every kind, a different one at each of the count places.
std::vector<Segment> MixedSegments(std::uint32_t count);

Bytes MapBytes(const Bytes& header, const std::vector<Segment>& segments);
// What doubling a map of segmentsPerSide x segmentsPerSide gives.
Bytes ExpandedMapBytes(std::int32_t sizeCode, std::int32_t carry, std::uint32_t segmentsPerSide,
                       const std::vector<Segment>& segments);
