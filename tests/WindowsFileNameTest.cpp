// The platform layer's file functions called in-process with names the
// command line cannot give: bytes that are no WTF-8 reach no file, not even
// the one named with U+FFFD in their place.

#include <gtest/gtest.h>

#include "Platform.h"
#include "TestFiles.h"

namespace {

class WindowsFileNameTest : public TempDirTest {};

TEST_F(WindowsFileNameTest, NamesThatAreNoWtf8ReachNoFile) {
  const fs::path replaced = dir / fs::u8path("caf\xef\xbf\xbd.map");
  WriteBytes(replaced, "look-alike");
  const std::string name = dir.u8string() + "\\caf\xe9.map";
  EXPECT_EQ(OpenFileHeld(name), InvalidFileHandle);
  EXPECT_EQ(ReplaceFileHeld(name), InvalidFileHandle);
  EXPECT_EQ(ReadBytes(replaced), "look-alike");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

  const FileHandle file = OpenFileHeld(replaced.u8string());
  EXPECT_NE(file, InvalidFileHandle) << "the name in UTF-8 opens";
  CloseFile(file);
}

}  // namespace
