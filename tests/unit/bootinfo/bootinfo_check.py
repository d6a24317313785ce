#!/usr/bin/env python3
"""Checks bootinfo's warnings about a boot-info RAM size that differs from the board's RAM.

Each case writes a board directory (or checks one written before) and compares what bootinfo
says on standard error with what the firmware will do with that block on that board: stop
(a size above the board's RAM), use less (a smaller one) or nothing to say.
"""
import argparse
import os
import shutil
import subprocess
import sys

# (bootinfo arguments, the warning's words or None for no warning)
WRITE_CASES = [
    ([], None),
    (["--ram-mb", "256", "--board-ram-mb", "256"], None),
    (["--ram-mb", "64", "--board-ram-mb", "64"], None),
    (["--ram-mb", "512"], ["boot information's RAM size (512 MB) is larger than the board's RAM "
                           "(256 MB)", "will stop at start-up", "--ram-mb 512"]),
    (["--ram-mb", "256", "--board-ram-mb", "64"], ["(256 MB) is larger than the board's RAM (64 MB)"]),
    (["--ram-mb", "64"], ["(64 MB) is smaller than the board's RAM (256 MB)", "use only 64 MB"]),
    # No valid size: the firmware takes its default of 128 MB.
    (["--no-ram-size", "--board-ram-mb", "64"],
     ["default RAM size (128 MB, the boot information gives none) is larger than the board's "
      "RAM (64 MB)"]),
    (["--no-boot-info", "--board-ram-mb", "128"], None),
    (["--ram-mb", "8", "--board-ram-mb", "128"], None),
    (["--magic", "binf", "--board-ram-mb", "256"], ["default RAM size (128 MB"]),
    (["--truncate", "8", "--board-ram-mb", "128"], None),
]

# A board directory written with the first arguments, then checked for a board of the second
# RAM size, as scripts/run checks an existing one.
CHECK_CASES = [
    (["--ram-mb", "256"], "256", None),
    (["--ram-mb", "256"], "64", ["(256 MB) is larger than the board's RAM (64 MB)"]),
    (["--ram-mb", "64"], "256", ["(64 MB) is smaller than the board's RAM (256 MB)"]),
    (["--no-boot-info"], "64", ["default RAM size (128 MB"]),
]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bootinfo", required=True)
    ap.add_argument("--work", required=True)
    a = ap.parse_args()
    failures = []

    def board(name):
        d = os.path.join(a.work, name)
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d)
        return d

    def expect(what, r, words):
        if r.returncode != 0:
            failures.append("%s: exit status %d: %r" % (what, r.returncode, r.stderr))
        elif words is None and r.stderr:
            failures.append("%s: no warning expected, got %r" % (what, r.stderr))
        elif words is not None and not (r.stderr.startswith("bootinfo: warning: ") and
                                        r.stderr.count("\n") == 1 and
                                        all(w in r.stderr for w in words)):
            failures.append("%s: one warning with %r expected, got %r" % (what, words, r.stderr))

    for i, (args, words) in enumerate(WRITE_CASES):
        d = board("write%d" % i)
        r = subprocess.run([a.bootinfo, "--board-dir", d] + args, capture_output=True, text=True)
        expect("write %s" % args, r, words)
    for i, (args, board_mb, words) in enumerate(CHECK_CASES):
        d = board("check%d" % i)
        subprocess.run([a.bootinfo, "--board-dir", d, "--board-ram-mb", "2048"] + args,
                       capture_output=True, check=True)
        before = {f: open(os.path.join(d, f), "rb").read() for f in os.listdir(d)}
        r = subprocess.run([a.bootinfo, "--board-dir", d, "--check", "--board-ram-mb", board_mb],
                           capture_output=True, text=True)
        expect("check %s on %s MB" % (args, board_mb), r, words)
        after = {f: open(os.path.join(d, f), "rb").read() for f in os.listdir(d)}
        if before != after:
            failures.append("check %s: the board directory changed" % args)
    r = subprocess.run([a.bootinfo, "--board-dir", board("bad"), "--board-ram-mb", "8"],
                       capture_output=True, text=True)
    if r.returncode != 2 or "16 to 2048" not in r.stderr:
        failures.append("a board RAM size probe-sim refuses: %r" % r.stderr)
    for f in failures:
        print("FAILED: " + f)
    if failures:
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
