// The choice by the kind of old output, in the test process: a device or a
// FIFO is looked at and opened through one path descriptor; an old file that
// cannot be replaced beside is written in place only while it has one name.

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "AsideNames.h"
#include "Replace-posix.h"
#include "ReplaceStep.h"

namespace {

class ReplaceKindsTest : public ReplaceStepTest {};

// Another program renames a FIFO, whose writer waits, over a character device
// output just after the run looked at the name: the run never opens the FIFO
// and refuses; with nothing put there, the device is written.
TEST_F(ReplaceKindsTest, AFifoRenamedOverADeviceOutputAfterTheLookIsNeverOpened) {
  if (PortableBuild) GTEST_SKIP() << "the portable build, without path descriptors, opens by name";
  if (geteuid() != 0) GTEST_SKIP() << "a device node needs root";
  ASSERT_EQ(mknod(PathOf("out.map").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  EXPECT_EQ(Replace("out.map"), Replaced::Placed);
  ASSERT_EQ(mkfifo(PathOf("fifo").c_str(), 0600), 0);
  // The writer opens it by a name of its own, which stays.
  fs::create_hard_link(dir / "fifo", dir / "writer.fifo");
  const int writer = StartFifoWriter(dir / "writer.fifo");
  seam.Add(ActAfter(Call::Fstatat, seam.Count(Call::Fstatat, "out.map") + 1, "out.map",
                    [&] { fs::rename(dir / "fifo", dir / "out.map"); }));
  EXPECT_EQ(Replace("out.map"), Replaced::Refused);
  EXPECT_FALSE(TestWriterWoken(writer)) << "the run opened the FIFO";
  EXPECT_TRUE(fs::is_fifo(dir / "out.map"));
}

// Where the folder takes no new file (EACCES, from the seam), an old file is
// emptied and written in place, but not while it has a second name: that
// name would lose its bytes too.
TEST_F(ReplaceKindsTest, AFileWrittenInPlaceHasNoOtherName) {
  WriteBytes(dir / "out.map", "old");
  // The unnamed new file is opened on the folder itself; a named one under
  // its aside name.
  seam.Add(FailCall(Call::Openat, 0, ".", EACCES));
  seam.Add(FailCall(Call::Openat, 0, std::string(AsidePrefix) + "*", EACCES));
  EXPECT_EQ(Replace("out.map", "new"), Replaced::Placed);
  EXPECT_EQ(ReadBytes(dir / "out.map"), "new");
  fs::create_hard_link(dir / "out.map", dir / "second.map");
  EXPECT_EQ(Replace("out.map", "newer"), Replaced::Refused);
  EXPECT_EQ(ReadBytes(dir / "second.map"), "new");
  EXPECT_EQ(Names(), (std::vector<std::string>{"out.map", "second.map"}));
  // On a FUSE file system, which may give each name its own inode number and
  // count one link whatever the file has, one name cannot be known: refused.
  // (The portable build cannot ask for the file system's type.)
  if (PortableBuild) return;
  fs::remove(dir / "second.map");
  seam.ShowFileSystemType(0x65735546);
  EXPECT_EQ(Replace("out.map", "newer"), Replaced::Refused);
  EXPECT_EQ(ReadBytes(dir / "out.map"), "new");
}

// A file written under the output's name (no old output; an old one written
// in place) that another program deletes or replaces by its own while the map
// is written: the placing is refused, never reported as done while the map is
// in no file; the other's file is kept.
TEST_F(ReplaceKindsTest, AFileWrittenUnderTheNameThatLeavesItMeanwhileFailsThePlacing) {
  for (const bool inPlace : {false, true}) {
    for (const bool replaced : {false, true}) {
      SCOPED_TRACE(std::string(inPlace ? "in place, " : "no old output, ") +
                   (replaced ? "replaced" : "deleted"));
      SystemCallSeam local;
      fs::remove(dir / "out.map");
      if (inPlace) {
        WriteBytes(dir / "out.map", "old");
        local.Add(FailCall(Call::Openat, 0, ".", EACCES));
        local.Add(FailCall(Call::Openat, 0, std::string(AsidePrefix) + "*", EACCES));
      }
      const FileHandle file = ReplaceFileHeld(PathOf("out.map"));
      ASSERT_NE(file, InvalidFileHandle);
      if (replaced) {
        WriteBytes(dir / "other", "other");
        fs::rename(dir / "other", dir / "out.map");
      } else {
        fs::remove(dir / "out.map");
      }
      EXPECT_EQ(WriteFileBytes(file, "new", 3), 3U);
      EXPECT_EQ(PlaceNewFile(file), Placement::NameRefused);
      EXPECT_EQ(Names(),
                replaced ? std::vector<std::string>{"out.map"} : std::vector<std::string>{});
      if (replaced) {
        EXPECT_EQ(ReadBytes(dir / "out.map"), "other");
      }
    }
  }
}

// Without /proc (every path under it missing, from the seam), an old file is
// still replaced, through a new file named at once; a FIFO renamed over it
// after the look, which the run then opens by its name, is found not to be
// the file seen and refused, never moved out or deleted; and a link, whose
// target cannot be looked into, is refused.
TEST_F(ReplaceKindsTest, WithoutProcAnOldFileIsReplacedAndAFifoPutThereKept) {
  for (const Call call : {Call::Open, Call::Openat, Call::Fstatat, Call::Linkat})
    seam.Add(FailCall(call, 0, "/proc/*", ENOENT));
  WriteBytes(dir / "out.map", "old");
  EXPECT_EQ(Replace("out.map"), Replaced::Placed);
  EXPECT_EQ(ReadBytes(dir / "out.map"), "new");
  EXPECT_EQ(Names(), std::vector<std::string>{"out.map"});
  ASSERT_EQ(mkfifo(PathOf("fifo").c_str(), 0600), 0);
  seam.Add(ActAfter(Call::Fstatat, seam.Count(Call::Fstatat, "out.map") + 1, "out.map",
                    [&] { fs::rename(dir / "fifo", dir / "out.map"); }));
  EXPECT_EQ(Replace("out.map"), Replaced::Refused);
  EXPECT_TRUE(fs::is_fifo(dir / "out.map"));
  EXPECT_EQ(Names(), std::vector<std::string>{"out.map"});
  // A link to a file, whose target could then not be looked into, is
  // refused and kept, and so is its target.
  fs::remove(dir / "out.map");
  WriteBytes(dir / "target", "target");
  fs::create_symlink("target", dir / "out.map");
  EXPECT_EQ(Replace("out.map"), Replaced::Refused);
  EXPECT_EQ(fs::read_symlink(dir / "out.map"), "target");
  EXPECT_EQ(ReadBytes(dir / "target"), "target");
  EXPECT_EQ(Names(), (std::vector<std::string>{"out.map", "target"}));
}

}  // namespace
