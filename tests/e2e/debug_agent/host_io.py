"""The host debugger's side of host system calls: the file I/O that target tasks make on the
host while a session is open, served from a sandbox directory with the host's own calls.

A task's call arrives as notification code 13 ("Process %ID count=%1D args=%SAX": the task, the
argument count and that many words, the call's code first).  The server reads the task's paths
("sl" for the length, then "rb") and buffers ("rb"), writes what the task reads ("wb"), makes
the real call beneath the sandbox and answers with "sc" (err bit 0: failed, ret then the errno).

The target is reached through four operations, so the server runs over the link or over a
stand-in:
    string_length(task, address) -> int or None
    read_block(task, address, length) -> bytes or None      (at most BLOCK bytes a call)
    write_block(task, address, data) -> bool
    answer(task, err, ret)
LinkTarget adapts agent_link's Link (Link.call, one row each) to them.

Errors go back in the firmware's errno numbering, open flags come in the host protocol's form
(access mode in the low two bits, 0x8 append, 0x100 create, 0x200 truncate, 0x400 exclusive), a
stat fills the firmware's 104-byte StatRecord, and nothing outside the sandbox is reached: ".."
above its top and links that lead out are refused with errno 13, and only regular files and
directories are opened.
"""

import errno
import os
import stat
import struct
import time

# The builtin host codes (argument words << 16 | function).
READ, WRITE, OPEN, OPEN_MODE, CLOSE = 0x40000, 0x40001, 0x30004, 0x40004, 0x20005
CREATE, SEEK, UNLINK, RENAME, STAT, CONTROL = 0x30006, 0x40007, 0x20008, 0x30009, 0x3000B, 0x40012
HOST_CLOCK = 0x1000E

# The firmware's errno numbers where they differ from Linux's (below 35 they are the same).
EFAULT, EBADF, EINVAL, EIO, EACCES = 14, 9, 22, 5, 13
ENAMETOOLONG, ENOTSUP, ENOTEMPTY, EFSCORRUPT = 78, 89, 158, 238

BLOCK = 200          # bytes of one "rb" or "wb": well inside a link packet
MAX_PATH = 1024
MAX_TRANSFER = 1 << 20
STAT_RECORD = struct.Struct("<8I2I6I3I7I")
assert STAT_RECORD.size == 104

FAILED = 1


def firmware_errno(linux_errno):
    if linux_errno == errno.ENAMETOOLONG:
        return ENAMETOOLONG
    if linux_errno in (errno.ENOSYS, errno.EOPNOTSUPP):
        return ENOTSUP
    if linux_errno == errno.ENOTEMPTY:
        return ENOTEMPTY
    if linux_errno == errno.EUCLEAN:
        return EFSCORRUPT
    return linux_errno if 0 < linux_errno <= 34 else EIO


def linux_open_flags(host):
    access = host & 3
    flags = os.O_RDWR if access == 3 else access
    if host & 0x8:
        flags |= os.O_APPEND
    if host & 0x100:
        flags |= os.O_CREAT
    if host & 0x200:
        flags |= os.O_TRUNC
    if host & 0x400:
        flags |= os.O_EXCL
    return flags | os.O_CLOEXEC


class CallFailed(Exception):
    def __init__(self, firmware_errno_value):
        super().__init__(firmware_errno_value)
        self.errno = firmware_errno_value


