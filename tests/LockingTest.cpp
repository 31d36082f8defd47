// Runs and other programs at the same files at once: locks that another
// process holds, a second conversion of an input in use, a second run into a
// FIFO being written, pairs of runs racing for one output, an old output that
// a stalled run inspects, moves aside or finds held while another run or
// program moves in, what another program renames over either name before the
// swap (also as another user, in a folder it may not read, or shared by a
// group), links to files another process holds or leases, another user's
// lock on the directory, the output's directory link turned to another mount
// and a mount over the new output, the files a refused run let go before its
// message is written, and the descriptors a run holds while it writes. A
// refused run must end in its one message with exit code 1 and leave the
// files exactly as far as it got.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "PosixFaults.h"
#include "Replace-posix.h"

namespace {

class LockingTest : public PosixRunTest {};

// Two runs on one old output: the first is held by a standard output with no
// room while it converts, holding its new file beside the old output and the
// old file itself; the second runs meanwhile. Exactly one succeeds and the
// output holds its map: an old file is held, so the second is refused; a link
// cannot be held, so the second takes the name and the first, finding at its
// swap that the name no longer leads to the link it saw, is refused after its
// report. The same as another user in a directory the runs may write but not
// read (mode 0300). An old file that neither run can open may be another
// run's, held: both refuse it and it stays.
TEST_F(LockingTest, ARunHeldWhileReplacingTheOldOutputLetsNoOtherRunSucceedBesideIt) {
  SKIP_UNDER_EMULATION(WatchesItsSystemCall);
  const OtherUser user = PrepareOtherUser(dir, "nobody");
  SKIP_WITHOUT_OTHER_USER(user);
  fs::permissions(dir, fs::perms(0777));
  WriteBytes(dir / "other.map", MapBytes(HeaderBytes(1, 5, 0), MixedSegments(4)));
  const Bytes otherExpanded = ExpandedMapBytes(1, 5, 2, MixedSegments(4));
  WriteBytes(dir / "target", "target");
  fs::create_directory(dir / "locked");
  ASSERT_EQ(chown((dir / "locked").c_str(), static_cast<uid_t>(user.setup.userId),
                  static_cast<gid_t>(user.setup.groupId)),
            0);
  fs::permissions(dir / "locked", fs::perms(0300));
  enum class Old { File, Link, DanglingLink, Unopenable };
  const struct {
    const char* name;
    Old old;
    bool asUser;  // in the directory of mode 0300; otherwise as root here
  } cases[] = {
      {"a file", Old::File, false},
      {"a link", Old::Link, false},
      {"a dangling link", Old::DanglingLink, false},
      {"a file in a directory of mode 0300", Old::File, true},
      {"a link in a directory of mode 0300", Old::Link, true},
      {"a dangling link in a directory of mode 0300", Old::DanglingLink, true},
      {"a file neither run can open", Old::Unopenable, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The portable build refuses links; in the directory of mode 0300 it
    // takes its steps by path.
    if (PortableBuild && (c.old == Old::Link || c.old == Old::DanglingLink)) continue;
    const std::string output = c.asUser ? "locked/out.map" : "out.map";
    const fs::path outputPath = dir / output;
    fs::remove(outputPath);
    if (c.old == Old::Link) {
      fs::create_symlink(c.asUser ? "../target" : "target", outputPath);
    } else if (c.old == Old::DanglingLink) {
      fs::create_symlink("nowhere", outputPath);
    } else {
      WriteBytes(outputPath, "old");
      fs::permissions(outputPath, c.old == Old::Unopenable ? fs::perms::none : fs::perms(0666));
    }
    ChildSetup setup = c.asUser ? user.setup : ChildSetup{};
    const fs::path program = c.asUser ? user.program : GorvalePath();
    ChildSetup held = setup;
    held.outputRoom = static_cast<long>(BannerText().size());
    if (c.old == Old::Unopenable) {
      ExpectFailed(RunChildWith(program, dir, {"in.map", output}, setup),
                   "Error creating file: " + output);
      ExpectFailed(RunChildWith(program, dir, {"other.map", output}, setup),
                   "Error creating file: " + output);
      EXPECT_EQ(ReadBytes(outputPath), "old");
      continue;
    }
    const bool firstWins = c.old == Old::File;
    const StartedProgram first = StartChildWith(program, dir, {"in.map", output}, held);
    ASSERT_TRUE(WaitUntilHeldAtOutput(first));
    const ProgramRun second = RunChildWith(program, dir, {"other.map", output}, setup);
    const ProgramRun firstRun = WaitForProgram(first);
    if (firstWins) {
      ExpectFailed(second, "Error creating file: " + output);
      ExpectRun(firstRun, ReportText(128), 0);
      EXPECT_EQ(ReadBytes(outputPath), Expanded());
    } else {
      ExpectRun(second, ReportText(128), 0);
      ExpectRun(firstRun, ReportText(128) + Lines({"Error creating file: " + output}), 1);
      EXPECT_EQ(ReadBytes(outputPath), otherExpanded);
    }
    EXPECT_EQ(ReadBytes(dir / "target"), "target");
  }
  // Nothing was left behind under another name.
  fs::permissions(dir / "locked", fs::perms(0700));
  ExpectNoAsideNames(dir);
  ExpectNoAsideNames(dir / "locked");
}

// In a folder that a group shares (mode 2770), with umask 077, user A
// converts into out.map and is held at its output; user B, who can neither
// read nor write A's new file, runs into out.map meanwhile. B cannot know
// whether A holds the file: it is refused, and A's map is whole.
TEST_F(LockingTest, AHeldFileOfAnotherUserInASharedFolderIsRefused) {
  SKIP_UNDER_EMULATION(WatchesItsSystemCall);
  const OtherUser a = PrepareOtherUser(dir, "nobody");
  SKIP_WITHOUT_OTHER_USER(a);
  OtherUser b = PrepareOtherUser(dir, "daemon");
  SKIP_WITHOUT_OTHER_USER(b);
  b.setup.groupId = a.setup.groupId;
  fs::create_directory(dir / "shared");
  ASSERT_EQ(chown((dir / "shared").c_str(), 0, static_cast<gid_t>(a.setup.groupId)), 0);
  ASSERT_EQ(chmod((dir / "shared").c_str(), 02770), 0);
  WriteBytes(dir / "other.map", MapBytes(HeaderBytes(1, 5, 0), MixedSegments(4)));
  ChildSetup held = a.setup;
  held.fileMask = 077;
  held.outputRoom = static_cast<long>(BannerText().size());
  ChildSetup second = b.setup;
  second.fileMask = 077;
  const StartedProgram first = StartChildWith(a.program, dir, {"in.map", "shared/out.map"}, held);
  ASSERT_TRUE(WaitUntilHeldAtOutput(first));
  ExpectFailed(RunChildWith(b.program, dir, {"other.map", "shared/out.map"}, second),
               "Error creating file: shared/out.map");
  ExpectRun(WaitForProgram(first), ReportText(128), 0);
  EXPECT_EQ(ReadBytes(dir / "shared" / "out.map"), Expanded());
}

// Any user who may read a directory may flock it: such a lock, held by
// another user, keeps no run from writing into the directory, at once.
TEST_F(LockingTest, AnotherUsersLockOnTheDirectoryChangesNothing) {
  const OtherUser user = PrepareOtherUser(dir, "nobody");
  SKIP_WITHOUT_OTHER_USER(user);
  for (const LockKind kind : {LockKind::SharedFlock, LockKind::Flock}) {
    SCOPED_TRACE(kind == LockKind::Flock ? "exclusive" : "shared");
    fs::remove(dir / "out.map");
    const HeldLock lock = LockInAnotherProcess(dir, kind, user.setup.userId);
    const auto start = std::chrono::steady_clock::now();
    const ProgramRun run = RunGorvale(dir, {"in.map", "out.map"});
    const auto took = std::chrono::steady_clock::now() - start;
    ReleaseLock(lock);
    ExpectRun(run, ReportText(128), 0);
    EXPECT_EQ(ReadBytes(dir / "out.map"), Expanded());
    EXPECT_LT(took, std::chrono::seconds(1)) << "the run waited";
  }
}

// out.map is a hard link of keep.map, which another program holds while the
// run looks at the old output and lets go before the run creates its file
// (every flock of the run waits a moment on entry). The old output was found
// held: the run must refuse it, not open and empty it once it is free.
TEST_F(LockingTest, AnOldOutputFoundHeldIsRefusedEvenWhenLetGoBeforeTheCreation) {
  SKIP_UNDER_EMULATION(TracedByStrace);
  if (strace.empty()) SKIP_OR_FAIL_IN_CI("strace is not installed");
  const Bytes keep(132128, 'k');
  WriteBytes(dir / "keep.map", keep);
  fs::create_hard_link(dir / "keep.map", dir / "out.map");
  const HeldLock lock = LockInAnotherProcess(dir / "keep.map");
  const StartedProgram run =
      StartStalled(strace, dir, "flock", "delay_enter=300000", {"in.map", "out.map"});
  const bool refused = WaitForLogged(dir / "strace.log", "EAGAIN");
  ReleaseLock(lock);
  ASSERT_TRUE(refused) << "the run never found the old output held";
  ExpectFailed(WaitForProgramWithin(run), "Error creating file: out.map");
  EXPECT_EQ(ReadBytes(dir / "keep.map"), keep);
}

// Where names cannot be swapped (the portable build), the held old file goes
// to an aside name of its own before the new file takes the freed name:
// another program plants a hard link to keep.map under the name in between,
// and the move, which replaces nothing, refuses it; the run fails after its
// report.
TEST_F(LockingTest, ANamePlantedWhileTheOldOutputIsAsideIsRefusedNotWrittenThrough) {
  SKIP_UNDER_EMULATION(TracedByStrace);
  if (!PortableBuild)
    GTEST_SKIP() << "the old file is swapped out of its name, never moved aside first";
  if (strace.empty()) SKIP_OR_FAIL_IN_CI("strace is not installed");
  const Bytes keep(132128, 'k');
  WriteBytes(dir / "keep.map", keep);
  WriteBytes(dir / "out.map", "old");
  const StartedProgram run =
      StartStalled(strace, dir, "/^unlink", "delay_exit=1000000", {"in.map", "out.map"});
  const bool freed =
      WaitUntil([&] { return !fs::exists(dir / "out.map"); }, std::chrono::seconds(30));
  if (freed) fs::create_hard_link(dir / "keep.map", dir / "out.map");
  ASSERT_TRUE(freed) << "the run never took the old output out of its name";
  ExpectRun(WaitForProgramWithin(run), ReportText(128) + Lines({"Error creating file: out.map"}),
            1);
  EXPECT_EQ(ReadBytes(dir / "keep.map"), keep);
  EXPECT_EQ(ReadBytes(dir / "out.map"), keep);
  // The old output cannot go back under the planted name: it stays whole
  // under its aside name, the one name of the run left.
  const std::vector<std::string> left = ListAsideNames(dir);
  ASSERT_EQ(left.size(), 1U);
  EXPECT_EQ(ReadBytes(dir / left[0]), "old");
}

// Another program renames its file, or another link over an old link, into
// the name just before the run takes the old file or link out of it (strace
// stalls the first unlink or rename: the swap on Linux, the first move of the
// new file beside it in the portable build). What took the name is not what
// the run saw: it is left under the name, the run fails after its report,
// and nothing of the run is left beside it. On Linux it is swapped back in
// one step, the name never empty meanwhile: the second rename is a swap too,
// and no unlink takes the output's name. Each run's aside name has the
// layer's form, and no two runs draw the same. The proof against the real
// kernel of a rule whose other rows (a FIFO, a device, an old file deleted
// meanwhile) are in the test process (ReplaceSwapTest).
TEST_F(LockingTest, WhatIsRenamedIntoTheNameBeforeTheSwapIsKept) {
  SKIP_UNDER_EMULATION(TracedByStrace);
  if (strace.empty()) SKIP_OR_FAIL_IN_CI("strace is not installed");
  const Bytes keep(132128, 'k');
  const std::regex asideForm(".*\"(" + GetAsideNamePattern() + ")\".*");
  std::vector<std::string> asideNames;
  for (const bool link : {false, true}) {
    SCOPED_TRACE(link ? "a link over a link" : "a file");
    // The portable build refuses every link.
    if (link && PortableBuild) continue;
    fs::remove(dir / "out.map");
    fs::remove(dir / "planted");
    fs::remove(dir / "strace.log");
    if (link) {
      WriteBytes(dir / "target", "target");
      fs::create_symlink("target", dir / "out.map");
      fs::create_symlink("other", dir / "planted");
    } else {
      WriteBytes(dir / "out.map", "old");
      WriteBytes(dir / "planted", keep);
    }
    // Stalled: the call that takes the old file out of its name, the swap
    // on Linux, the first unlink in the portable build.
    const StartedProgram run =
        StartStalledWith(strace, dir, "unlinkat,renameat2",
                         {PortableBuild ? "unlinkat:delay_enter=1000000:when=1"
                                        : "renameat2:delay_enter=1000000:when=1"},
                         {"in.map", "out.map"});
    const bool reached = WaitUntil(
        [&] {
          const std::vector<std::string> calls = ReadLoggedCalls(dir / "strace.log");
          return !calls.empty() &&
                 (calls[0].rfind("unlinkat", 0) == 0 || calls[0].rfind("renameat2", 0) == 0);
        },
        std::chrono::seconds(30));
    if (reached) fs::rename(dir / "planted", dir / "out.map");
    ASSERT_TRUE(reached) << "the run never took the old file out of its name";
    ExpectRun(WaitForProgramWithin(run), ReportText(128) + Lines({"Error creating file: out.map"}),
              1);
    const std::vector<std::string> calls = ReadLoggedCalls(dir / "strace.log");
    ASSERT_FALSE(calls.empty());
    std::smatch aside;
    ASSERT_TRUE(std::regex_match(calls[0], aside, asideForm)) << calls[0];
    asideNames.push_back(aside[1]);
    if (!PortableBuild) {
      ASSERT_GE(calls.size(), 2U);
      EXPECT_NE(calls[1].find("RENAME_EXCHANGE"), std::string::npos) << calls[1];
      for (const std::string& call : calls)
        EXPECT_FALSE(call.rfind("unlinkat", 0) == 0 &&
                     call.find("\"out.map\"") != std::string::npos)
            << call;
    }
    if (link) {
      EXPECT_EQ(fs::read_symlink(dir / "out.map"), "other");
      EXPECT_EQ(ReadBytes(dir / "target"), "target");
    } else {
      EXPECT_EQ(ReadBytes(dir / "out.map"), keep);
    }
    ExpectNoAsideNames(dir);
  }
  std::sort(asideNames.begin(), asideNames.end());
  EXPECT_EQ(std::adjacent_find(asideNames.begin(), asideNames.end()), asideNames.end())
      << "two runs drew one aside name";
}

// Another program renames its file over the run's new file's aside name while
// strace stalls the run at the swap, which comes once the map is written and
// the new file named: the swap brings that file under the output's name, and
// the run's own file under no name at all. The swap is undone, the run fails
// after its report, the old output is back under its name, and the other file
// stays whole where that program put it. The proof against the real kernel of
// a rule whose rows (a file, a link) are in the test process (ReplaceSwapTest).
TEST_F(LockingTest, AFileRenamedOverTheNewFilesNameBeforeTheSwapIsSwappedBack) {
  SKIP_UNDER_EMULATION(TracedByStrace);
  if (PortableBuild) GTEST_SKIP() << "the portable build swaps no names";
  if (strace.empty()) SKIP_OR_FAIL_IN_CI("strace is not installed");
  const Bytes keep = "another program's file";
  WriteBytes(dir / "out.map", "old");
  WriteBytes(dir / "planted", keep);
  const StartedProgram run =
      StartStalled(strace, dir, "renameat2", "delay_enter=500000:when=1", {"in.map", "out.map"});
  ASSERT_TRUE(WaitForCallEntered(dir / "strace.log", "renameat2", 1));
  const std::vector<std::string> aside = ListAsideNames(dir);
  ASSERT_EQ(aside.size(), 1U);
  fs::rename(dir / "planted", dir / aside[0]);
  // The swap comes once the map is written: the refusal after the report.
  const ProgramRun ended = WaitForProgramWithin(run);
  EXPECT_EQ(ended.standardOutput,
            BannerText() + ReportText(128) + Lines({"Error creating file: out.map"}));
  EXPECT_EQ(ended.exitCode, 1);
  EXPECT_EQ(ReadBytes(dir / "out.map"), "old");
  EXPECT_EQ(ReadBytes(dir / aside[0]), keep);
}

// A symbolic link whose target another process holds is refused, and both
// the link and its target stay.
TEST_F(LockingTest, ALinkToAFileHeldElsewhereIsRefusedAndKept) {
  WriteBytes(dir / "target", "busy");
  fs::create_symlink("target", dir / "out.map");
  const struct {
    const char* name;
    LockKind kind;
  } cases[] = {
      {"flock", LockKind::Flock},
      {"lockf", LockKind::RecordWrite},
      // Refused at once: not after the system's lease-break time (45
      // seconds by default), and not by breaking the lease.
      {"write lease", LockKind::WriteLease},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HeldLock lock = LockInAnotherProcess(dir / "target", c.kind);
    const auto start = std::chrono::steady_clock::now();
    const ProgramRun run = WaitForProgramWithin(StartGorvaleWith(dir, {"in.map", "out.map"}, {}));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5))
        << "the run waited";
    ReleaseLock(lock);
    ExpectFailed(run, "Error creating file: out.map");
    EXPECT_EQ(fs::read_symlink(dir / "out.map"), "target");
    EXPECT_EQ(ReadBytes(dir / "target"), "busy");
  }
}

