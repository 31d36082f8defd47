#!/usr/bin/python3
"""A file system in memory, mounted with FUSE, whose files take every write
and fail when they are closed (flush), with EDQUOT, as a network file system
with a quota may: usage: failing-close-fs.py MOUNTPOINT. It runs until the
mount point is unmounted."""

import errno
import os
import stat
import sys
import time

import fusepy


class FailingCloseFs(fusepy.Operations):
    def __init__(self):
        now = time.time()
        self.root = dict(st_mode=stat.S_IFDIR | 0o755, st_nlink=2,
                         st_atime=now, st_mtime=now, st_ctime=now)
        self.files = {}
        self.writers = set()
        self.handles = 0

    def new_handle(self, writing):
        self.handles += 1
        if writing:
            self.writers.add(self.handles)
        return self.handles

    def getattr(self, path, fh=None):
        if path == "/":
            return self.root
        if path not in self.files:
            raise fusepy.FuseOSError(errno.ENOENT)
        entry = self.files[path]
        return dict(entry["status"], st_size=len(entry["data"]))

    def readdir(self, path, fh):
        return [".", ".."] + [name[1:] for name in self.files]

    def create(self, path, mode, fi=None):
        now = time.time()
        self.files[path] = dict(
            data=bytearray(),
            status=dict(st_mode=stat.S_IFREG | mode, st_nlink=1,
                        st_atime=now, st_mtime=now, st_ctime=now))
        return self.new_handle(True)

    def open(self, path, flags):
        if path not in self.files:
            raise fusepy.FuseOSError(errno.ENOENT)
        return self.new_handle(flags & (os.O_WRONLY | os.O_RDWR) != 0)

    def read(self, path, size, offset, fh):
        return bytes(self.files[path]["data"][offset:offset + size])

    def write(self, path, data, offset, fh):
        content = self.files[path]["data"]
        content[offset:offset + len(data)] = data
        return len(data)

    def truncate(self, path, length, fh=None):
        content = self.files[path]["data"]
        del content[length:]
        content.extend(b"\0" * (length - len(content)))

    def unlink(self, path):
        self.files.pop(path, None)

    def utimens(self, path, times=None):
        return 0

    def flush(self, path, fh):
        # Reading a file back through the mount works: only what was opened
        # for writing fails.
        if fh in self.writers:
            raise fusepy.FuseOSError(errno.EDQUOT)
        return 0

    def release(self, path, fh):
        self.writers.discard(fh)
        return 0


if __name__ == "__main__":
    fusepy.FUSE(FailingCloseFs(), sys.argv[1], foreground=True, nothreads=True)
