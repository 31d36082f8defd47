// ReplaceFileHeld and PlaceNewFile over POSIX: what an existing old output is
// decides what becomes of it, and nothing leaves the output's name before the
// whole new map is written into a file beside it, nor unless what leaves is
// the very file this run holds or saw there. The rooms of Replace-posix.h take
// the steps; this file chooses among them.
//
// - No old file: the output is created exclusively under its name, locked,
//   and found to be what the name leads to; once written, it must still have
//   a name (as must an old file written in place): a run whose file another
//   program deleted or replaced meanwhile fails.
// - A regular file is held first: looked at through a path descriptor
//   (O_PATH) and opened through that descriptor, never the name again, so
//   that a FIFO put under the name meanwhile is never opened; opened without
//   waiting (a lease makes it count as held at once), flocked, free of other
//   record locks and still under its name. It stays held, under its name,
//   while the map is written into the new file beside it
//   (ReplaceAside-posix.cpp). Once the map is written and flushed, the new
//   file takes the name (ReplaceSwap-posix.cpp, or ReplaceMove-posix.cpp
//   where names cannot be swapped) and the old file goes; should that be
//   refused, the new file goes and the old output stays as it was.
// - Where the file system renames nothing (some FUSE file systems), an old
//   file is refused: it would have to leave its name before the new file
//   could take it.
// - Where the new file cannot be made beside the old one (EACCES), the folder
//   keeps the old file (sticky), or nothing can leave the folder (append-only),
//   the old file is written in place (ReplaceInPlace-posix.cpp).
// - A symbolic link cannot be locked: its target is looked at through a path
//   descriptor, and only a regular file is opened to see whether it is held,
//   through that descriptor (/proc/self/fd); without /proc the link is
//   refused. The new file is then swapped with the link once written, and the
//   link that was seen is deleted. Where names cannot be swapped, and in the
//   portable build, which never looks behind the link, it is refused.
// - A device or a FIFO is looked at through a path descriptor and opened
//   through it, then written and kept.

#include "Replace-posix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "HeldFiles.h"
#include "Platform-posix.h"
#include "Platform.h"
#include "SystemCalls-posix.h"

