#!/usr/bin/env python3
"""The differential test of the flash file system through the POSIX layer.

The board boots a test image whose program runs a script of calls on "//f/sys/w" (the
script is put on the flash disk first); this runner runs the same script on Linux in a
temporary directory, compares the lines call by call, then the final tree on the flash disk
(read back with mkflashdisk) with the Linux one.  The script is the fixed one given, followed by
seeded random sequences, each in a directory of its own.

Where the file system differs from Linux by design the Linux side answers as the flash disk
does; DIFFERENCES lists every such rule, and nothing else is forgiven.
"""
import argparse
import errno
import os
import random
import selectors
import socket
import subprocess
import sys
import tempfile

# The file system's documented differences from Linux, each applied on the Linux side.
DIFFERENCES = [
    ("names", "a name component longer than 31 characters: errno 78"),
    ("holes", "files have no holes: a seek past the end, and a write at a position another "
              "descriptor's truncate left past the end, are refused with errno 22"),
    ("unlink-directory", "unlink of a directory: errno 1 (Linux: 21)"),
    ("open-items", "unlink or rmdir of an item open in a descriptor: errno 16"),
    ("read-only-descriptor", "a write through a descriptor opened for reading only: errno 13 "
                             "(Linux: 9)"),
    ("read-only-truncate", "ftruncate through a descriptor opened for reading only: errno 13 "
                           "(Linux: 22)"),
    ("write-only-descriptor", "a read through a descriptor opened for writing only reads "
                              "(Linux: errno 9)"),
    ("inline", "a file's first 1968 bytes live in its item block (1998 in the format's first "
               "description): not visible through the calls"),
]

NAME_MAX = 31
LARGEST = 20000


# Linux errno in the firmware's numbering: the POSIX layer's differential runner has it.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "posixfs_calls"))
from run_differential import firmware_errno  # noqa: E402


class Refused(Exception):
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
    return bytes((i * 7 + count) % 251 for i in range(count))


def shown(data):
    if len(data) <= 64:
        return " " + data.hex()
    s = 2166136261
    for b in data:
        s = ((s ^ b) * 16777619) & 0xFFFFFFFF
    return " sum=%08x" % s


def run_linux(lines, root):
    """The script on Linux in root, answering as the flash disk does where DIFFERENCES say."""
    names = {}
    modes = {}  # descriptor -> the letters it was opened with
    opened = {}  # descriptor -> the real path it names
    out = []
    os.chdir(root)

    def fd(word):
        return names.get(word[0], -1)

    def check_names(*paths):
        for p in paths:
            if any(len(c) > NAME_MAX for c in p.split("/")):
                raise Refused(78)

    def is_open(path):
        real = os.path.realpath(path)
        return any(os.path.realpath(p) == real for p in opened.values())

    for number, words in enumerate(lines, 1):
        op, args = words[0], words[1:]
        result, data, err, descriptor = -1, "", 0, False
        try:
            if op == "open":
                names[args[0][0]] = -1
                check_names(args[1])
                result = os.open(args[1], open_flags(args[2]), int(args[3], 8))
                names[args[0][0]] = result
                modes[result] = args[2]
                opened[result] = os.path.abspath(args[1])
                descriptor = True
            elif op in ("write", "writen"):
                d = fd(args[0])
                os.fstat(d)
                if "w" not in modes.get(d, "w"):
                    raise Refused(13)
                # A position past the end (another descriptor shortened the file) would leave
                # a hole.
                if "a" not in modes.get(d, "") and os.lseek(d, 0, os.SEEK_CUR) > os.fstat(d).st_size:
                    raise Refused(22)
                payload = args[1].encode() if op == "write" else pattern(min(int(args[1]), LARGEST))
                result = os.write(d, payload)
            elif op == "read":
                d, want = fd(args[0]), min(int(args[1]), LARGEST)
                if "r" in modes.get(d, "r"):
                    got = os.read(d, want)
                else:
                    # The server's handles know only whether they may write: this one reads.
                    at = os.lseek(d, 0, os.SEEK_CUR)
                    with open(opened[d], "rb") as f:
                        f.seek(at)
                        got = f.read(want)
                    os.lseek(d, at + len(got), os.SEEK_SET)
                result, data = len(got), shown(got)
            elif op == "lseek":
                d = fd(args[0])
                size = os.fstat(d).st_size
                base = {"set": 0, "cur": os.lseek(d, 0, os.SEEK_CUR), "end": size}[args[2]]
                if base + int(args[1]) > size:
                    raise Refused(22)
                result = os.lseek(d, int(args[1]), {"set": 0, "cur": 1, "end": 2}[args[2]])
            elif op == "ftruncate":
                os.fstat(fd(args[0]))
                if "w" not in modes.get(fd(args[0]), "w"):
                    raise Refused(13)
                os.ftruncate(fd(args[0]), int(args[1]))
                result = 0
            elif op == "fsync":
                os.fsync(fd(args[0]))
                result = 0
            elif op == "close":
                d = fd(args[0])
                os.close(d)
                opened.pop(d, None)
                result = 0
            elif op == "sync":
                result = 0
            elif op == "rename":
                check_names(args[0], args[1])
                os.rename(args[0], args[1])
                result = 0
            elif op == "unlink":
                check_names(args[0])
                if os.path.isdir(args[0]) and not os.path.islink(args[0]):
                    raise Refused(1)
                if os.path.exists(args[0]) and is_open(args[0]):
                    raise Refused(16)
                os.unlink(args[0])
                result = 0
            elif op == "mkdir":
                check_names(args[0])
                os.mkdir(args[0], 0o755)
                result = 0
            elif op == "rmdir":
                check_names(args[0])
                if os.path.isdir(args[0]) and is_open(args[0]):
                    raise Refused(16)
                os.rmdir(args[0])
                result = 0
            elif op == "readdir":
                data = " " + ",".join(sorted(os.listdir(args[0])))
                result = 0
            elif op == "stat":
                check_names(args[0])
                st = os.stat(args[0])
                data = " dir" if os.path.isdir(args[0]) else " reg size=%d" % st.st_size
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
        out.append("%d %s %s %d%s" % (number, op, "fd" if descriptor and result >= 0 else
                                      str(result), err, data))
    for d in list(opened):
        os.close(d)
    os.chdir("/")
    return out


