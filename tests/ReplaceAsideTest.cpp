// The new file beside the old output, in the test process: made and held at
// once or refused, whatever error its lock gives; a taken aside name passed
// over on every path; dropped, with the old output kept, when it is closed
// unplaced or its flush fails.

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "AsideNames.h"
#include "Replace-posix.h"
#include "ReplaceStep.h"

namespace {

class ReplaceAsideTest : public ReplaceStepTest {
 protected:
  // The new file gets an aside name at once, as on a file system without
  // unnamed files.
  void WithoutUnnamedFiles() { seam.Add(FailCall(Call::Openat, 0, ".", EOPNOTSUPP)); }

  // The replace of out.map, which holds "old", started through the seam
  // (named: without unnamed files), and "new" written into its new file.
  FileHandle StartReplaceWritten(SystemCallSeam& local, bool named) {
    if (named) local.Add(FailCall(Call::Openat, 0, ".", EOPNOTSUPP));
    WriteBytes(dir / "out.map", "old");
    const FileHandle file = ReplaceFileHeld(PathOf("out.map"));
    if (file != InvalidFileHandle) {
      EXPECT_EQ(WriteFileBytes(file, "new", 3), 3U);
    }
    return file;
  }
};

// Another program's lock on the new file, reported as EAGAIN or as EACCES
// (which POSIX lets fcntl give): the run is refused, the old output kept, no
// name left; an EACCES is never taken for a folder that takes no new file,
// which would write the old output in place.
TEST_F(ReplaceAsideTest, ANewFileLockedElsewhereRefusesTheRunWhateverTheError) {
  const struct {
    const char* name;
    Call call;
    int error;
    bool named;
  } cases[] = {
      {"flock, EAGAIN", Call::Flock, EAGAIN, false},
      {"flock, EACCES", Call::Flock, EACCES, false},
      {"record lock, EACCES", Call::Fcntl, EACCES, false},
      {"flock, EACCES, named", Call::Flock, EACCES, true},
      {"record lock, EACCES, named", Call::Fcntl, EACCES, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SystemCallSeam local;
    if (c.named) local.Add(FailCall(Call::Openat, 0, ".", EOPNOTSUPP));
    WriteBytes(dir / "out.map", "old");
    // The old file's flock and record-lock test come first; the new file's
    // locks are the second of each.
    local.Add(FailCall(c.call, 2, "", c.error));
    EXPECT_EQ(Replace("out.map"), Replaced::Refused);
    EXPECT_EQ(ReadBytes(dir / "out.map"), "old");
    EXPECT_EQ(Names(), std::vector<std::string>{"out.map"});
  }
}

// A signal that ends the run while its new file is being made under an
// aside name, before the run has kept it (as the file is made, as it moves to
// the next aside name), still drops it: the old output stays, nothing beside
// it. The run is a child process, which the signal ends.
TEST_F(ReplaceAsideTest, ASignalWhileANamedNewFileIsMadeDropsIt) {
  const std::string aside = std::string(AsidePrefix) + "*";
  const struct {
    const char* name;
    int signalNumber;
    Call call;
  } cases[] = {
      {"SIGTERM as it is made", SIGTERM, Call::Openat},
      {"SIGINT as it is made", SIGINT, Call::Openat},
      {"SIGHUP as it moves", SIGHUP, Call::Renameat2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(dir / "out.map", "old");
    const pid_t run = fork();
    if (run == 0) {
      WithoutUnnamedFiles();
      seam.Add(ActAfter(c.call, 1, aside, [&] { raise(c.signalNumber); }));
      ReplaceFileHeld(PathOf("out.map"));
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(run, &status, 0), run);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signalNumber);
    EXPECT_EQ(ReadBytes(dir / "out.map"), "old");
    EXPECT_EQ(Names(), std::vector<std::string>{"out.map"});
  }
}

// An aside name found taken (EEXIST) is passed over for a fresh one: when an
// unnamed new file is named, and when a named one is made.
TEST_F(ReplaceAsideTest, ATakenAsideNameIsPassedOver) {
  for (const bool named : {false, true}) {
    SCOPED_TRACE(named ? "named" : "unnamed");
    if (PortableBuild && !named) continue;  // it makes no unnamed files
    SystemCallSeam local;
    WriteBytes(dir / "out.map", "old");
    const std::string aside = std::string(AsidePrefix) + "*";
    if (named) {
      local.Add(FailCall(Call::Openat, 0, ".", EOPNOTSUPP));
      local.Add(FailCall(Call::Openat, 1, aside, EEXIST));
    } else {
      local.Add(FailCall(Call::Linkat, 1, aside, EEXIST));
    }
    EXPECT_EQ(Replace("out.map"), Replaced::Placed);
    EXPECT_EQ(ReadBytes(dir / "out.map"), "new");
    EXPECT_EQ(Names(), std::vector<std::string>{"out.map"});
    EXPECT_GE(local.Count(named ? Call::Openat : Call::Linkat, aside), 2);
  }
}

// A new file closed before it is placed, or whose flush (the close of a
// second descriptor) fails, is dropped: the old output stays as it was and
// no aside name is left, named or not.
TEST_F(ReplaceAsideTest, ANewFileNotPlacedIsDroppedAndTheOldOutputKept) {
  for (const bool named : {false, true}) {
    for (const bool flushFails : {false, true}) {
      SCOPED_TRACE(std::string(named ? "named, " : "unnamed, ") +
                   (flushFails ? "flush fails" : "closed unplaced"));
      SystemCallSeam local;
      const FileHandle file = StartReplaceWritten(local, named);
      ASSERT_NE(file, InvalidFileHandle);
      if (flushFails) {
        local.Add(FailCall(Call::Close, local.Count(Call::Close) + 1, "", EIO));
        EXPECT_EQ(PlaceNewFile(file), Placement::WriteFailed);
      } else {
        EXPECT_TRUE(CloseFile(file));
      }
      EXPECT_EQ(ReadBytes(dir / "out.map"), "old");
      EXPECT_EQ(Names(), std::vector<std::string>{"out.map"});
      // Nothing is held any more: the output is replaced again.
      EXPECT_EQ(Replace("out.map", "again"), Replaced::Placed);
      EXPECT_EQ(ReadBytes(dir / "out.map"), "again");
    }
  }
}

// The new file has no name while the map is written where the file system
// makes unnamed files: a run killed meanwhile leaves nothing beside the old
// output. Where it makes none, the new file is under its aside name at once.
// Either way, once placed, only the output's name is left.
TEST_F(ReplaceAsideTest, ANewFileIsNamedOnlyOnceItsMapIsWritten) {
  for (const bool named : {false, true}) {
    SCOPED_TRACE(named ? "no unnamed files" : "unnamed files");
    if (PortableBuild && !named) continue;  // it makes no unnamed files
    SystemCallSeam local;
    const FileHandle file = StartReplaceWritten(local, named);
    ASSERT_NE(file, InvalidFileHandle);
    EXPECT_EQ(ListAsideNames(dir).size(), named ? 1U : 0U);
    EXPECT_EQ(PlaceNewFile(file), Placement::Placed);
    EXPECT_EQ(ReadBytes(dir / "out.map"), "new");
    EXPECT_EQ(Names(), std::vector<std::string>{"out.map"});
  }
}

}  // namespace
