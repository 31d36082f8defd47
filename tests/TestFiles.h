#pragma once

// Real files for the tests: a fresh temporary directory per test, reading and
// writing whole files, and the console texts of a run.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "MapBytes.h"
#include "RunChild.h"

namespace fs = std::filesystem;

Bytes ReadBytes(const fs::path& path);
void WriteBytes(const fs::path& path, const Bytes& bytes);

// The console lines of a run, CR LF each.
Bytes Lines(const std::vector<std::string>& lines);
Bytes BannerText();
Bytes ReportText(std::uint32_t resolution);

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  fs::path dir;
};

// A directory holding in.map, the input of the runs, which no run may change.
class InputMapTest : public TempDirTest {
 protected:
  void WriteInput(const Bytes& bytes);
  // The run printed the banner and then exactly this text, wrote nothing to
  // standard error, ended with this code, and left in.map as it was.
  void ExpectRun(const ProgramRun& run, const Bytes& text, int exitCode) const;

  Bytes input;
};

// in.map is a 128 x 128 map with records of every kind.
class SmallMapTest : public InputMapTest {
 protected:
  void SetUp() override;
  // The run failed with this message after the banner.
  void ExpectFailed(const ProgramRun& run, const std::string& message) const;
  // What converting in.map writes.
  Bytes Expanded() const;
};
