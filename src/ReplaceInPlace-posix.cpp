// Writing the old file in place: where the folder takes no new file (EACCES),
// keeps the old file from leaving its name (a sticky folder), or lets nothing
// leave it (an append-only one, where no aside name could be removed). The
// old file is emptied before the map is written, so a failure there still
// costs it; and only while it has no other name, since emptying it would empty
// its other names too: a file with a second name is refused, and so is every
// file where the folder's file system may give each name its own inode
// number, whose link count cannot then be trusted.

#include <fcntl.h>
#include <sys/stat.h>

#include "Platform-posix.h"
#include "Replace-posix.h"
#include "SystemCalls-posix.h"

Step TakeInPlace(const OutputName& output, int old, int access, struct stat& status) {
  if (access != O_RDWR) return Step::NotPermitted;
  if (systemCalls.fstat(old, &status) != 0) return Step::Failed;
  if (status.st_nlink != 1 || TestNumbersPerName(output)) return Step::NotPermitted;
  // Nothing another program put under the name meanwhile is taken for it.
  if (!LockRecords(old, F_WRLCK) || !TestNameLeadsTo(output, output.name, status))
    return Step::Taken;
  if (systemCalls.ftruncate(old, 0) != 0 || systemCalls.fcntl(old, F_SETFL, 0) != 0)
    return Step::Failed;
  return Step::Done;
}
