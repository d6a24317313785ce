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
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "posixfs_common"))
from posix_differential import (compare_lines, compare_trees, read_script,  # noqa: E402
                                run_linux, tree)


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
    lines = read_script(a.script)
    for mode, start, end, profile in (("host", "=== host", "=== fixture", "host-fallback"),
                                      ("fixture", "=== fixture", "=== end", "fixture")):
        got = section(text, start, end)
        want = run_linux(lines, dirs["linux-" + mode], profile)
        if got is None:
            print("FAIL: the console has no %s section" % mode)
            failed = True
            continue
        failures = compare_lines(got, want, mode)
        if mode == "fixture":
            # The second AddressSpace's run makes one empty file of its own there.
            open(os.path.join(dirs["linux-fixture"], "second.txt"), "wb").close()
        failures += compare_trees(tree(dirs[mode]), tree(dirs["linux-" + mode]), mode)
        for f in failures:
            print(f)
        failed = failed or bool(failures)
        if not failures:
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
