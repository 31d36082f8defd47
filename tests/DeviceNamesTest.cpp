// The device names of Windows, judged by the name alone on every platform.

#include <gtest/gtest.h>

#include "DeviceNames.h"

namespace {

TEST(DeviceNamesTest, BaseNamesAndBareNames) {
  struct Case {
    const char* name;
    bool deviceBase;
    bool bare;
  };
  const Case cases[] = {
      {"NUL", true, true},
      {"nul", true, true},
      {"CONOUT$", true, true},
      {"com1", true, true},
      {"LPT9", true, true},
      {"nul.txt", true, false},
      {"NUL.tar.gz", true, false},
      {"nul .map", true, false},
      {"Aux.map", true, false},
      {"con..map", true, false},
      {"CON.", true, false},
      {"conin$.map", true, false},
      {"COM0", false, false},
      {"COM10", false, false},
      {"LPT", false, false},
      {"null.map", false, false},
      {"nul-doubled.map", false, false},
      {"xnul", false, false},
      {".nul", false, false},
      {"", false, false},
      {"map.nul", false, false},
      {"nul:", true, false},
      {"aux:stream", true, false},
      {"COM\xc2\xb9", true, true},
      {"lpt\xc2\xb3.map", true, false},
      {"COM\xc2\xb4", false, false},
      {"COM\xc2", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TestDeviceBaseName(c.name), c.deviceBase) << c.name;
    EXPECT_EQ(TestBareDeviceName(c.name), c.bare) << c.name;
  }
}

// Which whole paths the Windows layer refuses, as output and as input.
TEST(DeviceNamesTest, PathsThatReachADeviceWithoutNamingOne) {
  const struct {
    const char* path;
    bool hidden;
  } cases[] = {
      {"nul.txt", true},
      {"NUL.tar.gz", true},
      {"aux.map", true},
      {"nul .map", true},
      {"sub\\nul", true},
      {"sub/Nul", true},
      {".\\nul", true},
      {"C:\\maps\\com1.map", true},
      {"C:nul", true},
      {"C:nul:", true},
      {"NUL.", true},
      {"aux.map:stream", true},
      {"conout$.map", true},
      {"prn.", true},
      {"lpt\xc2\xb2.map", true},
      {"\\\\server\\share\\nul.txt", true},
      {"NUL", false},
      {"nul", false},
      {"nul:", false},
      {"CON", false},
      {"com1", false},
      {"\\\\.\\NUL", false},
      {"//./nul", false},
      {"\\\\.\\COM1", false},
      {"\\\\?\\C:\\maps\\nul.txt", false},
      {"nul\\out.map", false},
      {"out.map:nul", false},
      {"out.map", false},
      {"null.map", false},
      {"com0.map", false},
      {"C:", false},
      {"sub\\", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TestHiddenDevicePath(c.path), c.hidden) << c.path;
  }
}

}  // namespace
