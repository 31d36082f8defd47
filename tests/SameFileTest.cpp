// The input, or a file the run holds, under another name: a hard or symbolic
// link or another spelling, through another mount, as the file a standard
// descriptor is open on, as a second node of one device, or where the file
// system has no locks; and a new output is never taken for a held file. Each
// is refused at the output with nothing deleted or written. What only partly
// looks like the input (a copy of another inode number, a FIFO, another
// device's file of the inode number of the input device's backing file) is
// not it.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "PosixFaults.h"

namespace {

class SameFileTest : public PosixRunTest {
 protected:
  // Writes the input as a disk image, disk.img, padded to whole 512-byte
  // sectors, as a loop device over it needs; gives its bytes.
  Bytes WriteInputDisk() {
    Bytes disk = input;
    disk.resize((disk.size() + 511) / 512 * 512, '\0');
    WriteBytes(dir / "disk.img", disk);
    return disk;
  }
};

// An overlay mount shows a file of its upper directory with the same inode
// number, size and time on a device of its own, and locks on one name do not
// reach the other. Either way round, the run must take the two names for one
// file.
TEST_F(SameFileTest, TheInputSeenThroughAnOverlayIsTheSameFile) {
  SKIP_UNDER_EMULATION(StartedByAnotherTool);
  if (geteuid() != 0) SKIP_OR_FAIL_IN_CI("an overlay mount needs root");
  for (const char* name : {"lower", "upper", "work", "merged"}) fs::create_directory(dir / name);
  fs::rename(dir / "in.map", dir / "upper" / "in.map");
  const char* script = R"(
mount -t overlay overlay -o lowerdir=lower,upperdir=upper,workdir=work merged || exit 77
"$1" upper/in.map merged/in.map > first.txt
echo $? > first.code
"$1" merged/in.map upper/in.map > second.txt
echo $? > second.code
)";
  const ProgramRun mount = RunInMountNamespace(dir, script, {GorvalePath().string()});
  ASSERT_MOUNT_SCRIPT_RAN(mount);
  EXPECT_EQ(ReadBytes(dir / "first.txt"),
            BannerText() + Lines({"Error creating file: merged/in.map"}));
  EXPECT_EQ(ReadBytes(dir / "first.code"), "1\n");
  EXPECT_EQ(ReadBytes(dir / "second.txt"),
            BannerText() + Lines({"Error creating file: upper/in.map"}));
  EXPECT_EQ(ReadBytes(dir / "second.code"), "1\n");
  EXPECT_EQ(ReadBytes(dir / "upper" / "in.map"), input);
}

// The same through a FUSE mirror of the input's directory, which shows the
// input's inode number, size and time to the nanosecond on its own device.
TEST_F(SameFileTest, TheInputSeenThroughAFuseMirrorIsTheSameFile) {
  SKIP_UNDER_EMULATION(StartedByAnotherTool);
  fs::create_directory(dir / "real");
  fs::rename(dir / "in.map", dir / "real" / "in.map");
  const char* body = R"(
stat -c "%d %i %s %Y" real/in.map mirror/in.map > status
"$1" real/in.map mirror/in.map > first.txt
echo $? > first.code
"$1" mirror/in.map real/in.map > second.txt
echo $? > second.code
)";
  const ProgramRun mount = RunWithFuseMirror(dir, "real", body);
  ASSERT_MOUNT_SCRIPT_RAN(mount);
  EXPECT_EQ(ReadBytes(dir / "first.txt"),
            BannerText() + Lines({"Error creating file: mirror/in.map"}))
      << ReadBytes(dir / "status");
  EXPECT_EQ(ReadBytes(dir / "first.code"), "1\n");
  EXPECT_EQ(ReadBytes(dir / "second.txt"),
            BannerText() + Lines({"Error creating file: real/in.map"}));
  EXPECT_EQ(ReadBytes(dir / "second.code"), "1\n");
  EXPECT_EQ(ReadBytes(dir / "real" / "in.map"), input);
}

