// Runs and other programs at the same files at once: locks that another
// process holds, a second conversion of an input in use, a second run into a
// FIFO being written, pairs of runs racing for one output, an old output that
// a stalled run inspects, deletes or finds held while another run or program
// moves in, links to files another process holds, the output's directory
// swapped for one on another device, and the output let go before the message
// of a refused map is written. Each run must end in its one message with exit
// code 1 and leave the files exactly as far as it got.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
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
#include <utility>
#include <vector>

#include "PosixFaults.h"

namespace {

class LockingTest : public PosixRunTest {};

// True once strace's log holds this text.
bool WaitForLogged(const fs::path& log, const std::string& text) {
  return WaitUntil(
      [&] {
        std::ifstream in(log);
        const std::string logged((std::istreambuf_iterator<char>(in)),
                                 std::istreambuf_iterator<char>());
        return logged.find(text) != std::string::npos;
      },
      std::chrono::seconds(30));
}

// The first run is held up by strace on entering the deletion of the old
// output, a link, and after it by a standard output with no room, so that it
// holds its new file; the second runs meanwhile. Whatever the old output's
// shape, the second must not succeed beside the first: a run that deletes a
// link by name without holding it would delete the second's new file and both
// would end well.
TEST_F(LockingTest, ARunStalledAtDeletingALinkLetsNoOtherRunSucceedBesideIt) {
  SKIP_UNDER_EMULATION(TracedByStrace);
  if (strace.empty()) SKIP_OR_FAIL_IN_CI("strace is not installed");
  WriteBytes(dir / "other.map", MapBytes(HeaderBytes(1, 5, 0), MixedSegments(4)));
  WriteBytes(dir / "target", "target");
  const struct {
    const char* name;
    const char* linkTarget;
  } cases[] = {{"a link to a file", "target"}, {"a dangling link", "nowhere"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir / "out.map");
    fs::remove(dir / "strace.log");
    fs::create_symlink(c.linkTarget, dir / "out.map");
    ChildSetup held;
    held.outputRoom = static_cast<long>(BannerText().size());
    const StartedProgram first =
        StartStalled(strace, dir, "/^unlink", "delay_enter=1000000", {"in.map", "out.map"}, held);
    ASSERT_TRUE(WaitForCallEntered(dir / "strace.log", "unlink", 1));
    ExpectFailed(RunGorvale(dir, {"other.map", "out.map"}), "Error creating file: out.map");
    ExpectRun(WaitForProgram(first), ReportText(128), 0);
    EXPECT_EQ(ReadBytes(dir / "out.map"), Expanded());
    EXPECT_EQ(ReadBytes(dir / "target"), "target");
  }
}

// The same with an old output that the runs, as nobody, can neither read nor
// write, so that it cannot be held: it goes by its name alone, which must not
// let a stalled run delete the other's new file. The test runs as root.
TEST_F(LockingTest, ARunStalledAtDeletingAFileItCannotOpenLetsNoOtherRunSucceedBesideIt) {
  SKIP_UNDER_EMULATION(TracedByStrace);
  if (strace.empty()) SKIP_OR_FAIL_IN_CI("strace is not installed");
  if (geteuid() != 0) SKIP_OR_FAIL_IN_CI("running the program as another user needs root");
  const passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) SKIP_OR_FAIL_IN_CI("there is no user nobody");
  for (fs::path above = dir.parent_path();; above = above.parent_path()) {
    struct stat status;
    if (stat(above.c_str(), &status) != 0 || (status.st_mode & S_IXOTH) == 0)
      SKIP_OR_FAIL_IN_CI("nobody cannot enter " << above);
    if (above == above.root_path()) break;
  }
  fs::permissions(dir, fs::perms(0777));
  fs::copy_file(GorvalePath(), dir / "gorvale");
  fs::permissions(dir / "gorvale", fs::perms(0755));
  fs::permissions(dir / "in.map", fs::perms(0644));
  WriteBytes(dir / "other.map", MapBytes(HeaderBytes(1, 5, 0), MixedSegments(4)));
  fs::permissions(dir / "other.map", fs::perms(0644));
  WriteBytes(dir / "out.map", "old");
  fs::permissions(dir / "out.map", fs::perms::none);
  ChildSetup held;
  held.userId = nobody->pw_uid;
  held.groupId = nobody->pw_gid;
  ChildSetup asNobody = held;
  held.outputRoom = static_cast<long>(BannerText().size());
  const StartedProgram first = StartStalled(strace, dir, "/^unlink", "delay_enter=1000000",
                                            {"in.map", "out.map"}, held, dir / "gorvale");
  ASSERT_TRUE(WaitForCallEntered(dir / "strace.log", "unlink", 1));
  ExpectFailed(RunChildWith(dir / "gorvale", dir, {"other.map", "out.map"}, asNobody),
               "Error creating file: out.map");
  ExpectRun(WaitForProgram(first), ReportText(128), 0);
  EXPECT_EQ(ReadBytes(dir / "out.map"), Expanded());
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

// Another program plants a hard link to keep.map under the output's name
// after the run deleted the old output and before it creates its own file:
// the creation is exclusive and refuses it.
TEST_F(LockingTest, ANamePlantedAfterTheDeletionIsRefusedNotWrittenThrough) {
  SKIP_UNDER_EMULATION(TracedByStrace);
  if (strace.empty()) SKIP_OR_FAIL_IN_CI("strace is not installed");
  const Bytes keep(132128, 'k');
  WriteBytes(dir / "keep.map", keep);
  WriteBytes(dir / "out.map", "old");
  const StartedProgram run =
      StartStalled(strace, dir, "/^unlink", "delay_exit=1000000", {"in.map", "out.map"});
  const bool deleted =
      WaitUntil([&] { return !fs::exists(dir / "out.map"); }, std::chrono::seconds(30));
  if (deleted) fs::create_hard_link(dir / "keep.map", dir / "out.map");
  ASSERT_TRUE(deleted) << "the run never deleted the old output";
  ExpectFailed(WaitForProgramWithin(run), "Error creating file: out.map");
  EXPECT_EQ(ReadBytes(dir / "keep.map"), keep);
}

// A symbolic link whose target another process holds is refused, and both
// the link and its target stay.
TEST_F(LockingTest, ALinkToAFileHeldElsewhereIsRefusedAndKept) {
  WriteBytes(dir / "target", "busy");
  fs::create_symlink("target", dir / "out.map");
  for (const LockKind kind : {LockKind::Flock, LockKind::RecordWrite}) {
    SCOPED_TRACE(kind == LockKind::Flock ? "flock" : "lockf");
    const HeldLock lock = LockInAnotherProcess(dir / "target", kind);
    const ProgramRun run = RunGorvale(dir, {"in.map", "out.map"});
    ReleaseLock(lock);
    ExpectFailed(run, "Error creating file: out.map");
    EXPECT_EQ(fs::read_symlink(dir / "out.map"), "target");
    EXPECT_EQ(ReadBytes(dir / "target"), "busy");
  }
}

// The run's new file is the first file of a fresh tmpfs, as is the file of a
// second fresh tmpfs: both have inode 2. While the run is held after creating
// its file and before locking it, the output's directory, a link, is turned
// to the second mount. The name then leads to a file of the same inode number
// on another device, which is not the run's file.
TEST_F(LockingTest, TheNameCheckAfterLockingComparesTheDevice) {
  SKIP_UNDER_EMULATION(TracedByStrace);
  if (strace.empty()) SKIP_OR_FAIL_IN_CI("strace is not installed");
  if (geteuid() != 0) SKIP_OR_FAIL_IN_CI("tmpfs mounts need root");
  fs::create_directory(dir / "a");
  fs::create_directory(dir / "b");
  const char* script = R"(
mount -t tmpfs tmpfs a && mount -t tmpfs tmpfs b || exit 77
echo other > b/out.map
ln -s a out
"$1" -qq -o strace.log -P out/out.map -e trace=openat -e inject=openat:delay_exit=1000000 \
  "$2" in.map out/out.map > console.txt &
until [ -e a/out.map ]; do sleep 0.01; done
ln -s b out.new && mv -T out.new out
wait $!
echo $? > code
stat -c %i a/out.map b/out.map > inodes
cat b/out.map > b.txt
)";
  const ProgramRun mount =
      RunInMountNamespace(dir, script, {strace.string(), GorvalePath().string()});
  if (mount.exitCode == NoMountExitCode)
    SKIP_OR_FAIL_IN_CI("no tmpfs mount made: " << mount.standardError);
  ASSERT_EQ(mount.exitCode, 0) << mount.standardError;
  ASSERT_EQ(ReadBytes(dir / "inodes"), "2\n2\n") << "the two files differ in inode";
  EXPECT_EQ(ReadBytes(dir / "console.txt"),
            BannerText() + Lines({"Error creating file: out/out.map"}));
  EXPECT_EQ(ReadBytes(dir / "code"), "1\n");
  EXPECT_EQ(ReadBytes(dir / "b.txt"), "other\n");
}

