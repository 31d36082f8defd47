// The README's recipe for converting many maps at once, taken from README.md
// as a user reads it and run by the system's shell (sh on POSIX, cmd on
// Windows) in a folder of good and bad maps whose names hold spaces, twice:
// every map is converted into doubled/, each failed map is named, nothing
// else is taken as a map, and the second run takes none of the first run's
// outputs for an input.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "RunChild.h"
#include "TestFiles.h"
#ifndef _WIN32
#include "PosixFaults.h"
#endif

namespace {

#ifdef _WIN32
constexpr const char* RecipeInfo = "```bat many-maps";
constexpr const char* RecipeFile = "double-all.bat";
#else
constexpr const char* RecipeInfo = "```sh many-maps";
constexpr const char* RecipeFile = "many-maps.sh";
#endif

// The lines of the README's fenced block that opens with the info line, each
// ended as the system's shell expects.
std::string ReadReadmeBlock(const std::string& info, const std::string& lineEnd) {
  std::ifstream readme(README_FILE, std::ios::binary);
  EXPECT_TRUE(readme) << "cannot read " << README_FILE;
  std::string line;
  std::string block;
  bool inside = false;
  while (std::getline(readme, line)) {
    if (!inside) {
      inside = line == info;
    } else if (line == "```") {
      return block;
    } else {
      block += line + lineEnd;
    }
  }
  ADD_FAILURE() << "README.md has no block " << info;
  return "";
}

// The lines of a text, without CR, in sorted order.
std::vector<std::string> SortedLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());
    lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Every file of a folder, by name, with its bytes.
std::map<std::string, Bytes> ReadFolder(const fs::path& folder) {
  std::map<std::string, Bytes> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    files[entry.path().filename().u8string()] =
        entry.is_regular_file() ? ReadBytes(entry.path()) : "<folder>";
  }
  return files;
}

using ManyMapsRecipeTest = TempDirTest;

TEST_F(ManyMapsRecipeTest, ConvertsEveryMapAndNamesTheFailedOnes) {
#ifndef _WIN32
  SKIP_UNDER_EMULATION(StartedByAnotherTool);
  const std::string lineEnd = "\n";
#else
  const std::string lineEnd = "\r\n";
#endif
  // A map of one segment, which keeps a failed comparison short.
  const std::vector<Segment> segments = {ZeroSegment()};
  const Bytes good = MapBytes(HeaderBytes(0, 7, 0), segments);
  const std::map<std::string, Bytes> maps = {
      {"a good map.map", good},
      {"b short map.map", "short"},              // Error reading file
      {"c info map.map", HeaderBytes(0, 0, 1)},  // Info maps not supported yet.
      {"d huge map.map", HeaderBytes(8, 0, 0)},  // Map resolution not supported
      {"x.mapold", good},                        // on Windows *.map matches it
      {"notes.txt", "not a map"},
  };
  for (const auto& [name, bytes] : maps) WriteBytes(dir / fs::u8path(name), bytes);
  const std::string recipe = ReadReadmeBlock(RecipeInfo, lineEnd);
  ASSERT_NE(recipe, "");
  WriteBytes(dir / RecipeFile, recipe);

  std::map<std::string, Bytes> folder = maps;
  folder[RecipeFile] = recipe;
  folder["doubled"] = "<folder>";
  const std::map<std::string, Bytes> doubled = {
      {"a good map.map", ExpandedMapBytes(0, 7, 1, segments)},
      {"b short map.map", ""},
      {"c info map.map", ""},
      {"d huge map.map", ""},
  };
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round == 1 ? "first run" : "second run, over the first one's outputs");
    const ProgramRun run = RunShellScript(dir, RecipeFile);
    EXPECT_EQ(SortedLines(run.standardOutput),
              (std::vector<std::string>{"Failed: b short map.map", "Failed: c info map.map",
                                        "Failed: d huge map.map"}));
    EXPECT_EQ(run.standardError, "");
    EXPECT_EQ(ReadFolder(dir), folder) << "the maps are unchanged, and nothing else is made";
    EXPECT_EQ(ReadFolder(dir / "doubled"), doubled);
  }
}

}  // namespace
