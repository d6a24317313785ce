#!/usr/bin/env python3
"""The differential test of the POSIX layer.

The board runs the scenario image with the host-file device's two sandboxes; its program runs
the script once with no file system (every path goes to the host's files) and once on the
fixture file system, printing one line per call on the console.  This runner runs the same
script on Linux in two temporary directories (for the first run it answers as the host
fallbacks must: no directories, no duplicates of host handles, no ftruncate) and compares the
lines, then the final trees of the sandboxes with its own.
"""
import argparse
import errno
import fcntl
import os
import shutil
import stat
import subprocess
import sys

# Linux errno in the firmware's numbering (as the host-file device answers).
def firmware_errno(e):
    special = {errno.ENAMETOOLONG: 78, errno.ENOSYS: 89, errno.EOPNOTSUPP: 89,
               errno.ENOTEMPTY: 158, errno.EUCLEAN: 238}
    if e in special:
        return special[e]
    return e if 0 < e <= 34 else 5

NOT_SUPPORTED, NOT_PERMITTED, BAD_DESCRIPTOR = 89, 1, 9


def open_flags(letters):
    r, w = "r" in letters, "w" in letters
    flags = os.O_RDWR if r and w else os.O_WRONLY if w else os.O_RDONLY
    for letter, bit in (("c", os.O_CREAT), ("t", os.O_TRUNC), ("x", os.O_EXCL),
                        ("a", os.O_APPEND)):
        if letter in letters:
            flags |= bit
    return flags


def run_script(lines, root, host_mode):
    """The script on Linux in root; host_mode answers as the host fallbacks do."""
    names = {}
    out = []
    os.chdir(root)
    opened = set()

    def fd(name):
        return names.get(name[0], -1)

    for number, words in enumerate(lines, 1):
        op, args = words[0], words[1:]
        shown, data = None, ""
        result = -1
        err = 0
        try:
            if op == "open":
                result = os.open(args[1], open_flags(args[2]), int(args[3], 8))
                os.set_inheritable(result, True)
                names[args[0][0]] = result
                opened.add(result)
                shown = "fd"
            elif op == "write":
                result = os.write(fd(args[0]), args[1].encode())
            elif op == "read":
                got = os.read(fd(args[0]), min(int(args[1]), 256))
                result = len(got)
                data = " " + got.hex()
            elif op == "lseek":
                whence = {"set": os.SEEK_SET, "cur": os.SEEK_CUR, "end": os.SEEK_END}[args[2]]
                result = os.lseek(fd(args[0]), int(args[1]), whence)
            elif op == "ftruncate":
                os.fstat(fd(args[0]))
                if host_mode:
                    raise OSError(-NOT_SUPPORTED, "host files have no ftruncate")
                os.ftruncate(fd(args[0]), int(args[1]))
                result = 0
            elif op == "close":
                os.close(fd(args[0]))
                result = 0
            elif op in ("dup", "dup2") or (op == "fcntl" and int(args[1]) in (0, 10)):
                os.fstat(fd(args[0]))
                if host_mode:
                    names_key = args[-1][0] if len(args) > (1 if op == "dup" else 2) else None
                    if names_key:
                        names[names_key] = -1
                    raise OSError(-NOT_PERMITTED, "host handles have no duplicate")
                if op == "dup":
                    result = os.dup(fd(args[0]))
                    names[args[1][0]] = result
                    shown = "fd"
                elif op == "dup2":
                    result = os.dup2(fd(args[0]), int(args[1]))
                    names[args[2][0]] = result
                elif int(args[1]) == 0:
                    result = fcntl.fcntl(fd(args[0]), fcntl.F_DUPFD, int(args[2]))
                    shown = "fd>=%d" % int(args[2])
                    if len(args) > 3:
                        names[args[3][0]] = result
                else:
                    result = os.dup2(fd(args[0]), int(args[2]))
                    if len(args) > 3:
                        names[args[3][0]] = result
            elif op == "fcntl":
                command = int(args[1])
                if command == 1:
                    result = 1 if fcntl.fcntl(fd(args[0]), fcntl.F_GETFD) & fcntl.FD_CLOEXEC else 0
                elif command == 2:
                    fcntl.fcntl(fd(args[0]), fcntl.F_SETFD, fcntl.FD_CLOEXEC if int(args[2]) else 0)
                    result = 0
            elif op == "rename":
                os.rename(args[0], args[1])
                result = 0
            elif op == "unlink":
                os.unlink(args[0])
                result = 0
            elif op in ("mkdir", "rmdir", "chdir", "getcwd", "readdir") and host_mode:
                raise OSError(-NOT_SUPPORTED, "no file system")
            elif op == "mkdir":
                os.mkdir(args[0], 0o755)
                result = 0
            elif op == "rmdir":
                os.rmdir(args[0])
                result = 0
            elif op == "readdir":
                data = " " + ",".join(sorted(os.listdir(args[0])))
                result = 0
            elif op == "stat":
                st = os.stat(args[0])
                result = 0
                if stat.S_ISDIR(st.st_mode):
                    data = " dir"
                elif stat.S_ISREG(st.st_mode):
                    data = " reg size=%d" % st.st_size
                else:
                    data = " other"
            elif op == "chdir":
                os.chdir(args[0])
                result = 0
            elif op == "getcwd":
                rel = os.path.relpath(os.getcwd(), root)
                data = " /" if rel == "." else " /" + rel
                result = 0
            else:
                raise SystemExit("unknown script op " + op)
        except OSError as e:
            result, data = -1, ""
            err = -e.errno if e.errno < 0 else firmware_errno(e.errno)
            if op in ("open", "dup") and args:
                names[(args[0] if op == "open" else args[1])[0]] = -1
            if op == "dup2":
                names[args[2][0]] = -1
            if op == "fcntl" and len(args) > 3:
                names[args[3][0]] = -1
        if result < 0 or shown is None:
            shown = str(result)
        out.append("%d %s %s %d%s" % (number, op, shown, err, data))
    os.chdir("/")
    return out


