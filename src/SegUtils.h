#pragma once

// The path map file format: a 32-byte header, then the map's segments as
// tagged records in row order. These operations move the bytes of one header
// or one record on an open file and raise Exception on a short transfer.
//
// WriteMapHeader (the output, when the header is not written whole) and
// ReadSegment (the input, when a data record is cut) close the file they were
// handed before raising, on purpose; every other short transfer leaves it
// open. The conversion closes nothing after these errors and the program ends
// at once, which releases what is still open. SegFileTest holds both as they
// are.

#include <cstdint>

#include "Platform.h"

constexpr std::int32_t SegZeroTag = 0;   // the segment is all 00, no bytes follow
constexpr std::int32_t SegFullTag = 1;   // the segment is all FF, no bytes follow
constexpr std::int32_t SegDataTag = -1;  // the segment's 512 bytes follow

constexpr std::uint32_t SegHeaderSize = 32;
constexpr std::uint32_t SegTagSize = 4;
constexpr std::uint32_t SegBlockSize = 512;
constexpr std::uint32_t SegCellsPerSide = 64;

// The header's eight 32-bit little-endian fields, in file order.
struct PathMapHeader {
  std::int32_t sizeCode;
  std::int32_t sizeCodeCopy;
  std::int32_t carryPlusSix;
  std::int32_t carryValue;
  std::int32_t infoFlag;
  std::int32_t two;
  std::int32_t zero;
  std::int32_t minusOne;
};
static_assert(sizeof(PathMapHeader) == SegHeaderSize, "the header is 32 bytes");

// One segment: a bit for each of its 64 x 64 cells.
struct SegmentBlock {
  std::uint8_t bytes[SegBlockSize];
};
static_assert(sizeof(SegmentBlock) == SegBlockSize, "a segment is 512 bytes");

// What a header read hands back.
struct MapHeaderFields {
  std::uint32_t resolution;
  std::int32_t carryValue;
  std::int32_t infoFlag;
};

std::uint32_t ResolutionToSizeCode(std::uint32_t resolution);
std::uint32_t SizeCodeToResolution(std::int32_t sizeCode);

// The tag WriteSegment gives a block: zero, full or data.
std::int32_t ChooseSegmentTag(const SegmentBlock& block);

MapHeaderFields ReadMapHeader(FileHandle file);
void WriteMapHeader(FileHandle file, std::uint32_t resolution, std::int32_t carry,
                    std::int32_t info);

void ReadSegment(FileHandle file, SegmentBlock& block);
void WriteSegment(FileHandle file, const SegmentBlock& block);
void WriteSegmentTag(FileHandle file, const SegmentBlock& block, std::int32_t tag);

// The message of a write that came up short, also where the system reports
// the failure only once the file is closed.
extern const char* const SegWriteErrorMessage;