// The run's new file is the first file of a fresh tmpfs, as is the file of a
// second fresh tmpfs: both have inode 2. While the run is held after creating
// its file (strace stalls it after every flock), the output's directory, a
// link, is turned to the second mount. The run works in the directory it opened first: its
// map goes there, and the second mount's file of the same name and inode
// number is left alone.
TEST_F(LockingTest, ARetargetedLinkToTheOutputsDirectoryChangesNothing) {
  SKIP_UNDER_EMULATION(StartedByAnotherTool);
  if (strace.empty()) SKIP_OR_FAIL_IN_CI("strace is not installed");
  if (geteuid() != 0) SKIP_OR_FAIL_IN_CI("tmpfs mounts need root");
  fs::create_directory(dir / "a");
  fs::create_directory(dir / "b");
  const char* script = R"(
mount -t tmpfs tmpfs a && mount -t tmpfs tmpfs b || exit 77
echo other > b/out.map
ln -s a out
# A sanitized build's leak check cannot work under a tracer.
ASAN_OPTIONS="$ASAN_OPTIONS:detect_leaks=0" "$1" -qq -o strace.log -e trace=flock \
  -e inject=flock:delay_exit=500000 \
  "$2" in.map out/out.map > console.txt &
until [ -e a/out.map ]; do sleep 0.01; done
ln -s b out.new && mv -T out.new out
wait $!
echo $? > code
stat -c %i a/out.map b/out.map > inodes
cat a/out.map > a.map
cat b/out.map > b.txt
)";
  const ProgramRun mount =
      RunInMountNamespace(dir, script, {strace.string(), GorvalePath().string()});
  ASSERT_MOUNT_SCRIPT_RAN(mount);
  ASSERT_EQ(ReadBytes(dir / "inodes"), "2\n2\n") << "the two files differ in inode";
  EXPECT_EQ(ReadBytes(dir / "console.txt"), BannerText() + ReportText(128));
  EXPECT_EQ(ReadBytes(dir / "code"), "0\n");
  EXPECT_EQ(ReadBytes(dir / "a.map"), Expanded());
  EXPECT_EQ(ReadBytes(dir / "b.txt"), "other\n");
}

