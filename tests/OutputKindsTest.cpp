// What an old output is decides what becomes of it: a symbolic link to a file
// (one the user may not open included) or to nowhere is replaced whatever
// its name and the run's process number (refused where names cannot be
// swapped), a link to anything else refused unopened, also when turned to a
// FIFO meanwhile, a device written and kept (a block device held like a
// file), a file the directory keeps from deletion emptied and written in
// place under the run's lock unless it has another name (refused where it can
// only be written), a running program replaced, a file held elsewhere
// refused, and a FIFO written only while it has a reader; a folder that may
// be written but not read takes the map, and an append-only one keeps no
// name of the run's.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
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
#include <string>
#include <utility>
#include <vector>

#include "PosixFaults.h"

namespace {

class OutputKindsTest : public PosixRunTest {
 protected:
  int FindFirstOpenOfOutput();
};

// Links that lead nowhere include a link in a loop (ELOOP) and one through a
// file (ENOTDIR).
TEST_F(OutputKindsTest, ASymbolicLinkAsOutputIsReplacedAndItsTargetKept) {
  WriteBytes(dir / "target", "target");
  fs::create_symlink("target", dir / "out.map");
  fs::create_symlink("nowhere", dir / "dangling.map");
  fs::create_symlink("loop.map", dir / "loop.map");
  fs::create_symlink("target/below", dir / "through-a-file.map");
  for (const char* output : {"out.map", "dangling.map", "loop.map", "through-a-file.map"}) {
    SCOPED_TRACE(output);
    if (PortableBuild) {
      // Without renameat2 a link cannot be taken out of its name safely: it
      // is refused without even opening its target (inotify sees no open).
      const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      ASSERT_NE(watch, -1);
      ASSERT_NE(inotify_add_watch(watch, (dir / "target").c_str(), IN_OPEN), -1);
      ExpectFailure({"in.map", output}, std::string("Error creating file: ") + output);
      EXPECT_EQ(CountOpens(watch), 0) << "the run opened the link's target";
      close(watch);
      EXPECT_TRUE(fs::is_symlink(dir / output));
      continue;
    }
    const ProgramRun run = RunGorvale(dir, {"in.map", output});
    EXPECT_EQ(run.exitCode, 0) << run.standardOutput;
    EXPECT_FALSE(fs::is_symlink(dir / output));
    EXPECT_EQ(ReadBytes(dir / output), Expanded());
  }
  EXPECT_EQ(ReadBytes(dir / "target"), "target");
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

// Links to what is not a file, all made here: the run would otherwise delete
// the link and write a file in its place, or write through it.
TEST_F(OutputKindsTest, ALinkToWhatIsNotAFileIsRefusedAndKept) {
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir / "sub");
  std::vector<std::pair<std::string, std::string>> links = {
      {"to-fifo.map", "fifo"},
      {"to-directory.map", "sub"},
      {"to-standard-output.map", "/proc/self/fd/1"},
  };
  // The null device's numbers, as a node of this directory.
  const bool deviceMade = mknod((dir / "device").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
  const int deviceError = errno;
  if (deviceMade) links.emplace_back("to-device.map", "device");
  for (const auto& [link, target] : links) fs::create_symlink(target, dir / link);
  for (const auto& [link, target] : links) {
    SCOPED_TRACE(link);
    ExpectFailure({"in.map", link}, "Error creating file: " + link);
    std::error_code notALink;
    EXPECT_EQ(fs::read_symlink(dir / link, notALink), target) << "the link is still there";
  }
  EXPECT_TRUE(fs::is_fifo(dir / "fifo"));
  EXPECT_TRUE(fs::is_empty(dir / "sub"));
  if (deviceMade) {
    EXPECT_TRUE(fs::is_character_file(dir / "device"));
  } else {
    GTEST_SKIP() << "no device node made here (needs root): " << std::strerror(deviceError);
  }
}

// Whether a device survives is checked on one made here: run as root, a
// build that deletes devices would otherwise take the machine's own with it.
// Only a build that kept this one is given /dev/null.
TEST_F(OutputKindsTest, ADeviceAsOutputIsWrittenNotDeleted) {
  const bool root = geteuid() == 0;
  if (root) {
    struct stat null;
    ASSERT_EQ(stat("/dev/null", &null), 0);
    const fs::path device = dir / "null";
    if (mknod(device.c_str(), S_IFCHR | 0666, null.st_rdev) != 0)
      GTEST_SKIP() << "cannot make a device here: " << std::strerror(errno);
    struct stat before;
    ASSERT_EQ(lstat(device.c_str(), &before), 0);
    ExpectRun(RunGorvale(dir, {"in.map", "null"}), ReportText(128), 0);
    struct stat after;
    ASSERT_EQ(lstat(device.c_str(), &after), 0) << "the device was deleted";
    ASSERT_TRUE(S_ISCHR(after.st_mode)) << "the device was replaced";
    ASSERT_EQ(after.st_ino, before.st_ino) << "the device was replaced";
    ASSERT_EQ(after.st_rdev, null.st_rdev);
  }
  ExpectRun(RunGorvale(dir, {"in.map", "/dev/null"}), ReportText(128), 0);
  if (!root) GTEST_SKIP() << "making a device to see it survive needs root";
}

// Where the directory cannot be written, an old output cannot be deleted: a
// link is then refused rather than written through, a file that can be
// written and read is emptied before the new map goes in unless it has
// another name, and one that can only be written is refused. The test runs
// as root, the program as nobody.
TEST_F(OutputKindsTest, AnOldOutputThatCannotBeDeletedIsNotWrittenThroughNorLeftWithATail) {
  const OtherUser nobody = PrepareOtherUser(dir, "nobody");
  SKIP_WITHOUT_OTHER_USER(nobody);
  // nobody may enter the directory, run the program and read the input, and
  // may write the old files but not delete them.
  fs::permissions(dir, fs::perms(0755));
  fs::permissions(dir / "in.map", fs::perms(0644));
  WriteBytes(dir / "target", "target");
  fs::permissions(dir / "target", fs::perms(0666));
  fs::create_symlink("target", dir / "link.map");
  WriteBytes(dir / "old.map", Bytes(100000, 'o'));
  fs::permissions(dir / "old.map", fs::perms(0666));
  const ChildSetup& setup = nobody.setup;

  ExpectFailed(RunChildWith(nobody.program, dir, {"in.map", "link.map"}, setup),
               "Error creating file: link.map");
  EXPECT_TRUE(fs::is_symlink(dir / "link.map"));
  EXPECT_EQ(ReadBytes(dir / "target"), "target");

  // While the run writes it in place (held at its first report line), the
  // old file carries the run's record lock: another program's lockf fails.
  ChildSetup held = setup;
  held.outputRoom = static_cast<long>(BannerText().size());
  const StartedProgram inPlace = StartChildWith(nobody.program, dir, {"in.map", "old.map"}, held);
  if (TestEmulator().empty() && WaitUntilHeldAtOutput(inPlace)) {
    const int other = open((dir / "old.map").c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_NE(other, -1);
    EXPECT_FALSE(LockWith(other, LockKind::RecordWrite)) << "written in place unlocked";
    close(other);
  }
  ExpectRun(WaitForProgram(inPlace), ReportText(128), 0);
  EXPECT_EQ(ReadBytes(dir / "old.map"), Expanded());

  // A file with a second name elsewhere is refused and kept: emptied, it
  // would be empty under the other name too.
  fs::create_directory(dir / "elsewhere");
  WriteBytes(dir / "linked.map", Bytes(100000, 'l'));
  fs::permissions(dir / "linked.map", fs::perms(0666));
  fs::create_hard_link(dir / "linked.map", dir / "elsewhere" / "linked.map");
  ExpectFailed(RunChildWith(nobody.program, dir, {"in.map", "linked.map"}, setup),
               "Error creating file: linked.map");
  EXPECT_EQ(ReadBytes(dir / "elsewhere" / "linked.map"), Bytes(100000, 'l'));

  // One that nobody may write but not read is refused and kept: it cannot be
  // told apart from a file another run writes.
  WriteBytes(dir / "write-only.map", "write-only");
  fs::permissions(dir / "write-only.map", fs::perms(0222));
  ExpectFailed(RunChildWith(nobody.program, dir, {"in.map", "write-only.map"}, setup),
               "Error creating file: write-only.map");
  EXPECT_EQ(ReadBytes(dir / "write-only.map"), "write-only");

  // In a sticky directory that nobody may write, a file of another owner
  // cannot be deleted (EPERM) either: it too is emptied and written in place.
  fs::create_directory(dir / "sticky");
  fs::permissions(dir / "sticky", fs::perms(01777));
  WriteBytes(dir / "sticky" / "old.map", Bytes(100000, 'o'));
  fs::permissions(dir / "sticky" / "old.map", fs::perms(0666));
  ExpectRun(RunChildWith(nobody.program, dir, {"in.map", "sticky/old.map"}, setup), ReportText(128),
            0);
  EXPECT_EQ(ReadBytes(dir / "sticky" / "old.map"), Expanded());
}

// A link to a file that the run's user may not open: no run of that user can
// hold that file, so the link is replaced (refused where names cannot be
// swapped), and the file is kept. The test runs as root, the program as
// nobody.
TEST_F(OutputKindsTest, ALinkToAFileTheUserMayNotOpenIsReplaced) {
  const OtherUser nobody = PrepareOtherUser(dir, "nobody");
  SKIP_WITHOUT_OTHER_USER(nobody);
  fs::permissions(dir, fs::perms(0777));
  fs::permissions(dir / "in.map", fs::perms(0644));
  WriteBytes(dir / "private", "private");
  fs::permissions(dir / "private", fs::perms(0600));
  fs::create_symlink("private", dir / "out.map");
  const ProgramRun run = RunChildWith(nobody.program, dir, {"in.map", "out.map"}, nobody.setup);
  if (PortableBuild) {
    ExpectFailed(run, "Error creating file: out.map");
    EXPECT_TRUE(fs::is_symlink(dir / "out.map"));
  } else {
    ExpectRun(run, ReportText(128), 0);
    EXPECT_EQ(ReadBytes(dir / "out.map"), Expanded());
  }
  EXPECT_EQ(ReadBytes(dir / "private"), "private");
}

// An old output that is a running program cannot be opened for writing
// (ETXTBSY) while the program runs: it is replaced all the same. Here the
// program is a copy of this one, held at its banner. (Under emulation the
// file is only read by the emulator, and the run replaces it the same way.)
TEST_F(OutputKindsTest, AnOldOutputThatIsARunningProgramIsReplaced) {
  fs::copy_file(GorvalePath(), dir / "out.map");
  fs::permissions(dir / "out.map", fs::perms(0755));
  ChildSetup held;
  held.outputRoom = 0;
  const StartedProgram running = StartChildWith(dir / "out.map", dir, {}, held);
  if (TestEmulator().empty()) {
    const fs::path exe = "/proc/" + std::to_string(running.processId) + "/exe";
    const fs::path program = fs::canonical(dir) / "out.map";
    EXPECT_TRUE(WaitUntil(
        [&] {
          std::error_code notYet;
          return fs::read_symlink(exe, notYet) == program;
        },
        std::chrono::seconds(10)));
    const int writer = open(program.c_str(), O_WRONLY | O_CLOEXEC);
    EXPECT_EQ(writer == -1 ? errno : 0, ETXTBSY) << "the running program may be written";
    if (writer != -1) close(writer);
  }
  ExpectRun(RunGorvale(dir, {"in.map", "out.map"}), ReportText(128), 0);
  EXPECT_EQ(ReadBytes(dir / "out.map"), Expanded());
  kill(running.processId, SIGKILL);
  WaitForProgram(running);
}

// An existing FIFO as the output is opened for writing only: with no reader
// the run fails at once, a reader gets the whole map, and a reader that goes
// away midway ends the run in a write error.
TEST_F(OutputKindsTest, AFifoWithoutAReaderIsRefusedAtOnce) {
  ASSERT_EQ(mkfifo((dir / "out.fifo").c_str(), 0600), 0);
  const StartedProgram run = StartGorvaleWith(dir, {"in.map", "out.fifo"}, ChildSetup{});
  ExpectRun(WaitForProgramWithin(run), Lines({"Error creating file: out.fifo"}), 1);
  EXPECT_TRUE(fs::is_fifo(dir / "out.fifo"));
}

TEST_F(OutputKindsTest, AFifoDeliversTheWholeMapToItsReader) {
  const Bytes expected = WriteLargeInput();
  const int fifo = OpenFifoReader();
  ASSERT_NE(fifo, -1);
  const StartedProgram run = StartGorvaleWith(dir, {"in.map", "out.fifo"}, ChildSetup{});
  Bytes delivered;
  if (WaitForFirstByte(fifo)) {
    // A slow reader: the pipe fills up, and the writes wait for it.
    EXPECT_FALSE(WaitForExit(run, 200)) << "the run gave up on a full pipe";
    fcntl(fifo, F_SETFL, 0);
    delivered = ReadToEnd(fifo);
  }
  close(fifo);
  ExpectRun(WaitForProgramWithin(run), ReportText(1024), 0);
  EXPECT_EQ(delivered, expected);
  EXPECT_TRUE(fs::is_fifo(dir / "out.fifo"));
}

TEST_F(OutputKindsTest, AFifoReaderThatLeavesMidwayEndsTheRunInAWriteError) {
  const Bytes expected = WriteLargeInput();
  const int fifo = OpenFifoReader();
  ASSERT_NE(fifo, -1);
  const StartedProgram run = StartGorvaleWith(dir, {"in.map", "out.fifo"}, ChildSetup{});
  Bytes part(4096, '\0');
  if (WaitForFirstByte(fifo)) {
    fcntl(fifo, F_SETFL, 0);
    part.resize(
        static_cast<std::size_t>(std::max<ssize_t>(0, read(fifo, part.data(), part.size()))));
  }
  close(fifo);
  ExpectRun(WaitForProgramWithin(run), ReportText(1024) + Lines({"Error writing file"}), 1);
  EXPECT_EQ(part, expected.substr(0, part.size()));
  EXPECT_FALSE(part.empty());
  EXPECT_TRUE(fs::is_fifo(dir / "out.fifo"));
}

// A block device (a loop device over a file here) is held like a file: one
// that another program has flocked or opened exclusively is refused, and so
// is the one the standard output is redirected to, named as the output.
// Another run's exclusive open and a mount refuse it the same way (EBUSY),
// as the input too: a run that writes it through another node keeps others
// from reading it meanwhile.
// What was written is read back through the device, whose cache the backing
// file does not yet show.
TEST_F(OutputKindsTest, ABlockDeviceHeldElsewhereIsRefused) {
  if (geteuid() != 0) SKIP_OR_FAIL_IN_CI("a loop device needs root");
  const Bytes disk(4096, 'd');
  WriteBytes(dir / "disk.img", disk);
  const LoopDevice loop(dir / "disk.img", dir / "loop");
  if (!loop.missing.empty()) SKIP_OR_FAIL_IN_CI(loop.missing);
  ASSERT_EQ(mknod((dir / "device").c_str(), S_IFBLK | 0600, loop.device), 0);
  for (const LockKind kind : {LockKind::Flock, LockKind::RecordWrite}) {
    SCOPED_TRACE(kind == LockKind::Flock ? "flocked" : "locked with lockf");
    const HeldLock lock = LockInAnotherProcess(dir / "device", kind);
    const ProgramRun run = RunGorvale(dir, {"in.map", "device"});
    ReleaseLock(lock);
    ExpectFailed(run, "Error creating file: device");
    EXPECT_EQ(ReadBytes(dir / "device"), disk);
  }
  if (PortableBuild) {
    // It opens no block device exclusively: another program's exclusive
    // open keeps it from nothing.
    SCOPED_TRACE("opened exclusively, by the portable build");
    const int exclusive = open((dir / "loop").c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
    ASSERT_NE(exclusive, -1);
    const ProgramRun run = RunGorvale(dir, {"in.map", "device"});
    close(exclusive);
    ExpectRun(run, ReportText(128), 0);
    EXPECT_EQ(ReadBytes(dir / "device").substr(0, Expanded().size()),
              Expanded().substr(0, disk.size()));
    WriteBytes(dir / "device", disk);
  } else {
    SCOPED_TRACE("opened exclusively");
    const int exclusive = open((dir / "loop").c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
    ASSERT_NE(exclusive, -1);
    const ProgramRun run = RunGorvale(dir, {"in.map", "device"});
    const ProgramRun asInput = RunGorvale(dir, {"device", "out.map"});
    close(exclusive);
    ExpectFailed(run, "Error creating file: device");
    EXPECT_EQ(ReadBytes(dir / "device"), disk);
    ExpectFailed(asInput, "Error opening file: device");
    EXPECT_FALSE(fs::exists(dir / "out.map"));
  }
  {
    SCOPED_TRACE("the standard output's");
    ChildSetup setup;
    setup.output = ChildOutput::File;
    setup.outputFile = (dir / "loop").string();
    const ProgramRun run = RunGorvaleWith(dir, {"in.map", "device"}, setup);
    EXPECT_EQ(run.exitCode, 1);
    const Bytes console = BannerText() + Lines({"Error creating file: device"});
    EXPECT_EQ(ReadBytes(dir / "device"), console + disk.substr(console.size()));
  }
  // Free, it is written and kept.
  ExpectRun(RunGorvale(dir, {"in.map", "device"}), ReportText(128), 0);
  EXPECT_EQ(ReadBytes(dir / "device").substr(0, Expanded().size()),
            Expanded().substr(0, disk.size()));
  EXPECT_TRUE(fs::is_block_file(dir / "device"));
}
// An old output that the run's user may write but not read, held by another
// program: the run opens it for writing only, finds it held, and leaves it.
TEST_F(OutputKindsTest, AWriteOnlyOldOutputHeldElsewhereIsRefusedNotDeleted) {
  const OtherUser user = PrepareOtherUser(dir, "nobody");
  SKIP_WITHOUT_OTHER_USER(user);
  fs::permissions(dir, fs::perms(0777));
  WriteBytes(dir / "out.map", "busy");
  fs::permissions(dir / "out.map", fs::perms(0222));
  const HeldLock lock = LockInAnotherProcess(dir / "out.map");
  const ProgramRun run = RunChildWith(user.program, dir, {"in.map", "out.map"}, user.setup);
  ReleaseLock(lock);
  ExpectFailed(run, "Error creating file: out.map");
  EXPECT_EQ(ReadBytes(dir / "out.map"), "busy");
  // Free, it is replaced.
  ExpectRun(RunChildWith(user.program, dir, {"in.map", "out.map"}, user.setup), ReportText(128), 0);
  EXPECT_EQ(ReadBytes(dir / "out.map"), Expanded());
}

// A reader on a FIFO, which a symbolic link output leads to: the run
// refuses the link without opening the FIFO at all (inotify sees no open of
// it), and nothing of the run reaches the reader. The test's own ends of the
// FIFO never wait, so that a run that does open it cannot hold the test up.
TEST_F(OutputKindsTest, ALinkToAFifoIsRefusedWithoutOpeningIt) {
  const fs::path fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink("fifo", dir / "link.map");
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_NE(reader, -1);
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_NE(watch, -1);
  ASSERT_NE(inotify_add_watch(watch, fifo.c_str(), IN_OPEN), -1);
  ExpectFailure({"in.map", "link.map"}, "Error creating file: link.map");
  // Read before the test opens it: inotify merges like events in a row, which
  // may make several opens one, but never none.
  EXPECT_EQ(CountOpens(watch), 0) << "the run opened the FIFO";
  const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  EXPECT_NE(writer, -1) << "the reader is gone";
  EXPECT_EQ(write(writer, "x", 1), 1);
  close(writer);
  EXPECT_EQ(CountOpens(watch), 1) << "the watch missed the test's own open";
  close(watch);
  EXPECT_EQ(ReadToEnd(reader), "x");
  close(reader);
  EXPECT_TRUE(fs::is_symlink(dir / "link.map"));
}

// A device or FIFO output that the run holds already, as its input's device
// under another node or as its standard output, is refused before it is
// opened at all: inotify sees no open of it by the run.
TEST_F(OutputKindsTest, AHeldDeviceOrFifoOutputIsRefusedBeforeItIsOpened) {
  ASSERT_EQ(mkfifo((dir / "console.fifo").c_str(), 0600), 0);
  const int console = open((dir / "console.fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_NE(console, -1);
  const bool nodesMade = mknod((dir / "zero1").c_str(), S_IFCHR | 0666, makedev(1, 5)) == 0 &&
                         mknod((dir / "zero2").c_str(), S_IFCHR | 0666, makedev(1, 5)) == 0;
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::string watched;
    int setupOpens;  // the test's own opens of it for the run
  };
  std::vector<Case> cases = {
      {"the standard output's FIFO", {"in.map", "console.fifo"}, "console.fifo", 1}};
  if (nodesMade) cases.push_back({"the input's device", {"zero1", "zero2"}, "zero2", 0});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_NE(watch, -1);
    // Writes are watched too: inotify merges an event with the one before it
    // when the two are alike, and the banner's writes keep the test's open
    // of the standard output's FIFO apart from any open by the run.
    ASSERT_NE(inotify_add_watch(watch, (dir / c.watched).c_str(), IN_OPEN | IN_MODIFY), -1);
    ChildSetup setup;
    setup.output = ChildOutput::File;
    setup.outputFile = (dir / "console.fifo").string();
    const ProgramRun run = RunGorvaleWith(dir, c.arguments, setup);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(CountOpens(watch), c.setupOpens);
    close(watch);
    EXPECT_EQ(ReadToEnd(console), BannerText() + Lines({"Error creating file: " + c.arguments[1]}));
  }
  close(console);
  if (!nodesMade) SKIP_OR_FAIL_IN_CI("no device node made here: " << std::strerror(errno));
}
// A link on a file system that cannot swap two names (renameat2 with
// RENAME_EXCHANGE: EINVAL, as from the tests' FUSE mirror or NFS) is
// refused, and nothing of the run is left beside it.
TEST_F(OutputKindsTest, ALinkWhereNamesCannotBeSwappedIsRefused) {
  SKIP_UNDER_EMULATION(StartedByAnotherTool);
  fs::create_directory(dir / "real");
  fs::create_symlink("nowhere", dir / "real" / "out.map");
  const char* body = R"(
"$1" in.map mirror/out.map > console.txt
echo $? > code
)";
  const ProgramRun mount = RunWithFuseMirror(dir, "real", body);
  ASSERT_MOUNT_SCRIPT_RAN(mount);
  EXPECT_EQ(ReadBytes(dir / "console.txt"),
            BannerText() + Lines({"Error creating file: mirror/out.map"}));
  EXPECT_EQ(ReadBytes(dir / "code"), "1\n");
  EXPECT_EQ(fs::read_symlink(dir / "real" / "out.map"), "nowhere");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "real"), fs::directory_iterator()), 1);
}

// A link output whose name passes any aside name made from it (250 bytes),
// and a link output in a PID namespace (as in a container: the run is
// process 1) beside leftovers of the form earlier builds gave the name of
// their new file (NAME.gorvale-PID-N), are replaced like any other link.
TEST_F(OutputKindsTest, ALinkIsReplacedWhateverItsNameAndProcessNumber) {
  if (PortableBuild) GTEST_SKIP() << "the portable build refuses links";
  const std::string longName = std::string(246, 'l') + ".map";
  fs::create_symlink("nowhere", dir / longName);
  ExpectRun(RunGorvale(dir, {"in.map", longName}), ReportText(128), 0);
  EXPECT_EQ(ReadBytes(dir / longName), Expanded());

  SKIP_UNDER_EMULATION(StartedByAnotherTool);
  if (geteuid() != 0) SKIP_OR_FAIL_IN_CI("a PID namespace needs root");
  fs::create_symlink("nowhere", dir / "out.map");
  for (int attempt = 0; attempt < 10; ++attempt)
    WriteBytes(dir / ("out.map.gorvale-1-" + std::to_string(attempt)), "");
  const char* script = R"(
unshare --pid --fork "$1" in.map out.map > console.txt
echo $? > code
)";
  const ProgramRun run = RunInMountNamespace(dir, script, {GorvalePath().string()});
  ASSERT_MOUNT_SCRIPT_RAN(run);
  EXPECT_EQ(ReadBytes(dir / "console.txt"), BannerText() + ReportText(128));
  EXPECT_EQ(ReadBytes(dir / "code"), "0\n");
  EXPECT_EQ(ReadBytes(dir / "out.map"), Expanded());
}

