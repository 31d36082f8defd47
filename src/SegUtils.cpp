#include "SegUtils.h"

#include <cstring>

#include "Exception.h"

const char* const SegWriteErrorMessage = "Error writing file";

namespace {

const char* const ReadErrorMessage = "Error reading file";

// The file's integers are little-endian whatever the host's byte order.
void StoreLittleEndian(std::uint8_t* bytes, std::int32_t value) {
  const auto bits = static_cast<std::uint32_t>(value);
  bytes[0] = static_cast<std::uint8_t>(bits);
  bytes[1] = static_cast<std::uint8_t>(bits >> 8);
  bytes[2] = static_cast<std::uint8_t>(bits >> 16);
  bytes[3] = static_cast<std::uint8_t>(bits >> 24);
}

std::int32_t LoadLittleEndian(const std::uint8_t* bytes) {
  const std::uint32_t bits = std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 |
                             std::uint32_t{bytes[2]} << 16 | std::uint32_t{bytes[3]} << 24;
  return static_cast<std::int32_t>(bits);
}

std::uint64_t LoadWord(const SegmentBlock& block, std::uint32_t offset) {
  std::uint64_t word;
  std::memcpy(&word, block.bytes + offset, sizeof word);
  return word;
}

}  // namespace

std::uint32_t ResolutionToSizeCode(std::uint32_t resolution) {
  std::uint32_t segments = resolution >> 6;
  for (std::uint32_t code = 0; code <= 8; ++code) {
    if (segments <= 1) return code;
    segments >>= 1;
  }
  return 0;
}

std::uint32_t SizeCodeToResolution(std::int32_t sizeCode) {
  const std::uint32_t shift = (static_cast<std::uint32_t>(sizeCode) + 5) & 31;
  return std::uint32_t{2} << shift;
}

std::int32_t ChooseSegmentTag(const SegmentBlock& block) {
  // A block sums to 0 or to 512 x 255 exactly when every byte is 00 or every
  // byte is FF, so testing words picks the same tag as adding bytes. Most data
  // blocks tell by their first word; the rest take one pass without branches,
  // which the compiler turns into vector code.
  constexpr std::uint64_t allOnes = ~std::uint64_t{0};
  const std::uint64_t first = LoadWord(block, 0);
  if (first != 0 && first != allOnes) return SegDataTag;
  std::uint64_t anySet = 0;
  std::uint64_t allSet = allOnes;
  for (std::uint32_t offset = 0; offset < SegBlockSize; offset += sizeof first) {
    const std::uint64_t word = LoadWord(block, offset);
    anySet |= word;
    allSet &= word;
  }
  if (anySet == 0) return SegZeroTag;
  if (allSet == allOnes) return SegFullTag;
  return SegDataTag;
}

MapHeaderFields ReadMapHeader(FileHandle file) {
  std::uint8_t bytes[SegHeaderSize];
  if (ReadFileBytes(file, bytes, SegHeaderSize) != SegHeaderSize) throw Exception(ReadErrorMessage);
  return MapHeaderFields{SizeCodeToResolution(LoadLittleEndian(bytes)),
                         LoadLittleEndian(bytes + 12), LoadLittleEndian(bytes + 16)};
}

void WriteMapHeader(FileHandle file, std::uint32_t resolution, std::int32_t carry,
                    std::int32_t info) {
  const auto sizeCode = static_cast<std::int32_t>(ResolutionToSizeCode(resolution));
  const PathMapHeader header{sizeCode,
                             sizeCode,
                             static_cast<std::int32_t>(static_cast<std::uint32_t>(carry) + 6),
                             info == 0 ? carry : 1,
                             info,
                             2,
                             0,
                             -1};
  std::uint8_t bytes[SegHeaderSize];
  StoreLittleEndian(bytes + 0, header.sizeCode);
  StoreLittleEndian(bytes + 4, header.sizeCodeCopy);
  StoreLittleEndian(bytes + 8, header.carryPlusSix);
  StoreLittleEndian(bytes + 12, header.carryValue);
  StoreLittleEndian(bytes + 16, header.infoFlag);
  StoreLittleEndian(bytes + 20, header.two);
  StoreLittleEndian(bytes + 24, header.zero);
  StoreLittleEndian(bytes + 28, header.minusOne);
  if (WriteFileBytes(file, bytes, SegHeaderSize) != SegHeaderSize) {
    // Deliberate, and only here among the writes: see SegUtils.h.
    CloseFile(file);
    throw Exception(SegWriteErrorMessage);
  }
}

void ReadSegment(FileHandle file, SegmentBlock& block) {
  std::uint8_t tagBytes[SegTagSize];
  if (ReadFileBytes(file, tagBytes, SegTagSize) != SegTagSize) throw Exception(ReadErrorMessage);
  const std::int32_t tag = LoadLittleEndian(tagBytes);
  if (tag == SegZeroTag) {
    std::memset(block.bytes, 0x00, SegBlockSize);
  } else if (tag == SegFullTag) {
    std::memset(block.bytes, 0xFF, SegBlockSize);
  } else if (ReadFileBytes(file, block.bytes, SegBlockSize) != SegBlockSize) {
    // Deliberate, and only here among the reads: see SegUtils.h.
    CloseFile(file);
    throw Exception(ReadErrorMessage);
  }
}

void WriteSegment(FileHandle file, const SegmentBlock& block) {
  WriteSegmentTag(file, block, ChooseSegmentTag(block));
}

void WriteSegmentTag(FileHandle file, const SegmentBlock& block, std::int32_t tag) {
  std::uint8_t tagBytes[SegTagSize];
  StoreLittleEndian(tagBytes, tag);
  if (WriteFileBytes(file, tagBytes, SegTagSize) != SegTagSize)
    throw Exception(SegWriteErrorMessage);
  if (tag == SegDataTag && WriteFileBytes(file, block.bytes, SegBlockSize) != SegBlockSize) {
    throw Exception(SegWriteErrorMessage);
  }
}
