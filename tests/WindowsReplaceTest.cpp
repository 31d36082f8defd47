// The replace step on Windows, end to end: the whole new map is written
// beside the old output, which keeps its name and its bytes until then, so
// a full drive, a refused name or a run ended from outside never costs it; a
// device is opened once as it is; plain paths of any length; and, under
// Wine, Unix links and folders that take no new file.

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <regex>
#include <thread>

#include "RunChild-win32.h"
#include "TestFiles.h"
#include "WindowsFiles.h"
#include "WindowsText.h"

namespace {

const std::regex AsideName("~gv[0-9A-F]{8}\\.tmp");

std::wstring MakePipeName() {
  static int count = 0;
  return L"\\\\.\\pipe\\gorvale-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
         std::to_wstring(GetTickCount()) + L"-" + std::to_wstring(++count);
}

// The name and size of the first aside file in the folder; empty if none.
std::string FindAsideFile(const fs::path& folder, DWORD& size) {
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileW((folder / "~gv*.tmp").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return "";
  FindClose(search);
  size = found.nFileSizeLow;
  return fs::path(found.cFileName).u8string();
}

// Waits up to ten seconds for a file to appear.
bool WaitForFile(const fs::path& path) {
  for (int wait = 0; wait < 1000; ++wait) {
    if (fs::exists(path)) return true;
    Sleep(10);
  }
  return false;
}

class WindowsReplaceTest : public SmallMapTest {
 protected:
  ProgramRun Run(const std::string& rest, WindowsChildSetup setup = {}) {
    setup.program = GorvalePath();
    return RunCommandLine(QuotedGorvalePath() + rest, dir, setup);
  }
};

// A drive whose free space runs out while the map is written: a small tmpfs
// of the host mounted on a folder of the test's own (Wine's server, which
// opens the files, does not see a mount of another mount namespace, and
// takes a file reached through /proc/PID/root for one of its own namespace),
// by a host script that unmounts it once the test is done with it, or after a
// minute whatever happens. The run fails, and the old output keeps its name
// and its bytes, with nothing of the run beside it.
TEST_F(WindowsReplaceTest, AFullDriveKeepsTheOldOutput) {
  const std::string host = GetHostName(dir);
  if (host.empty()) GTEST_SKIP() << "the full drive is made on Wine's host";
  const fs::path drive = dir / "full";
  fs::create_directory(drive);
  WriteBytes(dir / "keep", "");
  ASSERT_TRUE(
      RunHostScript("cd '" + host +
                        "' && mount -t tmpfs -o size=16k,mode=0755 gorvale-full full && touch "
                        "mounted && i=0; while [ -e keep ] && [ $i -lt 600 ]; do sleep "
                        "0.1; i=$((i+1)); done; umount -l full; rm mounted",
                    dir, true));
  struct MountEnd {
    fs::path dir;
    ~MountEnd() {
      fs::remove(dir / "keep");
      for (int wait = 0; wait < 200 && fs::exists(dir / "mounted"); ++wait) Sleep(10);
    }
  } end{dir};
  ASSERT_TRUE(WaitForFile(dir / "mounted")) << "no tmpfs was mounted";
  // A map of 512 x 512, whose new map needs more than the two pages of the
  // drive that the smaller old output leaves; the larger one leaves none, so
  // that even the header fails.
  const std::vector<Segment> segments = MixedSegments(64);
  WriteBytes(dir / "big.map", MapBytes(HeaderBytes(3, 2, 0), segments));
  ASSERT_GT(ExpandedMapBytes(3, 2, 8, segments).size(), 8192u);
  for (const std::size_t size : {5000u, 16384u}) {
    SCOPED_TRACE(size);
    const Bytes old(size, 'o');
    WriteBytes(drive / "out.map", old);
    ASSERT_EQ(ReadBytes(drive / "out.map"), old) << "the drive holds the old output";
    const ProgramRun run = Run(" big.map full\\out.map");
    EXPECT_EQ(run.standardOutput, BannerText() + ReportText(512) + Lines({"Error writing file"}));
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(ReadBytes(drive / "out.map"), old);
    EXPECT_EQ(ListFolder(drive), std::vector<std::string>{"out.map"});
  }
}

// Where the run fails otherwise, the new file takes the name all the same,
// as it would with no old output: the empty file of an info map, the part
// written of an input cut short.
TEST_F(WindowsReplaceTest, ARunThatFailsOtherwiseLeavesWhatItWroteUnderTheName) {
  const std::vector<Segment> segments = MixedSegments(4);
  const struct {
    const char* name;
    Bytes input;
    Bytes text;
  } cases[] = {
      {"an info map", MapBytes(HeaderBytes(1, 2, 1), segments),
       Lines({"Info maps not supported yet."})},
      {"an input cut short", MapBytes(HeaderBytes(1, 2, 0), {segments.begin(), segments.end() - 1}),
       ReportText(128) + Lines({"Error reading file"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(dir / "cut.map", c.input);
    WriteBytes(dir / "out.map", "old");
    const ProgramRun run = Run(" cut.map out.map");
    EXPECT_EQ(run.standardOutput, BannerText() + c.text);
    EXPECT_EQ(run.exitCode, 1);
    const Bytes left = ReadBytes(dir / "out.map");
    EXPECT_NE(left, "old");
    EXPECT_EQ(left, Expanded().substr(0, left.size()));
    EXPECT_EQ(ListFolder(dir), (std::vector<std::string>{"cut.map", "in.map", "out.map"}));
  }
}

// The input is a named pipe that hands over the header and three of the four
// records, then nothing: the run waits for the last record with its new file
// part written beside the old output, and is ended there by TerminateProcess,
// as taskkill /F ends it, or by a kill -9 of Wine's process. No other program can open the new file
// while it is written, nor the old output, which another run meanwhile cannot replace; once the run
// is gone the old output is whole under its name, with no file of the run left.
TEST_F(WindowsReplaceTest, ARunEndedWhileItConvertsKeepsTheOldOutputWhole) {
  // TerminateProcess, or, under Wine, a kill -9 of the run's host process,
  // found by the pipe's name on its command line.
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "kill -9" : "TerminateProcess");
    if (killed && GetHostName(dir).empty()) continue;
    const Bytes old(5000, 'o');
    WriteBytes(dir / "out.map", old);
    const std::wstring name = MakePipeName();
    const HANDLE pipe = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_OUTBOUND,
                                         PIPE_TYPE_BYTE | PIPE_WAIT, 1, 65536, 0, 0, nullptr);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE) << GetLastError();
    const std::vector<Segment> segments = MixedSegments(4);
    const Bytes start = MapBytes(HeaderBytes(1, 2, 0), {segments.begin(), segments.begin() + 3});
    std::string aside;
    DWORD asideSize = 0;
    bool readable = true;
    bool oldHeld = false;
    ProgramRun second;
    bool ended = false;
    std::thread feeder([&] {
      if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return;
      DWORD moved = 0;
      WriteFile(pipe, start.data(), static_cast<DWORD>(start.size()), &moved, nullptr);
      FlushFileBuffers(pipe);  // until the run has read it all
      for (int wait = 0; wait < 500 && asideSize == 0; ++wait) {
        aside = FindAsideFile(dir, asideSize);
        if (asideSize == 0) Sleep(10);
      }
      if (!aside.empty()) {
        const HANDLE reader = CreateFileW((dir / fs::u8path(aside)).c_str(), GENERIC_READ,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                          nullptr, OPEN_EXISTING, 0, nullptr);
        readable = reader != INVALID_HANDLE_VALUE;
        if (readable) CloseHandle(reader);
      }
      const HANDLE oldReader = CreateFileW((dir / "out.map").c_str(), GENERIC_READ,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                           nullptr, OPEN_EXISTING, 0, nullptr);
      oldHeld = oldReader == INVALID_HANDLE_VALUE;
      if (!oldHeld) CloseHandle(oldReader);
      second = Run(" in.map out.map");
      if (killed) {
        const std::string tail = fs::path(name).filename().u8string();
        ended = RunHostScript(
            "for p in /proc/[0-9]*; do n=${p#/proc/}; [ $n = $$ ] && continue; "
            "c=$(tr '\\0' ' ' < $p/cmdline 2>/dev/null); case $c in *Gorvale*" +
                tail + "*) kill -9 $n;; esac; done",
            dir);
        return;
      }
      ULONG child = 0;
      GetNamedPipeClientProcessId(pipe, &child);
      const HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, child);
      ended = process != nullptr && TerminateProcess(process, 9);
      if (process != nullptr) CloseHandle(process);
    });
    WindowsChildSetup setup;
    setup.timeoutMilliseconds = 10000;
    const ProgramRun run = Run(" \"" + fs::path(name).u8string() + "\" out.map", setup);
    feeder.join();
    CloseHandle(pipe);
    ASSERT_GT(asideSize, 0u) << "no new file was written beside the old output";
    ASSERT_TRUE(ended);
    EXPECT_FALSE(readable) << "another program could read the new file while it was written";
    EXPECT_TRUE(oldHeld) << "the old output was let go while the run converted";
    ExpectFailed(second, "Error creating file: out.map");
    EXPECT_EQ(run.standardError.find("[ended by the test"), std::string::npos);
    if (!killed) {
      EXPECT_EQ(run.exitCode, 9);
    }
    EXPECT_EQ(ReadBytes(dir / "out.map"), old);
    EXPECT_EQ(ListFolder(dir), (std::vector<std::string>{"in.map", "out.map"}));
  }
}