namespace {

// The held old file emptied and written in place, or closed.
Step ReplaceInPlace(Replacement& replacement, int old, int access) {
  const Step step = TakeInPlace(replacement.output, old, access, replacement.made.status);
  if (step != Step::Done) {
    systemCalls.close(old);
    return step;
  }
  replacement.made.descriptor = old;
  replacement.way = Way::Written;
  return Step::Done;
}

// An old regular file: held, then kept under its name beside the new file as
// the head of this file says.
Step ReplaceRegularFile(Replacement& replacement, const struct stat& named,
                        std::optional<SignalsHeld>& signalsHeld) {
  const OutputName& output = replacement.output;
  int access = O_RDWR;
  const int old = OpenThroughPath(output, named, OldOpenFlags, &access);
  if (old == -1) return Step::Failed;
  struct stat held;
  if (systemCalls.fstat(old, &held) != 0 || !S_ISREG(held.st_mode) || TestHeld(held) ||
      !LockWhole(old) || TestRecordLocked(old) || !TestNameLeadsTo(output, output.name, held)) {
    systemCalls.close(old);
    return Step::Taken;
  }
  // Refused now, not once the whole map is written.
  if (TestFileFixed(old)) {
    systemCalls.close(old);
    return Step::NotPermitted;
  }
  if (TestFolderAppendOnly(output) || TestFolderKeepsFile(output, held))
    return ReplaceInPlace(replacement, old, access);
  signalsHeld.emplace();
  const Step made = CreateAside(output, replacement.made);
  if (made == Step::NotPermitted) return ReplaceInPlace(replacement, old, access);
  if (made != Step::Done) {
    systemCalls.close(old);
    return made;
  }
  // A named new file finds now how it can take the name, should names not
  // swap. Where this file system renames nothing, the new file could never
  // take the name without the old file leaving it first: refused.
  // Where nothing may leave the folder, the one empty aside name stays and
  // the old file is written in place.
  if (!replacement.made.aside.empty()) {
    const Step found = FindMove(output, replacement.made, replacement.move);
    if (found == Step::NotPermitted) {
      systemCalls.close(replacement.made.descriptor);
      replacement.made = MadeFile{};
      return ReplaceInPlace(replacement, old, access);
    }
    if (found != Step::Done) {
      DropAside(output, replacement.made);
      systemCalls.close(old);
      return Step::NotSupported;
    }
  }
  replacement.way = Way::Swap;
  replacement.old = old;
  replacement.leaving = held;
  return Step::Done;
}

// A link: the new file is made beside it, to be swapped with it once written.
Step ReplaceLink(Replacement& replacement, const struct stat& link,
                 std::optional<SignalsHeld>& signalsHeld) {
  const OutputName& output = replacement.output;
  if (TestFolderAppendOnly(output) || !TestLinkReplaceable(output)) return Step::Failed;
  signalsHeld.emplace();
  const Step made = CreateAside(output, replacement.made);
  if (made != Step::Done) return made;
  // Where this file system cannot swap names, the link never could be; that
  // is found with a named new file now, with an unnamed one only at the swap.
  // A link put under the name meanwhile is not the one seen.
  const bool swaps =
      replacement.made.aside.empty() || TestSwapping(output, replacement.made) == Step::Done;
  if (!swaps || !TestNameLeadsTo(output, output.name, link)) {
    DropAside(output, replacement.made);
    return Step::Failed;
  }
  replacement.way = Way::SwapLink;
  replacement.leaving = link;
  return Step::Done;
}

// A device or a FIFO is written and kept. A FIFO is opened for writing only,
// and only while a reader is there: opened for reading too, the program would
// itself be its reader and the map would vanish unread.
Step OpenDeviceOrFifo(Replacement& replacement, const struct stat& named) {
  const int flags = S_ISFIFO(named.st_mode)  ? O_WRONLY | O_NONBLOCK
                    : S_ISBLK(named.st_mode) ? O_RDWR | ExclusiveDeviceFlag
                                             : O_RDWR;
  const int descriptor =
      OpenThroughPath(replacement.output, named, flags | O_CLOEXEC | O_NOCTTY, nullptr);
  if (descriptor == -1) return Step::Failed;
  struct stat& status = replacement.made.status;
  // What was opened must be what was looked at: not a file put in its place
  // meanwhile.
  bool usable = systemCalls.fstat(descriptor, &status) == 0 && TestSameIdentity(status, named) &&
                (status.st_mode & S_IFMT) == (named.st_mode & S_IFMT) &&
                !TestHeld(status, descriptor);
  if (usable && TestHoldable(status)) usable = LockDescriptor(descriptor, F_WRLCK);
  // The writes to a FIFO wait for the reader from here on.
  if (usable && S_ISFIFO(status.st_mode)) usable = systemCalls.fcntl(descriptor, F_SETFL, 0) == 0;
  if (!usable) {
    systemCalls.close(descriptor);
    return Step::Failed;
  }
  replacement.made.descriptor = descriptor;
  replacement.way = Way::Written;
  return Step::Done;
}

// What an existing old output is decides what becomes of it. A file this
// process holds, such as the input or the file of the standard output, is
// refused before it is opened, whatever its kind.
Step ChooseReplacement(Replacement& replacement) {
  const OutputName& output = replacement.output;
  struct stat named;
  if (systemCalls.fstatat(output.directory, output.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) !=
      0) {
    if (errno != ENOENT) return Step::Failed;
    replacement.way = Way::Written;
    return CreateUnderName(output, replacement.made);
  }
  if (S_ISDIR(named.st_mode) || TestHeld(named)) return Step::Taken;
  if (!S_ISREG(named.st_mode) && !S_ISLNK(named.st_mode))
    return OpenDeviceOrFifo(replacement, named);
  // A new file made under an aside name is kept, with the handler that drops
  // it, before a signal can end the run: the signals wait from the making of
  // the new file on. What comes before (the open of the old file, the look at
  // a link's target) may itself wait long on a network file system, and so
  // may a device's open (a serial line's, for its carrier): those are not
  // held.
  std::optional<SignalsHeld> signalsHeld;
  const Step step = S_ISREG(named.st_mode) ? ReplaceRegularFile(replacement, named, signalsHeld)
                                           : ReplaceLink(replacement, named, signalsHeld);
  if (step == Step::Done && replacement.way != Way::Written) KeepPending(replacement);
  return step;
}

// True once all that was written has reached the file: the close of a second
// descriptor of it runs the file system's flush, where network and FUSE file
// systems report failed writes, and leaves the first for the name steps.
bool FlushFile(int descriptor) {
  const int second = systemCalls.dup(descriptor);
  return second != -1 && systemCalls.close(second) == 0;
}

// False when the file written under the output's name (no old file, or one
// written in place) has no name left: another program deleted it, or renamed
// its own file over it, while the map was written, which is then in no file.
// A device or a FIFO has taken the map whatever became of its name.
bool TestWrittenFileNamed(int descriptor) {
  struct stat status;
  return systemCalls.fstat(descriptor, &status) == 0 &&
         (!S_ISREG(status.st_mode) || status.st_nlink != 0);
}

// The name steps of a new file made beside the old output.
Placement PlaceBeside(Replacement& replacement) {
  const OutputName& output = replacement.output;
  MadeFile& made = replacement.made;
  if (replacement.writeFailed || !FlushFile(made.descriptor)) return Placement::WriteFailed;
  if (NameAside(output, made) != Step::Done) return Placement::NameRefused;
  Step step = SwapIntoName(output, made, replacement.leaving);
  if (step == Step::NotSupported && replacement.way == Way::Swap) {
    if (replacement.move == Move::None) FindMove(output, made, replacement.move);
    step = MoveIntoName(output, made, replacement.leaving, replacement.move);
  }
  return step == Step::Done ? Placement::Placed : Placement::NameRefused;
}

// Closes the files of the replacement, the old one last: closing a large old
// file that has no name any more may take seconds.
void CloseReplacement(Replacement& replacement) {
  ForgetHeld(replacement.made.descriptor);
  DropAside(replacement.output, replacement.made);
  if (replacement.old != -1) systemCalls.close(replacement.old);
  CloseOutputName(replacement.output);
  ForgetPending();
}

}  // namespace