def random_sequence(seed, count):
    """count calls in directory r<seed>: files of up to a few blocks, renames, truncates,
    directories, reads back; never an unlink of an open file (a difference the fixed script
    shows once)."""
    rnd = random.Random(seed)
    top = "r%d" % seed
    lines = [["mkdir", top], ["chdir", top]]
    files = ["f%d" % i for i in range(5)]
    dirs = ["d0", "d1"]
    open_letters = {}
    for _ in range(count):
        kind = rnd.choice(["open", "open", "write", "writen", "read", "lseek", "ftruncate",
                           "close", "close", "rename", "unlink", "mkdir", "rmdir", "stat",
                           "readdir", "fsync"])
        letter = rnd.choice("abcd")
        path = rnd.choice(files + [d + "/" + f for d in dirs for f in files[:2]])
        if kind == "open":
            if letter in open_letters:
                lines.append(["close", letter])
                del open_letters[letter]
            letters = rnd.choice(["r", "w", "rw", "wc", "rwc", "wct", "rwca", "wcx"])
            open_letters[letter] = path
            lines.append(["open", letter, path, letters, "0644"])
        elif kind == "write":
            lines.append(["write", letter, rnd.choice(["x", "hello", "0123456789"])])
        elif kind == "writen":
            lines.append(["writen", letter, str(rnd.choice([100, 1968, 1969, 2048, 4096, 5000,
                                                            9000]))])
        elif kind == "read":
            lines.append(["read", letter, str(rnd.choice([1, 16, 100, 3000, 10000]))])
        elif kind == "lseek":
            lines.append(["lseek", letter, str(rnd.choice([0, 1, 100, 2048, 5000])),
                          rnd.choice(["set", "cur", "end"])])
        elif kind == "ftruncate":
            lines.append(["ftruncate", letter, str(rnd.choice([0, 10, 2000, 4100]))])
        elif kind == "fsync":
            lines.append(["fsync", letter])
        elif kind == "close" and letter in open_letters:
            lines.append(["close", letter])
            del open_letters[letter]
        elif kind == "rename":
            target = rnd.choice(files + dirs)
            if path not in open_letters.values() and target not in open_letters.values():
                lines.append(["rename", path, target])
        elif kind == "unlink" and path not in open_letters.values():
            lines.append(["unlink", path])
        elif kind == "mkdir":
            lines.append(["mkdir", rnd.choice(dirs)])
        elif kind == "rmdir":
            lines.append(["rmdir", rnd.choice(dirs)])
        elif kind == "stat":
            lines.append(["stat", path])
        elif kind == "readdir":
            lines.append(["readdir", rnd.choice([".", dirs[0]])])
    for letter in sorted(open_letters):
        lines.append(["close", letter])
    lines.append(["sync"])
    lines.append(["chdir", ".."])
    return lines