// A named pipe as the output, in each spelling GetFullPathNameW takes to the
// device: the server, which takes one connection, gets the whole map on it,
// so nothing opened the pipe before the run's one open.
TEST_F(WindowsReplaceTest, ANamedPipeAsOutputSeesOneConnectionWithTheMap) {
  for (const int slashes : {0, 1, 2}) {
    const std::wstring name = MakePipeName();
    std::wstring spelt = name;  // \\.\pipe\NAME, //./pipe/NAME, //./pipe\NAME
    if (slashes > 0) {
      for (wchar_t& c : spelt) c = c == L'\\' ? L'/' : c;
      if (slashes == 2) spelt[spelt.rfind(L'/')] = L'\\';
    }
    SCOPED_TRACE(fs::path(spelt).u8string());
    const HANDLE pipe = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND,
                                         PIPE_TYPE_BYTE | PIPE_WAIT, 1, 0, 65536, 0, nullptr);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE) << GetLastError();
    std::atomic<bool> connected{false};
    Bytes received;
    std::thread server([&] {
      if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return;
      connected = true;
      char buffer[4096];
      DWORD count = 0;
      while (ReadFile(pipe, buffer, sizeof buffer, &count, nullptr) && count > 0)
        received.append(buffer, count);
    });
    const ProgramRun run = Run(" in.map \"" + fs::path(spelt).u8string() + "\"");
    if (!connected) {
      // No open reached the server: one of the test's own ends its wait.
      const HANDLE client =
          CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
      if (client != INVALID_HANDLE_VALUE) CloseHandle(client);
    }
    server.join();
    CloseHandle(pipe);
    ExpectRun(run, ReportText(128), 0);
    EXPECT_EQ(received, Expanded());
  }
}

