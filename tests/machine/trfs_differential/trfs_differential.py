#!/usr/bin/env python3
"""The differential test of the flash file system through the POSIX layer.

The board boots a test image whose program runs a script of calls on "//f/sys/w" (the
script is put on the flash disk first); this runner runs the same script on Linux in a
temporary directory, compares the lines call by call, then the final tree on the flash disk
(read back with mkflashdisk) with the Linux one.  The script is the fixed one given, followed by
seeded random sequences, each in a directory of its own.

Where the file system differs from Linux by design the Linux side answers as the flash disk
does (tests/machine/posixfs_common/posix_differential.py, its "trfs" profile; --show-differences
prints it), and nothing else is forgiven.  The same program built for the host's files runs
the script in "//__hostio/w" with --profile hostio.
"""
import argparse
import os
import random
import re
import selectors
import socket
import stat
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "posixfs_common"))
import posix_differential as pd  # noqa: E402
from posix_differential import open_flags, pattern, read_script  # noqa: E402,F401


def run_linux(lines, root, profile="trfs"):
    """The script on Linux in root, answering as the flash disk does (pd.PROFILES["trfs"])."""
    return pd.run_linux(lines, root, profile)


linux_tree = pd.tree


def random_sequence(seed, count, directories=True):
    """count calls in directory r<seed>: files of up to a few blocks, renames, truncates,
    directories, reads back; never an unlink of an open file (a difference the fixed script
    shows once).  Without directories (the host's files, which cannot make them) the calls
    stay in the work directory, on files named r<seed>f<n> there and in its "sub"."""
    rnd = random.Random(seed)
    top = "r%d" % seed
    if directories:
        lines = [["mkdir", top], ["chdir", top]]
        files = ["f%d" % i for i in range(5)]
        dirs = ["d0", "d1"]
    else:
        lines = []
        files = ["%sf%d" % (top, i) for i in range(5)]
        dirs = ["sub"]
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
    if directories:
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


# A call's line: its number, the call and its answer ("fd", "fd>=N" or a number).
CALL_LINE = re.compile(r"^\d+ [a-z]\w* (fd|-?\d)")


def console_run(text):
    """The call lines of the program's run in the console text (None without its start).
    Other spaces go on writing whole lines of their own meanwhile (the boot's last banner line
    may come after the program's first calls): those are not the program's."""
    start = text.find("=== trfs ")
    first = text.find("\n", start)
    if start < 0 or first < 0:
        return None
    body = text[first + 1:]
    end = body.find("=== end\n")
    # A board that was stopped may have stopped in the middle of a line: only whole ones count.
    body = body[:end] if end >= 0 else body[:body.rfind("\n") + 1]
    return [line for line in body.splitlines() if CALL_LINE.match(line)]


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


# The host-I/O escapes, each with the board's answer: "//__hostio" is the board's host-file
# directory and nothing above or outside it, whatever the path or the links in it say.  The
# runner makes the links, a FIFO, a device node (when it may) and a canary beside the directory.
ESCAPES = [
    ("open a //_hostio/../x r 0", "open -1 13"),
    ("open a //__hostio/../../etc/passwd r 0", "open -1 13"),
    ("open a //__hostio/../canary rw 0", "open -1 13"),
    ("open a //__hostio/../canary wct 0644", "open -1 13"),
    ("open a //__hostio/root_link/etc/passwd r 0", "open -1 13"),
    ("open a //__hostio/up_link/canary r 0", "open -1 13"),
    ("open a //__hostio/parent_link/canary wct 0644", "open -1 13"),
    ("open a //__hostio/proc_link/etc/passwd r 0", "open -1 13"),
    ("stat //__hostio/root_link/etc", "stat -1 13"),
    ("unlink //__hostio/parent_link/canary", "unlink -1 13"),
    ("rename //__hostio/w/sub //__hostio/../canary", "rename -1 13"),
    ("open a //__hostio/fifo r 0", "open -1 13"),
    ("open a //__hostio/fifo w 0", "open -1 13"),
    ("open a //__hostio/null rw 0", "open -1 13"),
    # The board goes on serving after them.
    ("stat //__hostio/w/sub", "stat 0 0 dir"),
]
CANARY = b"outside the host-file directory\n"


