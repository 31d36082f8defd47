#pragma once

// Linux only: loop devices over files of a test's directory.

#include <string>

#include "TestFiles.h"

// A loop device over a file of the test's directory, set up through a node
// made there (the machine's own nodes are not touched) and attached with
// LO_FLAGS_AUTOCLEAR, so that it goes once its last opener closes it; the
// destructor detaches it and removes the node. A device that could not be
// made says why in missing.
class LoopDevice {
 public:
  LoopDevice(const fs::path& backing, const fs::path& node);
  ~LoopDevice();
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;
  std::string missing;
  unsigned long device = 0;  // its st_rdev

 private:
  fs::path node_;
  int descriptor_ = -1;
};