// A disk file named through a device path, or through the "\\?\" prefix in
// forward slashes (which Windows makes full like any plain path), is no
// device: it is made, then replaced, as a file of its plain name would be.
TEST_F(WindowsReplaceTest, AFileNamedThroughADevicePathIsMadeAndReplaced) {
  std::string forward = (dir / "out.map").u8string();
  for (char& c : forward) c = c == '\\' ? '/' : c;
  for (const std::string& output :
       {"\\\\.\\" + (dir / "out.map").u8string(), "//./" + forward, "//?/" + forward}) {
    SCOPED_TRACE(output);
    for (const char* how : {"made", "replaced"}) {
      SCOPED_TRACE(how);
      ExpectRun(Run(" in.map \"" + output + "\""), ReportText(128), 0);
      EXPECT_EQ(ReadBytes(dir / "out.map"), Expanded());
      EXPECT_EQ(ListFolder(dir), (std::vector<std::string>{"in.map", "out.map"}));
    }
    fs::remove(dir / "out.map");
  }
}

// The new file's rename into the name fails, as another program put a file
// there the moment before (the test stops the run there), and that file is
// gone again when the run renames the old output back: the old output is
// under its name again, whole, and the run fails after its report lines,
// with no file of its own left.
TEST_F(WindowsReplaceTest, AnOldOutputIsPutBackWhenTheNewFileCannotTakeItsName) {
  WriteBytes(dir / "out.map", "old");
  bool planted = false;
  bool removed = false;
  WindowsChildSetup setup;
  setup.atFileCall = [&](const std::wstring& name) {
    const std::wstring ending = L"\\out.map";
    if (name.size() < ending.size() || name.substr(name.size() - ending.size()) != ending) return;
    if (!planted && !fs::exists(dir / "out.map")) {
      WriteBytes(dir / "out.map", "planted");
      planted = true;
    } else if (planted && !removed) {
      removed = fs::remove(dir / "out.map");
    }
  };
  const ProgramRun run = Run(" in.map out.map", setup);
  ASSERT_TRUE(planted) << "the name was never empty at a stop";
  ASSERT_TRUE(removed) << "no call named the output after the failed rename";
  ExpectRun(run, ReportText(128) + Lines({"Error creating file: out.map"}), 1);
  EXPECT_EQ(ReadBytes(dir / "out.map"), "old");
  EXPECT_EQ(ListFolder(dir), (std::vector<std::string>{"in.map", "out.map"}));
}

