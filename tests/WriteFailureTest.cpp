// Writes that fail or are cut as a system may report them: a close that fails
// after every write was taken, short writes of the header and of a record,
// writes interrupted by a signal, and memory that runs out.

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "PosixFaults.h"

namespace {

class WriteFailureTest : public SmallMapTest {
 protected:
  void SetUp() override {
    SmallMapTest::SetUp();
    strace = FindProgram("strace");
  }

  fs::path strace;
};

// A FUSE file system of its own, mounted in a private mount namespace, takes
// every write and fails the close with EDQUOT. The run must not end well; the
// output keeps what was written, as after any failed write.
TEST_F(WriteFailureTest, AFailureReportedOnlyAtTheCloseIsAWriteError) {
  if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0)
    SKIP_OR_FAIL_IN_CI("a FUSE mount needs root and /dev/fuse");
  fs::create_directory(dir / "q");
  const char* script = R"(
"$1" q 2> fs.log &
for i in $(seq 1000); do mountpoint -q q && break; sleep 0.01; done
mountpoint -q q || { cat fs.log >&2; exit 77; }
"$2" in.map q/out.map > console.txt
echo $? > code
cat q/out.map > out.copy
umount q
wait
)";
  const fs::path fileSystem = fs::path(TOOLS_DIR) / "failing-close-fs.py";
  const ProgramRun mount =
      RunInMountNamespace(dir, script, {fileSystem.string(), GorvalePath().string()});
  if (mount.exitCode == NoMountExitCode)
    SKIP_OR_FAIL_IN_CI("no FUSE mount made: " << mount.standardError);
  ASSERT_EQ(mount.exitCode, 0) << mount.standardError;
  EXPECT_EQ(ReadBytes(dir / "console.txt"),
            BannerText() + ReportText(128) + Lines({"Error writing file"}));
  EXPECT_EQ(ReadBytes(dir / "code"), "1\n");
  EXPECT_EQ(ReadBytes(dir / "out.copy"), Expanded());
  EXPECT_EQ(ReadBytes(dir / "in.map"), input);
}

// The writes of a run on a 64 x 64 map of one data record: 8 console lines,
// then the header, then the record's tag and its block.
constexpr int HeaderWrite = 9;
constexpr int BlockWrite = 11;

// A write that reports fewer bytes than asked (strace sets its result and the
// write does not happen) fails the run; the output holds what came before.
TEST_F(WriteFailureTest, AShortWriteOfTheHeaderOrARecordFailsTheRun) {
  if (strace.empty()) SKIP_OR_FAIL_IN_CI("strace is not installed");
  const Segment record = DataSegment(PatternBlock(3));
  WriteInput(MapBytes(HeaderBytes(0, 0, 0), {record}));
  const Bytes whole = ExpandedMapBytes(0, 0, 1, {record});
  const struct {
    const char* name;
    int write;
    int moved;
    std::size_t kept;
  } cases[] = {
      {"20 of the header's 32 bytes", HeaderWrite, 20, 0},
      {"500 of the block's 512 bytes", BlockWrite, 500, 32 + 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string injection =
        "retval=" + std::to_string(c.moved) + ":when=" + std::to_string(c.write);
    const StartedProgram run = StartStalled(strace, dir, "write", injection, {"in.map", "out.map"});
    ExpectRun(WaitForProgramWithin(run), ReportText(64) + Lines({"Error writing file"}), 1);
    EXPECT_EQ(ReadBytes(dir / "out.map"), whole.substr(0, c.kept));
  }
}

// A write interrupted by a signal before it moved anything (EINTR) is made
// again: the run ends as if nothing had happened.
TEST_F(WriteFailureTest, AnInterruptedWriteIsMadeAgain) {
  if (strace.empty()) SKIP_OR_FAIL_IN_CI("strace is not installed");
  const Segment record = DataSegment(PatternBlock(3));
  WriteInput(MapBytes(HeaderBytes(0, 0, 0), {record}));
  const struct {
    const char* name;
    int write;
  } cases[] = {{"the header", HeaderWrite}, {"the first report line", 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir / "out.map");
    const StartedProgram run = StartStalled(
        strace, dir, "write", "error=EINTR:when=" + std::to_string(c.write), {"in.map", "out.map"});
    ExpectRun(WaitForProgramWithin(run), ReportText(64), 0);
    EXPECT_EQ(ReadBytes(dir / "out.map"), ExpandedMapBytes(0, 0, 1, {record}));
  }
}

// With allocations over 100,000 bytes refused, an argument of 120,000 bytes
// cannot be taken in: the last-resort report names the standard exception.
TEST_F(WriteFailureTest, MemoryThatRunsOutEndsInTheLastResortReport) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' own allocator takes no preloaded one";
#else
  const ProgramRun run = RunProgram("/usr/bin/env", dir,
                                    {"LD_PRELOAD=" + std::string(REFUSE_LARGE_ALLOCATIONS),
                                     GorvalePath().string(), "in.map", std::string(120000, 'o')});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.standardOutput, "") << "the arguments are taken in before the banner";
  const std::regex report("Uncaught std::exception in " + GorvalePath().filename().string() +
                          " at [0-9A-F]+\r\nstd::bad_alloc\\.\r\n\r\n");
  EXPECT_TRUE(std::regex_match(run.standardError, report)) << run.standardError;
  EXPECT_EQ(ReadBytes(dir / "in.map"), input);
#endif
}

}  // namespace
