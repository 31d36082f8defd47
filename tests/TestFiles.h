#pragma once

// Real files for the tests: a fresh temporary directory per test, reading and
// writing whole files, and the console texts of a run.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "MapBytes.h"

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
