// Writes and reads that fail or are cut: file-size limits and a full device
// under the output, inputs cut inside each kind of record, a standard output
// that fails or fills up, a close that fails after every write was taken,
// short writes of the header and of a record, writes interrupted by a signal,
// memory that runs out, a file system with no free inode for the new file,
// and a new file that another program locks first. A new output keeps
// exactly what was written; an old one stays whole.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "PosixFaults.h"

namespace {

class WriteFailureTest : public PosixRunTest {};

// A FUSE file system of its own, mounted in a private mount namespace, takes
// every write and fails the close with EDQUOT. The run must not end well; the
// output keeps what was written, as after any failed write.
TEST_F(WriteFailureTest, AFailureReportedOnlyAtTheCloseIsAWriteError) {
  SKIP_UNDER_EMULATION(StartedByAnotherTool);
  const char* body = R"(
"$1" in.map q/out.map > console.txt
echo $? > code
cat q/out.map > out.copy
)";
  const ProgramRun mount = RunWithFuseMount(dir, {"failing-close-fs.py", "q"}, "q", body);
  ASSERT_MOUNT_SCRIPT_RAN(mount);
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
// write does not happen) fails the run; a new output holds what came before,
// and an old output stays whole, with nothing beside it.
TEST_F(WriteFailureTest, AShortWriteOfTheHeaderOrARecordFailsTheRun) {
  SKIP_UNDER_EMULATION(TracedByStrace);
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
    for (const bool old : {false, true}) {
      SCOPED_TRACE(old ? "an old output" : "no old output");
      fs::remove(dir / "out.map");
      if (old) WriteBytes(dir / "out.map", "old");
      const StartedProgram run =
          StartStalled(strace, dir, "write", injection, {"in.map", "out.map"});
      ExpectRun(WaitForProgramWithin(run), ReportText(64) + Lines({"Error writing file"}), 1);
      EXPECT_EQ(ReadBytes(dir / "out.map"), old ? "old" : whole.substr(0, c.kept));
      ExpectNoAsideNames(dir);
    }
  }
}

