// The new file of an old output (PlaceNewFile): written whole beside the old
// file, which stays under its name and held the whole time, and only then
// given the name.
//
// - The new file is made with CREATE_NEW under a short random name of its own
//   (MakeAsideName) in the output's folder, so nothing already there is ever
//   opened, and shared with nobody: no other program reads it while it is
//   written. Right after it is made it is renamed once, to another aside
//   name: a folder that takes new files but lets none be renamed (under
//   Wine, a Linux append-only folder) could never give it the output's
//   name, which is so known before the map is written, and the old file is
//   written in place instead (the new file, empty, then stays where the
//   folder lets nothing go). Then it is marked for deletion, so that a run
//   that dies
//   (TerminateProcess, a crash) leaves no file of its own behind; the mark
//   is cleared just before the names move.
// - Placing it: the old file is renamed to another aside name through its own
//   handle, the new file renamed into the name without replacing, and the
//   old file marked for deletion through its handle. Whatever took the name
//   in between makes that rename fail: the old file is renamed back (or, if
//   the name is still taken, stays under its aside name), the new file is
//   deleted and the name refused. The old file's delete is marked only once
//   the new file has the name, so a refused placing never leaves one pending;
//   a holder of the old file's attributes keeps it, under its aside name,
//   until it closes it, while the new file is a file of its own and stays
//   whole.
// - The new file is the one file of the run waiting for its name: it is kept
//   here, from ReplaceFileHeld until it is placed or dropped. One that a
//   write failed to is dropped when it would be placed.

#define _CRT_RAND_S  // rand_s, from msvcrt.dll of every Windows from Vista on

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Platform-win32.h"

namespace {

// The aside name: AsideNamePrefix, eight upper-case hexadecimal digits, then
// AsideNameSuffix. Written digit by digit, so that no formatted printing of
// the C runtime is linked in for it.
constexpr const wchar_t* AsideNamePrefix = L"~gv";
constexpr const wchar_t* AsideNameSuffix = L".tmp";
constexpr int AsideNameDigits = 8;
// A random name is taken only where it was planted: a few tries suffice.
constexpr int AsideNameTries = 8;

// The new file waiting for its name, and the old output it replaces.
struct PendingFile {
  HANDLE file = INVALID_HANDLE_VALUE;
  HANDLE old = INVALID_HANDLE_VALUE;
  std::wstring name;    // the output's, in the "\\?\" form
  std::wstring folder;  // ending in '\'
  bool writeFailed = false;
};

PendingFile pending;

// The step told by the system's error, at the call that failed.
NameStep ToNameStep(DWORD error) {
  if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) return NameStep::Taken;
  return error == ERROR_ACCESS_DENIED ? NameStep::Denied : NameStep::Failed;
}

// A random name of the form ~gvXXXXXXXX.tmp, never a name already in use
// when it is chosen, only likely to be free.
std::wstring MakeAsideName() {
  // Without rand_s, the count of names drawn keeps the tries within one tick
  // of the clock apart.
  static unsigned int drawn = 0;
  ++drawn;
  unsigned int value = 0;
  if (rand_s(&value) != 0)
    value = (GetTickCount() ^ (GetCurrentProcessId() << 16)) + drawn * 0x9E3779B9u;
  std::wstring name = AsideNamePrefix;
  for (int shift = 4 * (AsideNameDigits - 1); shift >= 0; shift -= 4)
    name += L"0123456789ABCDEF"[(value >> shift) & 0xF];
  return name + AsideNameSuffix;
}

// Renames the file to an aside name in the folder, passing over taken ones.
NameStep RenameAside(HANDLE file, const std::wstring& folder) {
  NameStep step = NameStep::Taken;
  for (int attempt = 0; attempt < AsideNameTries && step == NameStep::Taken; ++attempt)
    step = RenameHeld(file, folder + MakeAsideName());
  return step;
}

void DeleteHeld(HANDLE file) {
  MarkForDeletion(file);
  CloseHandle(file);
}

// Takes the pending file out of its place, which is then empty.
PendingFile TakePendingFile() {
  PendingFile taken = pending;
  pending = PendingFile{};
  return taken;
}