// Plain paths (no "\\?\") of 1,000 to 3,900 characters: the output is made,
// then replaced, then read as an input, and a missing folder on such a path is
// named in the message.
TEST_F(WindowsReplaceTest, LongPlainPathsConvertAndAMissingFolderIsNamed) {
  const std::wstring prefix = L"\\\\?\\";
  for (const std::size_t length : {1000u, 2000u, 3900u}) {
    SCOPED_TRACE(length);
    LongPathRemoval deep;
    std::wstring folder = prefix + dir.wstring();
    const std::size_t tail = std::wstring(L"\\out.map").size();
    while (folder.size() - prefix.size() + tail < length) {
      const std::size_t left = length - (folder.size() - prefix.size() + tail) - 1;
      folder += L"\\" + std::wstring(std::min<std::size_t>(left == 0 ? 1 : left, 200), L'd');
      ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr)) << GetLastError();
      deep.folders.push_back(folder);
    }
    deep.file = folder + L"\\out.map";
    const std::string plain = fs::path(deep.file.substr(prefix.size())).u8string();
    EXPECT_EQ(plain.size(), length);
    for (const char* how : {"made", "replaced"}) {
      SCOPED_TRACE(how);
      ExpectRun(Run(" in.map \"" + plain + "\""), ReportText(128), 0);
      EXPECT_EQ(ReadBytes(deep.file), Expanded());
    }
    EXPECT_EQ(ListFolder(deep.folders.back()), std::vector<std::string>{"out.map"});
    // Read back as an input by its plain path too.
    ExpectRun(Run(" \"" + plain + "\" back.map"), ReportText(256), 0);
    fs::remove(dir / "back.map");
    const std::string missing =
        fs::path(folder.substr(prefix.size()) + L"\\missing\\out.map").u8string();
    ExpectFailed(Run(" in.map \"" + missing + "\""), "Error creating file: " + missing);
  }
}

// The major version of the Wine the tests run under; 0 on Windows.
int GetWineMajorVersion() {
  using GetVersion = const char* (*)();
  const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  const FARPROC found = ntdll ? GetProcAddress(ntdll, "wine_get_version") : nullptr;
  // Through void (*)(), which every function pointer may be cast to and back.
  const auto get = reinterpret_cast<GetVersion>(reinterpret_cast<void (*)()>(found));
  return get ? std::atoi(get()) : 0;
}

