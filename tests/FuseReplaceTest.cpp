// Replacing an old output on FUSE file systems that cannot swap names: sshfs
// (served here by a local sftp-server), whose inode numbers are per name and
// which makes links, and bindfs, with real inode numbers, links and no rename
// flags. The old output is never deleted before the new file holds its name,
// the whole map reads through the name as soon as the run ends, a run on the
// new output reads it, and no aside name is left. Each mounts inside the
// test's own directory, in a private mount (and, for sshfs, network)
// namespace, so that tests run side by side.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "PosixFaults.h"

namespace {

class FuseReplaceTest : public PosixRunTest {
 protected:
  // Runs the body with the file system mounted on "mnt", showing the folder
  // "real" ($1 is the program); the body's output goes to the files it names.
  void RunOnMount(const std::string& mountCommand, const std::string& body) {
    if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0)
      SKIP_OR_FAIL_IN_CI("a FUSE mount needs root and /dev/fuse");
    fs::create_directory(dir / "real");
    fs::create_directory(dir / "mnt");
    fs::copy_file(dir / "in.map", dir / "real" / "in.map");
    WriteBytes(dir / "real" / "out.map", "old");
    const std::string script =
        mountCommand + "\nmountpoint -q mnt || exit 77\n" + body + "\nfusermount -u mnt\n";
    WriteBytes(dir / "mounted.sh", script);
    const ProgramRun run = RunInMountNamespace(dir, "exec unshare --net sh ./mounted.sh \"$1\"",
                                               {GorvalePath().string()});
    ASSERT_MOUNT_SCRIPT_RAN(run);
  }

  // Two runs into mnt/out.map, the output copied at once after the first,
  // then a run that reads it.
  static constexpr const char* Body = R"(
"$1" in.map mnt/out.map > console.txt; echo $? > code
cp mnt/out.map copied.map
"$1" mnt/out.map again.map > console-again.txt; echo $? >> code
"$1" in.map mnt/out.map >> console.txt; echo $? >> code
cat mnt/out.map > through-name.map
ls -a real > names
)";

  void ExpectReplaced() {
    EXPECT_EQ(ReadBytes(dir / "console.txt"),
              BannerText() + ReportText(128) + BannerText() + ReportText(128));
    EXPECT_EQ(ReadBytes(dir / "code"), "0\n0\n0\n");
    EXPECT_EQ(ReadBytes(dir / "copied.map"), Expanded());
    EXPECT_EQ(ReadBytes(dir / "through-name.map"), Expanded());
    EXPECT_EQ(ReadBytes(dir / "console-again.txt"), BannerText() + ReportText(256));
    EXPECT_EQ(ReadBytes(dir / "real" / "out.map"), Expanded());
    EXPECT_EQ(ReadBytes(dir / "names"), ".\n..\nin.map\nout.map\n");
  }
};

TEST_F(FuseReplaceTest, OnSshfsTheOldOutputIsReplacedWhole) {
  SKIP_UNDER_EMULATION(StartedByAnotherTool);
  const std::string server = "/usr/lib/openssh/sftp-server";
  if (FindProgram("sshfs").empty() || FindProgram("socat").empty() || access(server.c_str(), X_OK))
    SKIP_OR_FAIL_IN_CI("sshfs, socat or openssh-sftp-server is not installed");
  // The network namespace is the test's own: its port is free.
  // The server goes with the script, and holds none of its pipes.
  RunOnMount(
      "ip link set lo up || exit 77\n"
      "socat TCP-LISTEN:2222,bind=127.0.0.1,reuseaddr,fork EXEC:" +
          server +
          " < /dev/null > /dev/null 2> socat.log &\n"
          "server=$!\n"
          "trap 'kill \"$server\"' EXIT\n"
          "for i in $(seq 100); do\n"
          "  sshfs -o directport=2222 127.0.0.1:\"$PWD/real\" mnt 2>> sshfs.log && break\n"
          "  sleep 0.05\n"
          "done",
      Body);
  ExpectReplaced();
}

TEST_F(FuseReplaceTest, OnBindfsTheWholeMapReadsThroughTheNameAtOnce) {
  SKIP_UNDER_EMULATION(StartedByAnotherTool);
  if (FindProgram("bindfs").empty()) SKIP_OR_FAIL_IN_CI("bindfs is not installed");
  RunOnMount("bindfs real mnt 2> bindfs.log", Body);
  ExpectReplaced();
}

}  // namespace
