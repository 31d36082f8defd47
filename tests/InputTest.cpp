// The input: kinds that are no regular file (a FIFO whose writer comes late,
// character devices), reads and locks that the system interrupts or refuses
// with an unusual error, and its lock, which lasts the whole run, the message
// of a refused output included.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "PosixFaults.h"

namespace {

class InputTest : public PosixRunTest {};

// strace's log as one text.
std::string ReadLog(const fs::path& log) {
  std::string logged;
  for (const std::string& call : ReadLoggedCalls(log)) logged += call + "\n";
  return logged;
}

// The run opens a FIFO that no one writes yet: it waits there, as any reader
// does, and converts what the writer, half a second later, puts in.
TEST_F(InputTest, AFifoInputWaitsForItsWriter) {
  const fs::path fifo = dir / "in.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  const StartedProgram run = StartGorvaleWith(dir, {"in.fifo", "out.map"}, ChildSetup{});
  EXPECT_FALSE(WaitForExit(run, 500)) << "the run did not wait for a writer";
  // Opened without waiting, so that a run that is gone leaves no writer
  // waiting for a reader; the map is far smaller than a pipe holds.
  int writer = -1;
  WaitUntil(
      [&] {
        writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        return writer != -1 || WaitForExit(run, 0);
      },
      std::chrono::seconds(10));
  if (writer != -1) {
    EXPECT_EQ(write(writer, input.data(), input.size()), static_cast<ssize_t>(input.size()));
    close(writer);
  }
  ExpectRun(WaitForProgramWithin(run), ReportText(128), 0);
  EXPECT_EQ(ReadBytes(dir / "out.map"), Expanded());
}

// A read of the input that a signal interrupts before it moved anything
// (EINTR, injected by strace on that read alone) is made again.
TEST_F(InputTest, AnInterruptedReadOfTheInputIsMadeAgain) {
  SKIP_UNDER_EMULATION(TracedByStrace);
  if (strace.empty()) SKIP_OR_FAIL_IN_CI("strace is not installed");
  const struct {
    const char* name;
    const char* read;
  } cases[] = {{"the header", "1"}, {"the first record", "2"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir / "out.map");
    const StartedProgram run =
        StartStalled(strace, dir, "read", std::string("error=EINTR:when=") + c.read,
                     {"in.map", "out.map"}, ChildSetup{}, GorvalePath(), dir / "in.map");
    ExpectRun(WaitForProgramWithin(run), ReportText(128), 0);
    EXPECT_EQ(ReadBytes(dir / "out.map"), Expanded());
    EXPECT_NE(ReadLog(dir / "strace.log").find("= -1 EINTR"), std::string::npos)
        << "no read of the input was interrupted";
  }
}

// A record lock may be refused with EACCES instead of EAGAIN: the input is
// then held by another program too.
TEST_F(InputTest, ALockRefusedWithEaccesIsHeldElsewhere) {
  SKIP_UNDER_EMULATION(TracedByStrace);
  if (strace.empty()) SKIP_OR_FAIL_IN_CI("strace is not installed");
  const StartedProgram run =
      StartStalled(strace, dir, "fcntl", "error=EACCES:when=1", {"in.map", "out.map"}, ChildSetup{},
                   GorvalePath(), dir / "in.map");
  ExpectFailed(WaitForProgramWithin(run), "Error opening file: in.map");
  EXPECT_FALSE(fs::exists(dir / "out.map"));
  EXPECT_NE(ReadLog(dir / "strace.log").find("= -1 EACCES"), std::string::npos)
      << "no lock on the input was refused";
}

// Character devices are shared: the zero device reads as a 64 x 64 map of one
// zero record, and the null device takes its doubled map. As root the test
// makes both nodes here, so that a run that deletes or replaces its output
// cannot touch the machine's own; the null node must still be a device.
TEST_F(InputTest, TheZeroDeviceConvertsIntoTheNullDevice) {
  std::string zero = "/dev/zero";
  std::string null = "/dev/null";
  if (geteuid() == 0) {
    for (std::string* device : {&zero, &null}) {
      struct stat status;
      if (stat(device->c_str(), &status) != 0 || !S_ISCHR(status.st_mode))
        GTEST_SKIP() << "no device " << *device;
      const fs::path node = dir / fs::path(*device).filename();
      if (mknod(node.c_str(), S_IFCHR | 0666, status.st_rdev) != 0)
        GTEST_SKIP() << "cannot make a device here: " << std::strerror(errno);
      *device = node.filename().string();
    }
  }
  ExpectRun(RunGorvale(dir, {zero, null}), ReportText(64), 0);
  struct stat status;
  ASSERT_EQ(lstat((dir / null).c_str(), &status), 0) << "the device was deleted";
  EXPECT_TRUE(S_ISCHR(status.st_mode)) << "the device was replaced";
}

// The output is a hard link of the input, and refused. While the run prints
// that message (held there by a standard output with no room left), the input
// is still locked against another program; once it has ended, it is not.
TEST_F(InputTest, TheInputStaysLockedWhileARefusedRunPrintsItsMessage) {
  SKIP_UNDER_EMULATION(WatchesItsSystemCall);
  fs::create_hard_link(dir / "in.map", dir / "out.map");
  for (const LockKind kind : {LockKind::RecordWrite, LockKind::Flock}) {
    SCOPED_TRACE(kind == LockKind::Flock ? "flock" : "lockf");
    ChildSetup held;
    held.outputRoom = static_cast<long>(BannerText().size());
    const StartedProgram run = StartGorvaleWith(dir, {"in.map", "out.map"}, held);
    WaitUntilHeldAtOutput(run);
    const int during = open((dir / "in.map").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_NE(during, -1);
    EXPECT_FALSE(LockWith(during, kind)) << "the input was let go before the message";
    close(during);
    // Collecting the output lets the run go on.
    ExpectFailed(WaitForProgram(run), "Error creating file: out.map");
    const int after = open((dir / "in.map").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_NE(after, -1);
    EXPECT_TRUE(LockWith(after, kind)) << "the input is still held after the run";
    close(after);
  }
}

}  // namespace
