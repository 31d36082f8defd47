#include "DeviceNames.h"

#include <array>

namespace {

constexpr std::array<const char*, 4> PlainDeviceNames = {"CON", "PRN", "AUX", "NUL"};
constexpr std::array<const char*, 2> ConsoleDeviceNames = {"CONIN$", "CONOUT$"};
// Followed by one digit 1 to 9.
constexpr std::array<const char*, 2> NumberedDeviceNames = {"COM", "LPT"};

char ToUpper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string ToUpper(const std::string& text) {
  std::string upper = text;
  for (char& c : upper) c = ToUpper(c);
  return upper;
}

bool TestDeviceName(const std::string& name) {
  const std::string upper = ToUpper(name);
  for (const char* device : PlainDeviceNames) {
    if (upper == device) return true;
  }
  for (const char* device : ConsoleDeviceNames) {
    if (upper == device) return true;
  }
  for (const char* prefix : NumberedDeviceNames) {
    if (upper.size() == 4 && upper.compare(0, 3, prefix) == 0 && upper[3] >= '1' &&
        upper[3] <= '9') {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string GetDeviceBaseName(const std::string& fileName) {
  std::string base = fileName.substr(0, fileName.find('.'));
  const std::size_t end = base.find_last_not_of(" .");
  base.erase(end == std::string::npos ? 0 : end + 1);
  return base;
}

bool TestDeviceBaseName(const std::string& fileName) {
  return TestDeviceName(GetDeviceBaseName(fileName));
}

bool TestBareDeviceName(const std::string& fileName) {
  return TestDeviceName(fileName);
}
