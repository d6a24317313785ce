"""The Linux side of the differential runs of the POSIX layer.

A script (tests/machine/posixfs_calls/script_format.md, with the flash file system's additions
in tests/machine/trfs_differential/script.txt) runs here in a Linux directory and answers, call
by call, in the lines the board's programs print.  Where a file system differs from Linux by
design, its profile names the rules by which this side answers as that file system does; no
other difference is forgiven.  The board-specific runners (posixfs_calls/run_differential.py,
trfs_differential/trfs_differential.py) boot the image, read the board's lines and trees, and
compare them with what this module gives.
"""
import errno
import fcntl
import os
import stat

# Every rule a profile may name, with what it says.
RULES = {
    # The POSIX layer's host fallbacks (no file system in the image).
    "no-directories": "mkdir, rmdir, chdir, getcwd and readdir: errno 89",
    "no-duplicates": "host handles have no duplicate (dup, dup2, fcntl 0 and 10): errno 1",
    "no-ftruncate": "ftruncate of a host file: errno 89",
    # The flash file system.
    "names": "a name component longer than 31 characters: errno 78",
    "holes": "files have no holes: a seek past the end, and a write at a position another "
             "descriptor's truncate left past the end, are refused with errno 22",
    "unlink-directory": "unlink of a directory: errno 1 (Linux: 21)",
    "open-items": "unlink or rmdir of an item open in a descriptor: errno 16",
    "read-only-descriptor": "a write through a descriptor opened for reading only: errno 13 "
                            "(Linux: 9)",
    "read-only-truncate": "ftruncate through a descriptor opened for reading only: errno 13 "
                          "(Linux: 22)",
    "write-only-descriptor": "a read through a descriptor opened for writing only reads "
                             "(Linux: errno 9)",
    "inline": "a file's first 1968 bytes live in its item block (1998 in the format's first "
              "description): not visible through the calls",
    # The host-I/O file system ("//__hostio"): the builtin host calls are all it has.
    "host-no-mkdir": "mkdir and rmdir: errno 89",
    "host-no-listing": "readdir of a directory: errno 89",
    "host-no-sync": "fsync of a host file: errno 89 (its descriptors have no sync)",
    "host-transfer-errors": "a failed read or write of a host file: errno 5, whatever the "
                            "host's (Linux: 9 through a descriptor opened the other way)",
}

PROFILES = {
    # The fixture file system: Linux as it is.
    "fixture": [],
    "host-fallback": ["no-directories", "no-duplicates", "no-ftruncate"],
    "trfs": ["names", "holes", "unlink-directory", "open-items", "read-only-descriptor",
             "read-only-truncate", "write-only-descriptor", "inline"],
    "hostio": ["host-no-mkdir", "host-no-listing", "no-duplicates", "no-ftruncate",
               "host-no-sync", "host-transfer-errors"],
}

NAME_MAX = 31
# The largest read or counted write the programs make.
LARGEST = 20000
NOT_SUPPORTED, NOT_PERMITTED = 89, 1


def firmware_errno(e):
    """A Linux errno in the firmware's numbering (as the host-file device answers)."""
    special = {errno.ENAMETOOLONG: 78, errno.ENOSYS: 89, errno.EOPNOTSUPP: 89,
               errno.ENOTEMPTY: 158, errno.EUCLEAN: 238}
    if e in special:
        return special[e]
    return e if 0 < e <= 34 else 5


class Refused(Exception):
    """A call this side refuses as the file system under test does, with its errno."""

    def __init__(self, number):
        super().__init__(number)
        self.number = number


def open_flags(letters):
    r, w = "r" in letters, "w" in letters
    flags = os.O_RDWR if r and w else os.O_WRONLY if w else os.O_RDONLY
    for letter, bit in (("c", os.O_CREAT), ("t", os.O_TRUNC), ("x", os.O_EXCL),
                        ("a", os.O_APPEND)):
        if letter in letters:
            flags |= bit
    return flags


def pattern(count):
    """The bytes of a counted write: a pattern both sides make alike."""
    return bytes((i * 7 + count) % 251 for i in range(count))


def shown(data):
    """Reads of up to 64 bytes show them in hex, longer ones their 32-bit FNV-1a sum."""
    if len(data) <= 64:
        return " " + data.hex()
    s = 2166136261
    for b in data:
        s = ((s ^ b) * 16777619) & 0xFFFFFFFF
    return " sum=%08x" % s


def read_script(path):
    """The calls of a script file: one list of words a line, comments and blank lines left out."""
    with open(path) as f:
        return [l.split() for l in f if l.strip() and not l.startswith("#")]


