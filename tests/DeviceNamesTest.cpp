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
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TestDeviceBaseName(c.name), c.deviceBase) << c.name;
    EXPECT_EQ(TestBareDeviceName(c.name), c.bare) << c.name;
  }
}

}  // namespace
