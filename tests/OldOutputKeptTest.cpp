// The old output stays as it was until the whole new map is written: a full
// file system (no space, or no inode for the new file), a run ended by SIGINT, SIGTERM or SIGHUP
// while it waits for its input, leave it whole and nothing beside it. The file systems are tmpfs
// mounts of the test's own, in a private mount namespace.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "PosixFaults.h"

namespace {

class OldOutputKeptTest : public PosixRunTest {};

// A map of 1024 x 1024 whose output (far more than 8 KB) cannot fit beside
// an old output of 5,000 bytes on a tmpfs filled but for two pages; the old
// output, a file or a link, stays as it was, and no aside name is left.
TEST_F(OldOutputKeptTest, AFullFileSystemKeepsTheOldOutputWhole) {
  SKIP_UNDER_EMULATION(StartedByAnotherTool);
  if (geteuid() != 0) SKIP_OR_FAIL_IN_CI("tmpfs mounts need root");
  WriteLargeInput();
  fs::create_directory(dir / "full");
  const char* script = R"(
mount -t tmpfs -o size=256k tmpfs full || exit 77
head -c 5000 /dev/zero | tr '\0' o > full/out.map
ln -s nowhere full/link.map
cat /dev/zero > full/filler 2>/dev/null
truncate -s -8192 full/filler
for output in out.map link.map; do
  "$1" in.map full/$output >> console.txt
  echo $? >> codes
done
cat full/out.map > out.txt
readlink full/link.map > link.txt
ls -a full > names
)";
  const ProgramRun mount = RunInMountNamespace(dir, script, {GorvalePath().string()});
  ASSERT_MOUNT_SCRIPT_RAN(mount);
  const Bytes failed = BannerText() + ReportText(1024) + Lines({"Error writing file"});
  // The portable build refuses links at once.
  const Bytes linkRefused = BannerText() + Lines({"Error creating file: full/link.map"});
  EXPECT_EQ(ReadBytes(dir / "console.txt"), failed + (PortableBuild ? linkRefused : failed));
  EXPECT_EQ(ReadBytes(dir / "codes"), "1\n1\n");
  EXPECT_EQ(ReadBytes(dir / "out.txt"), Bytes(5000, 'o'));
  EXPECT_EQ(ReadBytes(dir / "link.txt"), "nowhere\n");
  EXPECT_EQ(ReadBytes(dir / "names"), ".\n..\nfiller\nlink.map\nout.map\n");
}

// A tmpfs with no free inode left (nr_inodes, in a private mount namespace):
// the new file cannot be made, and the old output, a file or a link, is
// left as it was.
TEST_F(OldOutputKeptTest, NoFreeInodeLeavesTheOldOutputAsItWas) {
  SKIP_UNDER_EMULATION(StartedByAnotherTool);
  if (geteuid() != 0) SKIP_OR_FAIL_IN_CI("tmpfs mounts need root");
  fs::create_directory(dir / "full");
  const char* script = R"(
mount -t tmpfs -o nr_inodes=8 tmpfs full || exit 77
echo old > full/out.map
ln -s nowhere full/link.map
i=0
while touch full/filler$i 2>/dev/null; do i=$((i + 1)); done
for output in out.map link.map; do
  "$1" in.map full/$output >> console.txt
  echo $? >> codes
done
cat full/out.map > out.txt
readlink full/link.map > link.txt
ls -a full | grep -c gorvale > leftovers || true
)";
  const ProgramRun mount = RunInMountNamespace(dir, script, {GorvalePath().string()});
  ASSERT_MOUNT_SCRIPT_RAN(mount);
  const Bytes refused = BannerText() + Lines({"Error creating file: full/out.map"}) + BannerText();
  EXPECT_EQ(ReadBytes(dir / "console.txt"),
            refused + Lines({"Error creating file: full/link.map"}));
  EXPECT_EQ(ReadBytes(dir / "codes"), "1\n1\n");
  EXPECT_EQ(ReadBytes(dir / "out.txt"), "old\n");
  EXPECT_EQ(ReadBytes(dir / "link.txt"), "nowhere\n");
  EXPECT_EQ(ReadBytes(dir / "leftovers"), "0\n");
}

