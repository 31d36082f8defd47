// The README's recipe for converting many maps at once, taken from README.md
// as a user reads it and run by the system's shell (sh on POSIX, cmd on
// Windows) in a folder of good and bad maps whose names hold spaces, twice:
// every map is converted into doubled/, each failed map is named and its
// output removed when empty but kept otherwise, nothing else is taken as a
// map, the second run takes none of the first run's outputs for an input,
// and the exit status tells whether a map failed. A folder without a failed
// map, or without any map, prints nothing and exits with 0.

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

#ifndef _WIN32
const std::string LineEnd = "\n";
#else
const std::string LineEnd = "\r\n";
#endif

// A map of one segment, which keeps a failed comparison short.
const std::vector<Segment> OneSegment = {ZeroSegment()};
Bytes GoodMap() {
  return MapBytes(HeaderBytes(0, 7, 0), OneSegment);
}

TEST_F(ManyMapsRecipeTest, ConvertsEveryMapAndNamesTheFailedOnes) {
#ifndef _WIN32
  SKIP_UNDER_EMULATION(StartedByAnotherTool);
#endif
  const Bytes good = GoodMap();
  const std::map<std::string, Bytes> maps = {
      {"a good map.map", good},
      {"b short map.map", "short"},              // Error reading file
      {"c info map.map", HeaderBytes(0, 0, 1)},  // Info maps not supported yet.
      {"d huge map.map", HeaderBytes(8, 0, 0)},  // Map resolution not supported
      {"e folder map.map", good},                // Error creating file: its output is a folder
      {"x.mapold", good},                        // on Windows *.map matches it
      {"notes.txt", "not a map"},
  };
  for (const auto& [name, bytes] : maps) WriteBytes(dir / fs::u8path(name), bytes);
  // An output that is not empty stays, and the recipe reaches into no folder.
  fs::create_directories(dir / "doubled" / "e folder map.map");
  WriteBytes(dir / "doubled" / "e folder map.map" / "kept.txt", "kept");
  const std::string recipe = ReadReadmeBlock(RecipeInfo, LineEnd);
  ASSERT_NE(recipe, "");
  WriteBytes(dir / RecipeFile, recipe);

  std::map<std::string, Bytes> folder = maps;
  folder[RecipeFile] = recipe;
  folder["doubled"] = "<folder>";
  // The failed maps' empty outputs are gone.
  const std::map<std::string, Bytes> doubled = {
      {"a good map.map", ExpandedMapBytes(0, 7, 1, OneSegment)},
      {"e folder map.map", "<folder>"},
  };
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round == 1 ? "first run" : "second run, over the first one's outputs");
    const ProgramRun run = RunShellScript(dir, RecipeFile);
    EXPECT_EQ(SortedLines(run.standardOutput),
              (std::vector<std::string>{"Failed: b short map.map", "Failed: c info map.map",
                                        "Failed: d huge map.map", "Failed: e folder map.map"}));
    EXPECT_EQ(run.standardError, "");
    EXPECT_EQ(run.exitCode, 1) << "a map failed";
    EXPECT_EQ(ReadFolder(dir), folder) << "the maps are unchanged, and nothing else is made";
    EXPECT_EQ(ReadFolder(dir / "doubled"), doubled);
    EXPECT_EQ(ReadFolder(dir / "doubled" / "e folder map.map"),
              (std::map<std::string, Bytes>{{"kept.txt", "kept"}}));
  }
}

// With nothing that fails, the recipe prints nothing and exits with 0: in a
// folder of good maps, and in one with no map at all, where the pattern
// matches nothing.
TEST_F(ManyMapsRecipeTest, PrintsNothingAndSucceedsWhenNoMapFails) {
#ifndef _WIN32
  SKIP_UNDER_EMULATION(StartedByAnotherTool);
#endif
  const std::string recipe = ReadReadmeBlock(RecipeInfo, LineEnd);
  ASSERT_NE(recipe, "");
  const Bytes good = GoodMap();
  const struct {
    const char* what;
    std::map<std::string, Bytes> files;
    std::map<std::string, Bytes> doubled;
  } cases[] = {
      {"good maps only",
       {{"one.map", good}, {"two.map", good}},
       {{"one.map", ExpandedMapBytes(0, 7, 1, OneSegment)},
        {"two.map", ExpandedMapBytes(0, 7, 1, OneSegment)}}},
      {"no map at all", {{"notes.txt", "not a map"}}, {}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.what);
    const fs::path folder = dir / row.what;
    fs::create_directory(folder);
    for (const auto& [name, bytes] : row.files) WriteBytes(folder / name, bytes);
    WriteBytes(folder / RecipeFile, recipe);
    const ProgramRun run = RunShellScript(folder, RecipeFile);
    EXPECT_EQ(run.standardOutput, "");
    EXPECT_EQ(run.standardError, "");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(ReadFolder(folder / "doubled"), row.doubled);
  }
}

}  // namespace
