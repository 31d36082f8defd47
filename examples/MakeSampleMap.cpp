// Writes examples/sample.map: a 256 x 256 path map (4 x 4 segments) with every
// kind of record, so that a first run shows a real conversion.

#include <cstdint>
#include <fstream>
#include <iostream>
#include <vector>

namespace {

void AppendInt(std::vector<std::uint8_t>& bytes, std::int32_t value) {
  const auto bits = static_cast<std::uint32_t>(value);
  for (int shift = 0; shift < 32; shift += 8)
    bytes.push_back(static_cast<std::uint8_t>(bits >> shift));
}

// A segment crossed by a diagonal wall, one bit per cell, 8 cells a byte.
void AppendDiagonalSegment(std::vector<std::uint8_t>& bytes) {
  AppendInt(bytes, -1);
  for (int row = 0; row < 64; ++row) {
    for (int column = 0; column < 64; column += 8) {
      const int offset = row - column;
      bytes.push_back(static_cast<std::uint8_t>(offset >= 0 && offset < 8 ? 0x80 >> offset : 0));
    }
  }
}

void AppendFilledDataSegment(std::vector<std::uint8_t>& bytes, std::uint8_t value) {
  AppendInt(bytes, -1);
  bytes.insert(bytes.end(), 512, value);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: MakeSampleMap OUTPUT\n";
    return 2;
  }
  std::vector<std::uint8_t> bytes;
  const std::int32_t header[8] = {2, 2, 9, 3, 0, 2, 0, -1};  // 256 x 256, carry 3
  for (std::int32_t field : header) AppendInt(bytes, field);
  // Row by row: open ground (zero records), walls (full records), segments
  // with detail, and two data records that a rewrite shrinks.
  for (int row = 0; row < 4; ++row) {
    for (int column = 0; column < 4; ++column) {
      if (row == column) {
        AppendDiagonalSegment(bytes);
      } else if (row == 0 && column == 3) {
        AppendFilledDataSegment(bytes, 0x00);
      } else if (row == 3 && column == 0) {
        AppendFilledDataSegment(bytes, 0xFF);
      } else {
        AppendInt(bytes, (row + column) % 2);
      }
    }
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return out ? 0 : 1;
}
