# Cross-builds the 64-bit ARM Linux program with Debian's aarch64-linux-gnu
# compilers (g++-aarch64-linux-gnu). Programs of the build run under
# qemu-aarch64-static, user-mode emulation, which finds the target's loader
# and shared libraries in the cross compiler's own tree: the test programs
# through CTest, and every program they start through RunChild, which puts
# the same emulator in front (tests/CMakeLists.txt).

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Debian 12's qemu-user-static, or Debian 13's qemu-user, whose emulators
# are static (scripts/lib.sh, QemuAarch64, takes the same names).
find_program(GORVALE_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
if(GORVALE_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${GORVALE_QEMU_AARCH64} -L /usr/aarch64-linux-gnu)
endif()
