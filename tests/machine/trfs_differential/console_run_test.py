#!/usr/bin/env python3
"""The differential runner's reading of the board's console (trfs_differential.console_run), on
console texts as boards print them: the program's call lines, whatever other spaces write
between them, and only whole lines of a board that was stopped."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import trfs_differential as td  # noqa: E402

BANNER = "Boot Initialization..........................................Completed"
CASES = [
    ("a whole run",
     "boot\n=== trfs w\n1 open fd 0\n2 read 4 0 68656c6c\n=== end\ndone\n",
     ["1 open fd 0", "2 read 4 0 68656c6c"]),
    ("the boot's last banner line after the program's first calls",
     "=== trfs w\n1 open fd 0\n" + BANNER + "\n2 close 0 0\n=== end\n",
     ["1 open fd 0", "2 close 0 0"]),
    ("refusals, descriptors above a bound and a listing",
     "=== trfs w3\n1 open -1 17\n2 fcntl fd>=9 0\n3 readdir 0 0 a,b\n4 stat -1 2\n=== end\n",
     ["1 open -1 17", "2 fcntl fd>=9 0", "3 readdir 0 0 a,b", "4 stat -1 2"]),
    ("a board stopped in the middle of a line",
     "=== trfs w\n1 open fd 0\n2 writen 40",
     ["1 open fd 0"]),
    ("a board that never started the run", "boot\nTRFS: no disk\n", None),
]


def main():
    failures = 0
    for what, text, want in CASES:
        got = td.console_run(text)
        ok = got == want
        failures += not ok
        print("%s %s%s" % ("ok  " if ok else "FAIL", what, "" if ok else ": %r" % got))
    print("FAIL console_run" if failures else "PASS console_run")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
