#!/usr/bin/python3
"""A FUSE file system that mirrors a directory, as bindfs does: the same files
with their own inode numbers, sizes and times to the nanosecond, on a device
of the mount's own, and no locks passed on. Usage: mirror-fs.py DIRECTORY
MOUNTPOINT [FIELD [AMOUNT]]; with FIELD (st_size, st_mtime, st_ctime or
st_ino) every file shows that one field off by AMOUNT, 1 unless given (a
byte, a nanosecond, the next inode number); with FIELD fifo every regular
file shows as a FIFO, with the file's other fields; with FIELD times-of=PATH
every file shows the times of the file PATH, once it exists. It runs until
the mount point is unmounted."""

import os
import stat
import sys

import fusepy


class MirrorFs(fusepy.Operations):
    use_ns = True

    def __init__(self, root, shifted=None, amount=1):
        self.root = root
        self.shifted = shifted
        self.amount = amount

    def real(self, path):
        return self.root + path

    def getattr(self, path, fh=None):
        status = os.lstat(self.real(path))
        attributes = {key: getattr(status, key) for key in (
            "st_mode", "st_ino", "st_nlink", "st_uid", "st_gid", "st_size")}
        for key in ("st_atime", "st_mtime", "st_ctime"):
            attributes[key] = getattr(status, key + "_ns")
        if self.shifted in attributes:
            attributes[self.shifted] += self.amount
        elif self.shifted and self.shifted.startswith("times-of="):
            # The file's own times until PATH is there.
            try:
                reference = os.stat(self.shifted[len("times-of="):])
            except FileNotFoundError:
                reference = status
            for key in ("st_atime", "st_mtime", "st_ctime"):
                attributes[key] = getattr(reference, key + "_ns")
        if self.shifted == "fifo" and stat.S_ISREG(status.st_mode):
            attributes["st_mode"] = stat.S_IFIFO | stat.S_IMODE(status.st_mode)
        return attributes

    def readdir(self, path, fh):
        return [".", ".."] + os.listdir(self.real(path))

    def open(self, path, flags):
        return os.open(self.real(path), flags)

    def create(self, path, mode, fi=None):
        return os.open(self.real(path), os.O_WRONLY | os.O_CREAT | os.O_EXCL, mode)

    def read(self, path, size, offset, fh):
        return os.pread(fh, size, offset)

    def write(self, path, data, offset, fh):
        return os.pwrite(fh, data, offset)

    def truncate(self, path, length, fh=None):
        os.truncate(self.real(path), length)

    def unlink(self, path):
        os.unlink(self.real(path))

    # A plain rename only: no rename flags, no hard links, like many FUSE file
    # systems.
    def rename(self, old, new):
        os.rename(self.real(old), self.real(new))

    def utimens(self, path, times=None):
        return 0

    def release(self, path, fh):
        os.close(fh)
        return 0


if __name__ == "__main__":
    # hard_remove: a file deleted while open goes at once, rather than being
    # hidden by a rename, which the mirror has not.
    shifted = sys.argv[3] if len(sys.argv) > 3 else None
    amount = int(sys.argv[4]) if len(sys.argv) > 4 else 1
    fusepy.FUSE(MirrorFs(sys.argv[1], shifted, amount), sys.argv[2], foreground=True,
                nothreads=True, use_ino=True, hard_remove=True)