class HostIoServer:
    """Serves the host calls of every task from one sandbox directory."""

    def __init__(self, target, sandbox, clock=time.time):
        self.target = target
        self.root = os.path.realpath(sandbox)
        if not os.path.isdir(self.root):
            raise ValueError("host I/O sandbox is not a directory: %s" % sandbox)
        self.clock = clock
        self.handles = {}
        self.next_handle = 3
        self.served = []  # (task, code) of every call answered, oldest first
        self.opened = []  # the path of every open asked for, as the task named it, oldest first
        self.output = {1: bytearray(), 2: bytearray()}  # what the tasks wrote to our streams

    def close(self):
        for fd in self.handles.values():
            os.close(fd)
        self.handles.clear()

    # --- the notification ----------------------------------------------------------------

    def handle_notification(self, task, count, args):
        """Serves the call of notification code 13 and answers it with "sc"."""
        words = list(args)[:count] + [0] * 4
        code, a1, a2, a3 = words[:4]
        value, error = self.serve(task, code, a1, a2, a3)
        self.served.append((task, code))
        if error:
            self.target.answer(task, FAILED, error)
        else:
            self.target.answer(task, 0, value & 0xFFFFFFFF)
        return value, error

    def serve(self, task, code, a1, a2, a3):
        """(value, 0) or (-1, firmware errno)."""
        try:
            return self._serve(task, code, a1, a2, a3), 0
        except CallFailed as failure:
            return -1, failure.errno
        except OSError as failure:
            return -1, firmware_errno(failure.errno or errno.EIO)

    def path_of(self, task, address):
        """The path a task's call names at address (None when it cannot be read)."""
        try:
            return self._path(task, address)
        except (CallFailed, OSError):
            return None

    # --- target memory -------------------------------------------------------------------

    def _read(self, task, address, length):
        out = bytearray()
        while len(out) < length:
            n = min(BLOCK, length - len(out))
            data = self.target.read_block(task, (address + len(out)) & 0xFFFFFFFF, n)
            if data is None or len(data) != n:
                raise CallFailed(EFAULT)
            out += data
        return bytes(out)

    def _write(self, task, address, data):
        for at in range(0, len(data), BLOCK):
            if not self.target.write_block(task, (address + at) & 0xFFFFFFFF, data[at:at + BLOCK]):
                raise CallFailed(EFAULT)

    def _path(self, task, address):
        length = self.target.string_length(task, address)
        if length is None:
            raise CallFailed(EFAULT)
        if length >= MAX_PATH:
            raise CallFailed(ENAMETOOLONG)
        raw = self._read(task, address, length)
        if b"\0" in raw:
            raw = raw[:raw.index(b"\0")]
        return raw.decode("latin-1")

    # --- the sandbox ---------------------------------------------------------------------

    def _inside(self, path):
        """The host path of a firmware path, beneath the sandbox whatever leads it."""
        if path == "":
            raise CallFailed(errno.ENOENT)
        parts = [p for p in path.split("/") if p not in ("", ".")]
        depth = 0
        for p in parts:
            depth = depth - 1 if p == ".." else depth + 1
            if depth < 0:
                raise CallFailed(EACCES)
        host = os.path.join(self.root, *parts) if parts else self.root
        # Links are followed only while they stay inside.
        real = os.path.realpath(host)
        if real != self.root and not real.startswith(self.root + os.sep):
            raise CallFailed(EACCES)
        return real

    def _parent(self, path):
        """The host directory that holds the path's last name, and that name."""
        trimmed = path.rstrip("/") or path
        head, _, name = trimmed.rpartition("/")
        directory = self._inside(head if head else ".")
        if not name:
            name = "."
        if name == ".." :
            raise CallFailed(EACCES)
        return os.path.join(directory, name)

    def _open(self, path, flags, mode):
        host = self._inside(path) if not (flags & os.O_CREAT) else self._parent(path)
        if os.path.lexists(host):
            real = os.path.realpath(host)
            if real != self.root and not real.startswith(self.root + os.sep):
                raise CallFailed(EACCES)
            kind = os.stat(real).st_mode
            if not (stat.S_ISREG(kind) or stat.S_ISDIR(kind)):
                raise CallFailed(EACCES)
            host = real
        elif not (flags & os.O_CREAT):
            raise CallFailed(errno.ENOENT)
        fd = os.open(host, flags | os.O_NONBLOCK | os.O_NOFOLLOW, mode & 0o7777)
        if not (flags & os.O_NONBLOCK):
            os.set_blocking(fd, True)
        return self._new_handle(fd)

    def _new_handle(self, fd):
        while self.next_handle in self.handles or self.next_handle > 0x7FFFFFFF:
            self.next_handle = 3 if self.next_handle > 0x7FFFFFFF else self.next_handle + 1
        handle = self.next_handle
        self.next_handle += 1
        self.handles[handle] = fd
        return handle

    def _fd(self, handle):
        fd = self.handles.get(handle)
        if fd is None:
            raise CallFailed(EBADF)
        return fd

    def _stat_record(self, st):
        size = st.st_size & 0xFFFFFFFFFFFFFFFF
        fields = [st.st_dev, st.st_ino, st.st_mode, st.st_nlink, st.st_uid, st.st_gid,
                  st.st_rdev, 0, size & 0xFFFFFFFF, size >> 32,
                  int(st.st_atime), 0, int(st.st_mtime), 0, int(st.st_ctime), 0,
                  st.st_blksize, st.st_blocks, 0] + [0] * 7
        return STAT_RECORD.pack(*[f & 0xFFFFFFFF for f in fields])

    # --- the calls -----------------------------------------------------------------------

    def _serve(self, task, code, a1, a2, a3):
        if code == READ:
            if a1 == 0:
                return 0
            fd = self._fd(a1)
            if a3 & 0x80000000:
                raise CallFailed(EINVAL)
            data = os.read(fd, min(a3, MAX_TRANSFER))
            if data:
                self._write(task, a2, data)
            return len(data)
        if code == WRITE:
            if a3 & 0x80000000:
                raise CallFailed(EINVAL)
            data = self._read(task, a2, min(a3, MAX_TRANSFER))
            if a1 in (1, 2):
                self.output[a1] += data  # the host's own streams
                return len(data)
            return os.write(self._fd(a1), data)
        if code in (OPEN, OPEN_MODE, CREATE):
            path = self._path(task, a1)
            self.opened.append(path)
            if code == CREATE:
                return self._open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, a2)
            return self._open(path, linux_open_flags(a2), a3 if code == OPEN_MODE else 0o666)
        if code == CLOSE:
            if a1 <= 2:
                return 0
            fd = self._fd(a1)
            del self.handles[a1]
            os.close(fd)
            return 0
        if code == SEEK:
            fd = self._fd(a1)
            offset = a2 if a3 == os.SEEK_SET else struct.unpack("<i", struct.pack("<I", a2))[0]
            at = os.lseek(fd, offset, a3)
            if at > 0x7FFFFFFF:
                raise CallFailed(EINVAL)
            return at
        if code == UNLINK:
            os.unlink(self._parent(self._path(task, a1)))
            return 0
        if code == RENAME:
            source = self._parent(self._path(task, a1))
            destination = self._parent(self._path(task, a2))
            os.rename(source, destination)
            return 0
        if code == STAT:
            record = self._stat_record(os.stat(self._inside(self._path(task, a1))))
            self._write(task, a2, record)
            return 0
        if code == CONTROL:
            fd = self._fd(a1)
            if a2 == 1:
                return 0 if os.get_inheritable(fd) else 1
            raise CallFailed(EINVAL)
        if code == HOST_CLOCK:
            return int(self.clock()) & 0x7FFFFFFF
        raise CallFailed(ENOTSUP)


class LinkTarget:
    """The four target operations over agent_link's Link: each one row through Link.call."""

    def __init__(self, link):
        self.link = link

    def string_length(self, task, address):
        reply = self.link.call("sl", task, address)
        return reply.values[0] if reply.ok else None

    def read_block(self, task, address, length):
        reply = self.link.call("rb", task, address, length)
        return bytes(reply.values[1]) if reply.ok else None

    def write_block(self, task, address, data):
        return self.link.call("wb", task, address, len(data), bytes(data)).ok

    def answer(self, task, err, ret):
        self.link.call("sc", task, err, ret)