// An info map is refused with the output closed first: while the message line
// waits for room on the standard output, another program locks the output.
TEST_F(LockingTest, ARefusedInfoMapsOutputIsLetGoBeforeTheMessage) {
  SKIP_UNDER_EMULATION(WatchesItsSystemCall);
  WriteInput(MapBytes(HeaderBytes(1, 0, 1), MixedSegments(4)));
  ChildSetup held;
  held.outputRoom = static_cast<long>(BannerText().size());
  const StartedProgram run = StartGorvaleWith(dir, {"in.map", "out.map"}, held);
  WaitUntilHeldAtOutput(run);
  const int output = open((dir / "out.map").c_str(), O_RDWR | O_CLOEXEC);
  EXPECT_NE(output, -1);
  EXPECT_EQ(flock(output, LOCK_EX | LOCK_NB), 0) << "the output is still held";
  EXPECT_TRUE(LockWith(output, LockKind::RecordWrite)) << "the output is still held";
  close(output);
  ExpectFailed(WaitForProgram(run), "Info maps not supported yet.");
  EXPECT_EQ(ReadBytes(dir / "out.map"), "");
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
  const std::vector<Segment> segments = MixedSegments(4);
  WriteInput(MapBytes(HeaderBytes(1, 0, 0), segments));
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(dir / "out.map", "busy");
    const HeldLock lock = LockInAnotherProcess(dir / c.locked, c.kind);
    const ProgramRun run = RunGorvale(dir, {"in.map", "out.map"});
    ReleaseLock(lock);
    ExpectRun(run, Lines({c.message}), 1);
    EXPECT_EQ(ReadBytes(dir / "out.map"), "busy");
  }
  // Another reader's read lock on the input stands beside the conversion's.
  const HeldLock lock = LockInAnotherProcess(dir / "in.map", LockKind::RecordRead);
  const ProgramRun run = RunGorvale(dir, {"in.map", "out.map"});
  ReleaseLock(lock);
  ExpectRun(run, ReportText(128), 0);
  EXPECT_EQ(ReadBytes(dir / "out.map"), ExpandedMapBytes(1, 0, 2, segments));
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
  const std::vector<Segment> segments = MixedSegments(4);
  WriteInput(MapBytes(HeaderBytes(1, 0, 0), segments));
  ChildSetup held;
  held.outputRoom = static_cast<long>(BannerText().size());
  const StartedProgram run = StartGorvaleWith(dir, {"in.map", "out.map"}, held);
  WaitUntilHeldAtOutput(run);
  EXPECT_FALSE(TestRecordLockable(dir / "in.map", F_WRLCK));
  EXPECT_TRUE(TestRecordLockable(dir / "in.map", F_RDLCK)) << "reading beside it is fine";
  EXPECT_FALSE(TestRecordLockable(dir / "out.map", F_WRLCK));
  EXPECT_FALSE(TestRecordLockable(dir / "out.map", F_RDLCK));
  ExpectRun(WaitForProgram(run), ReportText(128), 0);
  EXPECT_EQ(ReadBytes(dir / "out.map"), ExpandedMapBytes(1, 0, 2, segments));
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

