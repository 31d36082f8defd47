// The swap of the new file's aside name with the output's name in one step
// (RENAME_EXCHANGE), its checks and the swap back. What leaves the output's
// name must be what this run holds or saw there (the old file, the link), and
// what comes into it the run's new file: a file another program renamed over
// either name before the swap is never deleted, and goes back under its name.

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <utility>

#include "Replace-posix.h"
#include "SystemCalls-posix.h"

namespace {

Step TellRenameFailure(int error) {
  if (error == EINVAL || error == ENOSYS) return Step::NotSupported;
  if (error == EPERM || error == EACCES) return Step::NotPermitted;
  return Step::Failed;
}

// After a swap that brought something other than what was seen out of the
// name, or something other than the new file into it: swapped back. Should
// that fail, the run's file leaves the name so that the other goes back under
// it with a rename that replaces nothing; failing that, the other file stays
// under the aside name.
void SwapBack(const OutputName& output, const MadeFile& made) {
  const int directory = output.directory;
  const char* name = output.name.c_str();
  if (systemCalls.renameat2(directory, made.aside.c_str(), directory, name, RenameExchangeFlag) ==
      0)
    return;
  if (TestNameLeadsTo(output, output.name, made.status) &&
      systemCalls.unlinkat(directory, name, 0) == 0)
    systemCalls.renameat2(directory, made.aside.c_str(), directory, name, RenameNoReplaceFlag);
}

}  // namespace

Step SwapIntoName(const OutputName& output, MadeFile& made, const struct stat& leaving) {
  const int directory = output.directory;
  if (systemCalls.renameat2(directory, made.aside.c_str(), directory, output.name.c_str(),
                            RenameExchangeFlag) != 0)
    return TellRenameFailure(errno);
  if (TestNameLeadsTo(output, made.aside, leaving) &&
      TestNameLeadsTo(output, output.name, made.status)) {
    systemCalls.unlinkat(directory, made.aside.c_str(), 0);
    made.aside.clear();
    return Step::Done;
  }
  SwapBack(output, made);
  return Step::Failed;
}

Step TestSwapping(const OutputName& output, MadeFile& made) {
  MadeFile other;
  if (CreateAside(output, other) != Step::Done) return Step::Failed;
  // Both files are this run's and empty: after the swap the new file is under
  // the other's aside name, and the other's goes.
  Step step = Step::Done;
  const int directory = output.directory;
  if (systemCalls.renameat2(directory, made.aside.c_str(), directory, other.aside.c_str(),
                            RenameExchangeFlag) != 0) {
    step = TellRenameFailure(errno);
  } else {
    std::swap(made.aside, other.aside);
  }
  DropAside(output, other);
  return step;
}
