#include "DeviceNames.h"

#include <array>

namespace {

constexpr std::array<const char*, 4> PlainDeviceNames = {"CON", "PRN", "AUX", "NUL"};
constexpr std::array<const char*, 2> ConsoleDeviceNames = {"CONIN$", "CONOUT$"};
// Followed by one digit 1 to 9.
constexpr std::array<const char*, 2> NumberedDeviceNames = {"COM", "LPT"};
// Windows takes the superscript digits 1, 2 and 3 (here in UTF-8) for digits too.
constexpr std::array<const char*, 3> SuperscriptDigits = {"\xc2\xb9", "\xc2\xb2", "\xc2\xb3"};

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
    if (upper.compare(0, 3, prefix) != 0) continue;
    const std::string number = upper.substr(3);
    if (number.size() == 1 && number[0] >= '1' && number[0] <= '9') return true;
    for (const char* digit : SuperscriptDigits) {
      if (number == digit) return true;
    }
  }
  return false;
}

bool TestSeparator(char c) {
  return c == '\\' || c == '/';
}

// "\\.\" and "\\?\" with either slash: Windows takes what follows as it is.
bool TestDeviceNamespacePath(const std::string& path) {
  return path.size() >= 4 && TestSeparator(path[0]) && TestSeparator(path[1]) &&
         (path[2] == '.' || path[2] == '?') && TestSeparator(path[3]);
}

}  // namespace

std::string GetDeviceBaseName(const std::string& fileName) {
  std::string base = fileName.substr(0, fileName.find_first_of(".:"));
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

bool TestHiddenDevicePath(const std::string& path) {
  if (TestDeviceNamespacePath(path)) return false;
  std::size_t start = path.find_last_of("\\/");
  if (start != std::string::npos) {
    ++start;
  } else if (path.size() >= 2 && path[1] == ':') {
    start = 2;  // the drive of "C:nul"
  } else {
    start = 0;
  }
  if (!TestDeviceBaseName(path.substr(start))) return false;
  const bool colonAfter = !path.empty() && path.back() == ':';
  return !TestBareDeviceName(path.substr(0, path.size() - (colonAfter ? 1 : 0)));
}
