#pragma once

// POSIX only: the fixture of the in-process tests of the replace step, which
// call ReplaceFileHeld and PlaceNewFile in the test's own process, their
// system calls through the seam (SystemCallSeam.h).

#include <string>

#include "Platform.h"
#include "PosixBuild.h"
#include "SystemCallSeam.h"
#include "TestFiles.h"

// What became of one replace of an output: refused at once, or its placing.
enum class Replaced { Refused, Placed, WriteFailed, NameRefused };

class ReplaceStepTest : public TempDirTest {
 protected:
  // Replaces the output of this name in the test's directory by a file of
  // these bytes, through ReplaceFileHeld, one write and PlaceNewFile.
  Replaced Replace(const std::string& name, const Bytes& bytes = "new");
  std::string PathOf(const std::string& name) const;
  // The names in the test's directory, sorted.
  std::vector<std::string> Names() const;

  SystemCallSeam seam;
};

// A child process that waits to open the FIFO for writing; WaitForExit tells
// whether something opened it for reading meanwhile.
int StartFifoWriter(const fs::path& fifo);
// True when the writer's open went through (the FIFO was opened by a reader);
// the writer is gone after.
bool TestWriterWoken(int writer);