// A tmpfs mounted on a folder of the test's directory, in a mount namespace
// that this test process makes its own: the programs it starts see it, and
// nothing outside the process does. Unmounted when it goes.
class TmpfsMount {
 public:
  explicit TmpfsMount(const fs::path& folder) : folder_(folder) {
    fs::create_directory(folder);
    if (unshare(CLONE_NEWNS) != 0 ||
        mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=1m") != 0) {
      missing = std::string("no tmpfs mounted: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~TmpfsMount() {
    if (mounted_) umount2(folder_.c_str(), MNT_DETACH);
  }
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;
  std::string missing;

 private:
  fs::path folder_;
  bool mounted_ = false;
};

// True once the run waits in a read: for its input, which the test feeds.
bool WaitUntilReading(const StartedProgram& run) {
  const std::string process = "/proc/" + std::to_string(run.processId);
  const std::string inRead = std::to_string(SYS_read) + " ";
  return WaitUntil(
      [&] {
        std::ifstream call(process + "/syscall");
        std::string current;
        std::getline(call, current);
        return current.rfind(inRead, 0) == 0;
      },
      std::chrono::seconds(10));
}

// A run that converts a FIFO fed slowly, ended by a signal once its header is
// in and it waits for the first record: the old output stays whole under its
// name, and nothing is left beside it, whether the new file had no name yet
// (an unnamed file on tmpfs) or an aside name (the portable build), which
// the run removes before it ends.
TEST_F(OldOutputKeptTest, ARunEndedBySignalKeepsTheOldOutputWhole) {
  SKIP_UNDER_EMULATION(WatchesItsSystemCall);
  if (geteuid() != 0) SKIP_OR_FAIL_IN_CI("tmpfs mounts need root");
  const TmpfsMount tmpfs(dir / "tmpfs");
  if (!tmpfs.missing.empty()) SKIP_OR_FAIL_IN_CI(tmpfs.missing);
  ASSERT_EQ(mkfifo((dir / "in.fifo").c_str(), 0600), 0);
  const Bytes old(5000, 'o');
  for (const int signalNumber : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(signalNumber));
    WriteBytes(dir / "tmpfs" / "out.map", old);
    const StartedProgram run = StartGorvaleWith(dir, {"in.fifo", "tmpfs/out.map"}, ChildSetup{});
    const int feed = open((dir / "in.fifo").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_NE(feed, -1);
    const bool waitedForHeader = WaitUntilReading(run);
    const Bytes header = input.substr(0, 32);
    EXPECT_EQ(write(feed, header.data(), header.size()), 32);
    // The report lines come once the header is read; then the run waits for
    // the first record.
    const std::size_t reported = run.outputFiller + BannerText().size() + ReportText(128).size();
    const bool waitedForRecord = WaitUntil(
                                     [&] {
                                       int waiting = 0;
                                       return ioctl(run.outputPipe, FIONREAD, &waiting) == 0 &&
                                              static_cast<std::size_t>(waiting) == reported;
                                     },
                                     std::chrono::seconds(10)) &&
                                 WaitUntilReading(run);
    kill(run.processId, signalNumber);
    const ProgramRun ended = WaitForProgramWithin(run);
    close(feed);
    ASSERT_TRUE(waitedForHeader && waitedForRecord) << "the run never waited for its input";
    EXPECT_EQ(ended.exitCode, 128 + signalNumber);
    EXPECT_EQ(ReadBytes(dir / "tmpfs" / "out.map"), old);
    EXPECT_EQ(ListNames(dir / "tmpfs"), std::vector<std::string>{"out.map"});
  }
}

}  // namespace