def make_escapes(work, host):
    """The links, FIFO, device node and canary the escapes try; false when the device node
    cannot be made here (not root), and then its row is left out."""
    with open(os.path.join(work, "canary"), "wb") as f:
        f.write(CANARY)
    for name, target in (("root_link", "/"), ("up_link", "../.."), ("parent_link", ".."),
                         ("proc_link", "/proc/self/root")):
        os.symlink(target, os.path.join(host, name))
    os.mkfifo(os.path.join(host, "fifo"))
    try:
        os.mknod(os.path.join(host, "null"), 0o666 | stat.S_IFCHR, os.makedev(1, 3))
        return True
    except PermissionError:
        return False


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--probe-sim", required=True)
    p.add_argument("--bootinfo", required=True)
    p.add_argument("--mkflashdisk", required=True)
    p.add_argument("--image", required=True)
    p.add_argument("--script", required=True, help="the fixed script")
    p.add_argument("--seeds", default="1,2,3", help="seeds of the random sequences")
    p.add_argument("--calls", type=int, default=60, help="calls of each random sequence")
    p.add_argument("--profile", choices=("trfs", "hostio"), default="trfs",
                   help="the file system the image's program works on: the flash disk "
                        "(//f/sys/w), or the host's files (//__hostio/w, the board's host-file "
                        "directory, for the program built for them)")
    p.add_argument("--show-differences", action="store_true",
                   help="print the documented differences of the profile and exit")
    a = p.parse_args()
    if a.show_differences:
        for key in pd.PROFILES[a.profile]:
            print("%-22s %s" % (key, pd.RULES[key]))
        return 0
    lines = read_script(a.script)
    for seed in (int(s) for s in a.seeds.split(",") if s):
        lines += random_sequence(seed, a.calls, directories=a.profile == "trfs")
    failures = []
    with tempfile.TemporaryDirectory(prefix="trfs-diff-") as work:
        script_path = os.path.join(work, "script.txt")
        with open(script_path, "w") as f:
            f.write("\n".join(" ".join(w) for w in lines) + "\n")
        board = os.path.join(work, "board")
        os.makedirs(board)
        extra, escapes = [], []
        if a.profile == "hostio":
            # The host's files have no mkdir: the work directory is made here, with a
            # directory in it, on both sides.
            host = os.path.join(work, "host")
            os.makedirs(os.path.join(host, "w", "sub"))
            extra = ["--host-files", host]
            node = make_escapes(work, host)
            escapes = [(line, answer) for line, answer in ESCAPES if node or "null" not in line]
            if not node:
                print("the device node row is left out: mknod needs root")
            with open(script_path, "a") as f:
                f.write("".join(line + "\n" for line, _ in escapes))
        provision(a, board, script_path)
        text = boot(a, board, extra)[1]
        got = console_run(text)
        if got is None or "=== end\n" not in text:
            sys.stdout.write(text[-4000:])
            print("FAIL: the board printed no complete run")
            return 1
        linux = os.path.join(work, "linux")
        os.makedirs(linux)
        if a.profile == "hostio":
            os.makedirs(os.path.join(linux, "sub"))
        want = run_linux(lines, linux, a.profile)
        for n, (line, answer) in enumerate(escapes, len(lines) + 1):
            want.append("%d %s" % (n, answer))
            print("escape %d: %s: %s" % (n, line, got[n - 1] if n <= len(got) else "(missing)"))
        if escapes:
            with open(os.path.join(work, "canary"), "rb") as f:
                if f.read() != CANARY:
                    failures.append("FAIL hostio: the canary outside the directory changed")
        failures += pd.compare_lines(got, want, a.profile)
        board_tree = flash_tree(a, board) if a.profile == "trfs" else pd.tree(os.path.join(host, "w"))
        ours = pd.tree(linux)
        failures += pd.compare_trees(board_tree, ours, a.profile)
        for f in failures:
            print(f)
        print("%d calls, %d entries in the final tree" % (len(want), len(ours)))
    print("FAIL trfs differential" if failures else "PASS trfs differential")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