// The run's new file is the first file of a fresh tmpfs, as is the file of a
// second fresh tmpfs: both have inode 2. While the run is held after locking
// its new file, that other file is bind-mounted over the output's name. The
// name no longer leads to the run's file, though to one of its inode number:
// the run is refused, and the other file is left alone.
TEST_F(LockingTest, ABindMountOverTheNewOutputIsRefused) {
  SKIP_UNDER_EMULATION(StartedByAnotherTool);
  if (strace.empty()) SKIP_OR_FAIL_IN_CI("strace is not installed");
  if (geteuid() != 0) SKIP_OR_FAIL_IN_CI("tmpfs mounts need root");
  fs::create_directory(dir / "o");
  fs::create_directory(dir / "b");
  const char* script = R"(
mount -t tmpfs tmpfs o && mount -t tmpfs tmpfs b || exit 77
echo other > b/other
# The input's flock is the first, the new file's the second.
ASAN_OPTIONS="$ASAN_OPTIONS:detect_leaks=0" "$1" -qq -o strace.log -e trace=flock \
  -e inject=flock:delay_exit=500000:when=2 "$2" in.map o/out.map > console.txt &
until [ -e o/out.map ]; do sleep 0.01; done
mount --bind b/other o/out.map
wait $!
echo $? > code
stat -c %i b/other o/out.map > inodes
cat b/other > other.txt
)";
  const ProgramRun mount =
      RunInMountNamespace(dir, script, {strace.string(), GorvalePath().string()});
  ASSERT_MOUNT_SCRIPT_RAN(mount);
  ASSERT_EQ(ReadBytes(dir / "inodes"), "2\n2\n") << "the two files differ in inode";
  EXPECT_EQ(ReadBytes(dir / "console.txt"),
            BannerText() + Lines({"Error creating file: o/out.map"}));
  EXPECT_EQ(ReadBytes(dir / "code"), "1\n");
  EXPECT_EQ(ReadBytes(dir / "other.txt"), "other\n");
}

