// What is under the output's name, in the test process: looked at, opened
// through one path descriptor and locked, then found still under the name.
// What another program puts there meanwhile, while the run opens the old
// output or before it locks the file it opened, is refused and left as it
// was; bytes it writes into the new file before the lock are not part of the
// map.

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "AsideNames.h"
#include "Replace-posix.h"
#include "ReplaceStep.h"

namespace {

class ReplaceLookTest : public ReplaceStepTest {};

// Another program acts just before the run locks the file of the output's
// name (the old file, or the new one made under the name): it deletes that
// file and makes its own, which it holds; or it moves the new file away and
// puts a link to it in its place; or it writes into the new file. The run
// refuses the file that is no longer under the name, and lets go of it, and
// never follows the link; the bytes written into its new file are not part
// of its map.
TEST_F(ReplaceLookTest, ARunWhoseFileIsReplacedBeforeItLocksItFails) {
  enum class Meanwhile { Replaced, MovedAndLinked, WrittenInto };
  const struct {
    const char* name;
    bool oldOutput;
    Meanwhile meanwhile;
  } cases[] = {
      {"the old file", true, Meanwhile::Replaced},
      {"the new file", false, Meanwhile::Replaced},
      {"the new file moved away, a link to it in its place", false, Meanwhile::MovedAndLinked},
      {"the new file written into", false, Meanwhile::WrittenInto},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SystemCallSeam local;
    for (const char* name : {"out.map", "moved.map"}) fs::remove(dir / name);
    if (c.oldOutput) WriteBytes(dir / "out.map", "old");
    int other = -1;
    // The first flock is the file's of the output's name.
    local.Add(ActBefore(Call::Flock, 1, "", [&] {
      if (c.meanwhile == Meanwhile::Replaced) {
        fs::remove(dir / "out.map");
        WriteBytes(dir / "out.map", "another run's");
        other = open(PathOf("out.map").c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
      } else if (c.meanwhile == Meanwhile::MovedAndLinked) {
        fs::rename(dir / "out.map", dir / "moved.map");
        fs::create_symlink("moved.map", dir / "out.map");
      } else {
        WriteBytes(dir / "out.map", Bytes(1000, 'x'));
      }
    }));
    if (c.meanwhile == Meanwhile::WrittenInto) {
      EXPECT_EQ(Replace("out.map"), Replaced::Placed);
      EXPECT_EQ(ReadBytes(dir / "out.map"), "new");
      continue;
    }
    EXPECT_EQ(Replace("out.map"), Replaced::Refused);
    EXPECT_EQ(local.Count(Call::Flock), 1) << "the other program never acted";
    if (c.meanwhile == Meanwhile::Replaced) {
      EXPECT_EQ(ReadBytes(dir / "out.map"), "another run's");
      close(other);
      EXPECT_EQ(Names(), std::vector<std::string>{"out.map"});
    } else {
      EXPECT_EQ(fs::read_symlink(dir / "out.map"), "moved.map");
      EXPECT_EQ(ReadBytes(dir / "moved.map"), "");
      const int refused = open(PathOf("moved.map").c_str(), O_RDWR | O_CLOEXEC);
      EXPECT_EQ(flock(refused, LOCK_EX | LOCK_NB), 0) << "the refused file is still held";
      close(refused);
      EXPECT_EQ(Names(), (std::vector<std::string>{"moved.map", "out.map"}));
    }
  }
}

// Another program renames a file, a link or a FIFO over the old output (a
// FIFO with a reader, or a file) just as the run opens it; or over an old
// file once its folder refused the new file (EACCES) and before the run
// writes it in place (the old file moved away meanwhile, keeping one name). The run refuses: what
// took the name is left as it was, never written, and the old file keeps its bytes.
TEST_F(ReplaceLookTest, AnOldOutputReplacedWhileItIsOpenedIsRefused) {
  const struct {
    const char* name;
    bool fifo;          // the old output is a FIFO with a reader, else a file
    const char* other;  // what is renamed over it
    bool inPlace;       // once the folder refused the new file
  } cases[] = {
      {"a FIFO replaced by a file", true, "plain", false},
      {"a FIFO replaced by a link", true, "link", false},
      {"a FIFO replaced by another", true, "other.fifo", false},
      {"a file replaced by a file", false, "plain", false},
      {"a file replaced by a FIFO", false, "other.fifo", false},
      {"a file replaced by a link", false, "link", false},
      {"a file to be written in place replaced by another", false, "plain", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The portable build, without path descriptors, opens an old file by its
    // name and holds the regular file it finds there.
    if (PortableBuild && !c.fifo && !c.inPlace && std::string(c.other) == "plain") continue;
    SystemCallSeam local;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir)) fs::remove(entry.path());
    WriteBytes(dir / "plain", "plain");
    WriteBytes(dir / "linked", "linked");
    fs::create_symlink("linked", dir / "link");
    ASSERT_EQ(mkfifo(PathOf("other.fifo").c_str(), 0600), 0);
    // The other FIFO's reader, which must get nothing.
    const int otherReader = open(PathOf("other.fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_NE(otherReader, -1);
    const std::string output = c.fifo ? "out.fifo" : "out.map";
    int old = -1;
    if (c.fifo) {
      ASSERT_EQ(mkfifo(PathOf(output).c_str(), 0600), 0);
      old = open(PathOf(output).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    } else {
      WriteBytes(dir / output, "old");
      old = open(PathOf(output).c_str(), O_RDONLY | O_CLOEXEC);
    }
    ASSERT_NE(old, -1);
    // The old file to be written in place is moved away first, so that it
    // keeps one name.
    const auto rename = [&] {
      if (c.inPlace) fs::rename(dir / output, dir / "moved.map");
      fs::rename(dir / c.other, dir / output);
    };
    if (c.inPlace) {
      // The unnamed new file is made on the folder itself, a named one under
      // its aside name: each refused, the first with the other program's
      // rename after it.
      const std::string aside = std::string(AsidePrefix) + "*";
      local.Add(Fault{Call::Openat, 1, PortableBuild ? aside : ".", EACCES, nullptr, rename});
      local.Add(FailCall(Call::Openat, 0, ".", EACCES));
      local.Add(FailCall(Call::Openat, 0, aside, EACCES));
    } else {
      local.Add(ActBefore(Call::Openat, 1, output, rename));
    }
    EXPECT_EQ(Replace(output), Replaced::Refused);
    const std::string other = c.other;
    if (other == "plain") {
      EXPECT_EQ(ReadBytes(dir / output), "plain");
    } else if (other == "link") {
      EXPECT_EQ(fs::read_symlink(dir / output), "linked");
      EXPECT_EQ(ReadBytes(dir / "linked"), "linked");
    } else {
      EXPECT_TRUE(fs::is_fifo(dir / output));
    }
    char delivered;
    EXPECT_LE(read(otherReader, &delivered, 1), 0) << "the other FIFO's reader got the map";
    close(otherReader);
    if (c.fifo) {
      EXPECT_LE(read(old, &delivered, 1), 0) << "the old FIFO's reader got the map";
    } else {
      char bytes[16];
      const ssize_t count = pread(old, bytes, sizeof bytes, 0);
      EXPECT_EQ(std::string(bytes, count > 0 ? static_cast<std::size_t>(count) : 0), "old");
      if (c.inPlace) {
        EXPECT_EQ(ReadBytes(dir / "moved.map"), "old");
      }
    }
    close(old);
    ExpectNoAsideNames(dir);
  }
}

// An old output, a link to a file, a regular file or a character device,
// whose name is turned to a FIFO that a writer waits to open (the link
// retargeted, a FIFO renamed over the file or the device) just before or just
// after the run's first open of the name: the run never opens the FIFO, so
// the writer keeps waiting, and what took the name is left there. A device
// seen and opened through its path descriptor before the FIFO came is
// written, as any device is.
TEST_F(ReplaceLookTest, ANameTurnedToAFifoMeanwhileNeverOpensIt) {
  if (PortableBuild) GTEST_SKIP() << "the portable build opens an old file by name";
  enum class Old { Link, File, Device };
  for (const Old kind : {Old::Link, Old::File, Old::Device}) {
    if (kind == Old::Device && geteuid() != 0) continue;  // a device node needs root
    for (const bool after : {false, true}) {
      SCOPED_TRACE(std::string(kind == Old::Link   ? "a link, "
                               : kind == Old::File ? "a file, "
                                                   : "a device, ") +
                   (after ? "after the open" : "before it"));
      SystemCallSeam local;
      for (const fs::directory_entry& entry : fs::directory_iterator(dir)) fs::remove(entry.path());
      WriteBytes(dir / "target", "target");
      if (kind == Old::Link) {
        fs::create_symlink("target", dir / "out.map");
      } else if (kind == Old::File) {
        WriteBytes(dir / "out.map", "old");
      } else {
        ASSERT_EQ(mknod(PathOf("out.map").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
      }
      ASSERT_EQ(mkfifo(PathOf("fifo").c_str(), 0600), 0);
      // The writer opens it by a name of its own, which stays.
      fs::create_hard_link(dir / "fifo", dir / "writer.fifo");
      const int writer = StartFifoWriter(dir / "writer.fifo");
      const auto turn = [&] {
        if (kind == Old::Link) {
          fs::create_symlink("fifo", dir / "turned");
        } else {
          fs::create_hard_link(dir / "fifo", dir / "turned");
        }
        fs::rename(dir / "turned", dir / "out.map");
      };
      local.Add(after ? ActAfter(Call::Openat, 1, "out.map", turn)
                      : ActBefore(Call::Openat, 1, "out.map", turn));
      const bool written = kind == Old::Device && after;
      EXPECT_EQ(Replace("out.map"), written ? Replaced::Placed : Replaced::Refused);
      EXPECT_FALSE(TestWriterWoken(writer)) << "the run opened the FIFO";
      if (kind == Old::Link) {
        EXPECT_EQ(fs::read_symlink(dir / "out.map"), "fifo");
      } else {
        EXPECT_TRUE(fs::is_fifo(dir / "out.map"));
      }
      EXPECT_EQ(ReadBytes(dir / "target"), "target");
      ExpectNoAsideNames(dir);
    }
  }
}

}  // namespace