// A write interrupted by a signal before it moved anything (EINTR) is made
// again: the run ends as if nothing had happened.
TEST_F(WriteFailureTest, AnInterruptedWriteIsMadeAgain) {
  SKIP_UNDER_EMULATION(TracedByStrace);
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
  SKIP_UNDER_EMULATION(StartedByAnotherTool);
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' own allocator takes no preloaded one";
#else
  const ProgramRun run = RunChild("/usr/bin/env", dir,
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

// The part of a doubled n x n map written before the conversion fails to read
// input record k: everything up to the place that record would take.
Bytes OutputBeforeRecord(const Bytes& whole, std::uint32_t n, const std::vector<Segment>& segments,
                         std::uint32_t k) {
  const std::uint32_t side = 2 * n;
  const std::uint32_t band = n / 2;
  const std::uint32_t place = (band + k / n) * side + band + k % n;
  std::size_t size = 32 + 4 * (place - k);  // the filler records before it
  for (std::uint32_t i = 0; i < k; ++i) size += segments[i].rewritten.size();
  return whole.substr(0, size);
}

// With a file-size limit a write moves only the bytes below the limit, and
// the next one none. SIGXFSZ is ignored, so the run ends with its message and
// a new output holds exactly the bytes that fitted; an old output stays whole.
TEST_F(WriteFailureTest, AFileSizeLimitCutsTheOutputWhereItFalls) {
  const std::vector<Segment> segments = MixedSegments(16);
  WriteInput(MapBytes(HeaderBytes(2, 7, 0), segments));
  const Bytes whole = ExpandedMapBytes(2, 7, 4, segments);
  // 256 x 256: 32 header bytes, then the 18 filler records before the first
  // copied one, a data record at offset 104.
  ASSERT_EQ(whole.substr(104, 4), Int32Bytes(-1));
  const struct {
    const char* name;
    std::size_t limit;
  } cases[] = {
      {"nothing fits", 0},
      {"inside the header", 20},
      {"the header exactly", 32},
      {"inside a filler tag", 35},
      {"inside a data record's tag", 106},
      {"inside a data record's block", 108 + 300},
      {"all but the last filler", whole.size() - 4},
      // The write of the last filler's tag moves part of it and is not
      // retried: the short count alone must fail the run.
      {"one byte inside the last filler", whole.size() - 3},
      {"one byte short of the whole output", whole.size() - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChildSetup setup;
    setup.fileSizeLimit = static_cast<long>(c.limit);
    fs::remove(dir / "out.map");
    const ProgramRun run = RunGorvaleWith(dir, {"in.map", "out.map"}, setup);
    ExpectRun(run, ReportText(256) + Lines({"Error writing file"}), 1);
    EXPECT_EQ(ReadBytes(dir / "out.map"), whole.substr(0, c.limit));
    // The old output is as long as the new one would be.
    const Bytes old(whole.size(), 'o');
    WriteBytes(dir / "out.map", old);
    ExpectRun(RunGorvaleWith(dir, {"in.map", "out.map"}, setup),
              ReportText(256) + Lines({"Error writing file"}), 1);
    EXPECT_EQ(ReadBytes(dir / "out.map"), old);
    ExpectNoAsideNames(dir);
  }
  // A limit of exactly the output's size stops nothing.
  ChildSetup setup;
  setup.fileSizeLimit = static_cast<long>(whole.size());
  ExpectRun(RunGorvaleWith(dir, {"in.map", "out.map"}, setup), ReportText(256), 0);
  EXPECT_EQ(ReadBytes(dir / "out.map"), whole);
}

// Run as root, a build that deletes devices would take the machine's own with
// it: such a build is stopped by a copy of /dev/full made here, which goes
// first and must survive.
TEST_F(WriteFailureTest, AFullDeviceAsOutputFailsAtTheHeader) {
  struct stat full;
  if (stat("/dev/full", &full) != 0) GTEST_SKIP() << "no /dev/full";
  if (geteuid() == 0) {
    const fs::path device = dir / "full";
    if (mknod(device.c_str(), S_IFCHR | 0666, full.st_rdev) != 0)
      GTEST_SKIP() << "cannot make a device here: " << std::strerror(errno);
    ExpectRun(RunGorvale(dir, {"in.map", "full"}), ReportText(128) + Lines({"Error writing file"}),
              1);
    struct stat status;
    ASSERT_EQ(lstat(device.c_str(), &status), 0) << "the device was deleted";
    ASSERT_TRUE(S_ISCHR(status.st_mode)) << "the device was replaced";
  }
  const ProgramRun run = RunGorvale(dir, {"in.map", "/dev/full"});
  ExpectRun(run, ReportText(128) + Lines({"Error writing file"}), 1);
}

// The run's new file, made beside the old output, is found locked by another
// program (strace fails the new file's flock, or its record lock, as held
// elsewhere; the input's and the old file's come first). The run is refused,
// the old output stays, and no file of the run is left beside it: where the
// new file had a name of its own from the start (the portable build, file
// systems without unnamed files), that name goes again.
TEST_F(WriteFailureTest, ANewFileFoundLockedLeavesTheOldOutputAndNoNameBehind) {
  SKIP_UNDER_EMULATION(TracedByStrace);
  if (strace.empty()) SKIP_OR_FAIL_IN_CI("strace is not installed");
  for (const char* call : {"flock", "fcntl"}) {
    SCOPED_TRACE(call);
    WriteBytes(dir / "out.map", "old");
    const StartedProgram run =
        StartStalled(strace, dir, call, "error=EAGAIN:when=3", {"in.map", "out.map"});
    ExpectFailed(WaitForProgramWithin(run), "Error creating file: out.map");
    EXPECT_EQ(ReadBytes(dir / "out.map"), "old");
    ExpectNoAsideNames(dir);
  }
}

// Inputs of 256 x 256 that end inside or right after records of each kind,
// past the first row. The output keeps everything written before the place of
// the record that could not be read.
TEST_F(WriteFailureTest, AnInputCutInsideAnyRecordKeepsWhatWasWritten) {
  const std::vector<Segment> segments = MixedSegments(16);
  const Bytes whole = ExpandedMapBytes(2, 0, 4, segments);
  ASSERT_EQ(segments[7].record, Int32Bytes(0));
  ASSERT_EQ(segments[8].record, Int32Bytes(1));
  ASSERT_EQ(segments[9].record, Int32Bytes(-1) + Block(0x00));
  ASSERT_EQ(segments[11].record.substr(0, 4), Int32Bytes(7));
  const struct {
    const char* name;
    std::uint32_t complete;  // records there in full; the next one is cut
    std::size_t partBytes;   // of the next record
  } cases[] = {
      {"after a zero record that ends row 2", 8, 0},
      {"after a full record in row 3", 9, 0},
      {"inside the tag of a data record", 9, 2},
      {"right after the tag of a data record", 6, 4},
      {"inside the block of a record with tag 7", 11, 4 + 300},
      {"one byte short of the last record", 15, 515},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Segment> present(segments.begin(), segments.begin() + c.complete);
    WriteInput(MapBytes(HeaderBytes(2, 0, 0), present) +
               segments[c.complete].record.substr(0, c.partBytes));
    const ProgramRun run = RunGorvale(dir, {"in.map", "out.map"});
    ExpectRun(run, ReportText(256) + Lines({"Error reading file"}), 1);
    EXPECT_EQ(ReadBytes(dir / "out.map"), OutputBeforeRecord(whole, 4, segments, c.complete));
  }
}

// A console line that cannot be written while the banner is printed is caught
// by nothing: the report goes to standard error and no file is made. It names
// the program file, whatever the program was called, and a code address that
// is not zero.
TEST_F(WriteFailureTest, AFailingStandardOutputEndsInTheLastResortReport) {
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
TEST_F(WriteFailureTest, AReportLineThatCannotBeWrittenLeavesTheOutputEmpty) {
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

// With standard input and standard error closed from the start, the files the
// run opens would take those descriptors, and the last-resort report of a
// standard output cut by a size limit would land in whichever took 2. The
// output's directory may be written but not read, so that the run opens
// nothing there before the output itself; as root the test runs the program
// as nobody, for whom that holds. The output stays empty all the same. (The
// directory is opened first in any case, and so takes descriptor 2; the
// portable build opens it for reading, so there it is readable.)
TEST_F(WriteFailureTest, TheLastResortReportNeverLandsInTheOutput) {
  ChildSetup setup;
  fs::path program = GorvalePath();
  if (geteuid() == 0) {
    const OtherUser nobody = PrepareOtherUser(dir, "nobody");
    SKIP_WITHOUT_OTHER_USER(nobody);
    setup = nobody.setup;
    program = nobody.program;
    fs::permissions(dir, fs::perms(0777));
    fs::permissions(dir / "in.map", fs::perms(0644));
  }
  fs::create_directory(dir / "unreadable");
  fs::permissions(dir / "unreadable", fs::perms(PortableBuild ? 0777 : 0333));
  const Bytes console = BannerText() + ReportText(128);
  const std::size_t limit = BannerText().size() + 10;
  setup.output = ChildOutput::File;
  setup.outputFile = (dir / "console.txt").string();
  setup.fileSizeLimit = static_cast<long>(limit);
  setup.closeInputAndError = true;
  const ProgramRun run = RunChildWith(program, dir, {"in.map", "unreadable/out.map"}, setup);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.standardError, "");
  EXPECT_EQ(ReadBytes(dir / "console.txt"), console.substr(0, limit));
  EXPECT_EQ(ReadBytes(dir / "unreadable" / "out.map"), "");
  EXPECT_EQ(ReadBytes(dir / "in.map"), input);
}

}  // namespace