// The index, among the run's openat calls, of the first that names out.map,
// seen in a trial run under strace.
int OutputKindsTest::FindFirstOpenOfOutput() {
  ExpectRun(WaitForProgramWithin(StartStalled(strace, dir, "openat", "delay_exit=1:when=1000",
                                              {"in.map", "out.map"})),
            ReportText(128), 0);
  int index = 0;
  for (const std::string& line : ReadLoggedCalls(dir / "strace.log")) {
    if (line.rfind("openat(", 0) != 0) continue;
    ++index;
    if (line.find("\"out.map\"") != std::string::npos) return index;
  }
  return 0;
}

// An old file whose name is turned to a FIFO that a writer waits to open (a
// FIFO renamed over it) while the run stalls at its first open of the name
// (strace), before it or after it: the run never opens the FIFO, so the
// writer keeps waiting, and the FIFO is left there. The proof against the
// real kernel of a rule whose rows (a link, a file, a device) are in the test
// process (ReplaceLookTest).
TEST_F(OutputKindsTest, ANameTurnedToAFifoMeanwhileNeverOpensIt) {
  SKIP_UNDER_EMULATION(TracedByStrace);
  // It has no path descriptors: an old file is opened by its name.
  if (PortableBuild) GTEST_SKIP() << "the portable build opens an old file by name";
  if (strace.empty()) SKIP_OR_FAIL_IN_CI("strace is not installed");
  WriteBytes(dir / "out.map", "old");
  const int first = FindFirstOpenOfOutput();
  ASSERT_NE(first, 0) << "no open of out.map seen";
  for (const char* stall : {"delay_enter", "delay_exit"}) {
    SCOPED_TRACE(stall);
    fs::remove(dir / "out.map");
    WriteBytes(dir / "out.map", "old");
    fs::remove(dir / "strace.log");
    const fs::path fifo = dir / "fifo";
    fs::remove(fifo);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const pid_t writer = fork();
    ASSERT_NE(writer, -1);
    if (writer == 0) {
      const int end = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
      _exit(end == -1 ? 2 : 0);
    }
    const StartedProgram run = StartStalled(
        strace, dir, "openat", std::string(stall) + "=500000:when=" + std::to_string(first),
        {"in.map", "out.map"});
    const bool reached = WaitForCallEntered(dir / "strace.log", "openat", first);
    if (reached) {
      fs::create_hard_link(fifo, dir / "turned");
      fs::rename(dir / "turned", dir / "out.map");
    }
    const ProgramRun ended = WaitForProgramWithin(run);
    const bool woke = WaitForExit(StartedProgram{writer}, 100);
    // Lets the writer go, if it still waits.
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    waitpid(writer, nullptr, 0);
    if (reader != -1) close(reader);
    ASSERT_TRUE(reached) << "the run never opened out.map";
    EXPECT_FALSE(woke) << "the run opened the FIFO";
    ExpectFailed(ended, "Error creating file: out.map");
    EXPECT_TRUE(fs::is_fifo(dir / "out.map"));
  }
}

