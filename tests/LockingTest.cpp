// Runs and other programs at the same output at once: an old output that a
// stalled run inspects, deletes or finds held while another run or program
// moves in; links to files another process holds; the output's directory
// swapped for one on another device; and the output let go before the
// message of a refused map is written.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "PosixFaults.h"

namespace {

class LockingTest : public SmallMapTest {
 protected:
  void SetUp() override {
    SmallMapTest::SetUp();
    strace = FindProgram("strace");
  }

  fs::path strace;
};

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
  ExpectFailed(RunProgramWith(dir / "gorvale", dir, {"other.map", "out.map"}, asNobody),
               "Error creating file: out.map");
  ExpectRun(WaitForProgram(first), ReportText(128), 0);
  EXPECT_EQ(ReadBytes(dir / "out.map"), Expanded());
}

// out.map is a hard link of keep.map, which another program holds while the
// run looks at the old output and lets go before the run creates its file
// (every flock of the run waits a moment on entry). The old output was found
// held: the run must refuse it, not open and empty it once it is free.
TEST_F(LockingTest, AnOldOutputFoundHeldIsRefusedEvenWhenLetGoBeforeTheCreation) {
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

}  // namespace
