#pragma once

#include <string>

// The one error type of the program. It keeps the code address where it was
// raised so that the last-resort report can name it.
class Exception {
 public:
  explicit Exception(std::string message);
  virtual ~Exception() = default;

  const std::string& Message() const { return message_; }
  const void* Address() const { return address_; }
  virtual const char* ClassName() const { return "Exception"; }

 protected:
  Exception(std::string message, const void* address);

 private:
  std::string message_;
  const void* address_;
};

// A console line that could not be written ("I/O error N").
class IoError : public Exception {
 public:
  explicit IoError(unsigned long systemError);
  const char* ClassName() const override { return "IoError"; }
};
