// What only POSIX systems show: of the program's name, the command is lower
// case, and the usage line names the program file, whatever it was called;
// of paths, an output in the root folder.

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

class PosixEndToEndTest : public PosixRunTest {};

// POSIX commands are lower case: the built program is gorvale.
TEST_F(PosixEndToEndTest, TheProgramIsCalledGorvale) {
  const ProgramRun run = RunGorvale(dir, {});
  EXPECT_EQ(run.standardOutput,
            BannerText() + Lines({"Usage: gorvale <InPathFile> <OutPathFile>"}));
  EXPECT_EQ(run.exitCode, 0);
}

TEST_F(PosixEndToEndTest, UsageNamesTheProgramFileNotWhatItWasCalled) {
  fs::copy_file(GorvalePath(), dir / "renamed-tool");
  ChildSetup setup;
  setup.argv0 = "something-else";
  const ProgramRun run = RunChildWith(dir / "renamed-tool", dir, {}, setup);
  EXPECT_EQ(run.standardOutput,
            BannerText() + Lines({"Usage: renamed-tool <InPathFile> <OutPathFile>"}));
  EXPECT_EQ(run.exitCode, 0);
}

// An output in the root folder (/out.map), whose folder is the root itself,
// is made and then replaced. The runs are made in a root of the test's own:
// a tmpfs entered with chroot in a private mount namespace, holding the
// system's programs and libraries and the build's folder, read-only, and
// never the machine's own root.
TEST_F(PosixEndToEndTest, AnOutputInTheRootFolderIsWritten) {
  SKIP_UNDER_EMULATION(StartedByAnotherTool);
  if (geteuid() != 0) SKIP_OR_FAIL_IN_CI("chroot and mounts need root");
  const char* script = R"(
mkdir root && mount -t tmpfs tmpfs root || exit 77
build=$(dirname "$1")
for d in /usr /bin /sbin /lib /lib32 /lib64 /libx32 "$build"; do
  if [ -L "$d" ]; then
    cp -P "$d" "root$d" || exit 1
  elif [ -d "$d" ]; then
    mkdir -p "root$d" && mount --bind "$d" "root$d" && mount -o remount,bind,ro "root$d" || exit 1
  fi
done
mkdir root/proc && mount -t proc proc root/proc || exit 1
cp in.map root/in.map
for run in made replaced; do
  chroot root "$1" in.map /out.map > $run.txt
  echo $? >> codes
done
cat root/out.map > out.copy
)";
  const ProgramRun mount = RunInMountNamespace(dir, script, {GorvalePath().string()});
  ASSERT_MOUNT_SCRIPT_RAN(mount);
  EXPECT_EQ(ReadBytes(dir / "codes"), "0\n0\n");
  for (const char* run : {"made", "replaced"}) {
    SCOPED_TRACE(run);
    EXPECT_EQ(ReadBytes(dir / (std::string(run) + ".txt")), BannerText() + ReportText(128));
  }
  EXPECT_EQ(ReadBytes(dir / "out.copy"), Expanded());
}

}  // namespace
