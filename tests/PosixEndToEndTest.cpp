// What only POSIX systems show of the program's name: the command is lower
// case, and the usage line names the program file, whatever it was called.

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

}  // namespace
