// Loaded into a program with LD_PRELOAD: every allocation of more than
// 100,000 bytes fails, as when memory is exhausted.

#include <cerrno>
#include <cstddef>

extern "C" void* __libc_malloc(std::size_t size);

extern "C" void* malloc(std::size_t size) {
  if (size > 100000) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_malloc(size);
}
