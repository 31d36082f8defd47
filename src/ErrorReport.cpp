#include "ErrorReport.h"

#include <cstdint>

namespace {

std::string FormatAddress(const void* address) {
  static const char digits[] = "0123456789ABCDEF";
  auto value = reinterpret_cast<std::uintptr_t>(address);
  std::string text(2 * sizeof value, '0');
  for (auto it = text.rbegin(); it != text.rend(); ++it, value >>= 4) *it = digits[value & 15];
  return text;
}

}  // namespace

std::string FormatErrorReport(const std::string& className, const std::string& programName,
                              const void* address, const std::string& message) {
  const bool endsWithPeriod = !message.empty() && message.back() == '.';
  return "Uncaught " + className + " in " + programName + " at " + FormatAddress(address) + "\r\n" +
         message + (endsWithPeriod ? "" : ".") + "\r\n\r\n";
}
