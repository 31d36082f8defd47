// What stands under a block device, in the test process: a stack of loop
// devices over a file is followed down to that file, and where one level of
// the stack cannot be read (its node missing from /dev, as in a container
// with a partial /dev; here the open of that node fails), what the stack
// stands on cannot be known, and it counts as held: refused as the output
// while the file at its bottom is held, and the file refused while the stack
// is held.

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "LoopDevice.h"
#include "ReplaceStep.h"

namespace {

class HeldDeviceLevelsTest : public ReplaceStepTest {};

// The name of the device's node in /dev: its name in /sys.
std::string GetKernelName(unsigned long device) {
  const fs::path entry =
      "/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
  std::error_code error;
  return fs::read_symlink(entry, error).filename().string();
}

TEST_F(HeldDeviceLevelsTest, AStackWithALevelThatCannotBeReadIsRefused) {
  if (PortableBuild) GTEST_SKIP() << "the portable build knows no loop devices";
  if (geteuid() != 0) GTEST_SKIP() << "a loop device needs root";
  const Bytes disk(1024, 'd');
  WriteBytes(dir / "disk.img", disk);
  // top over middle over bottom over disk.img.
  const LoopDevice bottom(dir / "disk.img", dir / "bottom");
  if (!bottom.missing.empty()) GTEST_SKIP() << bottom.missing;
  const LoopDevice middle(dir / "bottom", dir / "middle");
  ASSERT_EQ(middle.missing, "");
  const LoopDevice top(dir / "middle", dir / "top");
  ASSERT_EQ(top.missing, "");
  const std::vector<std::string> names = Names();
  const struct {
    const char* level;  // the level whose node cannot be opened
    unsigned long device;
  } levels[] = {{"middle", middle.device}, {"bottom", bottom.device}};
  for (const auto& level : levels) {
    const std::string node = GetKernelName(level.device);
    ASSERT_NE(node, "");
    for (const bool stackHeld : {false, true}) {
      SCOPED_TRACE(std::string(level.level) + " unreadable, " +
                   (stackHeld ? "the stack held, disk.img the output"
                              : "disk.img held, the stack the output"));
      SystemCallSeam fails;
      fails.Add(FailCall(Call::Open, 0, node, ENOENT));
      const FileHandle held = OpenFileHeld(PathOf(stackHeld ? "top" : "disk.img"));
      ASSERT_NE(held, InvalidFileHandle);
      EXPECT_EQ(Replace(stackHeld ? "disk.img" : "top"), Replaced::Refused);
      EXPECT_GE(fails.Count(Call::Open, node), 1) << "the level was never looked at";
      EXPECT_TRUE(CloseFile(held));
      EXPECT_EQ(ReadBytes(dir / "disk.img"), disk);
      EXPECT_EQ(Names(), names);
    }
  }
}

}  // namespace