// Two runs on one existing output, the first held up by strace at the
// deletion of the old file, the second run meanwhile. The first holds the old
// file until it is gone, and its new file until its standard output is
// collected, so the second finds it held and fails; the first completes. A
// deletion that does not hold the file lets the second succeed, and the first
// then deletes the second's map.
TEST_F(LockingTest, ARunDeletingTheOldOutputHoldsItUntilItIsGone) {
  SKIP_UNDER_EMULATION(TracedByStrace);
  if (strace.empty()) SKIP_OR_FAIL_IN_CI("strace is not installed");
  const std::vector<Segment> segments = MixedSegments(4);
  WriteInput(MapBytes(HeaderBytes(1, 0, 0), segments));
  WriteBytes(dir / "other.map", MapBytes(HeaderBytes(1, 5, 0), segments));
  WriteBytes(dir / "out.map", "old");
  ChildSetup held;
  held.outputRoom = static_cast<long>(BannerText().size());
  const StartedProgram first =
      StartStalled(strace, dir, "/^unlink", "delay_enter=2000000", {"in.map", "out.map"}, held);
  ASSERT_TRUE(WaitForCallEntered(dir / "strace.log", "unlink", 1));
  ExpectRun(RunGorvale(dir, {"other.map", "out.map"}), Lines({"Error creating file: out.map"}), 1);
  ExpectRun(WaitForProgram(first), ReportText(128), 0);
  EXPECT_EQ(ReadBytes(dir / "out.map"), ExpandedMapBytes(1, 0, 2, segments));
}

