// What only POSIX systems can show: links, locks held by another process,
// devices as output, and a standard output that fails.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>
#include <utility>
#include <vector>

#include "RunChild-posix.h"
#include "TestFiles.h"

namespace {

class PosixEndToEndTest : public SmallMapTest {
 protected:
  void ExpectFailure(const std::vector<std::string>& arguments, const std::string& message) {
    ExpectFailed(RunGorvale(dir, arguments), message);
  }
};

TEST_F(PosixEndToEndTest, LinksToTheInputAreTheSameFile) {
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

TEST_F(PosixEndToEndTest, ASymbolicLinkAsOutputIsReplacedAndItsTargetKept) {
  WriteBytes(dir / "target", "target");
  fs::create_symlink("target", dir / "out.map");
  fs::create_symlink("nowhere", dir / "dangling.map");
  for (const char* output : {"out.map", "dangling.map"}) {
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
TEST_F(PosixEndToEndTest, ALinkToWhatIsNotAFileIsRefusedAndKept) {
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
TEST_F(PosixEndToEndTest, ADeviceAsOutputIsWrittenNotDeleted) {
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

// A lock this test process holds stands for another program using the file.
TEST_F(PosixEndToEndTest, FilesLockedByAnotherAreLeftAlone) {
  WriteBytes(dir / "out.map", "busy");
  for (const char* locked : {"in.map", "out.map"}) {
    SCOPED_TRACE(locked);
    const int descriptor = open((dir / locked).c_str(), O_RDONLY);
    ASSERT_NE(descriptor, -1);
    ASSERT_EQ(flock(descriptor, LOCK_EX | LOCK_NB), 0);
    ExpectFailure({"in.map", "out.map"}, std::string(locked) == "in.map"
                                             ? "Error opening file: in.map"
                                             : "Error creating file: out.map");
    EXPECT_EQ(ReadBytes(dir / "out.map"), "busy");
    close(descriptor);
  }
  const ProgramRun run = RunGorvale(dir, {"in.map", "out.map"});
  EXPECT_EQ(run.exitCode, 0) << "the locks are gone";
  EXPECT_EQ(ReadBytes(dir / "out.map"), Expanded());
}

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

// A console line that cannot be written while the banner is printed is caught
// by nothing: the report goes to standard error and no file is made. It names
// the program file, whatever the program was called, and a code address that
// is not zero.
TEST_F(PosixEndToEndTest, AFailingStandardOutputEndsInTheLastResortReport) {
  fs::copy_file(GorvalePath(), dir / "renamed-tool");
  const struct {
    const char* name;
    ChildOutput output;
    std::string file;
    const char* error;
    std::string copy = "";  // the name of a copy of the program to run; empty for the built one
    std::string argv0 = "";
  } cases[] = {
      {"full device", ChildOutput::File, "/dev/full", "I/O error 28"},
      {"closed", ChildOutput::Closed, "", "I/O error 105"},
      {"pipe closed early", ChildOutput::BrokenPipe, "", "I/O error 32"},
      {"closed, called by another name", ChildOutput::Closed, "", "I/O error 105", "renamed-tool",
       "something-else"},
  };
  const std::string digits = std::to_string(2 * sizeof(void*));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChildSetup setup;
    setup.output = c.output;
    setup.outputFile = c.file;
    setup.argv0 = c.argv0;
    const fs::path program = c.copy.empty() ? GorvalePath() : dir / c.copy;
    const ProgramRun run = RunChildWith(program, dir, {"in.map", "out.map"}, setup);
    EXPECT_EQ(run.exitCode, 1);
    const std::regex report("Uncaught IoError in " + program.filename().string() + " at (?!0{" +
                            digits + "})[0-9A-F]{" + digits + "}\r\n" + c.error + "\\.\r\n\r\n");
    EXPECT_TRUE(std::regex_match(run.standardError, report)) << run.standardError;
    EXPECT_FALSE(fs::exists(dir / "out.map"));
  }
}

// With standard output in a file that a size limit cuts inside a report line,
// the conversion stops there with an empty output file; the message line fails
// too and the report names the error. With standard input and standard error
// closed from the start, the report lands in neither map file.
TEST_F(PosixEndToEndTest, AReportLineThatCannotBeWrittenLeavesTheOutputEmpty) {
  const Bytes console = BannerText() + ReportText(128);
  const struct {
    const char* name;
    std::size_t limit;
    bool closeInputAndError;
  } cases[] = {
      {"inside the first report line", BannerText().size() + 10, false},
      {"inside the last report line", console.size() - 5, false},
      {"standard input and error closed", BannerText().size() + 10, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir / "out.map");
    ChildSetup setup;
    setup.output = ChildOutput::File;
    setup.outputFile = (dir / "console.txt").string();
    setup.fileSizeLimit = static_cast<long>(c.limit);
    setup.closeInputAndError = c.closeInputAndError;
    const ProgramRun run = RunGorvaleWith(dir, {"in.map", "out.map"}, setup);
    EXPECT_EQ(run.exitCode, 1);
    if (c.closeInputAndError) {
      EXPECT_EQ(run.standardError, "");
    } else {
      const std::regex report("Uncaught IoError in " + GorvalePath().filename().string() +
                              " at [0-9A-F]+\r\nI/O error 27\\.\r\n\r\n");
      EXPECT_TRUE(std::regex_match(run.standardError, report)) << run.standardError;
    }
    EXPECT_EQ(ReadBytes(dir / "console.txt"), console.substr(0, c.limit));
    EXPECT_EQ(ReadBytes(dir / "out.map"), "");
    EXPECT_EQ(ReadBytes(dir / "in.map"), input);
  }
}

// Where the directory cannot be written, an old output cannot be deleted: a
// link is then refused rather than written through, and a file that can be
// written is emptied before the new map goes in. The test runs as root, the
// program as nobody.
TEST_F(PosixEndToEndTest, AnOldOutputThatCannotBeDeletedIsNotWrittenThroughNorLeftWithATail) {
  if (geteuid() != 0) GTEST_SKIP() << "running the program as another user needs root";
  const passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "there is no user nobody";
  for (fs::path above = dir.parent_path();; above = above.parent_path()) {
    struct stat status;
    if (stat(above.c_str(), &status) != 0 || (status.st_mode & S_IXOTH) == 0)
      GTEST_SKIP() << "nobody cannot enter " << above;
    if (above == above.root_path()) break;
  }
  // nobody may enter the directory, run the program and read the input, and
  // may write the old files but not delete them.
  fs::permissions(dir, fs::perms(0755));
  fs::copy_file(GorvalePath(), dir / "Gorvale");
  fs::permissions(dir / "Gorvale", fs::perms(0755));
  fs::permissions(dir / "in.map", fs::perms(0644));
  WriteBytes(dir / "target", "target");
  fs::permissions(dir / "target", fs::perms(0666));
  fs::create_symlink("target", dir / "link.map");
  WriteBytes(dir / "old.map", Bytes(100000, 'o'));
  fs::permissions(dir / "old.map", fs::perms(0666));
  ChildSetup setup;
  setup.userId = nobody->pw_uid;
  setup.groupId = nobody->pw_gid;

  ExpectFailed(RunChildWith(dir / "Gorvale", dir, {"in.map", "link.map"}, setup),
               "Error creating file: link.map");
  EXPECT_TRUE(fs::is_symlink(dir / "link.map"));
  EXPECT_EQ(ReadBytes(dir / "target"), "target");

  ExpectRun(RunChildWith(dir / "Gorvale", dir, {"in.map", "old.map"}, setup), ReportText(128), 0);
  EXPECT_EQ(ReadBytes(dir / "old.map"), Expanded());
}

}  // namespace