// The files of the standard descriptors count as held: the standard output
// on a regular file of the test's directory, named directly or through a link
// to /proc/self/fd/1 (as /dev/stdout is one), and a file that standard input
// is read from or standard error appended to (`0<out.map`, `2>>out.map`) are
// the console's own and are neither deleted nor written.
TEST_F(SameFileTest, TheStandardDescriptorsFilesAreNotReplaced) {
  fs::create_symlink("/proc/self/fd/1", dir / "to-standard-output.map");
  const struct {
    const char* output;
    int descriptor;  // the standard descriptor open on the file
    const char* file;
  } cases[] = {
      {"console.txt", 1, "console.txt"},
      {"./console.txt", 1, "console.txt"},
      {"to-standard-output.map", 1, "console.txt"},
      {"out.map", 0, "out.map"},
      {"out.map", 2, "out.map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.output) + " on descriptor " + std::to_string(c.descriptor));
    const std::string file = (dir / c.file).string();
    ChildSetup setup;
    if (c.descriptor == 1) {
      setup.output = ChildOutput::File;
      setup.outputFile = file;
    } else {
      WriteBytes(file, "old");
      (c.descriptor == 0 ? setup.inputFile : setup.errorFile) = file;
    }
    const ProgramRun run = RunGorvaleWith(dir, {"in.map", c.output}, setup);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.standardError, "");
    const Bytes console = BannerText() + Lines({std::string("Error creating file: ") + c.output});
    if (c.descriptor == 1) {
      EXPECT_EQ(ReadBytes(file), console);
    } else {
      EXPECT_EQ(run.standardOutput, console);
      EXPECT_EQ(ReadBytes(file), "old");
    }
    EXPECT_EQ(fs::read_symlink(dir / "to-standard-output.map"), "/proc/self/fd/1");
    EXPECT_EQ(ReadBytes(dir / "in.map"), input);
  }
}