def tree(root):
    entries = {}
    for dirpath, dirnames, filenames in os.walk(root):
        rel = os.path.relpath(dirpath, root)
        for d in dirnames:
            entries[os.path.normpath(os.path.join(rel, d))] = "dir"
        for f in filenames:
            with open(os.path.join(dirpath, f), "rb") as fh:
                entries[os.path.normpath(os.path.join(rel, f))] = fh.read().hex()
    return entries


def section(text, start, end):
    a = text.find(start + "\n")
    b = text.find(end + "\n", a)
    if a < 0 or b < 0:
        return None
    return text[a + len(start) + 1:b].splitlines()


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--probe-sim", required=True)
    p.add_argument("--image", required=True)
    p.add_argument("--script", required=True)
    p.add_argument("--work", required=True)
    a = p.parse_args()
    shutil.rmtree(a.work, ignore_errors=True)
    dirs = {k: os.path.join(a.work, k) for k in ("host", "fixture", "linux-host", "linux-fixture")}
    for d in dirs.values():
        os.makedirs(d)
        shutil.copy(a.script, os.path.join(d, "script.txt"))
    # The kernel's own checks use these host files: ten digits to truncate, and a taken T1.
    with open(os.path.join(dirs["host"], "ten.txt"), "wb") as f:
        f.write(b"0123456789")
    with open(os.path.join(dirs["linux-host"], "ten.txt"), "wb") as f:
        f.write(b"0123" + bytes(8))  # what the kernel's truncates leave
    for k in ("host", "linux-host"):
        open(os.path.join(dirs[k], "T1"), "wb").close()
    console = os.path.join(a.work, "console.txt")
    run = subprocess.run(
        [a.probe_sim, "--image", a.image, "--clock", "virtual", "--console", "file:" + console,
         "--host-files", dirs["host"], "--test-files", dirs["fixture"], "--timeout", "90"],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=110)
    board = run.stdout.decode(errors="replace")
    sys.stdout.write(board)
    failed = "PASS posixfs_calls" not in board
    with open(console, errors="replace") as f:
        text = f.read()
    with open(a.script) as f:
        lines = [l.split() for l in f if l.strip()]
    for mode, start, end in (("host", "=== host", "=== fixture"),
                             ("fixture", "=== fixture", "=== end")):
        got = section(text, start, end)
        want = run_script(lines, dirs["linux-" + mode], mode == "host")
        if got is None:
            print("FAIL: the console has no %s section" % mode)
            failed = True
            continue
        for i in range(max(len(got), len(want))):
            g = got[i] if i < len(got) else "(missing)"
            w = want[i] if i < len(want) else "(missing)"
            if g != w:
                print("FAIL %s line: board %r, Linux %r" % (mode, g, w))
                failed = True
        if mode == "fixture":
            # The second AddressSpace's run makes one empty file of its own there.
            open(os.path.join(dirs["linux-fixture"], "second.txt"), "wb").close()
        board_tree, linux_tree = tree(dirs[mode]), tree(dirs["linux-" + mode])
        if board_tree != linux_tree:
            for name in sorted(set(board_tree) | set(linux_tree)):
                if board_tree.get(name) != linux_tree.get(name):
                    print("FAIL %s tree %s: board %s, Linux %s" % (
                        mode, name, board_tree.get(name, "(none)")[:80],
                        linux_tree.get(name, "(none)")[:80]))
            failed = True
        else:
            print("%s: %d lines and the final tree agree with Linux" % (mode, len(want)))
    # The C library's own output after the script: stderr, the exit handlers newest first, and
    # a last line that only exit's flush writes.
    tail = text[text.find("=== end\n"):] if "=== end\n" in text else ""
    for what, ok in (
            ("stderr reaches the kernel console", "a line on stderr\n" in tail),
            ("the exit handlers run newest first",
             0 <= tail.find("exit handler registered second\n")
             < tail.find("exit handler registered first\n")),
            ("exit flushes an unflushed last line", "an unflushed last line" in tail),
            ("and what the exit handlers leave unflushed", "and its own unflushed line" in tail),
            ("a failed assertion says so on stderr",
             "Assertion failed: 1 + 1 == 3 (" in tail and "second space: descriptor 5\n" in tail)):
        print(("ok   " if ok else "FAIL ") + what)
        failed = failed or not ok
    if failed:
        print("FAIL posixfs_calls differential")
        return 1
    shutil.rmtree(a.work, ignore_errors=True)
    print("PASS posixfs_calls differential")
    return 0


if __name__ == "__main__":
    sys.exit(main())