// The names moved as the head comment says; false where the name was
// refused, the new file then dropped and the old one back where it can be.
bool MoveIntoName(const PendingFile& placed) {
  if (!MarkForDeletion(placed.file, false) ||
      RenameAside(placed.old, placed.folder) != NameStep::Done) {
    DeleteHeld(placed.file);
    return false;
  }
  if (RenameHeld(placed.file, placed.name) != NameStep::Done) {
    RenameHeld(placed.old, placed.name);
    DeleteHeld(placed.file);
    return false;
  }
  if (!MarkForDeletion(placed.old)) {
    // Both renames undone, in the reverse order, the new file to any free
    // aside name; should that fail, the new file keeps the name and the old
    // one its aside name.
    if (RenameAside(placed.file, placed.folder) == NameStep::Done) {
      RenameHeld(placed.old, placed.name);
      DeleteHeld(placed.file);
    } else {
      CloseHandle(placed.file);
    }
    return false;
  }
  return true;
}

}  // namespace

NameStep RenameHeld(HANDLE file, const std::wstring& target) {
  const std::size_t bytes = target.size() * sizeof(wchar_t);
  std::vector<unsigned char> buffer(offsetof(FILE_RENAME_INFO, FileName) + bytes + sizeof(wchar_t));
  auto* const information = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  information->ReplaceIfExists = FALSE;
  information->RootDirectory = nullptr;
  information->FileNameLength = static_cast<DWORD>(bytes);
  std::memcpy(information->FileName, target.c_str(), bytes + sizeof(wchar_t));
  if (SetFileInformationByHandle(file, FileRenameInfo, information,
                                 static_cast<DWORD>(buffer.size())))
    return NameStep::Done;
  return ToNameStep(GetLastError());
}

bool MarkForDeletion(HANDLE file, bool deleted) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = deleted ? TRUE : FALSE;
  return SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition) !=
         FALSE;
}

HANDLE CreateNewFileBeside(const OutputPath& output, HANDLE old, NameStep& step) {
  step = NameStep::Failed;
  if (pending.file != INVALID_HANDLE_VALUE) return INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < AsideNameTries; ++attempt) {
    const HANDLE file = CreateFileW((output.folder + MakeAsideName()).c_str(),
                                    GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      step = ToNameStep(GetLastError());
      if (step == NameStep::Taken) continue;
      return INVALID_HANDLE_VALUE;
    }
    // Renamed before it is marked, so that the answer is the folder's, not
    // one about a pending delete.
    step = RenameAside(file, output.folder);
    if (step != NameStep::Done) {
      DeleteHeld(file);
      return INVALID_HANDLE_VALUE;
    }
    // Where no mark can be set, a run that dies leaves the file behind.
    MarkForDeletion(file);
    pending = PendingFile{file, old, output.full, output.folder, false};
    return file;
  }
  return INVALID_HANDLE_VALUE;
}

bool TestPendingFile(FileHandle file) {
  return pending.file != INVALID_HANDLE_VALUE && ToFileHandle(pending.file) == file;
}

void NoteFailedWrite(FileHandle file) {
  if (TestPendingFile(file)) pending.writeFailed = true;
}

void DropPendingFile() {
  const PendingFile dropped = TakePendingFile();
  DeleteHeld(dropped.file);
  CloseHandle(dropped.old);
}

void EndPendingFile() {
  if (pending.file != INVALID_HANDLE_VALUE) PlaceNewFile(ToFileHandle(pending.file));
}

// Windows reports no failed write when a local file is closed; a close that
// fails all the same, once the map has the name, is told as a failed write.
Placement PlaceNewFile(FileHandle file) {
  if (!TestPendingFile(file)) return CloseFile(file) ? Placement::Placed : Placement::WriteFailed;
  if (pending.writeFailed) {
    DropPendingFile();
    return Placement::WriteFailed;
  }
  const PendingFile placed = TakePendingFile();
  const bool named = MoveIntoName(placed);
  CloseHandle(placed.old);
  if (!named) return Placement::NameRefused;
  return CloseHandle(placed.file) ? Placement::Placed : Placement::WriteFailed;
}