// A file that the standard output's file (held, though not locked) takes the
// place of while the run opens it: the target of a link output, free when the
// run first looks at the link, or an old file under the output's name itself.
// strace stalls each open that names the output, and the test renames a
// second name of the console's file over the target or the output meanwhile.
// The run refuses the output, which stays: the link, or the console's file.
TEST_F(SameFileTest, AFileThatTurnsOutToBeAHeldFileIsRefused) {
  SKIP_UNDER_EMULATION(TracedByStrace);
  if (strace.empty()) SKIP_OR_FAIL_IN_CI("strace is not installed");
  const struct {
    const char* name;
    bool link;  // the output is a link to target, else a file itself
  } cases[] = {{"a link's target", true}, {"the old file", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The portable build refuses every link.
    if (c.link && PortableBuild) continue;
    for (const char* name : {"out.map", "target", "console.txt", "strace.log"})
      fs::remove(dir / name);
    WriteBytes(dir / "target", "free");
    if (c.link) {
      fs::create_symlink("target", dir / "out.map");
    } else {
      WriteBytes(dir / "out.map", "free");
    }
    ChildSetup setup;
    setup.output = ChildOutput::File;
    setup.outputFile = (dir / "console.txt").string();
    // Only the opens that name the output are stalled.
    const StartedProgram run = StartStalled(strace, dir, "openat", "delay_enter=500000",
                                            {"in.map", "out.map"}, setup, GorvalePath(), "out.map");
    const bool reached = WaitForLogged(dir / "strace.log", "\"out.map\"");
    if (reached) {
      fs::create_hard_link(dir / "console.txt", dir / "console.new");
      fs::rename(dir / "console.new", dir / (c.link ? "target" : "out.map"));
    }
    ASSERT_TRUE(reached) << "the run never opened the output";
    EXPECT_EQ(WaitForProgramWithin(run).exitCode, 1);
    const Bytes console = BannerText() + Lines({"Error creating file: out.map"});
    EXPECT_EQ(ReadBytes(dir / "console.txt"), console);
    if (c.link) {
      EXPECT_EQ(fs::read_symlink(dir / "out.map"), "target");
    } else {
      EXPECT_EQ(ReadBytes(dir / "out.map"), console);
    }
    EXPECT_EQ(ReadBytes(dir / "in.map"), input);
  }
}

// Two nodes made here for one device (the zero device, which reads as zeros
// and takes any write): the output stands for the input's device.
TEST_F(SameFileTest, TwoNodesOfOneDeviceAreTheSameFile) {
  for (const char* node : {"zero1", "zero2"}) {
    if (mknod((dir / node).c_str(), S_IFCHR | 0666, makedev(1, 5)) != 0)
      SKIP_OR_FAIL_IN_CI("cannot make a device node here: " << std::strerror(errno));
  }
  ExpectFailed(RunGorvale(dir, {"zero1", "zero2"}), "Error creating file: zero2");
  EXPECT_TRUE(fs::is_character_file(dir / "zero1"));
  EXPECT_TRUE(fs::is_character_file(dir / "zero2"));
}

// With every flock and fcntl failing as on a file system without locks
// (ENOLCK), the process's own record of what it holds is the only guard: the
// input under its own name and under a hard link is still refused.
TEST_F(SameFileTest, WithoutLocksTheInputIsStillRefusedAsOutput) {
  SKIP_UNDER_EMULATION(TracedByStrace);
  if (strace.empty()) SKIP_OR_FAIL_IN_CI("strace is not installed");
  fs::create_hard_link(dir / "in.map", dir / "hard.map");
  for (const char* output : {"in.map", "hard.map"}) {
    SCOPED_TRACE(output);
    const StartedProgram run =
        StartStalled(strace, dir, "flock,fcntl", "error=ENOLCK", {"in.map", output});
    ExpectFailed(WaitForProgramWithin(run), std::string("Error creating file: ") + output);
    EXPECT_EQ(ReadBytes(dir / "hard.map"), input);
  }
}

TEST_F(SameFileTest, LinksToTheInputAreTheSameFile) {
  fs::create_hard_link(dir / "in.map", dir / "hard.map");
  fs::create_symlink("in.map", dir / "soft.map");
  fs::create_directory(dir / "sub");
  const std::string outputs[] = {"hard.map", "soft.map", "sub/../in.map",
                                 (dir / "in.map").string()};
  for (const std::string& output : outputs) {
    SCOPED_TRACE(output);
    ExpectFailure({"in.map", output}, "Error creating file: " + output);
  }
  EXPECT_TRUE(fs::is_symlink(dir / "soft.map"));
  EXPECT_EQ(ReadBytes(dir / "hard.map"), input);
}

// A block device: a loop device over disk.img, which holds in.map's bytes,
// and two more nodes of it made here. As input and output the two nodes are
// one file; so are the loop device and its backing file, either way round,
// two loop devices over one file, and loop devices over loop devices down to
// the file. The devices and the files are left as they were.
TEST_F(SameFileTest, NodesOfOneBlockDeviceAndItsBackingFileAreTheSameFile) {
  if (geteuid() != 0) SKIP_OR_FAIL_IN_CI("a loop device needs root");
  const Bytes disk = WriteInputDisk();
  const LoopDevice loop(dir / "disk.img", dir / "loop");
  if (!loop.missing.empty()) SKIP_OR_FAIL_IN_CI(loop.missing);
  for (const char* node : {"node1", "node2"})
    ASSERT_EQ(mknod((dir / node).c_str(), S_IFBLK | 0600, loop.device), 0);
  ExpectFailure({"node1", "node2"}, "Error creating file: node2");
  EXPECT_EQ(ReadBytes(dir / "node1"), disk);
  if (PortableBuild) return;  // it knows no loop devices
  ExpectFailure({"node2", "disk.img"}, "Error creating file: disk.img");
  EXPECT_EQ(ReadBytes(dir / "node1"), disk);
  EXPECT_EQ(ReadBytes(dir / "disk.img"), disk);
  // Loop devices over the input itself: one named as the output, two as
  // input and output, and one over another (stacked) either way round with
  // the input and with the loop device under it.
  const LoopDevice overInput(dir / "in.map", dir / "over-input");
  ASSERT_EQ(overInput.missing, "");
  const LoopDevice secondOverInput(dir / "in.map", dir / "second-over-input");
  ASSERT_EQ(secondOverInput.missing, "");
  const LoopDevice stacked(dir / "over-input", dir / "stacked");
  ASSERT_EQ(stacked.missing, "");
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"in.map", "over-input"},  {"over-input", "second-over-input"},
      {"in.map", "stacked"},     {"stacked", "in.map"},
      {"over-input", "stacked"}, {"stacked", "second-over-input"},
  };
  for (const auto& [from, to] : pairs) {
    SCOPED_TRACE(from + " into " + to);
    ExpectFailure({from, to}, "Error creating file: " + to);
    EXPECT_EQ(ReadBytes(dir / "in.map"), input);
  }
  // A stack over another file is not the input: every level of it is read,
  // and it is written.
  const LoopDevice otherStack(dir / "loop", dir / "other-stack");
  ASSERT_EQ(otherStack.missing, "");
  ExpectRun(RunGorvale(dir, {"in.map", "other-stack"}), ReportText(128), 0);
}

