#include "HeldFiles.h"

#include <unistd.h>

namespace {

std::vector<HeldFile> heldFiles;

}  // namespace

int ToDescriptor(FileHandle file) {
  return static_cast<int>(file);
}

void RecordHeld(int descriptor, const struct stat& status) {
  heldFiles.push_back(HeldFile{descriptor, status});
}

void ForgetHeld(int descriptor) {
  for (auto it = heldFiles.begin(); it != heldFiles.end(); ++it) {
    if (it->descriptor == descriptor) {
      heldFiles.erase(it);
      return;
    }
  }
}

const std::vector<HeldFile>& GetHeldFiles() {
  return heldFiles;
}

bool TestIdentityHeld(const struct stat& status) {
  for (const HeldFile& held : heldFiles) {
    if (held.status.st_dev == status.st_dev && held.status.st_ino == status.st_ino) return true;
  }
  return false;
}

void CloseAllHeld() {
  for (const HeldFile& held : heldFiles) close(held.descriptor);
  heldFiles.clear();
}
