// Where the file system cannot swap names (NFS, most FUSE file systems), and
// in the portable build: the names are moved one at a time, each move
// replacing nothing where the file system allows (RENAME_NOREPLACE, else a
// link and an unlink; else a plain rename, which would replace a name
// planted meanwhile), so that the old output never leaves its name before
// the new file is whole, and is put back should the new file not take the
// name. The old file first goes to a second aside name while the output's
// name still leads to it; the new file then takes the freed name; only then
// is the old file's aside name deleted, while it still leads to the held old
// file. A file another program puts under a name meanwhile is never
// replaced; what such a file can still meet is told in doc/CHOICES.md.

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "Replace-posix.h"
#include "SystemCalls-posix.h"

namespace {

// Moves the file from one name to another free one. With a link, the first
// name is deleted only while it still leads to the file.
Step Relocate(const OutputName& output, const std::string& from, const std::string& to, Move move,
              const struct stat& file) {
  const int directory = output.directory;
  int moved = -1;
  if (move == Move::NoReplace) {
    moved =
        systemCalls.renameat2(directory, from.c_str(), directory, to.c_str(), RenameNoReplaceFlag);
  } else if (move == Move::Link) {
    moved = systemCalls.linkat(directory, from.c_str(), directory, to.c_str(), 0);
  } else if (move == Move::Replacing) {
    moved = systemCalls.renameat(directory, from.c_str(), directory, to.c_str());
  }
  if (moved != 0) {
    const int error = errno;
    return error == EEXIST                       ? Step::Taken
           : (error == EPERM || error == EACCES) ? Step::NotPermitted
                                                 : Step::Failed;
  }
  if (move == Move::Link && TestNameLeadsTo(output, from, file))
    systemCalls.unlinkat(directory, from.c_str(), 0);
  return Step::Done;
}

}  // namespace

Step FindMove(const OutputName& output, MadeFile& made, Move& move) {
  move = Move::None;
  std::string next;
  std::string linked;
  if (!MakeAsideName(output, next) || !MakeAsideName(output, linked)) return Step::Failed;
  const int directory = output.directory;
  if (systemCalls.renameat2(directory, made.aside.c_str(), directory, next.c_str(),
                            RenameNoReplaceFlag) == 0) {
    made.aside = next;
    move = Move::NoReplace;
    return Step::Done;
  }
  // A plain rename first: where it is not permitted on the run's own file,
  // nothing leaves this folder (append-only, which the portable build cannot
  // ask), and the aside name cannot go again either.
  if (systemCalls.renameat(directory, made.aside.c_str(), directory, next.c_str()) != 0) {
    const int error = errno;
    return error == EPERM || error == EACCES ? Step::NotPermitted : Step::NotSupported;
  }
  made.aside = next;
  move = Move::Replacing;
  // A file system that gives each name an inode number of its own (most FUSE
  // file systems: sshfs) shows the link under another number than the file:
  // no name would be known to lead to the file, so the link goes again and
  // the names move by renames, which keep the file's number.
  if (systemCalls.linkat(directory, next.c_str(), directory, linked.c_str(), 0) == 0) {
    if (TestNameLeadsTo(output, linked, made.status)) {
      systemCalls.unlinkat(directory, next.c_str(), 0);
      made.aside = linked;
      move = Move::Link;
    } else {
      systemCalls.unlinkat(directory, linked.c_str(), 0);
    }
  }
  return Step::Done;
}

Step MoveIntoName(const OutputName& output, MadeFile& made, const struct stat& leaving, Move move) {
  if (move == Move::None) return Step::NotSupported;
  std::string oldAside;
  if (!MakeAsideName(output, oldAside)) return Step::Failed;
  if (!TestNameLeadsTo(output, output.name, leaving)) return Step::Taken;
  // The old file may be another user's, which this run may rename but not
  // link (protected hard links): it then goes aside by a plain rename, over a
  // name only just drawn.
  Move oldMove = move;
  Step aside = Relocate(output, output.name, oldAside, oldMove, leaving);
  if (aside == Step::NotPermitted && move != Move::Replacing) {
    oldMove = Move::Replacing;
    aside = Relocate(output, output.name, oldAside, oldMove, leaving);
  }
  if (aside != Step::Done) return aside;
  if (!TestNameLeadsTo(output, oldAside, leaving)) {
    // Another program's file had come under the name: it goes back, or, had
    // it been linked and so kept its name, loses the second one.
    struct stat other;
    if (systemCalls.fstatat(output.directory, oldAside.c_str(), &other, AT_SYMLINK_NOFOLLOW) == 0) {
      if (TestNameLeadsTo(output, output.name, other)) {
        systemCalls.unlinkat(output.directory, oldAside.c_str(), 0);
      } else {
        Relocate(output, oldAside, output.name, oldMove, other);
      }
    }
    return Step::Taken;
  }
  const Step placed = Relocate(output, made.aside, output.name, move, made.status);
  if (placed == Step::Done && TestNameLeadsTo(output, output.name, made.status)) {
    made.aside.clear();
    if (TestNameLeadsTo(output, oldAside, leaving))
      systemCalls.unlinkat(output.directory, oldAside.c_str(), 0);
    return Step::Done;
  }
  // Moved in, the new file no longer holds the name: another program's file
  // came over it, which a plain rename back would replace. The old file stays
  // under its aside name.
  if (placed == Step::Done) {
    made.aside.clear();
    return Step::Taken;
  }
  // The old file goes back under its name, unless another program's file
  // came there meanwhile; then it stays under its aside name.
  Relocate(output, oldAside, output.name, oldMove == Move::Replacing ? move : oldMove, leaving);
  return placed;
}