// A refused run lets go of what it refused before it writes its message:
// while the message line waits for room on the standard output, another
// program gets an flock, and where no other program holds one a record lock
// too, on an info map's output (closed first), on an input or an old output
// refused for another program's record lock, and on an old file that the
// run, as nobody, may neither delete nor write.
TEST_F(LockingTest, ARefusedRunLetsGoOfItsFilesBeforeTheMessage) {
  SKIP_UNDER_EMULATION(WatchesItsSystemCall);
  const OtherUser nobody = PrepareOtherUser(dir, "nobody");
  enum class Refused { InfoMap, LockedInput, LockedOldOutput, ReadOnlyOldFile };
  const struct {
    const char* name;
    Refused refused;
    const char* file;  // the one let go
    const char* message;
  } cases[] = {
      {"an info map's output", Refused::InfoMap, "out.map", "Info maps not supported yet."},
      {"a locked input", Refused::LockedInput, "in.map", "Error opening file: in.map"},
      {"a locked old output", Refused::LockedOldOutput, "out.map", "Error creating file: out.map"},
      {"an old file neither deleted nor written", Refused::ReadOnlyOldFile, "out.map",
       "Error creating file: out.map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir / "out.map");
    WriteInput(
        MapBytes(HeaderBytes(1, 0, c.refused == Refused::InfoMap ? 1 : 0), MixedSegments(4)));
    ChildSetup held;
    held.outputRoom = static_cast<long>(BannerText().size());
    fs::path program = GorvalePath();
    Bytes kept = "old";
    HeldLock lock{-1, -1};
    if (c.refused == Refused::InfoMap) {
      kept = "";
    } else if (c.refused == Refused::ReadOnlyOldFile) {
      if (!nobody.missing.empty()) continue;
      // The directory is the test's, of mode 0755: nobody may not delete.
      fs::permissions(dir, fs::perms(0755));
      fs::permissions(dir / "in.map", fs::perms(0644));
      WriteBytes(dir / "out.map", kept);
      fs::permissions(dir / "out.map", fs::perms(0444));
      held.userId = nobody.setup.userId;
      held.groupId = nobody.setup.groupId;
      program = nobody.program;
    } else {
      WriteBytes(dir / "out.map", kept);
      lock = LockInAnotherProcess(dir / c.file, LockKind::RecordWrite);
    }
    const StartedProgram run = StartChildWith(program, dir, {"in.map", "out.map"}, held);
    WaitUntilHeldAtOutput(run);
    const int file = open((dir / c.file).c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_NE(file, -1);
    EXPECT_EQ(flock(file, LOCK_EX | LOCK_NB), 0) << "still held by the run";
    if (lock.process == -1) {
      EXPECT_TRUE(LockWith(file, LockKind::RecordWrite)) << "still held by the run";
    }
    close(file);
    ExpectFailed(WaitForProgram(run), c.message);
    if (lock.process != -1) ReleaseLock(lock);
    EXPECT_EQ(ReadBytes(dir / "out.map"), kept);
  }
  SKIP_WITHOUT_OTHER_USER(nobody);
}

// The first conversion writes into a FIFO that nobody reads, so it stops,
// holding its input, once the pipe is full. The second conversion of the same
// input then fails; only after that does the test drain the FIFO and let the
// first one finish.
TEST_F(LockingTest, ASecondConversionOfAnInputInUseFailsAndTheFirstCompletes) {
  const Bytes expected = WriteLargeInput();
  const fs::path fifoPath = dir / "out.fifo";
  const int fifo = OpenFifoReader();
  ASSERT_NE(fifo, -1);
  long capacity = 65536;
#ifdef F_GETPIPE_SZ
  capacity = fcntl(fifo, F_GETPIPE_SZ);
#endif
  ASSERT_GT(static_cast<long>(expected.size()), capacity) << "the first would not block";

  const StartedProgram first = StartGorvaleWith(dir, {"in.map", "out.fifo"}, ChildSetup{});
  // A first byte in the FIFO means the first conversion holds its input.
  if (!WaitForFirstByte(fifo)) {
    kill(first.processId, SIGKILL);
    WaitForProgram(first);
    close(fifo);
    FAIL() << "the first conversion wrote nothing";
  }

  const ProgramRun second = RunGorvale(dir, {"in.map", "second.map"});
  ExpectRun(second, Lines({"Error opening file: in.map"}), 1);
  EXPECT_FALSE(fs::exists(dir / "second.map"));
  EXPECT_EQ(waitpid(first.processId, nullptr, WNOHANG), 0) << "the first is still at work";

  // Reading blocks from here on; the end of file comes when the first, the
  // FIFO's only writer, closes it.
  fcntl(fifo, F_SETFL, 0);
  const Bytes drained = ReadToEnd(fifo);
  close(fifo);
  ExpectRun(WaitForProgram(first), ReportText(1024), 0);
  EXPECT_EQ(drained, expected);
  EXPECT_TRUE(fs::is_fifo(fifoPath)) << "a FIFO is written to, never replaced";
}

TEST_F(LockingTest, FilesLockedByAnotherProcessAreRefusedAndLeftAlone) {
  const struct {
    const char* name;
    const char* locked;
    LockKind kind;
    const char* message;
  } cases[] = {
      {"flock on the input", "in.map", LockKind::Flock, "Error opening file: in.map"},
      {"flock on the output", "out.map", LockKind::Flock, "Error creating file: out.map"},
      {"lockf on the input", "in.map", LockKind::RecordWrite, "Error opening file: in.map"},
      {"lockf on the output", "out.map", LockKind::RecordWrite, "Error creating file: out.map"},
      {"read lock on the output", "out.map", LockKind::RecordRead, "Error creating file: out.map"},
      {"lease on the output", "out.map", LockKind::Lease, "Error creating file: out.map"},
      // The locker holds the FIFO open for reading and writing: it has a
      // reader.
      {"lockf on a FIFO output", "out.fifo", LockKind::RecordWrite,
       "Error creating file: out.fifo"},
  };
  ASSERT_EQ(mkfifo((dir / "out.fifo").c_str(), 0600), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(dir / "out.map", "busy");
    const HeldLock lock = LockInAnotherProcess(dir / c.locked, c.kind);
    const std::string output = std::string(c.locked) == "in.map" ? "out.map" : c.locked;
    const ProgramRun run = WaitForProgramWithin(StartGorvaleWith(dir, {"in.map", output}, {}));
    ReleaseLock(lock);
    ExpectRun(run, Lines({c.message}), 1);
    EXPECT_EQ(ReadBytes(dir / "out.map"), "busy");
  }
  EXPECT_TRUE(fs::is_fifo(dir / "out.fifo"));
  // Another reader's read lock on the input stands beside the conversion's.
  const HeldLock lock = LockInAnotherProcess(dir / "in.map", LockKind::RecordRead);
  const ProgramRun run = RunGorvale(dir, {"in.map", "out.map"});
  ReleaseLock(lock);
  ExpectRun(run, ReportText(128), 0);
  EXPECT_EQ(ReadBytes(dir / "out.map"), Expanded());
}

// True when this process gets a record lock of this type on the whole file.
bool TestRecordLockable(const fs::path& path, short type) {
  const int file = open(path.c_str(), O_RDWR | O_CLOEXEC);
  struct flock range {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  const bool locked = file != -1 && fcntl(file, F_SETLK, &range) == 0;
  if (file != -1) close(file);
  return locked;
}

// While a run is held at its first report line, other programs get no write
// lock on its input and no record lock at all on its output.
TEST_F(LockingTest, ARunHoldsItsFilesAgainstRecordLocks) {
  SKIP_UNDER_EMULATION(WatchesItsSystemCall);
#ifndef F_SETPIPE_SZ
  GTEST_SKIP() << "no pipe sizes to hold the run at its output";
#endif
  ChildSetup held;
  held.outputRoom = static_cast<long>(BannerText().size());
  const StartedProgram run = StartGorvaleWith(dir, {"in.map", "out.map"}, held);
  WaitUntilHeldAtOutput(run);
  EXPECT_FALSE(TestRecordLockable(dir / "in.map", F_WRLCK));
  EXPECT_TRUE(TestRecordLockable(dir / "in.map", F_RDLCK)) << "reading beside it is fine";
  EXPECT_FALSE(TestRecordLockable(dir / "out.map", F_WRLCK));
  EXPECT_FALSE(TestRecordLockable(dir / "out.map", F_RDLCK));
  ExpectRun(WaitForProgram(run), ReportText(128), 0);
  EXPECT_EQ(ReadBytes(dir / "out.map"), Expanded());
}

// The targets of a process's descriptors from 3 on, read from /proc.
std::vector<std::string> ListDescriptorTargets(const std::string& process) {
  std::vector<std::string> targets;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc/" + process + "/fd")) {
    std::error_code gone;
    const fs::path target = fs::read_symlink(entry.path(), gone);
    if (std::stoi(entry.path().filename().string()) >= 3 && !gone)
      targets.push_back(target.string());
  }
  std::sort(targets.begin(), targets.end());
  return targets;
}

// While a run writes (held at its first report line, with another run held
// beside it), it holds its input and its output and nothing else: no
// descriptor of the output's directory, and none of the other run's pipes or
// of the test's own files, which every program started by the tests would
// otherwise inherit. Descriptors the test program itself inherited, without
// close-on-exec, are left out.
TEST_F(LockingTest, ARunWritingHoldsNoDescriptorButItsFiles) {
  SKIP_UNDER_EMULATION(WatchesItsSystemCall);
#ifndef F_SETPIPE_SZ
  GTEST_SKIP() << "no pipe sizes to hold the run at its output";
#endif
  std::vector<std::string> inherited;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc/self/fd")) {
    const int descriptor = std::stoi(entry.path().filename().string());
    const int flags = fcntl(descriptor, F_GETFD);
    std::error_code gone;
    const fs::path target = fs::read_symlink(entry.path(), gone);
    if (descriptor >= 3 && flags != -1 && (flags & FD_CLOEXEC) == 0 && !gone)
      inherited.push_back(target.string());
  }
  WriteBytes(dir / "other.map", MapBytes(HeaderBytes(1, 5, 0), MixedSegments(4)));
  const int reader = OpenFifoReader();
  ASSERT_NE(reader, -1);
  const HeldLock lock = LockInAnotherProcess(dir / "other.map", LockKind::RecordRead);
  ChildSetup held;
  held.outputRoom = static_cast<long>(BannerText().size());
  const StartedProgram beside = StartGorvaleWith(dir, {"other.map", "other.out"}, held);
  WaitUntilHeldAtOutput(beside);
  const StartedProgram run = StartGorvaleWith(dir, {"in.map", "out.map"}, held);
  WaitUntilHeldAtOutput(run);
  std::vector<std::string> expected = inherited;
  const fs::path real = fs::canonical(dir);
  expected.push_back((real / "in.map").string());
  expected.push_back((real / "out.map").string());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ListDescriptorTargets(std::to_string(run.processId)), expected);
  ExpectRun(WaitForProgram(run), ReportText(128), 0);
  ExpectRun(WaitForProgram(beside), ReportText(128), 0);
  ReleaseLock(lock);
  close(reader);
}

