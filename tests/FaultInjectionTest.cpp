// Faults brought about from outside the built program: a file-size limit, a
// full device, inputs cut inside every kind of record, a second conversion of
// an input in use, FIFO readers that are missing or leave, two conversions
// racing for one output, and files locked by another process. Each run must
// end in its one message with exit code 1 and leave the output exactly as far
// as it got.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "PosixFaults.h"

namespace {

class FaultInjectionTest : public InputMapTest {
 protected:
  // A 1024 x 1024 map of data records only, whose output is far more than a
  // pipe holds. Returns what converting it writes.
  Bytes WriteLargeInput() {
    const std::uint32_t n = 16;
    std::vector<Segment> segments;
    for (std::uint32_t i = 0; i < n * n; ++i)
      segments.push_back(DataSegment(PatternBlock(static_cast<unsigned char>(i))));
    WriteInput(MapBytes(HeaderBytes(4, 1, 0), segments));
    return ExpandedMapBytes(4, 1, n, segments);
  }

  // out.fifo, with the test as its reader; the reads do not wait.
  int OpenFifoReader() {
    const fs::path path = dir / "out.fifo";
    if (mkfifo(path.c_str(), 0600) != 0) return -1;
    return open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  }
};

// True once the FIFO holds a byte: the run has it open and writes.
bool WaitForFirstByte(int fifo) {
  pollfd ready{fifo, POLLIN, 0};
  return poll(&ready, 1, 60000) == 1 && (ready.revents & POLLIN) != 0;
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
// the output holds exactly the bytes that fitted.
TEST_F(FaultInjectionTest, AFileSizeLimitCutsTheOutputWhereItFalls) {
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
    const ProgramRun run = RunGorvaleWith(dir, {"in.map", "out.map"}, setup);
    ExpectRun(run, ReportText(256) + Lines({"Error writing file"}), 1);
    EXPECT_EQ(ReadBytes(dir / "out.map"), whole.substr(0, c.limit));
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
TEST_F(FaultInjectionTest, AFullDeviceAsOutputFailsAtTheHeader) {
  struct stat full;
  if (stat("/dev/full", &full) != 0) GTEST_SKIP() << "no /dev/full";
  WriteInput(MapBytes(HeaderBytes(1, 0, 0), MixedSegments(4)));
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

// Inputs of 256 x 256 that end inside or right after records of each kind,
// past the first row. The output keeps everything written before the place of
// the record that could not be read.
TEST_F(FaultInjectionTest, AnInputCutInsideAnyRecordKeepsWhatWasWritten) {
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

// The first conversion writes into a FIFO that nobody reads, so it stops,
// holding its input, once the pipe is full. The second conversion of the same
// input then fails; only after that does the test drain the FIFO and let the
// first one finish.
TEST_F(FaultInjectionTest, ASecondConversionOfAnInputInUseFailsAndTheFirstCompletes) {
  const Bytes expected = WriteLargeInput();
  const fs::path fifoPath = dir / "out.fifo";
  const int fifo = OpenFifoReader();
  ASSERT_NE(fifo, -1);
  long capacity = 65536;
#ifdef F_GETPIPE_SZ
  capacity = fcntl(fifo, F_GETPIPE_SZ);
#endif
  ASSERT_GT(static_cast<long>(expected.size()), capacity) << "the first would not block";

  const StartedProgram first = StartGorvaleWith(dir, {"in.map", "out.fifo"}, ChildSetup{});
  // A first byte in the FIFO means the first conversion holds its input.
  if (!WaitForFirstByte(fifo)) {
    kill(first.processId, SIGKILL);
    WaitForProgram(first);
    close(fifo);
    FAIL() << "the first conversion wrote nothing";
  }

  const ProgramRun second = RunGorvale(dir, {"in.map", "second.map"});
  ExpectRun(second, Lines({"Error opening file: in.map"}), 1);
  EXPECT_FALSE(fs::exists(dir / "second.map"));
  EXPECT_EQ(waitpid(first.processId, nullptr, WNOHANG), 0) << "the first is still at work";

  // Reading blocks from here on; the end of file comes when the first, the
  // FIFO's only writer, closes it.
  fcntl(fifo, F_SETFL, 0);
  const Bytes drained = ReadToEnd(fifo);
  close(fifo);
  ExpectRun(WaitForProgram(first), ReportText(1024), 0);
  EXPECT_EQ(drained, expected);
  EXPECT_TRUE(fs::is_fifo(fifoPath)) << "a FIFO is written to, never replaced";
}

// An existing FIFO as the output is opened for writing only: with no reader
// the run fails at once, a reader gets the whole map, and a reader that goes
// away midway ends the run in a write error.
TEST_F(FaultInjectionTest, AFifoWithoutAReaderIsRefusedAtOnce) {
  WriteInput(MapBytes(HeaderBytes(1, 0, 0), MixedSegments(4)));
  ASSERT_EQ(mkfifo((dir / "out.fifo").c_str(), 0600), 0);
  const StartedProgram run = StartGorvaleWith(dir, {"in.map", "out.fifo"}, ChildSetup{});
  ExpectRun(WaitForProgramWithin(run), Lines({"Error creating file: out.fifo"}), 1);
  EXPECT_TRUE(fs::is_fifo(dir / "out.fifo"));
}

TEST_F(FaultInjectionTest, AFifoDeliversTheWholeMapToItsReader) {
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

// A FIFO that a run writes is held like a file: another program gets no
// flock on it, and a second run into it is refused rather than mixing its
// records with the first's.
TEST_F(FaultInjectionTest, AFifoBeingWrittenIsHeldAgainstASecondRun) {
  const Bytes expected = WriteLargeInput();
  const int fifo = OpenFifoReader();
  ASSERT_NE(fifo, -1);
  const StartedProgram first = StartGorvaleWith(dir, {"in.map", "out.fifo"}, ChildSetup{});
  Bytes delivered;
  if (WaitForFirstByte(fifo)) {
    const int writer = open((dir / "out.fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_NE(writer, -1);
    EXPECT_NE(flock(writer, LOCK_EX | LOCK_NB), 0) << "the FIFO is not locked";
    close(writer);
    // Another input, since the first holds its own.
    fs::copy_file(dir / "in.map", dir / "second.map");
    const StartedProgram second = StartGorvaleWith(dir, {"second.map", "out.fifo"}, ChildSetup{});
    const bool secondEnded = WaitForExit(second, 3000);
    fcntl(fifo, F_SETFL, 0);
    delivered = ReadToEnd(fifo);
    EXPECT_TRUE(secondEnded) << "the second run writes the FIFO too";
    ExpectRun(WaitForProgramWithin(second), Lines({"Error creating file: out.fifo"}), 1);
  }
  close(fifo);
  ExpectRun(WaitForProgramWithin(first), ReportText(1024), 0);
  EXPECT_EQ(delivered, expected);
  EXPECT_TRUE(fs::is_fifo(dir / "out.fifo"));
}

TEST_F(FaultInjectionTest, AFifoReaderThatLeavesMidwayEndsTheRunInAWriteError) {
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

// Two runs on one existing output, the first held up by strace at the
// deletion of the old file, the second run meanwhile. The first holds the old
// file until it is gone, and its new file until its standard output is
// collected, so the second finds it held and fails; the first completes. A
// deletion that does not hold the file lets the second succeed, and the first
// then deletes the second's map.
TEST_F(FaultInjectionTest, ARunDeletingTheOldOutputHoldsItUntilItIsGone) {
  const fs::path strace = FindProgram("strace");
  if (strace.empty()) SKIP_OR_FAIL_IN_CI("strace is not installed");
  const std::vector<Segment> segments = MixedSegments(4);
  WriteInput(MapBytes(HeaderBytes(1, 0, 0), segments));
  WriteBytes(dir / "other.map", MapBytes(HeaderBytes(1, 5, 0), segments));
  WriteBytes(dir / "out.map", "old");
  ChildSetup held;
  held.outputRoom = static_cast<long>(BannerText().size());
  const StartedProgram first =
      StartStalled(strace, dir, "/^unlink", "delay_enter=2000000", {"in.map", "out.map"}, held);
  ASSERT_TRUE(WaitForCallEntered(dir / "strace.log", "unlink", 1));
  ExpectRun(RunGorvale(dir, {"other.map", "out.map"}), Lines({"Error creating file: out.map"}), 1);
  ExpectRun(WaitForProgram(first), ReportText(128), 0);
  EXPECT_EQ(ReadBytes(dir / "out.map"), ExpandedMapBytes(1, 0, 2, segments));
}

// A run held up by strace after it has opened a file of the output's name and
// before it locks it: the old file it is about to delete, or the new file it
// has just made. Meanwhile the test does what another run would: deletes that
// file, which nobody holds yet, and makes its own, held as a conversion holds
// its output. The first run must see that the name no longer leads to the
// file it locked, and fail without deleting or writing the other's file.
TEST_F(FaultInjectionTest, ARunWhoseFileIsReplacedBeforeItLocksItFails) {
  const fs::path strace = FindProgram("strace");
  if (strace.empty()) SKIP_OR_FAIL_IN_CI("strace is not installed");
  WriteInput(MapBytes(HeaderBytes(1, 0, 0), MixedSegments(4)));
  for (const bool oldOutput : {true, false}) {
    SCOPED_TRACE(oldOutput ? "the old file" : "the new file");
    fs::remove(dir / "strace.log");
    if (oldOutput) WriteBytes(dir / "out.map", "old");
    // The input's flock is the first and the directory's the second; the
    // third is the old file's when there is one, and the new file's
    // otherwise.
    const StartedProgram run =
        StartStalled(strace, dir, "flock", "delay_enter=1000000:when=3", {"in.map", "out.map"});
    ASSERT_TRUE(WaitForCallEntered(dir / "strace.log", "flock", 3));
    ASSERT_TRUE(fs::remove(dir / "out.map"));
    WriteBytes(dir / "out.map", "another run's");
    const int other = open((dir / "out.map").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    ExpectRun(WaitForProgram(run), Lines({"Error creating file: out.map"}), 1);
    close(other);
    EXPECT_EQ(ReadBytes(dir / "out.map"), "another run's");
    fs::remove(dir / "out.map");
  }
}

// True when this process gets a record lock of this type on the whole file.
bool TestRecordLockable(const fs::path& path, short type) {
  const int file = open(path.c_str(), O_RDWR | O_CLOEXEC);
  struct flock range {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  const bool locked = file != -1 && fcntl(file, F_SETLK, &range) == 0;
  if (file != -1) close(file);
  return locked;
}

// While a run is held at its first report line, other programs get no write
// lock on its input and no record lock at all on its output.
TEST_F(FaultInjectionTest, ARunHoldsItsFilesAgainstRecordLocks) {
#ifndef F_SETPIPE_SZ
  GTEST_SKIP() << "no pipe sizes to hold the run at its output";
#endif
  const std::vector<Segment> segments = MixedSegments(4);
  WriteInput(MapBytes(HeaderBytes(1, 0, 0), segments));
  ChildSetup held;
  held.outputRoom = static_cast<long>(BannerText().size());
  const StartedProgram run = StartGorvaleWith(dir, {"in.map", "out.map"}, held);
  WaitUntilHeldAtOutput(run);
  EXPECT_FALSE(TestRecordLockable(dir / "in.map", F_WRLCK));
  EXPECT_TRUE(TestRecordLockable(dir / "in.map", F_RDLCK)) << "reading beside it is fine";
  EXPECT_FALSE(TestRecordLockable(dir / "out.map", F_WRLCK));
  EXPECT_FALSE(TestRecordLockable(dir / "out.map", F_RDLCK));
  ExpectRun(WaitForProgram(run), ReportText(128), 0);
  EXPECT_EQ(ReadBytes(dir / "out.map"), ExpandedMapBytes(1, 0, 2, segments));
}

// Pairs of runs on one existing output (a file, a link to a file, a dangling
// link), started together, with inputs of different carry values. Each run is held at its first
// line after the banner, whether report or error, by a standard output with no more room, until
// both have got that far; so the two always overlap. Of each pair exactly one succeeds, and its map
// is what the output holds.
TEST_F(FaultInjectionTest, OfTwoRunsOnOneOutputExactlyOneSucceeds) {
#ifndef F_SETPIPE_SZ
  GTEST_SKIP() << "no pipe sizes to hold the runs at their output";
#endif
  const std::vector<Segment> segments = MixedSegments(4);
  WriteInput(MapBytes(HeaderBytes(1, 0, 0), segments));
  WriteBytes(dir / "other.map", MapBytes(HeaderBytes(1, 5, 0), segments));
  const char* inputs[] = {"in.map", "other.map"};
  const Bytes expected[] = {ExpandedMapBytes(1, 0, 2, segments),
                            ExpandedMapBytes(1, 5, 2, segments)};
  ChildSetup held;
  held.outputRoom = static_cast<long>(BannerText().size());
  WriteBytes(dir / "target", "target");
  // The old output: a file, a link to a file, a link that leads nowhere.
  const char* const linkTargets[] = {"", "target", "nowhere"};
  for (int pair = 0; pair < 600; ++pair) {
    const char* linkTarget = linkTargets[pair % 3];
    SCOPED_TRACE("pair " + std::to_string(pair) + ", old output " +
                 (*linkTarget != '\0' ? std::string("a link to ") + linkTarget : "a file"));
    fs::remove(dir / "out.map");
    if (*linkTarget != '\0') {
      fs::create_symlink(linkTarget, dir / "out.map");
    } else {
      WriteBytes(dir / "out.map", "old");
    }
    StartedProgram runs[2];
    const int firstStarted = pair / 3 % 2;
    runs[firstStarted] = StartGorvaleWith(dir, {inputs[firstStarted], "out.map"}, held);
    runs[1 - firstStarted] = StartGorvaleWith(dir, {inputs[1 - firstStarted], "out.map"}, held);
    WaitUntilHeldAtOutput(runs[0]);
    WaitUntilHeldAtOutput(runs[1]);
    const ProgramRun results[] = {WaitForProgram(runs[0]), WaitForProgram(runs[1])};
    ASSERT_NE(results[0].exitCode == 0, results[1].exitCode == 0)
        << "exit codes " << results[0].exitCode << " and " << results[1].exitCode;
    const int winner = results[0].exitCode == 0 ? 0 : 1;
    EXPECT_EQ(results[winner].standardOutput, BannerText() + ReportText(128));
    EXPECT_EQ(results[1 - winner].standardOutput,
              BannerText() + Lines({"Error creating file: out.map"}));
    ASSERT_EQ(ReadBytes(dir / "out.map"), expected[winner]);
  }
  EXPECT_EQ(ReadBytes(dir / "in.map"), input);
  EXPECT_EQ(ReadBytes(dir / "target"), "target");
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

TEST_F(FaultInjectionTest, FilesLockedByAnotherProcessAreRefusedAndLeftAlone) {
  const std::vector<Segment> segments = MixedSegments(4);
  WriteInput(MapBytes(HeaderBytes(1, 0, 0), segments));
  const struct {
    const char* name;
    const char* locked;
    LockKind kind;
    const char* message;
  } cases[] = {
      {"flock on the input", "in.map", LockKind::Flock, "Error opening file: in.map"},
      {"flock on the output", "out.map", LockKind::Flock, "Error creating file: out.map"},
      {"lockf on the input", "in.map", LockKind::RecordWrite, "Error opening file: in.map"},
      {"lockf on the output", "out.map", LockKind::RecordWrite, "Error creating file: out.map"},
      {"read lock on the output", "out.map", LockKind::RecordRead, "Error creating file: out.map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(dir / "out.map", "busy");
    const HeldLock lock = LockInAnotherProcess(dir / c.locked, c.kind);
    const ProgramRun run = RunGorvale(dir, {"in.map", "out.map"});
    ReleaseLock(lock);
    ExpectRun(run, Lines({c.message}), 1);
    EXPECT_EQ(ReadBytes(dir / "out.map"), "busy");
  }
  // Another reader's read lock on the input stands beside the conversion's.
  const HeldLock lock = LockInAnotherProcess(dir / "in.map", LockKind::RecordRead);
  const ProgramRun run = RunGorvale(dir, {"in.map", "out.map"});
  ReleaseLock(lock);
  ExpectRun(run, ReportText(128), 0);
  EXPECT_EQ(ReadBytes(dir / "out.map"), ExpandedMapBytes(1, 0, 2, segments));
}

}  // namespace
