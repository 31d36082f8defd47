// The loop that writes a standard output line on Windows (WriteWholeLine),
// in-process, with writers that move less than they are handed: Wine moves a
// whole write or none of it into every standard output a test can give the
// program (its pipes, files and consoles), so only here is a line cut.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Platform-win32.h"

namespace {

TEST(WindowsLineWriteTest, APartlyWrittenLineIsHandedOverUntilItIsWhole) {
  const std::string line = "New number of segments: 4 x 4\r\n";
  const struct {
    const char* name;
    std::vector<DWORD> moves;  // what each write moves; a failure past the end
    DWORD failure;
    std::string error;  // the IoError's message, empty for a whole line
  } cases[] = {
      {"at once", {static_cast<DWORD>(line.size())}, 0, ""},
      {"cut once", {20, static_cast<DWORD>(line.size()) - 20}, 0, ""},
      {"a byte at a time", std::vector<DWORD>(line.size(), 1), 0, ""},
      {"cut, then nothing moves", {20, 0}, 0, "I/O error 101"},
      {"cut, then a failure", {20}, ERROR_NO_DATA, "I/O error 232"},
      {"cut, then a closed handle", {20}, ERROR_INVALID_HANDLE, "I/O error 105"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string shown;
    std::size_t calls = 0;
    const auto write = [&](const char* data, DWORD count, DWORD& moved) {
      if (calls == c.moves.size()) {
        SetLastError(c.failure);
        return false;
      }
      moved = std::min(count, c.moves[calls++]);
      shown.append(data, moved);
      return true;
    };
    std::string error;
    try {
      WriteWholeLine(line, write);
    } catch (const IoError& raised) {
      error = raised.Message();
    }
    EXPECT_EQ(error, c.error);
    if (c.error.empty()) {
      EXPECT_EQ(shown, line);
    }
    EXPECT_EQ(shown, line.substr(0, shown.size()));
  }
}

}  // namespace