def provision(a, board, script_path):
    """A fresh board whose flash disk holds the script as sys/diff.txt."""
    subprocess.run([a.bootinfo, "--board-dir", board], check=True, stdout=subprocess.DEVNULL)
    flash, otp = os.path.join(board, "flash.bin"), os.path.join(board, "otp.bin")
    subprocess.run([a.mkflashdisk, "format", "--flash", flash, "--otp", otp], check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run([a.mkflashdisk, "put", flash, script_path, "sys/diff.txt", "--otp", otp],
                   check=True, stdout=subprocess.DEVNULL)


def boot(a, board, extra=(), watch=None, clock="virtual"):
    """Boots the board until the program is done, the board ends (a cut stops it), or watch
    (called with the console so far and the board's process) says to stop; gives the board's
    exit status (None when it was stopped) and the console text."""
    cmd = [a.probe_sim, "--image", a.image, "--clock", clock, "--console", "stdio",
           "--test-log", os.devnull, "--board-dir", board, "--timeout", "240", *extra]
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    out = b""
    sel = selectors.DefaultSelector()
    sel.register(proc.stdout, selectors.EVENT_READ)
    ended = False
    while b"trfs differential done" not in out:
        sel.select()
        chunk = os.read(proc.stdout.fileno(), 65536)
        if not chunk:
            ended = True
            break
        out += chunk
        if watch and watch(out, proc):
            break
    if not ended:
        proc.kill()
    status = proc.wait()
    return (status if ended else None), out.decode(errors="replace").replace("\r", "")


def control_status(control):
    """The board's status items, from its control socket: name -> value."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(60)
    s.connect(control)
    f = s.makefile("rwb")
    f.write(b"status\n")
    f.flush()
    reply = f.readline().decode()
    s.close()
    return dict(item.split("=", 1) for item in reply.split()[1:] if "=" in item)


def run_board(a, board, script_path):
    """Boots a fresh board until the program is done; the console text."""
    provision(a, board, script_path)
    return boot(a, board)[1]


def console_run(text):
    """The call lines of the program's run in the console text (None without its start)."""
    start = text.find("=== trfs ")
    first = text.find("\n", start)
    if start < 0 or first < 0:
        return None
    body = text[first + 1:]
    end = body.find("=== end\n")
    if end >= 0:
        return body[:end].splitlines()
    # A board that was stopped may have stopped in the middle of a line: only whole ones count.
    return body[:body.rfind("\n") + 1].splitlines()


def flash_tree(a, board, work="w"):
    """The tree below //f/sys/<work> on the flash disk: path -> "dir" or the bytes in hex."""
    flash, otp = os.path.join(board, "flash.bin"), os.path.join(board, "otp.bin")
    listing = subprocess.run([a.mkflashdisk, "ls", flash, "sys/" + work, "--otp", otp],
                             check=True, stdout=subprocess.PIPE, text=True).stdout
    entries = {}
    # One line an entry: "d PATH" or "- PATH  SIZE", the path below the volume.
    for line in listing.splitlines():
        words = line.split()
        if len(words) < 2 or words[1] == work:
            continue
        name = os.path.relpath(words[1], work)
        if words[0] == "d":
            entries[name] = "dir"
            continue
        data = subprocess.run([a.mkflashdisk, "cat", flash, "sys/" + words[1], "--otp", otp],
                              check=True, stdout=subprocess.PIPE).stdout
        entries[name] = data.hex()
    return entries


def linux_tree(root):
    entries = {}
    for dirpath, dirnames, filenames in os.walk(root):
        rel = os.path.relpath(dirpath, root)
        for d in dirnames:
            entries[os.path.normpath(os.path.join(rel, d))] = "dir"
        for f in filenames:
            with open(os.path.join(dirpath, f), "rb") as fh:
                entries[os.path.normpath(os.path.join(rel, f))] = fh.read().hex()
    return entries


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--probe-sim", required=True)
    p.add_argument("--bootinfo", required=True)
    p.add_argument("--mkflashdisk", required=True)
    p.add_argument("--image", required=True)
    p.add_argument("--script", required=True, help="the fixed script")
    p.add_argument("--seeds", default="1,2,3", help="seeds of the random sequences")
    p.add_argument("--calls", type=int, default=60, help="calls of each random sequence")
    p.add_argument("--show-differences", action="store_true",
                   help="print the documented differences and exit")
    a = p.parse_args()
    if a.show_differences:
        for key, text in DIFFERENCES:
            print("%-22s %s" % (key, text))
        return 0
    with open(a.script) as f:
        lines = [l.split() for l in f if l.strip() and not l.startswith("#")]
    for seed in (int(s) for s in a.seeds.split(",") if s):
        lines += random_sequence(seed, a.calls)
    failed = False
    with tempfile.TemporaryDirectory(prefix="trfs-diff-") as work:
        script_path = os.path.join(work, "script.txt")
        with open(script_path, "w") as f:
            f.write("\n".join(" ".join(w) for w in lines) + "\n")
        board = os.path.join(work, "board")
        os.makedirs(board)
        text = run_board(a, board, script_path)
        got = console_run(text)
        if got is None or "=== end\n" not in text:
            sys.stdout.write(text[-4000:])
            print("FAIL: the board printed no complete run")
            return 1
        linux = os.path.join(work, "linux")
        os.makedirs(linux)
        want = run_linux(lines, linux)
        for i in range(max(len(got), len(want))):
            g = got[i] if i < len(got) else "(missing)"
            w = want[i] if i < len(want) else "(missing)"
            if g != w:
                print("FAIL line: flash %r, Linux %r" % (g, w))
                failed = True
        board_tree, ours = flash_tree(a, board), linux_tree(linux)
        for name in sorted(set(board_tree) | set(ours)):
            if board_tree.get(name) != ours.get(name):
                print("FAIL tree %s: flash %s, Linux %s" % (
                    name, board_tree.get(name, "(none)")[:80], ours.get(name, "(none)")[:80]))
                failed = True
        print("%d calls, %d entries in the final tree" % (len(want), len(ours)))
    print("FAIL trfs differential" if failed else "PASS trfs differential")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
