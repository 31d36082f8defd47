// What only the Windows build can show: raw command lines as the program's
// GetCommandLineA receives them, the usage name of a renamed copy, names that
// differ only in spelling, files held without sharing, and a standard output
// that fails.

#include <gtest/gtest.h>
#include <windows.h>

#include <regex>

#include "RunChild-win32.h"
#include "TestFiles.h"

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
    withProgram.program = GorvalePath().string();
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir / c.output);
    const ProgramRun run = Run(c.rest);
    EXPECT_EQ(run.standardOutput, BannerText() + ReportText(128));
    EXPECT_EQ(run.standardError, "");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(ReadBytes(dir / c.output), Expanded());
    EXPECT_EQ(ReadBytes(dir / "in.map"), input);
  }
}

TEST_F(WindowsEndToEndTest, OtherArgumentCountsPrintTheUsage) {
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
}

TEST_F(WindowsEndToEndTest, NamesReachTheMessagesAsWritten) {
  const struct {
    std::string rest;
    std::string message;
  } cases[] = {
      {" \"missing file.map\" out.map", "Error opening file: missing file.map"},
      {" caf\xe9.map out.map", "Error opening file: caf\xe9.map"},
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

TEST_F(WindowsEndToEndTest, UsageNamesTheProgramFileHoweverItWasStarted) {
  fs::copy_file(GorvalePath(), dir / "Renamed Tool.exe");
  fs::create_directory(dir / "bin");
  fs::copy_file(GorvalePath(), dir / "bin" / "Found.exe");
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
TEST_F(WindowsEndToEndTest, FilesHeldByAnotherAreLeftAlone) {
  WriteBytes(dir / "out.map", "busy");
  const struct {
    const char* file;
    DWORD share;
    const char* message;
  } cases[] = {
      {"in.map", 0, "Error opening file: in.map"},
      {"in.map", FILE_SHARE_READ | FILE_SHARE_WRITE, "Error opening file: in.map"},
      {"out.map", 0, "Error creating file: out.map"},
      {"out.map", FILE_SHARE_READ | FILE_SHARE_WRITE, "Error creating file: out.map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " shared " + std::to_string(c.share));
    const HANDLE held = CreateFileA((dir / c.file).string().c_str(), GENERIC_READ, c.share, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    const ProgramRun run = Run(" in.map out.map");
    CloseHandle(held);  // before the files are read back
    EXPECT_EQ(run.standardOutput, BannerText() + Lines({c.message}));
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(ReadBytes(dir / "in.map"), input);
    EXPECT_EQ(ReadBytes(dir / "out.map"), "busy");
  }
  const ProgramRun run = Run(" in.map out.map");
  EXPECT_EQ(run.exitCode, 0) << "the handles are gone";
  EXPECT_EQ(ReadBytes(dir / "out.map"), Expanded());
}

TEST_F(WindowsEndToEndTest, TheNullDeviceAsOutputIsWrittenTo) {
  const ProgramRun run = Run(" in.map NUL");
  EXPECT_EQ(run.standardOutput, BannerText() + ReportText(128));
  EXPECT_EQ(run.exitCode, 0);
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

}  // namespace
