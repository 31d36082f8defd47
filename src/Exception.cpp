#include "Exception.h"

#include <utility>

// The constructors are not inlined, so that their return address is the place
// that raised the error.

__attribute__((noinline)) Exception::Exception(std::string message)
    : Exception(std::move(message), __builtin_return_address(0)) {}

Exception::Exception(std::string message, const void* address)
    : message_(std::move(message)), address_(address) {}

__attribute__((noinline)) IoError::IoError(unsigned long systemError)
    : Exception("I/O error " + std::to_string(systemError), __builtin_return_address(0)) {}
