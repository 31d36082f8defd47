// The input, or a file the run holds, under another name: a hard or symbolic
// link or another spelling, through another mount, as the file the standard
// output is open on, as a second node of one device, or where the file system
// has no locks. Each is refused at the
// output with nothing deleted or written.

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

class SameFileTest : public PosixRunTest {};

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
  if (mount.exitCode == NoMountExitCode)
    SKIP_OR_FAIL_IN_CI("no overlay mount made: " << mount.standardError);
  ASSERT_EQ(mount.exitCode, 0) << mount.standardError;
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
  if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0)
    SKIP_OR_FAIL_IN_CI("a FUSE mount needs root and /dev/fuse");
  fs::create_directory(dir / "real");
  fs::create_directory(dir / "mirror");
  fs::rename(dir / "in.map", dir / "real" / "in.map");
  const char* script = R"(
"$1" real mirror 2> fs.log &
for i in $(seq 1000); do mountpoint -q mirror && break; sleep 0.01; done
mountpoint -q mirror || { cat fs.log >&2; exit 77; }
stat -c "%d %i %s %Y" real/in.map mirror/in.map > status
"$2" real/in.map mirror/in.map > first.txt
echo $? > first.code
"$2" mirror/in.map real/in.map > second.txt
echo $? > second.code
umount mirror
wait
)";
  const fs::path fileSystem = fs::path(TOOLS_DIR) / "mirror-fs.py";
  const ProgramRun mount =
      RunInMountNamespace(dir, script, {fileSystem.string(), GorvalePath().string()});
  if (mount.exitCode == NoMountExitCode)
    SKIP_OR_FAIL_IN_CI("no FUSE mount made: " << mount.standardError);
  ASSERT_EQ(mount.exitCode, 0) << mount.standardError;
  EXPECT_EQ(ReadBytes(dir / "first.txt"),
            BannerText() + Lines({"Error creating file: mirror/in.map"}))
      << ReadBytes(dir / "status");
  EXPECT_EQ(ReadBytes(dir / "first.code"), "1\n");
  EXPECT_EQ(ReadBytes(dir / "second.txt"),
            BannerText() + Lines({"Error creating file: real/in.map"}));
  EXPECT_EQ(ReadBytes(dir / "second.code"), "1\n");
  EXPECT_EQ(ReadBytes(dir / "real" / "in.map"), input);
}

// The standard output on a regular file of the test's directory: named
// directly or through a link to /proc/self/fd/1 (as /dev/stdout is one), that
// file is the console's own and is neither deleted nor written.
TEST_F(SameFileTest, TheStandardOutputsFileIsNotReplaced) {
  fs::create_symlink("/proc/self/fd/1", dir / "to-standard-output.map");
  for (const char* output : {"console.txt", "./console.txt", "to-standard-output.map"}) {
    SCOPED_TRACE(output);
    ChildSetup setup;
    setup.output = ChildOutput::File;
    setup.outputFile = (dir / "console.txt").string();
    const ProgramRun run = RunGorvaleWith(dir, {"in.map", output}, setup);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.standardError, "");
    EXPECT_EQ(ReadBytes(dir / "console.txt"),
              BannerText() + Lines({std::string("Error creating file: ") + output}));
    EXPECT_EQ(fs::read_symlink(dir / "to-standard-output.map"), "/proc/self/fd/1");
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

}  // namespace
