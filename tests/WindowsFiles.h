#pragma once

// Windows only: the files of a test as Windows and, under Wine, the host
// show them.

#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

// The names in the folder, in UTF-8, sorted.
std::vector<std::string> ListFolder(const fs::path& folder);

// Removes the file when it goes out of scope, whether the test failed or not.
struct FileRemoval {
  fs::path path;
  ~FileRemoval();
};

// Removes a file and the folders it is in, made one inside the other and
// named in the "\\?\" form, when it goes out of scope: the test directory's
// removal cannot reach so deep.
struct LongPathRemoval {
  std::vector<std::wstring> folders;
  std::wstring file;
  ~LongPathRemoval();
};

// Under Wine: the host's name of a file, empty elsewhere.
std::string GetHostName(const fs::path& path);

// Under Wine: runs the script with the host's sh, in the background when
// asked, else to its end (up to 20 seconds). Wine starts a host program
// without a handle to wait on, so the end is told by a file the script
// makes last, in the folder given. False where it did not end or there is no
// host (on Windows).
bool RunHostScript(const std::string& script, const fs::path& folder, bool background = false);
