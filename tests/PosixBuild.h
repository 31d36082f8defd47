#pragma once

// POSIX only: which build of the POSIX layer the tests run against.

// The build for other POSIX systems (GORVALE_POSIX_PORTABLE): symbolic-link
// outputs refused (no renameat2), the output's directory opened for reading
// (no O_PATH), no unnamed new files, no exclusive opens of block devices and
// no loop devices, and classic fcntl record locks.
#ifdef GORVALE_POSIX_PORTABLE
constexpr bool PortableBuild = true;
#else
constexpr bool PortableBuild = false;
#endif
