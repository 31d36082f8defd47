// What a console shows of the program's lines, read back from its screen
// buffer, against the bytes the same runs write into a file. This needs a
// console, which Wine gives a program only on a terminal: CTest runs it under
// a pseudo-terminal made by script(1).

#include <gtest/gtest.h>
#include <windows.h>

#include <regex>

#include "RunChild-win32.h"
#include "TestFiles.h"
#include "WindowsText.h"

namespace {

class WindowsConsoleTest : public SmallMapTest {
 protected:
  void SetUp() override {
    SmallMapTest::SetUp();
    console = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    CONSOLE_SCREEN_BUFFER_INFO info;
    ASSERT_TRUE(GetConsoleScreenBufferInfo(console, &info))
        << "no console: run this under a pseudo-terminal";
    width = info.dwSize.X;
  }

  void TearDown() override {
    if (console != INVALID_HANDLE_VALUE) CloseHandle(console);
    SmallMapTest::TearDown();
  }

  // Runs the command line from a cleared screen with the standard output (or
  // error) on the console, and returns the lines the screen then shows,
  // without their trailing blanks.
  std::vector<std::wstring> RunOnConsole(const std::string& commandLine, WindowsChildSetup setup,
                                         ProgramRun& run) {
    CONSOLE_SCREEN_BUFFER_INFO info;
    GetConsoleScreenBufferInfo(console, &info);
    DWORD count = 0;
    FillConsoleOutputCharacterW(console, L' ', static_cast<DWORD>(info.dwSize.X * info.dwSize.Y),
                                {0, 0}, &count);
    SetConsoleCursorPosition(console, {0, 0});
    run = RunCommandLine(commandLine, dir, setup);
    GetConsoleScreenBufferInfo(console, &info);
    std::vector<std::wstring> lines;
    for (SHORT row = 0; row < info.dwCursorPosition.Y; ++row) {
      std::wstring line(static_cast<std::size_t>(width), L' ');
      ReadConsoleOutputCharacterW(console, line.data(), static_cast<DWORD>(width), {0, row},
                                  &count);
      line.resize(line.find_last_not_of(L' ') + 1);
      lines.push_back(line);
    }
    return lines;
  }

  // The same run with that stream in a file instead; returns what the file
  // holds.
  Bytes RunIntoFile(const std::string& commandLine, WindowsChildSetup setup, bool errorStream,
                    ProgramRun& run) {
    const fs::path path = dir / "redirected.txt";
    HANDLE& stream = errorStream ? setup.standardError : setup.standardOutput;
    stream = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
    run = RunCommandLine(commandLine, dir, setup);
    CloseHandle(stream);
    return ReadBytes(path);
  }

  std::vector<std::wstring> ToWide(const std::vector<std::string>& lines) {
    std::vector<std::wstring> wide;
    for (const std::string& line : lines) wide.push_back(ConvertUtf8ToWide(line));
    return wide;
  }

  HANDLE console = INVALID_HANDLE_VALUE;
  SHORT width = 0;
};

const std::vector<std::string> Banner = {"", "Gorvale " GORVALE_VERSION " - path map expander",
                                         "\"Rewiden\" a pathmap file back to its normal size", ""};

// Standard output on the console: each line shows as written, whatever the
// console's code page; in a file, the same line holds the ANSI bytes.
TEST_F(WindowsConsoleTest, NamesShowOnTheConsoleAsTypedAndInAFileInTheAnsiCodePage) {
  fs::create_directory(dir / fs::u8path("地図"));
  fs::copy_file(GorvalePath(), dir / fs::u8path("地図\\Карты.exe"));
  const std::string program = QuotedGorvalePath();
  const std::string copy = "\"" + (dir / fs::u8path("地図\\Карты.exe")).u8string() + "\"";
  const struct {
    const char* name;
    std::string commandLine;
    std::string line;
    std::string cp1252;
    std::string cp932;
    int exitCode;
  } cases[] = {
      {"a missing input", program + " \"Mäps and Más\\Карты 地図 😀 Ｆ.map\" out.map",
       "Error opening file: Mäps and Más\\Карты 地図 😀 Ｆ.map",
       "Error opening file: M\xe4ps and M\xe1s\\????? ?? ?? ?.map",
       "Error opening file: M?ps and M?s\\\x84\x4b\x84\x70\x84\x82\x84\x84\x84\x8d "
       "\x92\x6e\x90\x7d "
       "?? \x82\x65.map",
       1},
      {"the usage line of a renamed copy", copy, "Usage: Карты.exe <InPathFile> <OutPathFile>",
       "Usage: ?????.exe <InPathFile> <OutPathFile>",
       "Usage: \x84\x4b\x84\x70\x84\x82\x84\x84\x84\x8d.exe <InPathFile> <OutPathFile>", 0},
      {"a conversion", program + " in.map Ｆ.map", "New number of segments: 4 x 4",
       "New number of segments: 4 x 4", "New number of segments: 4 x 4", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WindowsChildSetup setup;
    setup.pipeOutput = false;
    setup.standardOutput = console;
    ProgramRun run;
    const std::vector<std::wstring> lines = RunOnConsole(c.commandLine, setup, run);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(std::vector<std::wstring>(lines.begin(), lines.begin() + 4), ToWide(Banner));
    EXPECT_EQ(lines.back(), ConvertUtf8ToWide(c.line));
    EXPECT_EQ(run.standardError, "");
    EXPECT_EQ(run.exitCode, c.exitCode);

    const Bytes text = RunIntoFile(c.commandLine, setup, false, run);
    const Bytes line = SelectAnsiBytes(c.cp1252, c.cp932) + "\r\n";
    EXPECT_GE(text.size(), line.size());
    EXPECT_EQ(text.substr(0, BannerText().size()), BannerText());
    EXPECT_EQ(text.substr(text.size() - std::min(text.size(), line.size())), line);
    EXPECT_EQ(run.exitCode, c.exitCode);
  }
  EXPECT_EQ(ReadBytes(dir / fs::u8path("Ｆ.map")), Expanded());
}

// The last-resort report follows the same rule on standard error.
TEST_F(WindowsConsoleTest, TheLastResortReportNamesTheProgramOnTheConsoleAsItIs) {
  WindowsChildSetup setup;
  setup.program = dir / fs::u8path("Ｆ.exe");
  fs::copy_file(GorvalePath(), setup.program);
  const std::string commandLine = "\"" + setup.program.u8string() + "\" in.map out.map";
  setup.pipeOutput = false;  // no standard output: the banner fails
  setup.pipeError = false;
  setup.standardError = console;
  ProgramRun run;
  const std::vector<std::wstring> lines = RunOnConsole(commandLine, setup, run);
  EXPECT_EQ(run.exitCode, 1);
  ASSERT_EQ(lines.size(), 3u);
  const std::wregex first(L"Uncaught IoError in \xff26\\.exe at [0-9A-F]{8}");
  EXPECT_TRUE(std::regex_match(lines[0], first));
  EXPECT_EQ(lines[1], L"I/O error 105.");
  EXPECT_EQ(lines[2], L"");

  const Bytes text = RunIntoFile(commandLine, setup, true, run);
  const std::regex report("Uncaught IoError in (.*) at [0-9A-F]{8}\r\nI/O error 105\\.\r\n\r\n");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(text, match, report)) << text;
  EXPECT_EQ(match[1], SelectAnsiBytes("?.exe", "\x82\x65.exe"));
  EXPECT_EQ(run.exitCode, 1);
}

}  // namespace
