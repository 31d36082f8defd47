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
// output, a file or a link, is back under its name and the placing refused.
TEST_F(ReplaceSwapTest, AFileRenamedOverTheAsideNameBeforeTheSwapIsSwappedBack) {
  for (const bool link : {false, true}) {
    SCOPED_TRACE(link ? "a link" : "a file");
    SystemCallSeam local;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir)) fs::remove(entry.path());
    if (link) {
      fs::create_symlink("nowhere", dir / "out.map");
    } else {
      WriteBytes(dir / "out.map", "old");
    }
    WriteBytes(dir / "planted", "planted");
    std::string aside;
    local.Add(ActBefore(Call::Renameat2, 1, "out.map", [&] {
      const std::vector<std::string> names = ListAsideNames(dir);
      ASSERT_EQ(names.size(), 1U);
      aside = names[0];
      fs::rename(dir / "planted", dir / aside);
    }));
    EXPECT_EQ(Replace("out.map"), Replaced::NameRefused);
    if (link) {
      EXPECT_EQ(fs::read_symlink(dir / "out.map"), "nowhere");
    } else {
      EXPECT_EQ(ReadBytes(dir / "out.map"), "old");
    }
    ASSERT_FALSE(aside.empty());
    EXPECT_EQ(ReadBytes(dir / aside), "planted");
    EXPECT_EQ(Names(), (std::vector<std::string>{aside, "out.map"}));
  }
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

// The run's new file is swapped with a link output only to find another
// run's file there (put under the name just before the swap), and the swap
// back fails (EIO). Where only that fails, the run's file leaves the name and
// the other's goes back under it. Where every rename after the first fails,
// the other's map cannot go back: it stays, whole, under the aside name this
// run's file had. Where a third program renames its file into the name just
// after the failed swap back, that file is kept under the name, and the
// other's map stays under the aside name. The placing is refused each time.
TEST_F(ReplaceSwapTest, AFileThatCannotGoBackStaysUnderTheRunsOwnName) {
  enum class Named { Others, Nothing, Third };  // under the name at the end
  const struct {
    const char* name;
    int failedFrom;  // the renames that fail: this one on
    int failedTo;
    Named named;
  } cases[] = {
      {"the swap back fails", 2, 2, Named::Others},
      {"every rename fails", 2, 4, Named::Nothing},
      {"the swap back fails, a third file renamed in", 2, 2, Named::Third},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SystemCallSeam local;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir)) fs::remove(entry.path());
    fs::create_symlink("nowhere", dir / "out.map");
    WriteBytes(dir / "other", "other run's");
    if (c.named == Named::Third) WriteBytes(dir / "third", "third");
    local.Add(ActBefore(Call::Renameat2, 1, "out.map",
                        [&] { fs::rename(dir / "other", dir / "out.map"); }));
    for (int nth = c.failedFrom; nth <= c.failedTo; ++nth) {
      const auto third = [&] { fs::rename(dir / "third", dir / "out.map"); };
      local.Add(Fault{Call::Renameat2, nth, "out.map", EIO, nullptr,
                      c.named == Named::Third ? std::function<void()>(third) : nullptr});
    }
    EXPECT_EQ(Replace("out.map"), Replaced::NameRefused);
    const std::vector<std::string> aside = ListAsideNames(dir);
    if (c.named == Named::Others) {
      EXPECT_EQ(ReadBytes(dir / "out.map"), "other run's");
      EXPECT_EQ(Names(), std::vector<std::string>{"out.map"});
      continue;
    }
    if (c.named == Named::Third) {
      EXPECT_EQ(ReadBytes(dir / "out.map"), "third");
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "out.map")));
    }
    ASSERT_EQ(aside.size(), 1U);
    EXPECT_EQ(ReadBytes(dir / aside[0]), "other run's");
  }
}

}  // namespace
