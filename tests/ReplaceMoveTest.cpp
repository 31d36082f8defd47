// Where names cannot be swapped (the seam answers EINVAL, as NFS and FUSE
// file systems do), in the test process: the old file goes to an aside name
// of its own, the new file takes the freed name replacing nothing, and only
// then does the old file go; a failure puts the old file back.

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include "AsideNames.h"
#include "Replace-posix.h"
#include "ReplaceStep.h"

namespace {

class ReplaceMoveTest : public ReplaceStepTest {
 protected:
  void SetUp() override {
    ReplaceStepTest::SetUp();
    seam.Add(FailCall(Call::Renameat2, 0, "", EINVAL));
  }
};

// With links, and where the file system makes no link either (a plain rename
// then): the new file is under the name, the old one gone, no aside name left.
TEST_F(ReplaceMoveTest, TheNewFileTakesTheNameAndTheOldOneGoes) {
  for (const bool links : {true, false}) {
    SCOPED_TRACE(links ? "links" : "plain renames only");
    SystemCallSeam local;
    local.Add(FailCall(Call::Renameat2, 0, "", EINVAL));
    if (!links) {
      // Nor unnamed files, which take their name by a link.
      local.Add(FailCall(Call::Openat, 0, ".", EOPNOTSUPP));
      local.Add(FailCall(Call::Linkat, 0, "", EPERM));
    }
    WriteBytes(dir / "out.map", "old");
    EXPECT_EQ(Replace("out.map"), Replaced::Placed);
    EXPECT_EQ(ReadBytes(dir / "out.map"), "new");
    EXPECT_EQ(Names(), std::vector<std::string>{"out.map"});
  }
}

// Another program puts a file under the name once the old file has gone
// aside, just before the new file takes it: the move, which replaces nothing
// where the file system makes links, refuses; that file is kept under the
// name, and the old file, which cannot go back, whole under its aside name.
// While the new file moves, the old file is still held.
TEST_F(ReplaceMoveTest, AFilePutUnderTheFreedNameIsNeverReplaced) {
  WriteBytes(dir / "out.map", "old");
  const int probe = open((dir / "out.map").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_NE(probe, -1);
  bool held = false;
  const auto plant = [&] {
    held = flock(probe, LOCK_EX | LOCK_NB) != 0;
    if (!fs::exists(dir / "out.map")) WriteBytes(dir / "out.map", "planted");
  };
  seam.Add(ActBefore(Call::Linkat, 1, "out.map", plant));
  seam.Add(ActBefore(Call::Renameat, 1, "out.map", plant));
  EXPECT_EQ(Replace("out.map"), Replaced::NameRefused);
  EXPECT_TRUE(held) << "the old file was let go before the new one took the name";
  EXPECT_EQ(ReadBytes(dir / "out.map"), "planted");
  const std::vector<std::string> aside = ListAsideNames(dir);
  ASSERT_EQ(aside.size(), 1U);
  EXPECT_EQ(ReadBytes(dir / aside[0]), "old");
  close(probe);
}

// Where only plain renames move names, another program renames its file over
// the name just after the new file moved in: that file is never replaced by
// the old one going back; it keeps the name, and the old file stays whole
// under its aside name.
TEST_F(ReplaceMoveTest, AFileRenamedOverTheNewFileIsNeverReplacedByTheOldOne) {
  seam.Add(FailCall(Call::Openat, 0, ".", EOPNOTSUPP));
  seam.Add(FailCall(Call::Linkat, 0, "", EPERM));
  WriteBytes(dir / "out.map", "old");
  WriteBytes(dir / "other", "other");
  seam.Add(
      ActAfter(Call::Renameat, 1, "out.map", [&] { fs::rename(dir / "other", dir / "out.map"); }));
  EXPECT_EQ(Replace("out.map"), Replaced::NameRefused);
  EXPECT_EQ(ReadBytes(dir / "out.map"), "other");
  const std::vector<std::string> aside = ListAsideNames(dir);
  ASSERT_EQ(aside.size(), 1U);
  EXPECT_EQ(ReadBytes(dir / aside[0]), "old");
}

// Between the old file's move aside and the new file's move in, the output's
// name is empty for one check and one move only: no close (of a large old
// file, which may take seconds) and nothing else waits there.
TEST_F(ReplaceMoveTest, TheNameIsEmptyOnlyForTheMoveIn) {
  WriteBytes(dir / "out.map", "old");
  std::vector<Call> whileEmpty;
  for (const Call call : {Call::Open, Call::Openat, Call::Close, Call::Dup, Call::Fstat,
                          Call::Fstatat, Call::Linkat, Call::Unlinkat, Call::Renameat, Call::Flock,
                          Call::Fcntl, Call::Ftruncate, Call::FillRandom, Call::StatxAttributes}) {
    seam.Add(ActBefore(call, 0, "", [&, call] {
      if (!fs::exists(fs::symlink_status(dir / "out.map"))) whileEmpty.push_back(call);
    }));
  }
  EXPECT_EQ(Replace("out.map"), Replaced::Placed);
  EXPECT_EQ(ReadBytes(dir / "out.map"), "new");
  EXPECT_LE(whileEmpty.size(), 2U);
  for (const Call call : whileEmpty) EXPECT_NE(call, Call::Close);
}

// The new file cannot take the freed name (EIO): the old file goes back
// under it, whole, and no aside name is left.
TEST_F(ReplaceMoveTest, ANewFileThatCannotTakeTheNamePutsTheOldOneBack) {
  WriteBytes(dir / "out.map", "old");
  seam.Add(FailCall(Call::Linkat, 1, "out.map", EIO));
  EXPECT_EQ(Replace("out.map"), Replaced::NameRefused);
  EXPECT_EQ(ReadBytes(dir / "out.map"), "old");
  EXPECT_EQ(Names(), std::vector<std::string>{"out.map"});
}

// Another program renames its file into the name just before the old file
// is moved aside: that file is never moved out nor deleted; the placing is
// refused and no aside name is left.
TEST_F(ReplaceMoveTest, AFileRenamedIntoTheNameBeforeTheOldOneGoesAsideIsKept) {
  WriteBytes(dir / "out.map", "old");
  WriteBytes(dir / "other", "other");
  // The links to aside names: the unnamed new file's naming (a named one has
  // its name from the start), the trial of the move, then the old file's move
  // aside.
  seam.Add(ActBefore(Call::Linkat, PortableBuild ? 2 : 3, std::string(AsidePrefix) + "*",
                     [&] { fs::rename(dir / "other", dir / "out.map"); }));
  EXPECT_EQ(Replace("out.map"), Replaced::NameRefused);
  EXPECT_EQ(ReadBytes(dir / "out.map"), "other");
  EXPECT_EQ(Names(), std::vector<std::string>{"out.map"});
}

// Another program renames its file over the old file's aside name once the
// new file has taken the output's name, just before that aside name is
// deleted: the name no longer leads to the old file, and that file is kept.
TEST_F(ReplaceMoveTest, AFilePutUnderTheOldFilesAsideNameIsNeverDeleted) {
  WriteBytes(dir / "out.map", "old");
  WriteBytes(dir / "other", "other");
  std::string oldAside;
  const auto plant = [&] {
    for (const std::string& name : ListAsideNames(dir)) {
      if (ReadBytes(dir / name) == "old") oldAside = name;
    }
    if (!oldAside.empty()) fs::rename(dir / "other", dir / oldAside);
  };
  seam.Add(ActAfter(Call::Linkat, 1, "out.map", plant));
  EXPECT_EQ(Replace("out.map"), Replaced::Placed);
  EXPECT_EQ(ReadBytes(dir / "out.map"), "new");
  ASSERT_FALSE(oldAside.empty()) << "the old file never went aside";
  EXPECT_EQ(ReadBytes(dir / oldAside), "other");
  EXPECT_EQ(Names(), (std::vector<std::string>{oldAside, "out.map"}));
}

// Where the file system renames nothing at all (ENOSYS, as some FUSE file
// systems answer), the new file could never take the name without the old
// file leaving it first: a named new file is refused at once, an unnamed one
// at its placing; the old output stays and no aside name is left.
TEST_F(ReplaceMoveTest, WhereNothingCanBeRenamedAnOldFileIsRefused) {
  for (const bool named : {true, false}) {
    SCOPED_TRACE(named ? "named" : "unnamed");
    if (PortableBuild && !named) continue;  // it makes no unnamed files
    SystemCallSeam local;
    local.Add(FailCall(Call::Renameat2, 0, "", EINVAL));
    local.Add(FailCall(Call::Renameat, 0, "", ENOSYS));
    if (named) local.Add(FailCall(Call::Openat, 0, ".", EOPNOTSUPP));
    WriteBytes(dir / "out.map", "old");
    EXPECT_EQ(Replace("out.map"), named ? Replaced::Refused : Replaced::NameRefused);
    EXPECT_EQ(ReadBytes(dir / "out.map"), "old");
    EXPECT_EQ(Names(), std::vector<std::string>{"out.map"});
  }
}

}  // namespace
