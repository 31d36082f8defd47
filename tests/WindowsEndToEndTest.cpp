// What only the Windows build can show: raw command lines as the program's
// GetCommandLineW receives them, names of any characters and their ANSI bytes
// in redirected output, the usage name of a renamed copy and of one in a
// folder of MAX_PATH characters or more, names that differ only in spelling,
// files held without sharing, old outputs that are a second name of a file
// or read-only, and a standard output that fails or fills up.

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <regex>

#include "RunChild-win32.h"
#include "TestFiles.h"
#include "WindowsFiles.h"
#include "WindowsText.h"

namespace {

class WindowsEndToEndTest : public SmallMapTest {
 protected:
  void SetUp() override {
    SmallMapTest::SetUp();
    WriteBytes(dir / "my in.map", input);
    fs::create_directory(dir / "sub dir");
  }

  // Starts Gorvale.exe with this text after its quoted path.
  ProgramRun Run(const std::string& rest, const WindowsChildSetup& setup = {}) {
    WindowsChildSetup withProgram = setup;
    withProgram.program = GorvalePath();
    return RunCommandLine(QuotedGorvalePath() + rest, dir, withProgram);
  }

  void ExpectFailure(const std::string& rest, const std::string& message) {
    ExpectFailed(Run(rest), message);
  }
};

TEST_F(WindowsEndToEndTest, CommandLinesThatNameTwoFilesConvert) {
  const struct {
    const char* name;
    std::string rest;
    const char* output;
  } cases[] = {
      {"quoted names with spaces", " \"my in.map\" \"my out.map\"", "my out.map"},
      {"lone pair before", " \"\" in.map out.map", "out.map"},
      {"lone pair between", " in.map \"\" out.map", "out.map"},
      {"lone pair after", " in.map out.map \"\"", "out.map"},
      {"two pairs without a space", " in.map \"\"\"\" out.map", "out.map"},
      {"empty pair inside the names", " in\"\".map o\"\"ut.map", "out.map"},
      {"a quoted stretch inside a name", " in.map \"my \"out.map", "my out.map"},
      {"tabs and control characters",
       "\tin.map\x01\x1f\x0b"
       "out.map\t",
       "out.map"},
      {"line ends", "\r\nin.map\r\nout.map\r\n", "out.map"},
      {"lone quote at the very end", " in.map out.map \"", "out.map"},
      {"a full-width quotation mark inside a name", " in.map \"a＂ b.map\"", "a＂ b.map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir / fs::u8path(c.output));
    const ProgramRun run = Run(c.rest);
    EXPECT_EQ(run.standardOutput, BannerText() + ReportText(128));
    EXPECT_EQ(run.standardError, "");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(ReadBytes(dir / fs::u8path(c.output)), Expanded());
    EXPECT_EQ(ReadBytes(dir / "in.map"), input);
  }
}

TEST_F(WindowsEndToEndTest, OtherArgumentCountsPrintTheUsage) {
  WriteBytes(dir / "victim.map", "victim");
  const std::string usage = Lines({"Usage: Gorvale.exe <InPathFile> <OutPathFile>"});
  const struct {
    const char* name;
    std::string rest;
  } cases[] = {
      {"no arguments", ""},
      {"separators only", " \t\x01 "},
      {"lone pairs only", " \"\" \"\" \"\""},
      {"three arguments", " in.map out.map extra"},
      {"one argument and a lone quote", " in.map \""},
      {"three, one quoted with a space", " in.map \" out.map\" extra"},
      {"a backslash does not escape the quote", " \"sub dir\\\"out.map"},
      {"no separator after the program's name", "in.map out.map"},
      {"a full-width quotation mark is no quote", " \"in＂ victim.map\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramRun run = Run(c.rest);
    EXPECT_EQ(run.standardOutput, BannerText() + usage);
    EXPECT_EQ(run.standardError, "");
    EXPECT_EQ(run.exitCode, 0);
  }
  EXPECT_FALSE(fs::exists(dir / "out.map")) << "no file is opened or made";
  EXPECT_FALSE(fs::exists(dir / "sub dir" / "out.map"));
  EXPECT_EQ(ReadBytes(dir / "victim.map"), "victim");
}

TEST_F(WindowsEndToEndTest, NamesReachTheMessagesAsWritten) {
  const struct {
    std::string rest;
    std::string message;
  } cases[] = {
      {" \"missing file.map\" out.map", "Error opening file: missing file.map"},
      {" miss\"\"ing.map out.map", "Error opening file: missing.map"},
      {" \"sub dir\\\" out.map", "Error opening file: sub dir\\"},
      {" \"sub dir\" out.map", "Error opening file: sub dir"},
      {" in.map \"sub dir\\\"", "Error creating file: sub dir\\"},
      {" in.map \"sub dir\"", "Error creating file: sub dir"},
      {" in.map \"no such dir\\out.map\"", "Error creating file: no such dir\\out.map"},
      {" in.map \"sub dir\\\\\"", "Error creating file: sub dir\\\\"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rest);
    ExpectFailure(c.rest, c.message);
  }
  EXPECT_TRUE(fs::is_empty(dir / "sub dir"));
}

// Redirected output holds the bytes the ANSI code page gives a name, '?' for
// what it cannot hold, never an ASCII look-alike.
TEST_F(WindowsEndToEndTest, RedirectedMessagesShowNamesInTheAnsiCodePage) {
  const struct {
    std::string name;
    std::string cp1252;
    std::string cp932;
  } cases[] = {
      {"café.map", "caf\xe9.map", "caf?.map"},
      {"Карты.map", "?????.map", "\x84\x4b\x84\x70\x84\x82\x84\x84\x84\x8d.map"},
      {"地図.map", "??.map", "\x92\x6e\x90\x7d.map"},
      {"ソ\\in.map", "?\\in.map", "\x83\x5c\\in.map"},
      {"😀.map", "??.map", "??.map"},
      {"Ｆ.map", "?.map", "\x82\x65.map"},
      {"a＂ b.map", "a? b.map", "a\xfa\x57 b.map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectFailure(" \"" + c.name + "\" out.map",
                  "Error opening file: " + SelectAnsiBytes(c.cp1252, c.cp932));
  }
  EXPECT_FALSE(fs::exists(dir / "out.map"));
}

// Each name as the input and as the output: from the folder that holds it,
// by its full path, and by its full path to a copy of the program in that
// folder, started from elsewhere. A file whose name is the ASCII look-alike
// of the name is never touched.
TEST_F(WindowsEndToEndTest, NamesOfAnyCharactersConvertAndLookAlikesAreLeftAlone) {
  const struct {
    const char* name;
    std::string file;
    std::vector<std::string> lookAlikes;
  } cases[] = {
      {"Cyrillic", "Карты.map", {}},
      {"Japanese", "地図.map", {}},
      {"emoji", "😀.map", {}},
      {"full-width letter", "Ｆ.map", {"F.map"}},
      {"full-width quotation mark", "a＂ b.map", {"a", "b.map"}},
  };
  const Bytes lookAlike = "look-alike";
  for (const auto& c : cases) {
    const fs::path folder = dir / fs::u8path(c.file).stem();
    fs::create_directory(folder);
    fs::copy_file(GorvalePath(), folder / "Gorvale.exe");
    WriteBytes(folder / "in.map", input);
    for (const std::string& name : c.lookAlikes) WriteBytes(folder / fs::u8path(name), lookAlike);
    const std::string prefix = folder.u8string() + "\\";
    const struct {
      const char* how;
      fs::path program;
      fs::path directory;
      std::string prefix;
    } placements[] = {
        {"relative", GorvalePath(), folder, ""},
        {"absolute", GorvalePath(), dir, prefix},
        {"absolute, beside the program", folder / "Gorvale.exe", dir, prefix},
    };
    for (const auto& p : placements) {
      for (const bool named : {true, false}) {
        SCOPED_TRACE(std::string(c.name) + ", " + p.how + (named ? ", input" : ", output"));
        const std::string in = named ? c.file : "in.map";
        const std::string out = named ? "out.map" : c.file;
        if (named) WriteBytes(folder / fs::u8path(c.file), input);
        WindowsChildSetup setup;
        setup.program = p.program;
        const ProgramRun run = RunCommandLine(
            "\"" + p.program.u8string() + "\" \"" + p.prefix + in + "\" \"" + p.prefix + out + "\"",
            p.directory, setup);
        EXPECT_EQ(run.standardOutput, BannerText() + ReportText(128));
        EXPECT_EQ(run.standardError, "");
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(ReadBytes(folder / fs::u8path(in)), input);
        EXPECT_EQ(ReadBytes(folder / fs::u8path(out)), Expanded());
        for (const std::string& name : c.lookAlikes) {
          EXPECT_EQ(ReadBytes(folder / fs::u8path(name)), lookAlike) << name;
        }
        std::vector<std::string> expected = {"Gorvale.exe", "in.map", c.file};
        if (named) expected.push_back("out.map");
        expected.insert(expected.end(), c.lookAlikes.begin(), c.lookAlikes.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(ListFolder(folder), expected) << "no other file is made";
        fs::remove(folder / fs::u8path(c.file));
        fs::remove(folder / "out.map");
      }
    }
  }
}

// Names pass to Windows exactly as given or not at all: a name holding an
// unpaired surrogate never becomes the name with U+FFFD in its place. (Wine
// cannot store such a name, so here the name itself always fails.)
TEST_F(WindowsEndToEndTest, AnUnpairedSurrogateIsNeverReplaced) {
  WriteBytes(dir / fs::u8path("a\xef\xbf\xbd.map"), input);
  const struct {
    std::wstring rest;
    std::string message;
  } cases[] = {
      {L" \"a\xd800.map\" out.map", "Error opening file: a?.map"},
      {L" in.map \"a\xdc00.map\"", "Error creating file: a?.map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    WindowsChildSetup setup;
    setup.program = GorvalePath();
    ExpectFailed(RunCommandLine(ConvertUtf8ToWide(QuotedGorvalePath()) + c.rest, dir, setup),
                 c.message);
  }
  EXPECT_EQ(ReadBytes(dir / fs::u8path("a\xef\xbf\xbd.map")), input);
  EXPECT_EQ(ListFolder(dir),
            (std::vector<std::string>{"a\xef\xbf\xbd.map", "in.map", "my in.map", "sub dir"}));
}

TEST_F(WindowsEndToEndTest, UsageNamesTheProgramFileHoweverItWasStarted) {
  fs::copy_file(GorvalePath(), dir / "Renamed Tool.exe");
  fs::create_directory(dir / "bin");
  fs::copy_file(GorvalePath(), dir / "bin" / "Found.exe");
  // A copy in a folder whose full path is MAX_PATH characters or more, made
  // through the "\\?\" form of the names, which has no such limit.
  LongPathRemoval deep;
  const std::wstring prefix = L"\\\\?\\";
  std::wstring folder = prefix + dir.wstring();
  while (folder.size() < prefix.size() + MAX_PATH) {
    folder += L"\\" + std::wstring(50, L'd');
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr)) << GetLastError();
    deep.folders.push_back(folder);
  }
  deep.file = folder + L"\\Gorvale.exe";
  ASSERT_TRUE(CopyFileW(GorvalePath().c_str(), deep.file.c_str(), TRUE)) << GetLastError();
  const std::string deepProgram = fs::path(deep.file.substr(prefix.size())).u8string();
  const fs::path oldDirectory = fs::current_path();
  char oldSearchPath[32768];
  const DWORD length = GetEnvironmentVariableA("PATH", oldSearchPath, sizeof oldSearchPath);
  ASSERT_LT(length, sizeof oldSearchPath);
  // CreateProcessA looks for a program named without a full path from the
  // starting process's directory and search path.
  fs::current_path(dir);
  SetEnvironmentVariableA("PATH", ((dir / "bin").string() + ";" + oldSearchPath).c_str());
  const struct {
    const char* name;
    std::string program;
    std::string commandLine;
    std::string shown;
  } cases[] = {
      {"relative path", "", "\".\\Renamed Tool.exe\"", "Renamed Tool.exe"},
      {"found through the search path", "", "Found.exe", "Found.exe"},
      {"called by another name", (dir / "Renamed Tool.exe").string(), "other.exe",
       "Renamed Tool.exe"},
      {"from a folder of MAX_PATH characters or more", deepProgram, "\"" + deepProgram + "\"",
       "Gorvale.exe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WindowsChildSetup setup;
    setup.program = c.program;
    const ProgramRun run = RunCommandLine(c.commandLine, dir, setup);
    EXPECT_EQ(run.standardOutput,
              BannerText() + Lines({"Usage: " + c.shown + " <InPathFile> <OutPathFile>"}));
    EXPECT_EQ(run.exitCode, 0);
  }
  SetEnvironmentVariableA("PATH", oldSearchPath);
  fs::current_path(oldDirectory);
}

TEST_F(WindowsEndToEndTest, TheInputUnderAnotherSpellingIsRefused) {
  std::string upperCase = (dir / "IN.MAP").string();
  for (char& c : upperCase) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string forwardSlashes = (dir / "in.map").string();
  for (char& c : forwardSlashes) c = c == '\\' ? '/' : c;
  const std::string outputs[] = {"IN.MAP",  ".\\IN.MAP", "sub dir\\..\\in.map",
                                 "in.map.", upperCase,   forwardSlashes};
  for (const std::string& output : outputs) {
    SCOPED_TRACE(output);
    ExpectFailure(" in.map \"" + output + "\"", "Error creating file: " + output);
  }
}

// A handle this test holds stands for another program using the file. Share
// mode 0 refuses the file whatever sharing the other handle allows.
// Nothing of the run is left beside them, no delete pending either.
TEST_F(WindowsEndToEndTest, FilesHeldByAnotherAreLeftAlone) {
  WriteBytes(dir / "out.map", "busy");
  const DWORD allSharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  const struct {
    const char* file;
    DWORD access;
    DWORD share;
    const char* message;
  } cases[] = {
      {"in.map", GENERIC_READ, 0, "Error opening file: in.map"},
      {"in.map", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, "Error opening file: in.map"},
      {"out.map", GENERIC_READ, 0, "Error creating file: out.map"},
      {"out.map", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, "Error creating file: out.map"},
      // A delete by name would succeed beside these and take the file away
      // from its holder.
      {"out.map", GENERIC_READ, FILE_SHARE_DELETE, "Error creating file: out.map"},
      {"out.map", GENERIC_READ, allSharing, "Error creating file: out.map"},
      {"out.map", GENERIC_WRITE, allSharing, "Error creating file: out.map"},
      // A holder about to delete or rename the file itself: a delete handle
      // of the run's that shared deletion would open beside it.
      {"out.map", DELETE, FILE_SHARE_DELETE, "Error creating file: out.map"},
      {"out.map", DELETE, allSharing, "Error creating file: out.map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " access " + std::to_string(c.access) + " shared " +
                 std::to_string(c.share));
    const HANDLE held = CreateFileA((dir / c.file).string().c_str(), c.access, c.share, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    const ProgramRun run = Run(" in.map out.map");
    CloseHandle(held);  // before the files are read back
    EXPECT_EQ(run.standardOutput, BannerText() + Lines({c.message}));
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(ReadBytes(dir / "in.map"), input);
    EXPECT_EQ(ReadBytes(dir / "out.map"), "busy");
    EXPECT_EQ(ListFolder(dir),
              (std::vector<std::string>{"in.map", "my in.map", "out.map", "sub dir"}));
  }
  const ProgramRun run = Run(" in.map out.map");
  EXPECT_EQ(run.exitCode, 0) << "the handles are gone";
  EXPECT_EQ(ReadBytes(dir / "out.map"), Expanded());
}

// Indexers, virus scanners and previews hold a file for its attributes only,
// or with access 0, which takes no part in sharing: the old output is
// replaced, and the map stays whole once the holder closes its handle, with
// nothing of the old file left. (Wine, unlike Windows, lets an attribute
// holder's share mode 0 refuse the run, so that row is left out.)
TEST_F(WindowsEndToEndTest, AnOldOutputHeldOnlyForItsAttributesIsReplaced) {
  const struct {
    const char* name;
    DWORD access;
    DWORD share;
  } cases[] = {
      {"attributes", FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE},
      {"access 0", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(dir / "out.map", "old");
    const HANDLE held = CreateFileW((dir / "out.map").c_str(), c.access, c.share, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE) << GetLastError();
    const ProgramRun run = Run(" in.map out.map");
    const Bytes whileHeld = ReadBytes(dir / "out.map");
    CloseHandle(held);
    ExpectRun(run, ReportText(128), 0);
    EXPECT_EQ(whileHeld, Expanded());
    EXPECT_EQ(ReadBytes(dir / "out.map"), Expanded()) << "the map outlives the holder";
    EXPECT_EQ(ListFolder(dir),
              (std::vector<std::string>{"in.map", "my in.map", "out.map", "sub dir"}));
  }
}

// Another program plants a second name of keep.map under the output's name
// while the run is between two of its calls that open, rename or delete
// files (the test stops it there): with an old output, the moment the name is
// empty; without one, after the run's first look at the name. The planted
// name is never opened or written through: keep.map keeps its bytes and the
// run fails. An old output, which the planted name keeps from going back,
// stays whole under the run's aside name.
TEST_F(WindowsEndToEndTest, ANamePlantedWhileTheOutputIsReplacedIsNeverWrittenThrough) {
  const std::regex asideName("~gv[0-9A-F]{8}\\.tmp");
  const struct {
    const char* name;
    bool oldOutput;
    // How many of the run's opens of the name to let pass before planting.
    int opensBefore;
  } cases[] = {
      {"an old output", true, 0},
      {"a new output", false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(dir / "keep.map", "keep");
    if (c.oldOutput) WriteBytes(dir / "out.map", "old");
    int opens = 0;
    bool planted = false;
    WindowsChildSetup setup;
    setup.program = GorvalePath();
    setup.atFileCall = [&](const std::wstring& name) {
      const bool opensOutput = name.size() >= 7 && name.substr(name.size() - 7) == L"out.map";
      if (!planted && opens >= c.opensBefore && !fs::exists(dir / "out.map"))
        planted = CreateHardLinkW((dir / "out.map").c_str(), (dir / "keep.map").c_str(), nullptr);
      if (opensOutput) ++opens;
    };
    const ProgramRun run = RunCommandLine(QuotedGorvalePath() + " in.map out.map", dir, setup);
    ASSERT_TRUE(planted) << "the name was never empty at a stop";
    // Only the name step, after the whole map, finds an old output's name
    // taken.
    const Bytes refused = Lines({"Error creating file: out.map"});
    ExpectRun(run, c.oldOutput ? ReportText(128) + refused : refused, 1);
    EXPECT_EQ(ReadBytes(dir / "keep.map"), "keep");
    EXPECT_EQ(ReadBytes(dir / "out.map"), "keep");
    std::vector<std::string> left;
    for (const std::string& name : ListFolder(dir)) {
      if (!std::regex_match(name, asideName)) continue;
      left.push_back(ReadBytes(dir / name));
      fs::remove(dir / name);
    }
    EXPECT_EQ(left, c.oldOutput ? std::vector<std::string>{"old"} : std::vector<std::string>{});
    fs::remove(dir / "out.map");
    fs::remove(dir / "keep.map");
  }
}

// The old file, moved aside, turns out undeletable once the new file has the
// name (the test, stopping the run there, makes it read-only): both renames
// are undone, and the old output is back under its name, whole, with nothing
// of the run left and no delete pending. That holds too where another
// program takes the aside name the new file is moved back to (the test
// plants a file there at that call): it is passed over.
TEST_F(WindowsEndToEndTest, AnOldOutputThatCannotBeDeletedOnceAsideIsPutBack) {
  const std::regex asideName("~gv[0-9A-F]{8}\\.tmp");
  for (const bool plantOnTheWayBack : {false, true}) {
    SCOPED_TRACE(plantOnTheWayBack ? "the way back taken" : "the way back free");
    WriteBytes(dir / "out.map", "old");
    bool nameWasEmpty = false;
    std::vector<std::string> madeReadOnly;
    std::string planted;
    WindowsChildSetup setup;
    setup.program = GorvalePath();
    setup.atFileCall = [&](const std::wstring& called) {
      const std::string file = fs::path(called).filename().u8string();
      if (!fs::exists(dir / "out.map")) {
        nameWasEmpty = true;
      } else if (nameWasEmpty && madeReadOnly.empty()) {
        for (const std::string& name : ListFolder(dir)) {
          if (std::regex_match(name, asideName) &&
              SetFileAttributesW((dir / fs::u8path(name)).c_str(), FILE_ATTRIBUTE_READONLY))
            madeReadOnly.push_back(name);
        }
      } else if (plantOnTheWayBack && !madeReadOnly.empty() && planted.empty() &&
                 std::regex_match(file, asideName) && !fs::exists(dir / file)) {
        WriteBytes(dir / file, "planted");
        planted = file;
      }
    };
    const ProgramRun run = RunCommandLine(QuotedGorvalePath() + " in.map out.map", dir, setup);
    SetFileAttributesW((dir / "out.map").c_str(), FILE_ATTRIBUTE_NORMAL);
    for (const std::string& name : madeReadOnly)
      SetFileAttributesW((dir / fs::u8path(name)).c_str(), FILE_ATTRIBUTE_NORMAL);
    ASSERT_EQ(madeReadOnly.size(), 1u) << "one aside file, the old output, once the name is taken";
    ASSERT_EQ(planted.empty(), !plantOnTheWayBack) << "no call moved the new file back";
    ExpectRun(run, ReportText(128) + Lines({"Error creating file: out.map"}), 1);
    EXPECT_EQ(ReadBytes(dir / "out.map"), "old");
    std::vector<std::string> names = {"in.map", "my in.map", "out.map", "sub dir"};
    if (!planted.empty()) {
      EXPECT_EQ(ReadBytes(dir / planted), "planted");
      names.push_back(planted);
      std::sort(names.begin(), names.end());
    }
    EXPECT_EQ(ListFolder(dir), names);
    if (!planted.empty()) fs::remove(dir / planted);
  }
}

// Another program takes an aside name the run chose, as a file or a folder,
// just before the run makes its new file there, renames it to its second
// aside name or renames the old file to one (the test stops the run at that
// call): the run takes another name, and the old output is replaced, whole,
// with what was planted left alone.
TEST_F(WindowsEndToEndTest, AnAsideNameTakenFirstIsPassedOver) {
  const std::regex asideName("~gv[0-9A-F]{8}\\.tmp");
  const struct {
    const char* name;
    // The run's calls that name an aside name: the new file's create, its
    // rename, then the old file's rename.
    int call;
    bool folder;
  } cases[] = {
      {"the new file's name, a file", 1, false},
      {"the new file's name, a folder", 1, true},
      {"the new file's second name, a file", 2, false},
      {"the old file's aside name, a file", 3, false},
      {"the old file's aside name, a folder", 3, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(dir / "out.map", "old");
    int calls = 0;
    std::string planted;
    WindowsChildSetup setup;
    setup.program = GorvalePath();
    setup.atFileCall = [&](const std::wstring& name) {
      const std::string file = fs::path(name).filename().u8string();
      if (!std::regex_match(file, asideName) || ++calls != c.call) return;
      planted = file;
      if (c.folder) {
        fs::create_directory(dir / file);
      } else {
        WriteBytes(dir / file, "planted");
      }
    };
    const ProgramRun run = RunCommandLine(QuotedGorvalePath() + " in.map out.map", dir, setup);
    ASSERT_FALSE(planted.empty()) << "the run named no aside name at that call";
    ExpectRun(run, ReportText(128), 0);
    EXPECT_EQ(ReadBytes(dir / "out.map"), Expanded());
    if (c.folder) {
      EXPECT_TRUE(fs::is_directory(dir / planted));
    } else {
      EXPECT_EQ(ReadBytes(dir / planted), "planted");
    }
    std::vector<std::string> names = {"in.map", "my in.map", "out.map", planted, "sub dir"};
    std::sort(names.begin(), names.end());
    EXPECT_EQ(ListFolder(dir), names);
    fs::remove(dir / planted);
  }
}

// Named by its short (8.3) name, plain or in the \\?\ form, or by its name
// in other letters' case, the old output is replaced under its own long name
// as it is spelt; no file of the given spelling is made. Short names are
// Wine's own here (Windows 8 and later make none on most volumes). A long
// name that a plain path would not reach as it is spelt (a device's base
// name, a trailing dot), made and removed through its \\?\ path, is still
// the file replaced, named by its short name or by that \\?\ path: never
// the device NUL, never a file without the dot.
TEST_F(WindowsEndToEndTest, AnOldOutputNamedByItsShortNameKeepsItsLongName) {
  for (const char* longName : {"long output name.map", "nul.long name", "dotted.map."}) {
    const FileRemoval old{L"\\\\?\\" + (dir / fs::u8path(longName)).wstring()};
    wchar_t shortPath[MAX_PATH];
    WriteBytes(old.path, "old");
    const DWORD length = GetShortPathNameW(old.path.c_str(), shortPath, MAX_PATH);
    ASSERT_GT(length, 0u) << GetLastError();
    ASSERT_LT(length, static_cast<DWORD>(MAX_PATH));
    const std::string shortName = fs::path(shortPath).filename().u8string();
    if (shortName == longName) GTEST_SKIP() << "the file has no short name here";
    const std::string verbatimShort = "\"\\\\?\\" + (dir / fs::u8path(shortName)).u8string() + "\"";
    std::string upperCase = longName;
    for (char& c : upperCase) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string verbatimUpper = "\"\\\\?\\" + (dir / fs::u8path(upperCase)).u8string() + "\"";
    for (const std::string& output :
         {shortName, verbatimShort, "\"" + old.path.u8string() + "\"", verbatimUpper}) {
      SCOPED_TRACE(std::string(longName) + " as " + output);
      WriteBytes(old.path, "old");
      const ProgramRun run = Run(" in.map " + output);
      ExpectRun(run, ReportText(128), 0);
      EXPECT_EQ(ReadBytes(old.path), Expanded());
      std::vector<std::string> names = {"in.map", longName, "my in.map", "sub dir"};
      std::sort(names.begin(), names.end());
      EXPECT_EQ(ListFolder(dir), names);
    }
  }
}

// cmd opens a file it appends to with every sharing, delete included; the
// run into that same file fails and the log keeps what it held.
TEST_F(WindowsEndToEndTest, AnOutputThatIsTheConsoleLogIsKept) {
  WriteBytes(dir / "log.txt", "old log\r\n");
  const ProgramRun run =
      RunCommandLine("cmd /c \"" + QuotedGorvalePath() + " in.map log.txt >> log.txt\"", dir, {});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(ReadBytes(dir / "log.txt"),
            "old log\r\n" + BannerText() + Lines({"Error creating file: log.txt"}));
  EXPECT_EQ(ReadBytes(dir / "in.map"), input);
}

// A device named as a device: the name alone, or a \\.\ path.
TEST_F(WindowsEndToEndTest, TheNullDeviceAsOutputIsWrittenTo) {
  for (const char* output : {"NUL", "nul", "NUL:", "\\\\.\\NUL"}) {
    SCOPED_TRACE(output);
    const ProgramRun run = Run(std::string(" in.map ") + output);
    EXPECT_EQ(run.standardOutput, BannerText() + ReportText(128));
    EXPECT_EQ(run.exitCode, 0);
  }
  EXPECT_EQ(ListFolder(dir), (std::vector<std::string>{"in.map", "my in.map", "sub dir"}));
}

// Windows up to 10 takes a name whose last part has a device's base name to
// that device, in any folder and whatever follows the dot. Such a name is
// refused before anything is opened, as output and as input, and no file is
// made. Names of devices that reach the machine's own ports (AUX, COM1, PRN)
// are rows of DeviceNamesTest only: a faulty build must not write to them.
TEST_F(WindowsEndToEndTest, NamesThatWouldReachADeviceAreRefused) {
  fs::create_directory(dir / "sub");
  WriteBytes(dir / "out.map", "old");
  const std::vector<std::string> names = {"in.map", "my in.map", "out.map", "sub", "sub dir"};
  const struct {
    std::string rest;
    std::string message;
  } cases[] = {
      {" in.map nul.txt", "Error creating file: nul.txt"},
      {" in.map NUL.tar.gz", "Error creating file: NUL.tar.gz"},
      {" in.map sub\\nul", "Error creating file: sub\\nul"},
      {" in.map \"nul .map\"", "Error creating file: nul .map"},
      {" nul.map out.map", "Error opening file: nul.map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rest);
    ExpectFailure(c.rest, c.message);
    EXPECT_EQ(ListFolder(dir), names);
    EXPECT_TRUE(fs::is_empty(dir / "sub"));
    EXPECT_EQ(ReadBytes(dir / "out.map"), "old");
  }
  // Through a \\?\ path Windows takes the name as written: a file, which
  // the test too reaches only so, and removes so whatever happens (removing
  // the folder by plain names would never end).
  const FileRemoval file{"\\\\?\\" + (dir / "nul.txt").string()};
  ExpectRun(Run(" in.map \"" + file.path.string() + "\""), ReportText(128), 0);
  EXPECT_EQ(ReadBytes(file.path), Expanded());
  ExpectRun(Run(" \"" + file.path.string() + "\" out.map"), ReportText(256), 0);
}

TEST_F(WindowsEndToEndTest, StandardOutputMayBeAFile) {
  const std::string console = (dir / "console.txt").string();
  const HANDLE file = CreateFileA(console.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  WindowsChildSetup setup;
  setup.pipeOutput = false;
  setup.standardOutput = file;
  const ProgramRun run = Run(" in.map out.map", setup);
  CloseHandle(file);
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.standardError, "");
  EXPECT_EQ(ReadBytes(console), BannerText() + ReportText(128));
  EXPECT_EQ(ReadBytes(dir / "out.map"), Expanded());
}

// A banner line that cannot be written is caught by nothing: the report goes
// to standard error and no file is made.
TEST_F(WindowsEndToEndTest, AFailingStandardOutputEndsInTheLastResortReport) {
  const HANDLE readOnly =
      CreateFileA((dir / "console.txt").string().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(readOnly, INVALID_HANDLE_VALUE);
  HANDLE pipeRead = nullptr;
  HANDLE pipeWrite = nullptr;
  ASSERT_TRUE(CreatePipe(&pipeRead, &pipeWrite, nullptr, 0));
  CloseHandle(pipeRead);
  const struct {
    const char* name;
    HANDLE output;
    const char* error;
  } cases[] = {
      {"no handle", nullptr, "I/O error 105"},
      {"invalid handle", INVALID_HANDLE_VALUE, "I/O error 105"},
      {"read-only file", readOnly, "I/O error 5"},
      {"pipe closed early", pipeWrite, "I/O error 232"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WindowsChildSetup setup;
    setup.pipeOutput = false;
    setup.standardOutput = c.output;
    const ProgramRun run = Run(" in.map out.map", setup);
    EXPECT_EQ(run.exitCode, 1);
    const std::regex report(std::string("Uncaught IoError in Gorvale.exe at [0-9A-F]{8}\r\n") +
                            c.error + "\\.\r\n\r\n");
    EXPECT_TRUE(std::regex_match(run.standardError, report)) << run.standardError;
    EXPECT_FALSE(fs::exists(dir / "out.map"));
  }
  CloseHandle(pipeWrite);
  CloseHandle(readOnly);
}

// The report names the program file in the ANSI code page too.
TEST_F(WindowsEndToEndTest, TheLastResortReportShowsTheProgramNameInTheAnsiCodePage) {
  WindowsChildSetup setup;
  setup.program = dir / fs::u8path("Ｆ.exe");
  fs::copy_file(GorvalePath(), setup.program);
  setup.pipeOutput = false;
  const ProgramRun run =
      RunCommandLine("\"" + setup.program.u8string() + "\" in.map out.map", dir, setup);
  EXPECT_EQ(run.exitCode, 1);
  const std::regex report("Uncaught IoError in (.*) at [0-9A-F]{8}\r\nI/O error 105\\.\r\n\r\n");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(run.standardError, match, report)) << run.standardError;
  EXPECT_EQ(match[1], SelectAnsiBytes("?.exe", "\x82\x65.exe"));
  EXPECT_FALSE(fs::exists(dir / "out.map"));
}

// out.map is a second name of keep.map. The old output is deleted, which
// takes only its name, and a new file made: keep.map keeps its bytes.
TEST_F(WindowsEndToEndTest, AnOldOutputThatIsAHardLinkIsDeletedNotEmptied) {
  WriteBytes(dir / "keep.map", "keep");
  ASSERT_TRUE(CreateHardLinkW((dir / "out.map").c_str(), (dir / "keep.map").c_str(), nullptr))
      << GetLastError();
  const ProgramRun run = Run(" in.map out.map");
  ExpectRun(run, ReportText(128), 0);
  EXPECT_EQ(ReadBytes(dir / "out.map"), Expanded());
  EXPECT_EQ(ReadBytes(dir / "keep.map"), "keep");
}

// A read-only old output cannot be deleted. Where the system lets it be
// written all the same (Wine run as root does, which a read-only file of the
// test's own shows first), the run writes it in place: emptied first, so that
// it ends at the map's length, without the old tail. One with a second name
// is refused and kept, since emptying it would empty that name too.
TEST_F(WindowsEndToEndTest, AnOldOutputThatCannotBeDeletedIsEmptiedBeforeItIsWritten) {
  const fs::path probe = dir / "probe";
  const fs::path old = dir / "out.map";
  const fs::path other = dir / "other name.map";
  WriteBytes(probe, "probe");
  ASSERT_TRUE(SetFileAttributesW(probe.c_str(), FILE_ATTRIBUTE_READONLY));
  const HANDLE written = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL, nullptr);
  const bool writable = written != INVALID_HANDLE_VALUE;
  if (writable) CloseHandle(written);
  const bool undeletable = !DeleteFileW(probe.c_str());
  SetFileAttributesW(probe.c_str(), FILE_ATTRIBUTE_NORMAL);
  if (!writable || !undeletable)
    GTEST_SKIP() << "a read-only file here is not both undeletable and writable";
  const Bytes oldBytes(Expanded().size() + 1000, 'o');
  for (const bool secondName : {false, true}) {
    SCOPED_TRACE(secondName ? "with a second name" : "with one name");
    WriteBytes(old, oldBytes);
    if (secondName) {
      ASSERT_TRUE(CreateHardLinkW(other.c_str(), old.c_str(), nullptr)) << GetLastError();
    }
    ASSERT_TRUE(SetFileAttributesW(old.c_str(), FILE_ATTRIBUTE_READONLY));
    const ProgramRun run = Run(" in.map out.map");
    const bool kept = fs::exists(old);
    SetFileAttributesW(old.c_str(), FILE_ATTRIBUTE_NORMAL);
    ASSERT_TRUE(kept) << "the read-only old output was deleted";
    if (secondName) {
      ExpectFailed(run, "Error creating file: out.map");
      EXPECT_EQ(ReadBytes(old), oldBytes);
      EXPECT_EQ(ReadBytes(other), oldBytes);
      fs::remove(other);
    } else {
      ExpectRun(run, ReportText(128), 0);
      EXPECT_EQ(ReadBytes(old), Expanded());
    }
    EXPECT_EQ(ListFolder(dir),
              (std::vector<std::string>{"in.map", "my in.map", "out.map", "probe", "sub dir"}));
    fs::remove(old);
  }
}

// A pipe for standard output with room for this many bytes, whose writes
// never wait: a write that does not fit moves nothing (Wine moves all or
// nothing; Windows may move what fits). The test keeps the reading end.
struct NonBlockingPipe {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
};

NonBlockingPipe CreateNonBlockingPipe(DWORD room) {
  NonBlockingPipe pipe;
  EXPECT_TRUE(CreatePipe(&pipe.read, &pipe.write, nullptr, room));
  DWORD mode = PIPE_READMODE_BYTE | PIPE_NOWAIT;
  EXPECT_TRUE(SetNamedPipeHandleState(pipe.write, &mode, nullptr, nullptr)) << GetLastError();
  return pipe;
}

// Closes the test's writing end and gives what the pipe holds.
std::string CollectNonBlockingPipe(const NonBlockingPipe& pipe) {
  CloseHandle(pipe.write);
  std::string text;
  char buffer[4096];
  DWORD count = 0;
  while (ReadFile(pipe.read, buffer, sizeof buffer, &count, nullptr) && count > 0)
    text.append(buffer, count);
  CloseHandle(pipe.read);
  return text;
}

const std::regex ShortWriteReport(
    "Uncaught IoError in Gorvale.exe at [0-9A-F]{8}\r\n"
    "I/O error 101\\.\r\n\r\n");

// With room for 200 bytes, the last report line does not fit: the run fails
// before the map's header, the message line fails too, and the last-resort
// report names the write that moved nothing. The output is left empty.
TEST_F(WindowsEndToEndTest, AStandardOutputCutInsideTheLastReportLineFailsTheRun) {
  const Bytes console = BannerText() + ReportText(128);
  const std::size_t lastLine = console.rfind("New number of segments");
  const DWORD room = 200;
  ASSERT_LT(lastLine, room);
  ASSERT_GT(console.size(), room);
  const NonBlockingPipe pipe = CreateNonBlockingPipe(room);
  WindowsChildSetup setup;
  setup.pipeOutput = false;
  setup.standardOutput = pipe.write;
  const ProgramRun run = Run(" in.map out.map", setup);
  const std::string shown = CollectNonBlockingPipe(pipe);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_TRUE(std::regex_match(run.standardError, ShortWriteReport)) << run.standardError;
  EXPECT_GE(shown.size(), lastLine);
  EXPECT_LE(shown.size(), room);
  EXPECT_EQ(shown, console.substr(0, shown.size()));
  EXPECT_EQ(ReadBytes(dir / "out.map"), "");
  EXPECT_EQ(ReadBytes(dir / "in.map"), input);
}

// A pipe already full takes nothing of the first banner line: the run fails
// at once instead of offering the line again and again, and makes no file.
TEST_F(WindowsEndToEndTest, AWriteToAFullNonBlockingPipeFailsAtOnce) {
  const DWORD room = 200;
  const NonBlockingPipe pipe = CreateNonBlockingPipe(room);
  const std::string filler(room, '-');
  DWORD moved = 0;
  ASSERT_TRUE(WriteFile(pipe.write, filler.data(), room, &moved, nullptr));
  ASSERT_EQ(moved, room);
  WindowsChildSetup setup;
  setup.pipeOutput = false;
  setup.standardOutput = pipe.write;
  setup.timeoutMilliseconds = 10000;
  const ProgramRun run = Run(" in.map out.map", setup);
  EXPECT_EQ(CollectNonBlockingPipe(pipe), filler);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_TRUE(std::regex_match(run.standardError, ShortWriteReport)) << run.standardError;
  EXPECT_FALSE(fs::exists(dir / "out.map"));
}

// Characters beyond U+FFFF, each a surrogate pair in UTF-16 (the first of
// all, and one of the ideographs past it), in names of the input and of the
// output.
TEST_F(WindowsEndToEndTest, NamesWithCharactersBeyondTheBasicPlaneConvert) {
  for (const std::string character : {"\xf0\x90\x80\x80", "\xf0\xa0\x80\x8b"}) {
    const std::string name = character + ".map";
    for (const bool named : {true, false}) {
      SCOPED_TRACE(name + (named ? " as the input" : " as the output"));
      const std::string in = named ? name : "in.map";
      const std::string out = named ? "out.map" : name;
      if (named) WriteBytes(dir / fs::u8path(name), input);
      const ProgramRun run = Run(" \"" + in + "\" \"" + out + "\"");
      ExpectRun(run, ReportText(128), 0);
      EXPECT_EQ(ReadBytes(dir / fs::u8path(in)), input);
      EXPECT_EQ(ReadBytes(dir / fs::u8path(out)), Expanded());
      fs::remove(dir / fs::u8path(name));
      fs::remove(dir / "out.map");
    }
  }
}

}  // namespace
