#pragma once

// Inside the POSIX platform layer only: the rooms of the replace step of an
// old output, each of one job, answering with what happened. Replace-posix.cpp
// chooses by the kind of old file and holds the replacement between
// ReplaceFileHeld and PlaceNewFile; ReplaceFolder-posix.cpp looks at the
// output's folder and its names; ReplaceAside-posix.cpp makes, names and drops
// the new file beside the old one; ReplaceSwap-posix.cpp swaps the names;
// ReplaceMove-posix.cpp moves them one by one where they cannot be swapped;
// ReplaceLook-posix.cpp looks at and opens what is under the name;
// ReplaceInPlace-posix.cpp writes the old file itself; PendingFile-posix.cpp
// keeps the replacement until its new file is placed.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <string>

// renameat2's flags, the same numbers on every Linux; the portable build's
// renameat2 answers ENOSYS to any.
constexpr unsigned int RenameNoReplaceFlag = 1;
constexpr unsigned int RenameExchangeFlag = 2;

// The path under /proc through which a descriptor's file is reached again.
std::string GetSelfPath(int descriptor);

// What a step came to.
enum class Step {
  Done,
  Taken,         // another program holds the file or the name
  NotPermitted,  // the folder or the file does not allow it
  NotSupported,  // this file system or this system has no such call
  Failed,
};

// The output's name and its folder. Where the steps go by path, the directory
// is AT_FDCWD, the name the whole path, and the folder part the path up to its
// last slash.
struct OutputName {
  int directory = -1;
  std::string folder;  // put before a name made beside the output's
  std::string name;
};

// ReplaceFolder-posix.cpp
// The output's folder, opened once, and its name there; false on failure.
bool OpenOutputName(const std::string& path, OutputName& output);
void CloseOutputName(OutputName& output);
// True when the name in the folder, not following links, leads to this very
// file.
bool TestNameLeadsTo(const OutputName& output, const std::string& name, const struct stat& status);
// True when the folder is append-only (chattr +a): nothing leaves it, so an
// aside name made there could never be removed again. False where that cannot
// be known.
bool TestFolderAppendOnly(const OutputName& output);
// True when the file can be neither renamed nor written in place, as it is
// append-only or immutable (chattr +a, +i). False where that cannot be known.
bool TestFileFixed(int descriptor);
// True where the folder's file system may give each name an inode number of
// its own and count one link whatever the file has (FUSE file systems, most
// of which do: sshfs); false where that cannot be known.
bool TestNumbersPerName(const OutputName& output);
// True when the folder is sticky and keeps this old file from being renamed
// or deleted by this run: neither it nor the folder is the run's own, and the
// run is not root.
bool TestFolderKeepsFile(const OutputName& output, const struct stat& old);

// A file this run made, held: the new file.
struct MadeFile {
  int descriptor = -1;
  struct stat status {};
  std::string aside;  // its aside name; empty while it has none
};

// ReplaceAside-posix.cpp
// The aside name's prefix; random letters of AsideLetters follow it.
extern const char AsidePrefix[];
extern const char AsideLetters[];
constexpr int AsideRandomLetters = 12;
// A fresh aside name beside the output's; false when no random bytes came.
bool MakeAsideName(const OutputName& output, std::string& aside);
// The new file of an output that has no old file: created exclusively under
// the output's name, so that a name another program plants meanwhile is
// refused and never written through, then held.
Step CreateUnderName(const OutputName& output, MadeFile& made);
// The new file made beside the output and held: on Linux an unnamed file
// (O_TMPFILE) where the file system has them and /proc can give it a name,
// else under a fresh aside name. NotPermitted: the folder takes no new file.
Step CreateAside(const OutputName& output, MadeFile& made);
// Gives an unnamed new file its aside name; Done at once for a named one.
Step NameAside(const OutputName& output, MadeFile& made);
// Deletes the aside name while it still leads to the new file, and closes it.
void DropAside(const OutputName& output, MadeFile& made);

// ReplaceSwap-posix.cpp
// Swaps the aside name and the output's in one step. Done only when what then
// sits under the aside name is what left (the held old file, the link seen)
// and under the output's name the new file; the aside name, now the old
// file's, is then deleted. Anything else is swapped back: Failed.
Step SwapIntoName(const OutputName& output, MadeFile& made, const struct stat& leaving);
// Whether this file system swaps names, found by swapping the named new file
// with a second one made for the purpose: NotSupported where it cannot.
Step TestSwapping(const OutputName& output, MadeFile& made);

// ReplaceMove-posix.cpp
// How a file can take a free name: replacing nothing (a rename that replaces
// nothing, else a link and an unlink), else by a plain rename; None where the
// file system renames nothing.
enum class Move { NoReplace, Link, Replacing, None };
// Finds the move by making it with the named new file, from its aside name to
// another (made.aside then names that). NotPermitted where nothing may leave
// the folder (the aside name then stays); NotSupported where the file system
// renames nothing.
Step FindMove(const OutputName& output, MadeFile& made, Move& move);
// Where names cannot be swapped: the old file renamed aside, then the new file
// renamed into the freed name, then the old file's aside name deleted; should
// the new file not take the name, the old one goes back. NotSupported for
// Move::None: the old file then never leaves.
Step MoveIntoName(const OutputName& output, MadeFile& made, const struct stat& leaving, Move move);

// ReplaceLook-posix.cpp
// How an old file or device is opened: without waiting, never a terminal.
constexpr int OldOpenFlags = O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
// The file under the output's name, looked at through a path descriptor and
// opened through it with these flags when it is the file seen there (same
// identity and kind): -1 otherwise. Given access, with the widest access
// permitted (read-write, else read, else write), returned there.
int OpenThroughPath(const OutputName& output, const struct stat& seen, int flags, int* access);
// True when the link under the output's name may be replaced: it leads
// nowhere, or to a regular file that neither this process nor another holds.
bool TestLinkReplaceable(const OutputName& output);

// ReplaceInPlace-posix.cpp
// The held old file emptied to be written in place. access is what it was
// opened for (O_RDWR, O_RDONLY, O_WRONLY).
Step TakeInPlace(const OutputName& output, int old, int access, struct stat& status);

// What ReplaceFileHeld made of the output, kept by the layer until the new
// file is placed or dropped.
enum class Way {
  Written,   // the new file is under the output's name already (no old file,
             // written in place, a device or a FIFO): placed by its close
  Swap,      // beside the held old file, which it replaces
  SwapLink,  // beside the symbolic link seen, which it replaces
};

struct Replacement {
  OutputName output;
  Way way = Way::Written;
  MadeFile made;
  int old = -1;            // the held old file of Way::Swap
  struct stat leaving {};  // the old file or the link seen
  Move move = Move::None;  // found while the new file was named; else at its placing
  bool writeFailed = false;
};

// PendingFile-posix.cpp: the one replacement between ReplaceFileHeld and its
// placement. Kept, a new file under an aside name is removed should SIGINT,
// SIGTERM or SIGHUP end the run (where they were not ignored).
void KeepPending(const Replacement& replacement);
// The replacement of this new file, or nullptr.
Replacement* FindPending(int descriptor);
// The one kept, or nullptr.
Replacement* GetPending();
// Forgets it, once its files are closed.
void ForgetPending();
// Keeps SIGINT, SIGTERM and SIGHUP waiting while it stands, so that the name
// steps are never cut off midway.
class SignalsHeld {
 public:
  SignalsHeld();
  ~SignalsHeld();
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t saved_;
};
