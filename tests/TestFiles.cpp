/*
 * Makes and removes each test's directory, moves whole files in binary, and builds the exact
 * console text a run must print. The fixtures build on one another: the directory comes first,
 * then in.map with a copy in memory, which is compared with the file after a run.
 */
#include "TestFiles.h"

#include <fstream>
#include <iterator>
#include <random>

Bytes ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "cannot read " << path;
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A failed ASSERT leaves only this function; the calling test goes on.
void WriteBytes(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out) << "cannot write " << path;
}

Bytes Lines(const std::vector<std::string>& lines) {
  Bytes text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

Bytes BannerText() {
  return Lines({"", "Gorvale " GORVALE_VERSION " - path map expander",
                "\"Rewiden\" a pathmap file back to its normal size", ""});
}

// For 128 the lines show 128 and 2 segments, then 256 and 4; dividing by 32 is doubling, then
// dividing by 64.
Bytes ReportText(std::uint32_t resolution) {
  const std::string r = std::to_string(resolution);
  const std::string n = std::to_string(resolution / 64);
  const std::string r2 = std::to_string(2 * resolution);
  const std::string n2 = std::to_string(resolution / 32);
  return Lines(
      {"Current map resolution: " + r + " x " + r, "Current number of segments: " + n + " x " + n,
       "New map resolution: " + r2 + " x " + r2, "New number of segments: " + n2 + " x " + n2});
}

void TempDirTest::SetUp() {
  std::random_device random;
  for (;;) {
    dir = fs::temp_directory_path() / ("gorvale-test-" + std::to_string(random()));
    // False means the name is already taken, so another number is drawn.
    if (fs::create_directory(dir)) break;
  }
}

void TempDirTest::TearDown() {
  std::error_code ignored;
  // A test may have taken away its own access, which would stop the removal.
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(dir, ignored);
}

void InputMapTest::WriteInput(const Bytes& bytes) {
  input = bytes;
  WriteBytes(dir / "in.map", input);
}

void InputMapTest::ExpectRun(const ProgramRun& run, const Bytes& text, int exitCode) const {
  EXPECT_EQ(run.standardOutput, BannerText() + text);
  EXPECT_EQ(run.standardError, "");
  EXPECT_EQ(run.exitCode, exitCode);
  EXPECT_EQ(ReadBytes(dir / "in.map"), input);
}

void SmallMapTest::SetUp() {
  // Must come first, as it creates the directory that WriteInput writes to.
  InputMapTest::SetUp();
  WriteInput(MapBytes(HeaderBytes(1, 2, 0), MixedSegments(4)));
}

void SmallMapTest::ExpectFailed(const ProgramRun& run, const std::string& message) const {
  ExpectRun(run, Lines({message}), 1);
}

Bytes SmallMapTest::Expanded() const {
  // Needs the same segments as SetUp.
  return ExpandedMapBytes(1, 2, 2, MixedSegments(4));
}