// A FIFO that a run writes is held like a file: another program gets no
// flock on it, and a second run into it is refused rather than mixing its
// records with the first's.
TEST_F(LockingTest, AFifoBeingWrittenIsHeldAgainstASecondRun) {
  const Bytes expected = WriteLargeInput();
  const int fifo = OpenFifoReader();
  ASSERT_NE(fifo, -1);
  const StartedProgram first = StartGorvaleWith(dir, {"in.map", "out.fifo"}, ChildSetup{});
  Bytes delivered;
  if (WaitForFirstByte(fifo)) {
    const int writer = open((dir / "out.fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_NE(writer, -1);
    EXPECT_NE(flock(writer, LOCK_EX | LOCK_NB), 0) << "the FIFO is not locked";
    close(writer);
    // Another input, since the first holds its own.
    fs::copy_file(dir / "in.map", dir / "second.map");
    const StartedProgram second = StartGorvaleWith(dir, {"second.map", "out.fifo"}, ChildSetup{});
    const bool secondEnded = WaitForExit(second, 3000);
    fcntl(fifo, F_SETFL, 0);
    delivered = ReadToEnd(fifo);
    EXPECT_TRUE(secondEnded) << "the second run writes the FIFO too";
    ExpectRun(WaitForProgramWithin(second), Lines({"Error creating file: out.fifo"}), 1);
  }
  close(fifo);
  ExpectRun(WaitForProgramWithin(first), ReportText(1024), 0);
  EXPECT_EQ(delivered, expected);
  EXPECT_TRUE(fs::is_fifo(dir / "out.fifo"));
}

// A run held up by strace after it has made its new file under the output's
// name and before it locks it. Meanwhile the test does what another program
// could: moves the new file away and puts a link to it in its place. The run
// must see that the name no longer leads to the file it locked, never follow
// the name, and let the refused file go before its message. (The old file or
// the new one replaced by another run's, and bytes written into the new file
// before its lock, are rows in the test process: ReplaceLookTest.)
TEST_F(LockingTest, ARunWhoseFileIsReplacedBeforeItLocksItFails) {
  SKIP_UNDER_EMULATION(TracedByStrace);
  if (strace.empty()) SKIP_OR_FAIL_IN_CI("strace is not installed");
  // The input's flock is the first; the second is the new file's.
  ChildSetup setup;
  setup.outputRoom = static_cast<long>(BannerText().size());
  const StartedProgram run =
      StartStalled(strace, dir, "flock", "delay_enter=500000:when=2", {"in.map", "out.map"}, setup);
  ASSERT_TRUE(WaitForCallEntered(dir / "strace.log", "flock", 2));
  fs::rename(dir / "out.map", dir / "moved.map");
  fs::create_symlink("moved.map", dir / "out.map");
  // The refused file is let go before the message, which waits for room.
  if (WaitUntilHeldAtOutput(GetTracee(run))) {
    const int refused = open((dir / "moved.map").c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_EQ(flock(refused, LOCK_EX | LOCK_NB), 0) << "the refused file is still held";
    EXPECT_TRUE(LockWith(refused, LockKind::RecordWrite)) << "the refused file is still held";
    close(refused);
  }
  ExpectRun(WaitForProgram(run), Lines({"Error creating file: out.map"}), 1);
  EXPECT_EQ(fs::read_symlink(dir / "out.map"), "moved.map");
  EXPECT_EQ(ReadBytes(dir / "moved.map"), "");
}

// Pairs of runs on one existing output (a file, a link to a file, a dangling
// link), started together, with inputs of different carry values. Each run
// is held at its first line after the banner, whether report or error, by a
// standard output with no more room, until both have got that far; so the two
// always overlap. Of each pair exactly one succeeds, and its map is what the
// output holds.
TEST_F(LockingTest, OfTwoRunsOnOneOutputNeverBothSucceed) {
  SKIP_UNDER_EMULATION(WatchesItsSystemCall);
#ifndef F_SETPIPE_SZ
  GTEST_SKIP() << "no pipe sizes to hold the runs at their output";
#endif
  WriteBytes(dir / "other.map", MapBytes(HeaderBytes(1, 5, 0), MixedSegments(4)));
  const char* inputs[] = {"in.map", "other.map"};
  const Bytes expected[] = {Expanded(), ExpandedMapBytes(1, 5, 2, MixedSegments(4))};
  ChildSetup held;
  held.outputRoom = static_cast<long>(BannerText().size());
  WriteBytes(dir / "target", "target");
  // The old output: a file, a link to a file, a link that leads nowhere.
  const char* const linkTargets[] = {"", "target", "nowhere"};
  for (int pair = 0; pair < 600; ++pair) {
    const char* linkTarget = linkTargets[pair % 3];
    if (PortableBuild && *linkTarget != '\0') continue;  // links are refused there
    SCOPED_TRACE("pair " + std::to_string(pair) + ", old output " +
                 (*linkTarget != '\0' ? std::string("a link to ") + linkTarget : "a file"));
    fs::remove(dir / "out.map");
    if (*linkTarget != '\0') {
      fs::create_symlink(linkTarget, dir / "out.map");
    } else {
      WriteBytes(dir / "out.map", "old");
    }
    StartedProgram runs[2];
    const int firstStarted = pair / 3 % 2;
    runs[firstStarted] = StartGorvaleWith(dir, {inputs[firstStarted], "out.map"}, held);
    runs[1 - firstStarted] = StartGorvaleWith(dir, {inputs[1 - firstStarted], "out.map"}, held);
    const bool held0 = WaitUntilHeldAtOutput(runs[0]);
    const bool held1 = WaitUntilHeldAtOutput(runs[1]);
    const ProgramRun results[] = {WaitForProgram(runs[0]), WaitForProgram(runs[1])};
    ASSERT_TRUE(held0 && held1) << "the runs did not overlap";
    const Bytes refused = Lines({"Error creating file: out.map"});
    // A link cannot be held: where both runs swap before either checks, each
    // finds the other's file and both fail, as the man page says; neither
    // then reports success, and neither run's input nor the link's target is
    // touched.
    if (*linkTarget != '\0' && results[0].exitCode != 0 && results[1].exitCode != 0) {
      for (const ProgramRun& result : results) {
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_TRUE(result.standardOutput == BannerText() + refused ||
                    result.standardOutput == BannerText() + ReportText(128) + refused)
            << result.standardOutput;
      }
      continue;
    }
    ASSERT_NE(results[0].exitCode == 0, results[1].exitCode == 0)
        << "exit codes " << results[0].exitCode << " and " << results[1].exitCode;
    const int winner = results[0].exitCode == 0 ? 0 : 1;
    EXPECT_EQ(results[winner].standardOutput, BannerText() + ReportText(128));
    // A held old file refuses the loser at once. A link cannot be held: the
    // loser finds at its swap that the name no longer leads to it, unless the
    // two looked into the link's target at the same moment, where one finds
    // the other's probe holding it and is refused at once.
    const std::string& loser = results[1 - winner].standardOutput;
    if (*linkTarget == '\0' || loser == BannerText() + refused) {
      EXPECT_EQ(loser, BannerText() + refused);
    } else {
      EXPECT_EQ(loser, BannerText() + ReportText(128) + refused);
    }
    ASSERT_EQ(ReadBytes(dir / "out.map"), expected[winner]);
  }
  EXPECT_EQ(ReadBytes(dir / "in.map"), input);
  EXPECT_EQ(ReadBytes(dir / "target"), "target");
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
  // An old file that neither run, as nobody, can open: both refuse it.
  const OtherUser user = PrepareOtherUser(dir, "nobody");
  SKIP_WITHOUT_OTHER_USER(user);
  fs::permissions(dir, fs::perms(0777));
  for (const char* name : {"in.map", "other.map"}) fs::permissions(dir / name, fs::perms(0644));
  fs::remove(dir / "out.map");
  WriteBytes(dir / "out.map", "old");
  fs::permissions(dir / "out.map", fs::perms::none);
  held.userId = user.setup.userId;
  held.groupId = user.setup.groupId;
  for (int pair = 0; pair < 20; ++pair) {
    SCOPED_TRACE("pair " + std::to_string(pair) + " on a file neither can open");
    const StartedProgram runs[] = {StartChildWith(user.program, dir, {inputs[0], "out.map"}, held),
                                   StartChildWith(user.program, dir, {inputs[1], "out.map"}, held)};
    for (const StartedProgram& run : runs) {
      WaitUntilHeldAtOutput(run);
      ExpectRun(WaitForProgram(run), Lines({"Error creating file: out.map"}), 1);
    }
    ASSERT_EQ(ReadBytes(dir / "out.map"), "old");
  }
}

// Windows in which the old output's name is given to another file, each held
// open by strace stalling one call of the run, against the real kernel: an
// existing FIFO output replaced, during the open, by the FIFO of the run's
// own standard output or by another FIFO; an old file replaced during its
// open by a FIFO; and an old file that the run's user may write, in a
// directory it may not write, replaced by another file once the run has
// failed to make its new file beside it and before it writes it in place.
// Each is refused, the file that took the name is left as it was, the FIFO is
// never opened (inotify sees no open of it), and the old file is left as it
// was (seen under a second name). Files and links put there are rows in the
// test process (ReplaceLookTest).
TEST_F(LockingTest, AnOldOutputReplacedWhileItIsOpenedIsRefused) {
  SKIP_UNDER_EMULATION(TracedByStrace);
  if (strace.empty()) SKIP_OR_FAIL_IN_CI("strace is not installed");
  const OtherUser user = PrepareOtherUser(dir, "nobody");
  SKIP_WITHOUT_OTHER_USER(user);
  fs::permissions(dir, fs::perms(0777));
  fs::create_directory(dir / "fixed");
  fs::permissions(dir / "fixed", fs::perms(0755));
  const struct {
    const char* name;
    const char* output;
    const char* replacement;
    bool asUser;
    // Stalled: the opens that name the output, each made after the stall;
    // the opens in the undeletable file's folder, the new file beside it
    // failing to be made before the stall.
    const char* stalledOn;
    const char* stall;
    const char* reached;  // in strace's log once the run makes that call
  } cases[] = {
      {"a FIFO replaced by the standard output's", "out.fifo", "console.fifo", false, "out.fifo",
       "delay_enter", "\"out.fifo\""},
      {"a FIFO replaced by another", "out.fifo", "other.fifo", false, "out.fifo", "delay_enter",
       "\"out.fifo\""},
      {"a file replaced by a FIFO", "out.map", "other.fifo", false, "out.map", "delay_enter",
       "\"out.map\""},
      {"an undeletable file replaced by another", "fixed/out.map", "plain", true, "fixed",
       "delay_exit", PortableBuild ? AsidePrefix : "O_TMPFILE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* name : {"strace.log", "out.fifo", "out.map", "fixed/out.map", "old.map",
                             "plain", "console.fifo", "other.fifo", "link", "linked"})
      fs::remove(dir / name);
    ASSERT_EQ(mkfifo((dir / "other.fifo").c_str(), 0666), 0);
    // The other FIFO's reader, which must get nothing.
    const int otherReader = open((dir / "other.fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_NE(otherReader, -1);
    WriteBytes(dir / "linked", "linked");
    fs::create_symlink("linked", dir / "link");
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_NE(watch, -1);
    ASSERT_NE(inotify_add_watch(watch, (dir / "linked").c_str(), IN_OPEN), -1);
    // The portable build, without path descriptors, opens an old file by
    // name, and a FIFO output is opened by name by either build: another FIFO
    // put there may be opened, though never written.
    if (!PortableBuild && std::string(c.output) != "out.fifo") {
      ASSERT_NE(inotify_add_watch(watch, (dir / "other.fifo").c_str(), IN_OPEN), -1);
    }
    // The FIFO has a reader: were it not replaced, the run would write it.
    int reader = -1;
    if (std::string(c.output) == "out.fifo") {
      ASSERT_EQ(mkfifo((dir / "out.fifo").c_str(), 0666), 0);
      reader = open((dir / "out.fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    } else {
      // The second name shows the old file afterwards. A file with one is
      // never written in place, but the replacement takes the first name
      // away before the run would write it.
      WriteBytes(dir / c.output, "old");
      fs::permissions(dir / c.output, fs::perms(0666));
      fs::create_hard_link(dir / c.output, dir / "old.map");
    }
    WriteBytes(dir / "plain", "plain");
    fs::permissions(dir / "plain", fs::perms(0666));
    ASSERT_EQ(mkfifo((dir / "console.fifo").c_str(), 0666), 0);
    const int console = open((dir / "console.fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_NE(console, -1);
    ChildSetup setup = c.asUser ? user.setup : ChildSetup{};
    setup.output = ChildOutput::File;
    setup.outputFile = (dir / "console.fifo").string();
    // Only these opens are stalled, not the loader's.
    const StartedProgram run =
        StartStalled(strace, dir, "openat", std::string(c.stall) + "=200000", {"in.map", c.output},
                     setup, c.asUser ? user.program : GorvalePath(), c.stalledOn);
    const bool reached = WaitForLogged(dir / "strace.log", c.reached);
    if (reached) fs::rename(dir / c.replacement, dir / c.output);
    ASSERT_TRUE(reached) << "the run never made the stalled call";
    const ProgramRun ended = WaitForProgram(run);
    EXPECT_EQ(ended.exitCode, 1);
    fcntl(console, F_SETFL, 0);
    EXPECT_EQ(ReadToEnd(console),
              BannerText() + Lines({std::string("Error creating file: ") + c.output}));
    close(console);
    if (reader != -1) {
      close(reader);
    } else {
      EXPECT_EQ(ReadBytes(dir / "old.map"), "old");
    }
    EXPECT_EQ(CountOpens(watch), 0) << "the run opened the link's target or the FIFO";
    close(watch);
    char delivered;
    EXPECT_LE(read(otherReader, &delivered, 1), 0) << "the other FIFO's reader got the map";
    close(otherReader);
    const std::string replacement = c.replacement;
    if (replacement == "plain") {
      EXPECT_EQ(ReadBytes(dir / c.output), "plain");
    } else if (replacement == "other.fifo") {
      EXPECT_TRUE(fs::is_fifo(dir / c.output));
    }
  }
}

// A run swaps its new file with a link only to find another run's file there
// (the other ran while this one was held at its standard output, after it
// had made its new file), and the swap back fails (strace injects EIO). Where
// only that fails, the run's own file leaves the name and the other's goes
// back under it. Where every rename after the first fails, the other's map
// cannot go back: it stays, whole, under the aside name this run's file had.
// This run fails. (A third program renaming its file into the name after the
// failed swap back is a row in the test process: ReplaceSwapTest.)
TEST_F(LockingTest, AFileThatCannotGoBackStaysUnderTheRunsOwnName) {
  SKIP_UNDER_EMULATION(TracedByStrace);
  if (PortableBuild) GTEST_SKIP() << "the portable build refuses links";
  if (strace.empty()) SKIP_OR_FAIL_IN_CI("strace is not installed");
  const Bytes others = ExpandedMapBytes(1, 5, 2, MixedSegments(4));
  const struct {
    const char* name;
    const char* failed;  // renameat2 fails with EIO
    bool othersBack;     // the other's map is back under the name
  } cases[] = {
      {"the swap back fails", "renameat2:error=EIO:when=2", true},
      {"every rename fails", "renameat2:error=EIO:when=2+", false},
  };
  WriteBytes(dir / "other.map", MapBytes(HeaderBytes(1, 5, 0), MixedSegments(4)));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& name : ListAsideNames(dir)) fs::remove(dir / name);
    for (const char* name : {"out.map", "strace.log"}) fs::remove(dir / name);
    fs::create_symlink("nowhere", dir / "out.map");
    // The first run is held at its output while the other takes the name.
    ChildSetup held;
    held.outputRoom = static_cast<long>(BannerText().size());
    const StartedProgram first =
        StartStalledWith(strace, dir, "renameat2", {c.failed}, {"in.map", "out.map"}, held);
    ASSERT_TRUE(WaitUntilHeldAtOutput(GetTracee(first)));
    ExpectRun(RunGorvale(dir, {"other.map", "out.map"}), ReportText(128), 0);
    ExpectRun(WaitForProgram(first), ReportText(128) + Lines({"Error creating file: out.map"}), 1);
    const std::vector<std::string> aside = ListAsideNames(dir);
    if (c.othersBack) {
      EXPECT_EQ(ReadBytes(dir / "out.map"), others);
      EXPECT_TRUE(aside.empty());
      continue;
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "out.map")));
    ASSERT_EQ(aside.size(), 1U);
    EXPECT_EQ(ReadBytes(dir / aside[0]), others);
  }
}

// An aside name found taken (strace makes the first link of the unnamed new
// file to its name fail with EEXIST; in the portable build the exclusive
// create of the new file under it, the second open in the output's folder) is
// passed over for a fresh one of the same form: the run replaces the old
// output and leaves no aside name.
TEST_F(LockingTest, ATakenAsideNameIsPassedOver) {
  SKIP_UNDER_EMULATION(TracedByStrace);
  if (strace.empty()) SKIP_OR_FAIL_IN_CI("strace is not installed");
  fs::create_directory(dir / "sub");
  WriteBytes(dir / "sub" / "out.map", "old");
  const StartedProgram run =
      StartStalled(strace, dir, PortableBuild ? "openat" : "linkat",
                   PortableBuild ? "error=EEXIST:when=2" : "error=EEXIST:when=1",
                   {"in.map", "sub/out.map"}, ChildSetup{}, GorvalePath(), dir / "sub");
  ExpectRun(WaitForProgramWithin(run), ReportText(128), 0);
  EXPECT_EQ(ReadBytes(dir / "sub" / "out.map"), Expanded());
  const std::regex asideForm(".*\"(" + GetAsideNamePattern() + ")\".*");
  std::vector<std::string> names;
  for (const std::string& call : ReadLoggedCalls(dir / "strace.log")) {
    std::smatch aside;
    if (std::regex_match(call, aside, asideForm)) names.push_back(aside[1]);
  }
  ASSERT_EQ(names.size(), 2U) << "one name passed over, one taken";
  EXPECT_NE(names[0], names[1]);
  ExpectNoAsideNames(dir / "sub");
}

// Closing a deleted old output may take seconds (a large file): it comes
// only once the new file is held, so that the run's map is safe first. In
// strace's log the old file's close follows the new file's flock.
TEST_F(LockingTest, ADeletedOldOutputIsClosedOnlyOnceTheNewFileIsHeld) {
  SKIP_UNDER_EMULATION(TracedByStrace);
  if (strace.empty()) SKIP_OR_FAIL_IN_CI("strace is not installed");
  WriteBytes(dir / "out.map", "old");
  const StartedProgram run = StartStalled(strace, dir, "openat,flock,close,unlinkat",
                                          "delay_exit=1:when=1000", {"in.map", "out.map"});
  ExpectRun(WaitForProgramWithin(run), ReportText(128), 0);
  const std::vector<std::string> calls = ReadLoggedCalls(dir / "strace.log");
  // The calls from the first that starts with this text, on.
  using Call = std::vector<std::string>::const_iterator;
  const auto find = [&](Call from, const std::string& start) {
    return std::find_if(from, calls.cend(),
                        [&](const std::string& call) { return call.rfind(start, 0) == 0; });
  };
  // The old file is opened for reading and writing, by name or through the
  // descriptor of its path (/proc/self/fd); the new one is created, unnamed
  // (O_TMPFILE) or under its aside name.
  const auto has = [](const std::string& call, const char* text) {
    return call.find(text) != std::string::npos;
  };
  const Call old = std::find_if(calls.cbegin(), calls.cend(), [&](const std::string& call) {
    return call.rfind("openat(", 0) == 0 &&
           (has(call, "\"out.map\"") || has(call, "/proc/self/fd/")) && has(call, "O_RDWR") &&
           !has(call, "O_CREAT");
  });
  const Call created = std::find_if(calls.cbegin(), calls.cend(), [&](const std::string& call) {
    return call.rfind("openat(", 0) == 0 && (has(call, "O_CREAT") || has(call, "O_TMPFILE"));
  });
  ASSERT_TRUE(old != calls.cend() && created != calls.cend()) << "no opens of out.map logged";
  const auto descriptor = [](Call call) { return call->substr(call->rfind("= ") + 2); };
  const Call unlinked = find(old, "unlinkat(");
  const Call locked = find(created, "flock(" + descriptor(created) + ",");
  const Call closed = find(old, "close(" + descriptor(old) + ")");
  ASSERT_TRUE(unlinked != calls.cend() && locked != calls.cend() && closed != calls.cend());
  EXPECT_LT(unlinked, closed) << "the old file was let go before it was deleted";
  EXPECT_LT(locked, closed) << "the old file was closed before the new one was held";
}
}  // namespace