// Under Wine a Unix symbolic link opens the file it leads to, which the
// run's handle then names: such an output, to a file in another folder, or
// in the same folder under a name that differs only in letters' case or in
// a trailing dot, or to a device (a node of /dev/null's numbers made here),
// is refused before anything is written, the link and its target as they
// were. The same in a folder that takes no new file (immutable), where the
// map of an old output of its own is written in place instead, emptied
// first.
TEST_F(WindowsReplaceTest, AUnixLinkAsOutputIsNeverWrittenThroughOrMoved) {
  const std::string host = GetHostName(dir);
  if (host.empty()) GTEST_SKIP() << "Unix links are made on Wine's host";
  fs::create_directory(dir / "other");
  fs::create_directory(dir / "fixed");
  WriteBytes(dir / "other" / "target", "target");
  WriteBytes(dir / "other" / "same.map", "same");
  WriteBytes(dir / "CASE.MAP", "case");
  WriteBytes(dir / "dots.map", "dots");
  WriteBytes(dir / "fixed" / "out.map", Bytes(Expanded().size() + 1000, 'o'));
  ASSERT_TRUE(RunHostScript("cd '" + host +
                                "' && ln -s other/target link.map && ln -s other/same.map "
                                "same.map && ln -s CASE.MAP case.map && ln -s dots.map dots.map. "
                                "&& mknod other/null c 1 3 && ln -s other/null device.map && ln -s "
                                "../other/target fixed/link.map && chattr +i fixed",
                            dir));
  // Removed on the host too: Wine's delete of a link's name deletes the
  // file it leads to.
  struct Unfix {
    fs::path dir;
    ~Unfix() {
      RunHostScript("cd '" + GetHostName(dir) +
                        "' && chattr -i fixed; rm -f link.map same.map case.map dots.map. "
                        "device.map other/null fixed/link.map",
                    dir);
    }
  } unfix{dir};
  const std::vector<std::string> names = {"CASE.MAP",  "case.map", "device.map", "dots.map",
                                          "dots.map.", "fixed",    "in.map",     "link.map",
                                          "other",     "same.map"};
  // The third: a link to a file of its own name in another folder.
  std::vector<std::string> outputs = {"link.map", "fixed\\link.map", "same.map", "case.map",
                                      "\\\\?\\" + (dir / "dots.map.").u8string()};
  // Wine 10 hands the program a handle for a link to a device node that its
  // checks take for the name's own device, and the run writes through it: a
  // fault still open there, held here under Wine 8.
  if (GetWineMajorVersion() == 8) outputs.push_back("device.map");
  for (const std::string& output : outputs) {
    SCOPED_TRACE(output);
    ExpectFailed(Run(" in.map \"" + output + "\""), "Error creating file: " + output);
    EXPECT_EQ(ReadBytes(dir / "other" / "target"), "target");
    EXPECT_EQ(ReadBytes(dir / "other" / "same.map"), "same");
    EXPECT_EQ(ReadBytes(dir / "CASE.MAP"), "case");
    EXPECT_EQ(ReadBytes(dir / "dots.map"), "dots");
    EXPECT_EQ(ListFolder(dir / "other"), (std::vector<std::string>{"null", "same.map", "target"}));
    EXPECT_EQ(ListFolder(dir), names);
    EXPECT_EQ(ListFolder(dir / "fixed"), (std::vector<std::string>{"link.map", "out.map"}));
  }
  ExpectRun(Run(" in.map fixed\\out.map"), ReportText(128), 0);
  EXPECT_EQ(ReadBytes(dir / "fixed" / "out.map"), Expanded());
  EXPECT_EQ(ListFolder(dir / "fixed"), (std::vector<std::string>{"link.map", "out.map"}));
}

// Under Wine, a folder that takes new files but lets none be renamed or
// deleted (append-only): the new file beside the old output could never
// take its name, which the run finds when it makes it, before the report
// lines; it writes the old output in place instead, emptied first. Nothing
// of the map is left beside it: at most the one empty name that such a
// folder keeps.
TEST_F(WindowsReplaceTest, AFolderThatLetsNoFileBeRenamedGetsTheMapInPlace) {
  const std::string host = GetHostName(dir);
  if (host.empty()) GTEST_SKIP() << "the append-only folder is made on Wine's host";
  const fs::path folder = dir / "append";
  fs::create_directory(folder);
  WriteBytes(folder / "out.map", Bytes(Expanded().size() + 1000, 'o'));
  ASSERT_TRUE(RunHostScript("cd '" + host + "' && chattr +a append", dir));
  struct Unfix {
    fs::path dir;
    ~Unfix() { RunHostScript("cd '" + GetHostName(dir) + "' && chattr -a append", dir); }
  } unfix{dir};
  ExpectRun(Run(" in.map append\\out.map"), ReportText(128), 0);
  EXPECT_EQ(ReadBytes(folder / "out.map"), Expanded());
  std::vector<std::string> left = ListFolder(folder);
  left.erase(std::remove(left.begin(), left.end(), "out.map"), left.end());
  EXPECT_LE(left.size(), 1u);
  for (const std::string& name : left) {
    EXPECT_TRUE(std::regex_match(name, AsideName)) << name;
    EXPECT_EQ(ReadBytes(folder / fs::u8path(name)), "") << name;
  }
}

}  // namespace
