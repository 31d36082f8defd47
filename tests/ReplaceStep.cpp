/*
 * Replaces an output in the test's own process, folding the answers of the opening and the placing
 * into one Replaced value, and plays a FIFO writer for tests that must show a FIFO was left
 * unopened. The writer is a child that blocks in its open until a reader comes. Hand the process
 * id from StartFifoWriter to TestWriterWoken once, as that call also reaps the child.
 */
#include "ReplaceStep.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "AsideNames.h"
#include "RunChild-posix.h"

Replaced ReplaceStepTest::Replace(const std::string& name, const Bytes& bytes) {
  const FileHandle file = ReplaceFileHeld(PathOf(name));
  if (file == InvalidFileHandle) return Replaced::Refused;
  EXPECT_EQ(WriteFileBytes(file, bytes.data(), static_cast<std::uint32_t>(bytes.size())),
            bytes.size());
  switch (PlaceNewFile(file)) {
    case Placement::Placed:
      return Replaced::Placed;
    case Placement::WriteFailed:
      return Replaced::WriteFailed;
    case Placement::NameRefused:
      return Replaced::NameRefused;
  }
  return Replaced::Refused;
}

std::string ReplaceStepTest::PathOf(const std::string& name) const {
  return (dir / name).string();
}

std::vector<std::string> ReplaceStepTest::Names() const {
  return ListNames(dir);
}

int StartFifoWriter(const fs::path& fifo) {
  const pid_t writer = fork();
  if (writer == 0) {
    const int end = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    _exit(end == -1 ? 2 : 0);
  }
  // Until it waits in its open for a reader, as far as the system tells.
  const std::string wchan = "/proc/" + std::to_string(writer) + "/wchan";
  // Gives up after 2000 waits of a millisecond, about two seconds, and returns the writer all the
  // same.
  for (int tries = 0; tries < 2000; ++tries) {
    std::ifstream in(wchan);
    std::string function;
    std::getline(in, function);
    if (function == "wait_for_partner") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return writer;
}

bool TestWriterWoken(int writer) {
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  int status = 0;
  // A writer still blocked makes waitpid give 0, and a failed open exits with 2, so neither counts
  // as woken.
  const bool woken =
      waitpid(writer, &status, WNOHANG) == writer && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!woken) {
    kill(writer, SIGKILL);
    waitpid(writer, nullptr, 0);
  }
  return woken;
}
