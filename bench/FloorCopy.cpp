// The floor under the transfer rule: the system calls a doubling has to make
// and nothing else. It opens both files, copies the header with the size code
// raised by one, and then walks the doubled grid, copying each old record as
// it is (tag, and body for a data tag) and writing a full tag for each filler.
// No tag choice, no messages, no checks beyond the transfer results.
//
// For the benchmark's maps, whose records are already canonical, this writes
// the same bytes with the same calls as the tool.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>

namespace {

bool ReadExactly(int file, void* buffer, std::size_t count) {
  return read(file, buffer, count) == static_cast<ssize_t>(count);
}

bool WriteExactly(int file, const void* buffer, std::size_t count) {
  return write(file, buffer, count) == static_cast<ssize_t>(count);
}

bool CopyDoubledGrid(int input, int output, std::uint32_t side) {
  static const unsigned char fullTag[4] = {1, 0, 0, 0};
  unsigned char tag[4];
  unsigned char body[512];
  const std::uint32_t lo = side / 2;
  const std::uint32_t hi = 3 * side / 2;
  for (std::uint32_t row = 1; row <= 2 * side; ++row) {
    const bool rowInWindow = lo < row && row <= hi;
    for (std::uint32_t column = 1; column <= 2 * side; ++column) {
      if (!rowInWindow || column <= lo || column > hi) {
        if (!WriteExactly(output, fullTag, sizeof fullTag)) return false;
        continue;
      }
      if (!ReadExactly(input, tag, sizeof tag)) return false;
      const bool hasBody = (tag[1] | tag[2] | tag[3]) != 0 || tag[0] > 1;  // neither 0 nor 1
      if (hasBody && !ReadExactly(input, body, sizeof body)) return false;
      if (!WriteExactly(output, tag, sizeof tag)) return false;
      if (hasBody && !WriteExactly(output, body, sizeof body)) return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const int input = open(argv[1], O_RDONLY | O_CLOEXEC);
  if (input == -1) return 1;
  const int output = open(argv[2], O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (output == -1) return 1;
  unsigned char header[32];
  if (!ReadExactly(input, header, sizeof header)) return 1;
  const std::uint32_t side = std::uint32_t{1} << (header[0] & 7);
  ++header[0];
  ++header[4];
  if (!WriteExactly(output, header, sizeof header)) return 1;
  if (!CopyDoubledGrid(input, output, side)) return 1;
  close(output);
  close(input);
  return 0;
}
