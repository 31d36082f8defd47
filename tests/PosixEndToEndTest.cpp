// What only POSIX systems can show: links, locks held by another process,
// devices as output, and a standard output that fails.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>
#include <utility>
#include <vector>

#include "RunProgramPosix.h"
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

TEST_F(PosixEndToEndTest, ADeviceAsOutputIsWrittenNotDeleted) {
  const ProgramRun run = RunGorvale(dir, {"in.map", "/dev/null"});
  EXPECT_EQ(run.standardOutput, BannerText() + ReportText(128));
  EXPECT_EQ(run.exitCode, 0);
  struct stat status;
  ASSERT_EQ(stat("/dev/null", &status), 0);
  EXPECT_TRUE(S_ISCHR(status.st_mode));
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

TEST_F(PosixEndToEndTest, UsageNamesTheProgramFileNotWhatItWasCalled) {
  fs::copy_file(GorvalePath(), dir / "renamed-tool");
  ChildSetup setup;
  setup.argv0 = "something-else";
  const ProgramRun run = RunProgramWith(dir / "renamed-tool", dir, {}, setup);
  EXPECT_EQ(run.standardOutput,
            BannerText() + Lines({"Usage: renamed-tool <InPathFile> <OutPathFile>"}));
  EXPECT_EQ(run.exitCode, 0);
}

// A console line that cannot be written while the banner is printed is caught
// by nothing: the report goes to standard error and no file is made.
TEST_F(PosixEndToEndTest, AFailingStandardOutputEndsInTheLastResortReport) {
  const struct {
    const char* name;
    ChildOutput output;
    std::string file;
    const char* error;
  } cases[] = {
      {"full device", ChildOutput::File, "/dev/full", "I/O error 28"},
      {"closed", ChildOutput::Closed, "", "I/O error 105"},
      {"pipe closed early", ChildOutput::BrokenPipe, "", "I/O error 32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChildSetup setup;
    setup.output = c.output;
    setup.outputFile = c.file;
    const ProgramRun run = RunGorvaleWith(dir, {"in.map", "out.map"}, setup);
    EXPECT_EQ(run.exitCode, 1);
    const std::regex report("Uncaught IoError in Gorvale at [0-9A-F]{" +
                            std::to_string(2 * sizeof(void*)) + "}\r\n" + c.error + "\\.\r\n\r\n");
    EXPECT_TRUE(std::regex_match(run.standardError, report)) << run.standardError;
    EXPECT_FALSE(fs::exists(dir / "out.map"));
  }
}

// With standard output in a file that a size limit cuts inside the first
// report line, the conversion stops there with an empty output file; the
// message line fails too and the report names the error.
TEST_F(PosixEndToEndTest, AReportLineThatCannotBeWrittenLeavesTheOutputEmpty) {
  ChildSetup setup;
  setup.output = ChildOutput::File;
  setup.outputFile = (dir / "console.txt").string();
  const std::size_t limit = BannerText().size() + 10;
  setup.fileSizeLimit = static_cast<long>(limit);
  const ProgramRun run = RunGorvaleWith(dir, {"in.map", "out.map"}, setup);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.standardError.find("\r\nI/O error 27.\r\n\r\n"), std::string::npos)
      << run.standardError;
  EXPECT_EQ(ReadBytes(dir / "console.txt"), (BannerText() + ReportText(128)).substr(0, limit));
  EXPECT_EQ(ReadBytes(dir / "out.map"), "");
  EXPECT_EQ(ReadBytes(dir / "in.map"), input);
}

}  // namespace