FileHandle ReplaceFileHeld(const std::string& path) {
  Replacement replacement;
  if (!OpenOutputName(path, replacement.output)) return InvalidFileHandle;
  if (ChooseReplacement(replacement) != Step::Done) {
    CloseOutputName(replacement.output);
    return InvalidFileHandle;
  }
  const int descriptor = replacement.made.descriptor;
  RecordHeld(descriptor, replacement.made.status);
  // A replacement beside the old file is kept already.
  if (replacement.way == Way::Written) CloseOutputName(replacement.output);
  return descriptor;
}

Placement PlaceNewFile(FileHandle file) {
  const int descriptor = ToDescriptor(file);
  Replacement* replacement = FindPending(descriptor);
  if (replacement == nullptr) {
    const bool flushed = FlushFile(descriptor);
    const bool named = TestWrittenFileNamed(descriptor);
    ForgetHeld(descriptor);
    const bool closed = systemCalls.close(descriptor) == 0;
    if (!flushed || !closed) return Placement::WriteFailed;
    return named ? Placement::Placed : Placement::NameRefused;
  }
  const SignalsHeld held;
  const Placement placement = PlaceBeside(*replacement);
  CloseReplacement(*replacement);
  return placement;
}

bool DropPendingNewFile(int descriptor) {
  Replacement* replacement = FindPending(descriptor);
  if (replacement == nullptr) return false;
  const SignalsHeld held;
  CloseReplacement(*replacement);
  return true;
}

void NoteFailedWrite(int descriptor) {
  Replacement* replacement = FindPending(descriptor);
  if (replacement != nullptr) replacement->writeFailed = true;
}

void PlacePendingAtExit() {
  const Replacement* replacement = GetPending();
  if (replacement == nullptr) return;
  const int descriptor = replacement->made.descriptor;
  if (replacement->writeFailed) {
    DropPendingNewFile(descriptor);
  } else {
    PlaceNewFile(descriptor);
  }
}