// A folder the run may search and write but not read (a drop folder of mode
// 0733, the test's, with the run as nobody): a new output is made there, and
// an old one replaced.
TEST_F(OutputKindsTest, AFolderThatMayBeWrittenButNotReadTakesTheMap) {
  const OtherUser nobody = PrepareOtherUser(dir, "nobody");
  SKIP_WITHOUT_OTHER_USER(nobody);
  fs::permissions(dir, fs::perms(0755));
  fs::permissions(dir / "in.map", fs::perms(0644));
  fs::create_directory(dir / "drop");
  fs::permissions(dir / "drop", fs::perms(0733));
  for (const char* row : {"a new output", "an old output"}) {
    SCOPED_TRACE(row);
    ExpectRun(RunChildWith(nobody.program, dir, {"in.map", "drop/out.map"}, nobody.setup),
              ReportText(128), 0);
    EXPECT_EQ(ReadBytes(dir / "drop" / "out.map"), Expanded());
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "drop"), fs::directory_iterator()), 1);
}

// In an append-only folder (chattr +a, made here), from which no name can be
// removed: an old file with one name is written in place, and a link is
// refused; neither run leaves a name of its own behind. The portable build
// cannot ask whether a folder is append-only: it finds out when its own new
// file cannot be renamed, and leaves that one empty name. The folder is made
// writable again at the end, so that it can be removed.
TEST_F(OutputKindsTest, AnAppendOnlyFolderGetsNoNameLeftBehind) {
  if (geteuid() != 0) SKIP_OR_FAIL_IN_CI("chattr +a needs root");
  const fs::path folder = dir / "append";
  fs::create_directory(folder);
  WriteBytes(folder / "old.map", "old");
  fs::create_symlink("nowhere", folder / "link.map");
  const int descriptor = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_NE(descriptor, -1);
  int flags = 0;
  const bool appendOnly = ioctl(descriptor, FS_IOC_GETFLAGS, &flags) == 0 &&
                          (flags |= FS_APPEND_FL, ioctl(descriptor, FS_IOC_SETFLAGS, &flags) == 0);
  if (!appendOnly) {
    close(descriptor);
    SKIP_OR_FAIL_IN_CI("no append-only folder here: " << std::strerror(errno));
  }
  const ProgramRun file = RunGorvale(dir, {"in.map", "append/old.map"});
  const ProgramRun link = RunGorvale(dir, {"in.map", "append/link.map"});
  const std::vector<std::string> aside = ListAsideNames(folder);
  const std::vector<std::string> names = ListNames(folder);
  flags &= ~FS_APPEND_FL;
  ioctl(descriptor, FS_IOC_SETFLAGS, &flags);
  close(descriptor);
  ExpectRun(file, ReportText(128), 0);
  EXPECT_EQ(ReadBytes(folder / "old.map"), Expanded());
  ExpectFailed(link, "Error creating file: append/link.map");
  EXPECT_EQ(fs::read_symlink(folder / "link.map"), "nowhere");
  if (PortableBuild) {
    ASSERT_EQ(aside.size(), 1U);
    EXPECT_EQ(ReadBytes(folder / aside[0]), "");
    EXPECT_EQ(names.size(), 3U);
  } else {
    EXPECT_EQ(names, (std::vector<std::string>{"link.map", "old.map"}));
  }
}
// An old file that may be neither renamed nor written in place, as it is
// append-only or immutable (chattr +a, +i, made here), is refused before the
// report lines and kept as it was. The portable build cannot ask: it finds out
// at the name step. Each file is made changeable again at the end.
TEST_F(OutputKindsTest, AFixedOldFileIsRefusedBeforeTheReport) {
  if (geteuid() != 0) SKIP_OR_FAIL_IN_CI("chattr needs root");
  for (const int attribute : {FS_APPEND_FL, FS_IMMUTABLE_FL}) {
    SCOPED_TRACE(attribute == FS_APPEND_FL ? "append-only" : "immutable");
    WriteBytes(dir / "fixed.map", "old");
    const int descriptor = open((dir / "fixed.map").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_NE(descriptor, -1);
    int flags = 0;
    const bool fixed = ioctl(descriptor, FS_IOC_GETFLAGS, &flags) == 0 &&
                       (flags |= attribute, ioctl(descriptor, FS_IOC_SETFLAGS, &flags) == 0);
    if (!fixed) {
      close(descriptor);
      SKIP_OR_FAIL_IN_CI("no file attributes here: " << std::strerror(errno));
    }
    const ProgramRun run = RunGorvale(dir, {"in.map", "fixed.map"});
    flags &= ~attribute;
    ioctl(descriptor, FS_IOC_SETFLAGS, &flags);
    close(descriptor);
    if (PortableBuild) {
      ExpectRun(run, ReportText(128) + Lines({"Error creating file: fixed.map"}), 1);
    } else {
      ExpectFailed(run, "Error creating file: fixed.map");
    }
    EXPECT_EQ(ReadBytes(dir / "fixed.map"), "old");
    EXPECT_EQ(ListAsideNames(dir), std::vector<std::string>{});
    fs::remove(dir / "fixed.map");
  }
}
}  // namespace