// The same stack over the input where the loop device under the top one has
// no node in /dev (a fresh tmpfs there, in a mount namespace of its own, as in
// a container with a partial /dev): what the stack stands on cannot be known,
// and either way round it is refused, the input left as it was.
TEST_F(SameFileTest, AStackWithALevelMissingFromDevIsRefused) {
  SKIP_UNDER_EMULATION(StartedByAnotherTool);
  if (PortableBuild) GTEST_SKIP() << "the portable build knows no loop devices";
  if (geteuid() != 0) SKIP_OR_FAIL_IN_CI("a loop device needs root");
  const LoopDevice overInput(dir / "in.map", dir / "over-input");
  if (!overInput.missing.empty()) SKIP_OR_FAIL_IN_CI(overInput.missing);
  const LoopDevice stacked(dir / "over-input", dir / "stacked");
  ASSERT_EQ(stacked.missing, "");
  const char* script = R"(
mount -t tmpfs tmpfs /dev || exit 77
"$1" in.map stacked > first.txt
echo $? > first.code
"$1" stacked in.map > second.txt
echo $? > second.code
)";
  const ProgramRun mount = RunInMountNamespace(dir, script, {GorvalePath().string()});
  ASSERT_MOUNT_SCRIPT_RAN(mount);
  EXPECT_EQ(ReadBytes(dir / "first.txt"), BannerText() + Lines({"Error creating file: stacked"}));
  EXPECT_EQ(ReadBytes(dir / "first.code"), "1\n");
  EXPECT_EQ(ReadBytes(dir / "second.txt"), BannerText() + Lines({"Error creating file: in.map"}));
  EXPECT_EQ(ReadBytes(dir / "second.code"), "1\n");
  EXPECT_EQ(ReadBytes(dir / "in.map"), input);
}

// The input is a loop device over disk.img; the output a file of another
// device that shares only disk.img's inode number (a FUSE mirror shows it
// so). It is not the backing file, and is replaced.
TEST_F(SameFileTest, AFileSharingOnlyTheInodeNumberOfTheInputDevicesBackingFileIsReplaced) {
  SKIP_UNDER_EMULATION(StartedByAnotherTool);
  if (geteuid() != 0) SKIP_OR_FAIL_IN_CI("a loop device needs root");
  const Bytes disk = WriteInputDisk();
  const LoopDevice loop(dir / "disk.img", dir / "loop");
  if (!loop.missing.empty()) SKIP_OR_FAIL_IN_CI(loop.missing);
  fs::create_directory(dir / "real");
  WriteBytes(dir / "real" / "out.map", "old");
  struct stat backing;
  struct stat other;
  ASSERT_EQ(stat((dir / "disk.img").c_str(), &backing), 0);
  ASSERT_EQ(stat((dir / "real" / "out.map").c_str(), &other), 0);
  const std::string shift =
      std::to_string(static_cast<long long>(backing.st_ino) - static_cast<long long>(other.st_ino));
  const char* body = R"(
stat -c %i disk.img mirror/out.map > inodes
"$1" loop mirror/out.map > console.txt
echo $? > code
)";
  const ProgramRun mount =
      RunWithFuseMount(dir, {"mirror-fs.py", "real", "mirror", "st_ino", shift}, "mirror", body);
  ASSERT_MOUNT_SCRIPT_RAN(mount);
  const std::string inode = std::to_string(backing.st_ino);
  ASSERT_EQ(ReadBytes(dir / "inodes"), inode + "\n" + inode + "\n");
  EXPECT_EQ(ReadBytes(dir / "console.txt"), BannerText() + ReportText(128));
  EXPECT_EQ(ReadBytes(dir / "code"), "0\n");
  EXPECT_EQ(ReadBytes(dir / "real" / "out.map"), Expanded());
  EXPECT_EQ(ReadBytes(dir / "disk.img"), disk);
}