def run_linux(lines, root, profile):
    """The script on Linux in root, answering as the profile's file system does; its lines."""
    rules = set(PROFILES[profile])
    names = {}
    modes = {}  # descriptor -> the letters it was opened with
    opened = {}  # descriptor -> the real path it names
    out = []
    os.chdir(root)

    def fd(word):
        return names.get(word[0], -1)

    def check_names(*paths):
        if "names" in rules:
            for p in paths:
                if any(len(c) > NAME_MAX for c in p.split("/")):
                    raise Refused(78)

    def is_open(path):
        real = os.path.realpath(path)
        return any(os.path.realpath(p) == real for p in opened.values())

    def transfer_errors(call):
        # A host file's failed transfer: the descriptor is good, the host refused.
        try:
            return call()
        except OSError:
            if "host-transfer-errors" in rules:
                raise Refused(errno.EIO)
            raise

    def no_duplicate(d):
        os.fstat(d)
        if "no-duplicates" in rules:
            raise Refused(NOT_PERMITTED)

    for number, words in enumerate(lines, 1):
        op, args = words[0], words[1:]
        result, data, err, label = -1, "", 0, None
        try:
            if op in ("mkdir", "rmdir", "chdir", "getcwd", "readdir") and "no-directories" in rules:
                raise Refused(NOT_SUPPORTED)
            if op in ("mkdir", "rmdir") and "host-no-mkdir" in rules:
                raise Refused(NOT_SUPPORTED)
            if op == "readdir" and "host-no-listing" in rules:
                # The directory is looked up first.
                if not stat.S_ISDIR(os.stat(args[0]).st_mode):
                    raise Refused(errno.ENOTDIR)
                raise Refused(NOT_SUPPORTED)
            if op == "open":
                names[args[0][0]] = -1
                check_names(args[1])
                result = os.open(args[1], open_flags(args[2]), int(args[3], 8))
                # Python opens with close-on-exec; the board's descriptors start without it.
                os.set_inheritable(result, True)
                names[args[0][0]] = result
                modes[result] = args[2]
                opened[result] = os.path.abspath(args[1])
                label = "fd"
            elif op in ("write", "writen"):
                d = fd(args[0])
                os.fstat(d)
                if "read-only-descriptor" in rules and "w" not in modes.get(d, "w"):
                    raise Refused(13)
                # A position past the end (another descriptor shortened the file) would leave
                # a hole.
                if ("holes" in rules and "a" not in modes.get(d, "")
                        and os.lseek(d, 0, os.SEEK_CUR) > os.fstat(d).st_size):
                    raise Refused(22)
                payload = args[1].encode() if op == "write" else pattern(min(int(args[1]), LARGEST))
                result = transfer_errors(lambda: os.write(d, payload))
            elif op == "read":
                d, want = fd(args[0]), min(int(args[1]), LARGEST)
                if "write-only-descriptor" in rules and "r" not in modes.get(d, "r"):
                    # The server's handles know only whether they may write: this one reads.
                    at = os.lseek(d, 0, os.SEEK_CUR)
                    with open(opened[d], "rb") as f:
                        f.seek(at)
                        got = f.read(want)
                    os.lseek(d, at + len(got), os.SEEK_SET)
                else:
                    os.fstat(d)
                    got = transfer_errors(lambda: os.read(d, want))
                result, data = len(got), shown(got)
            elif op == "lseek":
                d = fd(args[0])
                whence = {"set": os.SEEK_SET, "cur": os.SEEK_CUR, "end": os.SEEK_END}[args[2]]
                if "holes" in rules:
                    size = os.fstat(d).st_size
                    base = {"set": 0, "cur": os.lseek(d, 0, os.SEEK_CUR), "end": size}[args[2]]
                    if base + int(args[1]) > size:
                        raise Refused(22)
                result = os.lseek(d, int(args[1]), whence)
            elif op == "ftruncate":
                d = fd(args[0])
                os.fstat(d)
                if "no-ftruncate" in rules:
                    raise Refused(NOT_SUPPORTED)
                if "read-only-truncate" in rules and "w" not in modes.get(d, "w"):
                    raise Refused(13)
                os.ftruncate(d, int(args[1]))
                result = 0
            elif op == "fsync":
                d = fd(args[0])
                os.fstat(d)
                if "host-no-sync" in rules:
                    raise Refused(NOT_SUPPORTED)
                os.fsync(d)
                result = 0
            elif op == "close":
                d = fd(args[0])
                os.close(d)
                opened.pop(d, None)
                result = 0
            elif op == "dup":
                names[args[1][0]] = -1
                no_duplicate(fd(args[0]))
                result = os.dup(fd(args[0]))
                names[args[1][0]] = result
                label = "fd"
            elif op == "dup2":
                names[args[2][0]] = -1
                no_duplicate(fd(args[0]))
                result = os.dup2(fd(args[0]), int(args[1]))
                names[args[2][0]] = result
            elif op == "fcntl":
                d, command = fd(args[0]), int(args[1])
                if len(args) > 3:
                    names[args[3][0]] = -1
                if command in (0, 10):
                    no_duplicate(d)
                if command == 0:
                    result = fcntl.fcntl(d, fcntl.F_DUPFD, int(args[2]))
                    label = "fd>=%d" % int(args[2])
                elif command == 10:
                    result = os.dup2(d, int(args[2]))
                elif command == 1:
                    result = 1 if fcntl.fcntl(d, fcntl.F_GETFD) & fcntl.FD_CLOEXEC else 0
                elif command == 2:
                    fcntl.fcntl(d, fcntl.F_SETFD, fcntl.FD_CLOEXEC if int(args[2]) else 0)
                    result = 0
                if len(args) > 3:
                    names[args[3][0]] = result
            elif op == "sync":
                result = 0
            elif op == "rename":
                check_names(args[0], args[1])
                os.rename(args[0], args[1])
                result = 0
            elif op == "unlink":
                check_names(args[0])
                if ("unlink-directory" in rules and os.path.isdir(args[0])
                        and not os.path.islink(args[0])):
                    raise Refused(1)
                if "open-items" in rules and os.path.exists(args[0]) and is_open(args[0]):
                    raise Refused(16)
                os.unlink(args[0])
                result = 0
            elif op == "mkdir":
                check_names(args[0])
                os.mkdir(args[0], 0o755)
                result = 0
            elif op == "rmdir":
                check_names(args[0])
                if "open-items" in rules and os.path.isdir(args[0]) and is_open(args[0]):
                    raise Refused(16)
                os.rmdir(args[0])
                result = 0
            elif op == "readdir":
                data = " " + ",".join(sorted(os.listdir(args[0])))
                result = 0
            elif op == "stat":
                check_names(args[0])
                st = os.stat(args[0])
                if stat.S_ISDIR(st.st_mode):
                    data = " dir"
                elif stat.S_ISREG(st.st_mode):
                    data = " reg size=%d" % st.st_size
                else:
                    data = " other"
                result = 0
            elif op == "chdir":
                check_names(args[0])
                os.chdir(args[0])
                result = 0
            elif op == "getcwd":
                rel = os.path.relpath(os.getcwd(), root)
                data = " /" if rel == "." else " /" + rel
                result = 0
            else:
                data = " unknown"
        except Refused as r:
            result, data, err = -1, "", r.number
        except OSError as e:
            result, data, err = -1, "", firmware_errno(e.errno)
        except ValueError:  # a descriptor the script never got
            result, data, err = -1, "", errno.EBADF
        if result < 0 or label is None:
            label = str(result)
        out.append("%d %s %s %d%s" % (number, op, label, err, data))
    for d in list(opened):
        try:
            os.close(d)
        except OSError:
            pass
    os.chdir("/")
    return out


def tree(root):
    """The tree below root: relative path -> "dir" or the file's bytes in hex."""
    entries = {}
    for dirpath, dirnames, filenames in os.walk(root):
        rel = os.path.relpath(dirpath, root)
        for d in dirnames:
            entries[os.path.normpath(os.path.join(rel, d))] = "dir"
        for f in filenames:
            with open(os.path.join(dirpath, f), "rb") as fh:
                entries[os.path.normpath(os.path.join(rel, f))] = fh.read().hex()
    return entries


def compare_lines(got, want, what):
    """The failure lines of a comparison of the board's lines with Linux's, one a line."""
    failures = []
    for i in range(max(len(got), len(want))):
        g = got[i] if i < len(got) else "(missing)"
        w = want[i] if i < len(want) else "(missing)"
        if g != w:
            failures.append("FAIL %s line: board %r, Linux %r" % (what, g, w))
    return failures


def compare_trees(board, linux, what):
    """The failure lines of a comparison of two trees (as tree() gives them)."""
    return ["FAIL %s tree %s: board %s, Linux %s" % (
        what, name, board.get(name, "(none)")[:80], linux.get(name, "(none)")[:80])
        for name in sorted(set(board) | set(linux)) if board.get(name) != linux.get(name)]
