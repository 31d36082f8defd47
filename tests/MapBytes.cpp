/*
 * Builds path maps as byte strings, each beside the bytes that doubling it should give. The
 * segment makers pair a stored record with its rewritten form; MapBytes joins the stored side
 * behind a header, and ExpandedMapBytes joins the rewritten side. Nothing here keeps state, so
 * equal arguments give equal bytes.
 */
#include "MapBytes.h"

// Lowest byte first, whatever the host's own order: 258 gives 02 01 00 00.
Bytes Int32Bytes(std::int32_t value) {
  const auto bits = static_cast<std::uint32_t>(value);
  Bytes bytes;
  for (int shift = 0; shift < 32; shift += 8) bytes += static_cast<char>((bits >> shift) & 0xFF);
  return bytes;
}

Bytes HeaderBytes(std::int32_t sizeCode, std::int32_t carry, std::int32_t info) {
  // Added as unsigned, since a carry near the top of the range would overflow a signed sum.
  const auto carryPlusSix = static_cast<std::int32_t>(static_cast<std::uint32_t>(carry) + 6);
  return Int32Bytes(sizeCode) + Int32Bytes(sizeCode) + Int32Bytes(carryPlusSix) +
         Int32Bytes(info == 0 ? carry : 1) + Int32Bytes(info) + Int32Bytes(2) + Int32Bytes(0) +
         Int32Bytes(-1);
}

Bytes Block(unsigned char fill) {
  return Bytes(512, static_cast<char>(fill));
}

Bytes PatternBlock(unsigned char seed) {
  Bytes block(512, '\0');
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((seed + i) & 0xFF);
  return block;
}

Segment ZeroSegment() {
  return {Int32Bytes(0), Int32Bytes(0)};
}
Segment FullSegment() {
  return {Int32Bytes(1), Int32Bytes(1)};
}

// A block of one value, 0x00 or 0xFF, shrinks to a bare 0 or 1 in the rewritten record. Other data
// is kept, but its tag becomes -1, whatever it was.
Segment TaggedSegment(std::int32_t tag, const Bytes& block) {
  if (block == Block(0x00)) return {Int32Bytes(tag) + block, Int32Bytes(0)};
  if (block == Block(0xFF)) return {Int32Bytes(tag) + block, Int32Bytes(1)};
  return {Int32Bytes(tag) + block, Int32Bytes(-1) + block};
}

Segment DataSegment(const Bytes& block) {
  return TaggedSegment(-1, block);
}

std::vector<Segment> MixedSegments(std::uint32_t count) {
  std::vector<Segment> segments;
  for (std::uint32_t i = 0; i < count; ++i) {
    switch (i % 6) {
      case 0:
        segments.push_back(DataSegment(PatternBlock(static_cast<unsigned char>(i))));
        break;
      case 1:
        segments.push_back(ZeroSegment());
        break;
      case 2:
        segments.push_back(FullSegment());
        break;
      case 3:
        segments.push_back(DataSegment(Block(0x00)));
        break;
      case 4:
        segments.push_back(DataSegment(Block(0xFF)));
        break;
      default:
        segments.push_back(TaggedSegment(7, PatternBlock(static_cast<unsigned char>(3 * i))));
    }
  }
  return segments;
}

Bytes MapBytes(const Bytes& header, const std::vector<Segment>& segments) {
  Bytes bytes = header;
  for (const Segment& segment : segments) bytes += segment.record;
  return bytes;
}

Bytes ExpandedMapBytes(std::int32_t sizeCode, std::int32_t carry, std::uint32_t segmentsPerSide,
                       const std::vector<Segment>& segments) {
  const std::uint32_t side = 2 * segmentsPerSide;
  const std::uint32_t offset = segmentsPerSide / 2;  // width of the filler band
  // With 16 segments a side the grid is 32 wide and the band 8, so index 17 lands at row 9, column
  // 9, which is place 297. Places no segment takes keep the bare 1.
  std::vector<Bytes> grid(side * side, Int32Bytes(1));
  for (std::uint32_t index = 0; index < segmentsPerSide * segmentsPerSide; ++index) {
    const std::uint32_t row = offset + index / segmentsPerSide;
    const std::uint32_t column = offset + index % segmentsPerSide;
    // at() throws if there are fewer than segmentsPerSide squared segments.
    grid[row * side + column] = segments.at(index).rewritten;
  }
  Bytes bytes = HeaderBytes(sizeCode + 1, carry, 0);
  for (const Bytes& record : grid) bytes += record;
  return bytes;
}
