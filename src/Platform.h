#pragma once

// The few operating-system services the program uses. Each platform has its
// own source files, which the build chooses: Platform-posix.cpp and
// Platform-win32.cpp, each with its replace step of the output in
// Replace-posix.cpp and Replace-win32.cpp and what the two share in
// Platform-posix.h and Platform-win32.h, and Platform-web.cpp (the page, on
// emscripten's in-memory files; it shares the held-file record HeldFiles.cpp
// with the POSIX one); nothing else in the program includes a system header
// of a platform.

#include <cstdint>
#include <string>
#include <vector>

// An open file: a descriptor on POSIX, a HANDLE on Windows.
using FileHandle = std::intptr_t;
constexpr FileHandle InvalidFileHandle = -1;

// Names and console text are bytes as the program holds them: on Windows
// WTF-8 (Wtf8.h), which the Windows layer converts to and from UTF-16.

// Called first thing from main with what the C runtime handed over.
void StartPlatform(int argc, char** argv);

// Opens an existing file for reading, held until it is closed: on Windows no
// other open, create, replace or delete of it succeeds; on POSIX other runs
// and programs that lock files are kept off it. A file held elsewhere is
// refused. InvalidFileHandle on failure.
FileHandle OpenFileHeld(const std::string& path);

// Makes the new file of an output of this name, afresh (empty), for reading
// and writing, held like OpenFileHeld. An old file of that name stays under
// it, held, until the new file takes the name in PlaceNewFile or when the run
// ends (ExitProgram): the map is written beside it first. Everything that can
// be known before the map is written is checked here; an old file that is
// held (here or elsewhere), or whose holder cannot be known, is refused and
// left as it was. The layer keeps the record of this one new file until it
// is placed or dropped; on failure it leaves nothing locked and nothing new
// behind. Of two calls at once on one
// name, in any processes, at most one gets to place its file. Each
// platform's rules for old files of each kind stand beside its code.
// InvalidFileHandle on failure.
FileHandle ReplaceFileHeld(const std::string& path);

// What became of a new file that PlaceNewFile was given.
enum class Placement {
  Placed,       // under the output's name, whole; the old file is gone
  WriteFailed,  // what was written did not all reach it: dropped, the old file kept
  NameRefused,  // the name could not be given: dropped, the old file kept
};

// Ends the writing of a file of ReplaceFileHeld: once all that was written
// has reached the file (the system reported no failure on flushing it), it
// takes the output's name, the old file goes, and the file is closed. On
// Windows the renames go through the file's handle, so a failure that shows
// only when it is closed comes after them, and Windows reports none for a
// local file.
Placement PlaceNewFile(FileHandle file);

// One request each; the result is the number of bytes that moved, 0 on failure.
std::uint32_t ReadFileBytes(FileHandle file, void* buffer, std::uint32_t count);
std::uint32_t WriteFileBytes(FileHandle file, const void* buffer, std::uint32_t count);

// False when the system reports a failure on closing. Some file systems (a
// network one with a quota) report a failed write only then. A new file of
// ReplaceFileHeld closed here instead of placed is dropped.
bool CloseFile(FileHandle file);

// Writes the text and CR LF to standard output; raises IoError when that fails.
void WriteConsoleLine(const std::string& text);

// Writes the last-resort report to standard error; failures are ignored.
void WriteErrorOutput(const std::string& text);

// The arguments after the program's own name.
std::vector<std::string> GetArguments();

// The file-name part of the running program file's full path.
std::string GetProgramName();

// Ends the run. A new file of ReplaceFileHeld that was not placed yet takes
// its output's name first, unless a write to it failed. A run ended by
// SIGINT, SIGTERM or SIGHUP on POSIX drops it instead, and one killed
// outright keeps the old output whole and leaves at most the new file beside
// it (on Windows, killed while it writes, not even that: the system deletes
// a new file not placed).
[[noreturn]] void ExitProgram(int exitCode);