// A FIFO is never the look-alike of a regular input: a FUSE mirror shows the
// input as a FIFO of the input's inode number, size and times on its own
// device. Named as the output, with a reader, it is written.
TEST_F(SameFileTest, AFifoIsNoLookAlikeOfARegularInput) {
  SKIP_UNDER_EMULATION(StartedByAnotherTool);
  fs::create_directory(dir / "real");
  fs::rename(dir / "in.map", dir / "real" / "in.map");
  // The test's reader is the shell's descriptor 3, open for reading and
  // writing so that it neither waits nor ever ends: what the run wrote is
  // read by its size. It is closed before the mirror is unmounted.
  const std::string body = R"(
stat -c %F mirror/in.map > kind
exec 3<>mirror/in.map
"$1" real/in.map mirror/in.map > console.txt
echo $? > code
timeout 5 head -c )" + std::to_string(Expanded().size()) +
                           R"( <&3 > delivered.map
exec 3<&-
)";
  const ProgramRun mount = RunWithFuseMirror(dir, "real", body, "fifo");
  ASSERT_MOUNT_SCRIPT_RAN(mount);
  ASSERT_EQ(ReadBytes(dir / "kind"), "fifo\n");
  EXPECT_EQ(ReadBytes(dir / "console.txt"), BannerText() + ReportText(128));
  EXPECT_EQ(ReadBytes(dir / "code"), "0\n");
  EXPECT_EQ(ReadBytes(dir / "delivered.map"), Expanded());
  EXPECT_EQ(ReadBytes(dir / "real" / "in.map"), input);
}

