/*
 * Attaches a backing file to a free loop device through a private block node at a path the caller
 * picks, and undoes both on destruction. Setup failures in the system calls do not throw: they
 * leave descriptor_ at -1 and a reason in missing, so check that before using device.
 */
#include "LoopDevice.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

LoopDevice::LoopDevice(const fs::path& backing, const fs::path& node) : node_(node) {
  const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  if (control == -1) {
    missing = std::string("no /dev/loop-control: ") + std::strerror(errno);
    return;
  }
  const int file = open(backing.c_str(), O_RDWR | O_CLOEXEC);
  // Another program may take the free device first: then the next one.
  for (int attempt = 0; attempt < 20 && descriptor_ == -1 && file != -1; ++attempt) {
    const int number = ioctl(control, LOOP_CTL_GET_FREE);
    if (number < 0) break;
    // Block major 7 is the loop driver, so a free number of 3 gives device 7:3.
    const dev_t numbers = makedev(7, static_cast<unsigned>(number));
    // mknod fails with EEXIST on an existing path, such as the node left by a failed attempt.
    fs::remove(node);
    if (mknod(node.c_str(), S_IFBLK | 0600, numbers) != 0) break;
    const int loop = open(node.c_str(), O_RDWR | O_CLOEXEC);
    if (loop == -1) break;
    loop_config config{};
    config.fd = static_cast<__u32>(file);
    // With autoclear the kernel detaches the file at the last close, even if the process dies
    // before the destructor runs.
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
    if (ioctl(loop, LOOP_CONFIGURE, &config) == 0) {
      descriptor_ = loop;
      device = numbers;
    } else {
      close(loop);
    }
  }
  // Saved first because the close calls below may overwrite errno.
  const int error = errno;
  // A configured loop device holds its own reference to the backing file.
  if (file != -1) close(file);
  close(control);
  if (descriptor_ == -1) missing = std::string("no loop device made: ") + std::strerror(error);
}

LoopDevice::~LoopDevice() {
  if (descriptor_ != -1) {
    ioctl(descriptor_, LOOP_CLR_FD, 0);
    close(descriptor_);
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  fs::remove(node_, ignored);
}