// A run held up by strace after it has opened a file of the output's name and
// before it locks it: the old file it is about to delete, or the new file it
// has just made. Meanwhile the test does what another run would: deletes that
// file, which nobody holds yet, and makes its own, held as a conversion holds
// its output. The first run must see that the name no longer leads to the
// file it locked, and fail without deleting or writing the other's file.
TEST_F(LockingTest, ARunWhoseFileIsReplacedBeforeItLocksItFails) {
  SKIP_UNDER_EMULATION(TracedByStrace);
  if (strace.empty()) SKIP_OR_FAIL_IN_CI("strace is not installed");
  WriteInput(MapBytes(HeaderBytes(1, 0, 0), MixedSegments(4)));
  for (const bool oldOutput : {true, false}) {
    SCOPED_TRACE(oldOutput ? "the old file" : "the new file");
    fs::remove(dir / "strace.log");
    if (oldOutput) WriteBytes(dir / "out.map", "old");
    // The input's flock is the first and the directory's the second; the
    // third is the old file's when there is one, and the new file's
    // otherwise.
    const StartedProgram run =
        StartStalled(strace, dir, "flock", "delay_enter=1000000:when=3", {"in.map", "out.map"});
    ASSERT_TRUE(WaitForCallEntered(dir / "strace.log", "flock", 3));
    ASSERT_TRUE(fs::remove(dir / "out.map"));
    WriteBytes(dir / "out.map", "another run's");
    const int other = open((dir / "out.map").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    ExpectRun(WaitForProgram(run), Lines({"Error creating file: out.map"}), 1);
    close(other);
    EXPECT_EQ(ReadBytes(dir / "out.map"), "another run's");
    fs::remove(dir / "out.map");
  }
}

// Pairs of runs on one existing output (a file, a link to a file, a dangling
// link), started together, with inputs of different carry values. Each run
// is held at its first line after the banner, whether report or error, by a
// standard output with no more room, until both have got that far; so the two
// always overlap. Of each pair exactly one succeeds, and its map is what the
// output holds.
TEST_F(LockingTest, OfTwoRunsOnOneOutputExactlyOneSucceeds) {
  SKIP_UNDER_EMULATION(WatchesItsSystemCall);
#ifndef F_SETPIPE_SZ
  GTEST_SKIP() << "no pipe sizes to hold the runs at their output";
#endif
  const std::vector<Segment> segments = MixedSegments(4);
  WriteInput(MapBytes(HeaderBytes(1, 0, 0), segments));
  WriteBytes(dir / "other.map", MapBytes(HeaderBytes(1, 5, 0), segments));
  const char* inputs[] = {"in.map", "other.map"};
  const Bytes expected[] = {ExpandedMapBytes(1, 0, 2, segments),
                            ExpandedMapBytes(1, 5, 2, segments)};
  ChildSetup held;
  held.outputRoom = static_cast<long>(BannerText().size());
  WriteBytes(dir / "target", "target");
  // The old output: a file, a link to a file, a link that leads nowhere.
  const char* const linkTargets[] = {"", "target", "nowhere"};
  for (int pair = 0; pair < 600; ++pair) {
    const char* linkTarget = linkTargets[pair % 3];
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
    WaitUntilHeldAtOutput(runs[0]);
    WaitUntilHeldAtOutput(runs[1]);
    const ProgramRun results[] = {WaitForProgram(runs[0]), WaitForProgram(runs[1])};
    ASSERT_NE(results[0].exitCode == 0, results[1].exitCode == 0)
        << "exit codes " << results[0].exitCode << " and " << results[1].exitCode;
    const int winner = results[0].exitCode == 0 ? 0 : 1;
    EXPECT_EQ(results[winner].standardOutput, BannerText() + ReportText(128));
    EXPECT_EQ(results[1 - winner].standardOutput,
              BannerText() + Lines({"Error creating file: out.map"}));
    ASSERT_EQ(ReadBytes(dir / "out.map"), expected[winner]);
  }
  EXPECT_EQ(ReadBytes(dir / "in.map"), input);
  EXPECT_EQ(ReadBytes(dir / "target"), "target");
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

}  // namespace