// Files of fresh tmpfs mounts that share the input's inode number (each the
// first file of its mount) and are not the input: copies made by cp -a and
// by cp -p, which keep the size and the modification time; one of another size with the
// same modification time; one of the same size whose modification time
// differs only in nanoseconds. Each is replaced, not refused: a look-alike of
// another mount is the input only when its change time is the input's too.
TEST_F(SameFileTest, ACopyOnAFreshFileSystemWithTheInputsInodeNumberIsReplaced) {
  SKIP_UNDER_EMULATION(StartedByAnotherTool);
  if (geteuid() != 0) SKIP_OR_FAIL_IN_CI("tmpfs mounts need root");
  for (const char* name : {"input", "copy", "kept", "sized", "timed"})
    fs::create_directory(dir / name);
  const char* script = R"sh(
for m in input copy kept sized timed; do mount -t tmpfs tmpfs $m || exit 77; done
cp in.map input/in.map
cp -a input/in.map copy/out.map
cp -p input/in.map kept/out.map
head -c 100 input/in.map > sized/out.map && touch -r input/in.map sized/out.map
cp input/in.map timed/out.map
seconds=$(stat -c %Y input/in.map)
nanoseconds=$(stat -c %y input/in.map | sed 's/.*\.\([0-9]*\) .*/\1/' |
  awk '{printf "%09d", $1 > 0 ? $1 - 1 : 1}')
touch -d "@$seconds.$nanoseconds" timed/out.map
stat -c "%i %s %y" input/in.map copy/out.map kept/out.map sized/out.map timed/out.map > status
for m in copy kept sized timed; do
  "$1" input/in.map $m/out.map > $m.txt
  echo $? >> codes
  cat $m/out.map > $m.map
done
)sh";
  const ProgramRun mount = RunInMountNamespace(dir, script, {GorvalePath().string()});
  ASSERT_MOUNT_SCRIPT_RAN(mount);
  const std::string status = ReadBytes(dir / "status");
  std::istringstream lines(status);
  std::string line;
  std::getline(lines, line);
  const std::string inode = line.substr(0, line.find(' '));
  while (std::getline(lines, line)) {
    ASSERT_EQ(line.substr(0, line.find(' ')), inode) << "not the input's inode number\n" << status;
  }
  EXPECT_EQ(ReadBytes(dir / "codes"), "0\n0\n0\n0\n") << status;
  for (const char* copy : {"copy", "kept", "sized", "timed"}) {
    SCOPED_TRACE(copy);
    EXPECT_EQ(ReadBytes(dir / (std::string(copy) + ".txt")), BannerText() + ReportText(128));
    EXPECT_EQ(ReadBytes(dir / (std::string(copy) + ".map")), Expanded());
  }
}
// A FUSE mirror that shows the input with one field off by one: the size by
// a byte, the modification or change time by a nanosecond, or the inode
// number (a copy on another mount, of the same size and times). Such a file
// is not the input's look-alike, and is replaced like any other file: the
// run deletes the name through the mirror and writes its map there.
TEST_F(SameFileTest, AMirrorThatDiffersInOneFieldIsNoLookAlike) {
  SKIP_UNDER_EMULATION(StartedByAnotherTool);
  for (const char* field : {"st_size", "st_mtime", "st_ctime", "st_ino"}) {
    SCOPED_TRACE(field);
    const fs::path real = dir / (std::string("real-") + field);
    fs::create_directory(real);
    fs::copy_file(dir / "in.map", real / "in.map");
    const std::string body = "\"$1\" " + real.filename().string() +
                             "/in.map mirror/in.map > console.txt\necho $? > code\n";
    const ProgramRun mount = RunWithFuseMirror(dir, real.filename().string(), body, field);
    ASSERT_MOUNT_SCRIPT_RAN(mount);
    EXPECT_EQ(ReadBytes(dir / "console.txt"), BannerText() + ReportText(128));
    EXPECT_EQ(ReadBytes(dir / "code"), "0\n");
    EXPECT_EQ(ReadBytes(real / "in.map"), Expanded());
  }
}

// Standard input is an empty file, the first of a fresh tmpfs; the new output
// is the first file of another fresh tmpfs, seen through a FUSE mirror that
// shows it with the times of standard input's file: the same inode number,
// size and times to the nanosecond on another device, as tmpfs's coarse
// clock often gives two such files. The run has just made the output
// exclusively: it is its own, never a look-alike of the file it holds.
TEST_F(SameFileTest, ANewOutputIsNeverALookAlikeOfAHeldFile) {
  SKIP_UNDER_EMULATION(StartedByAnotherTool);
  fs::create_directory(dir / "a");
  fs::create_directory(dir / "b");
  const char* body = R"(
mount -t tmpfs tmpfs a && mount -t tmpfs tmpfs b || exit 77
: > a/empty
"$1" in.map mirror/out.map < a/empty > console.txt
echo $? > code
stat -c "%i %s %y %z" a/empty mirror/out.map > status
cat b/out.map > out.copy
)";
  const ProgramRun mount =
      RunWithFuseMirror(dir, "b", body, "times-of=" + (dir / "a" / "empty").string());
  ASSERT_MOUNT_SCRIPT_RAN(mount);
  EXPECT_EQ(ReadBytes(dir / "console.txt"), BannerText() + ReportText(128))
      << ReadBytes(dir / "status");
  EXPECT_EQ(ReadBytes(dir / "code"), "0\n");
  EXPECT_EQ(ReadBytes(dir / "out.copy"), Expanded());
}
}  // namespace
