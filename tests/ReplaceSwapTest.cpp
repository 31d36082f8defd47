// The swap of the new file into the output's name, in the test process: what
// leaves the name must be the held old file and what comes the new file, or
// the swap is undone and the placing refused; and the old output may not have
// gone meanwhile.

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "AsideNames.h"
#include "Replace-posix.h"
#include "ReplaceStep.h"

namespace {

class ReplaceSwapTest : public ReplaceStepTest {
 protected:
  void SetUp() override {
    if (PortableBuild) GTEST_SKIP() << "the portable build swaps no names";
    ReplaceStepTest::SetUp();
  }
};

// Another program renames its file over the new file's aside name just
// before the swap: the swap brings that file into the output's name. It is
// swapped back and stays whole under the aside name it was put at; the old
// output is back under its name and the placing refused.
TEST_F(ReplaceSwapTest, AFileRenamedOverTheAsideNameBeforeTheSwapIsSwappedBack) {
  WriteBytes(dir / "out.map", "old");
  WriteBytes(dir / "planted", "planted");
  std::string aside;
  seam.Add(ActBefore(Call::Renameat2, 1, "out.map", [&] {
    const std::vector<std::string> names = ListAsideNames(dir);
    ASSERT_EQ(names.size(), 1U);
    aside = names[0];
    fs::rename(dir / "planted", dir / aside);
  }));
  EXPECT_EQ(Replace("out.map"), Replaced::NameRefused);
  EXPECT_EQ(ReadBytes(dir / "out.map"), "old");
  ASSERT_FALSE(aside.empty());
  EXPECT_EQ(ReadBytes(dir / aside), "planted");
  EXPECT_EQ(Names(), (std::vector<std::string>{aside, "out.map"}));
}

// Another program replaces the old output by its own file just before the
// swap: the swap brings that file out. The swap back fails (EIO): the run's
// file then leaves the name and the other's goes back under it, replacing
// nothing. No aside name is left, and the placing is refused.
TEST_F(ReplaceSwapTest, WhenTheSwapBackFailsTheOtherFileStillGoesBack) {
  WriteBytes(dir / "out.map", "old");
  WriteBytes(dir / "other", "other");
  seam.Add(ActBefore(Call::Renameat2, 1, "out.map",
                     [&] { fs::rename(dir / "other", dir / "out.map"); }));
  seam.Add(FailCall(Call::Renameat2, 2, "out.map", EIO));
  EXPECT_EQ(Replace("out.map"), Replaced::NameRefused);
  EXPECT_EQ(ReadBytes(dir / "out.map"), "other");
  EXPECT_EQ(Names(), std::vector<std::string>{"out.map"});
}

// Whatever another program renames into the output's name just before the
// swap (a file, a FIFO whose writer waits, a device, a link) is swapped back
// and kept under the name, never opened, moved out or deleted; the placing is
// refused and no aside name is left.
TEST_F(ReplaceSwapTest, WhatIsRenamedIntoTheNameBeforeTheSwapIsKept) {
  enum class Planted { File, Fifo, Device, Link };
  for (const Planted planted : {Planted::File, Planted::Fifo, Planted::Device, Planted::Link}) {
    SCOPED_TRACE(static_cast<int>(planted));
    SystemCallSeam local;
    fs::remove(dir / "out.map");
    fs::remove(dir / "planted");
    WriteBytes(dir / "out.map", "old");
    int writer = -1;
    if (planted == Planted::File) WriteBytes(dir / "planted", "planted");
    if (planted == Planted::Fifo) {
      ASSERT_EQ(mkfifo(PathOf("planted").c_str(), 0600), 0);
      fs::remove(dir / "writer.fifo");
      fs::create_hard_link(dir / "planted", dir / "writer.fifo");
      writer = StartFifoWriter(dir / "writer.fifo");
    }
    if (planted == Planted::Device) {
      if (geteuid() != 0) continue;  // a device node needs root
      ASSERT_EQ(mknod(PathOf("planted").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
    }
    if (planted == Planted::Link) fs::create_symlink("elsewhere", dir / "planted");
    local.Add(ActBefore(Call::Renameat2, 1, "out.map",
                        [&] { fs::rename(dir / "planted", dir / "out.map"); }));
    EXPECT_EQ(Replace("out.map"), Replaced::NameRefused);
    const fs::file_status kept = fs::symlink_status(dir / "out.map");
    if (planted == Planted::File) {
      EXPECT_EQ(ReadBytes(dir / "out.map"), "planted");
    } else if (planted == Planted::Fifo) {
      EXPECT_TRUE(fs::is_fifo(kept));
      EXPECT_FALSE(TestWriterWoken(writer)) << "the FIFO was opened";
      fs::remove(dir / "writer.fifo");
    } else if (planted == Planted::Device) {
      EXPECT_TRUE(fs::is_character_file(kept));
    } else {
      EXPECT_EQ(fs::read_symlink(dir / "out.map"), "elsewhere");
    }
    EXPECT_EQ(Names(), std::vector<std::string>{"out.map"});
  }
}

// An old output that another program deletes while the map is written: the
// swap finds no name to swap with, the placing is refused and nothing is
// left under the name or beside it.
TEST_F(ReplaceSwapTest, AnOldOutputDeletedMeanwhileFailsThePlacing) {
  WriteBytes(dir / "out.map", "old");
  const FileHandle file = ReplaceFileHeld(PathOf("out.map"));
  ASSERT_NE(file, InvalidFileHandle);
  fs::remove(dir / "out.map");
  EXPECT_EQ(WriteFileBytes(file, "new", 3), 3U);
  EXPECT_EQ(PlaceNewFile(file), Placement::NameRefused);
  EXPECT_TRUE(Names().empty());
}

}  // namespace
