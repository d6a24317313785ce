#!/usr/bin/env python3
"""Runs a loader scenario and checks what its sparse downloads read against the files' sizes.

A module's file holds the kernel's symbols its link kept, so its size follows the kernel the
module was linked against; what the sparse download skips does not.  Each --tables NAME=FILE
was read as its tables and its modules' compact images: at least a page less than the file
(the module's code and data are left out).  Each --whole NAME=FILE had its module read whole:
all of the file but its last kilobyte, as the line's size in kilobytes rounds.

The command after -- is the scenario's run, whose console lines reach its output.  Prints its
output, then PASS when it passed and every size holds, else FAILED with the reason."""
import argparse
import os
import re
import subprocess
import sys

LINE = re.compile(r"^Sparse download of (\S+) \((\d+)K\) using (\d+) bytes of RAM\.\r?$", re.M)


def fail(why):
    print("FAILED: " + why)
    sys.exit(1)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--tables", action="append", default=[], metavar="NAME=FILE",
                   help="a download that must read less than the file by a page or more")
    p.add_argument("--whole", action="append", default=[], metavar="NAME=FILE",
                   help="a download that must read all of the file but its last kilobyte")
    p.add_argument("command", nargs=argparse.REMAINDER)
    a = p.parse_args()
    command = a.command[1:] if a.command[:1] == ["--"] else a.command
    if not command:
        p.error("no scenario command after --")
    run = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                         errors="replace")
    sys.stdout.write(run.stdout)
    if run.returncode != 0 or "\nPASS\n" not in "\n" + run.stdout:
        fail("the scenario did not pass")
    used = {m.group(1): int(m.group(3)) for m in LINE.finditer(run.stdout)}
    for kind, rows in (("tables", a.tables), ("whole", a.whole)):
        for row in rows:
            name, _, path = row.partition("=")
            if name not in used:
                fail(f"no sparse download of {name}")
            size = os.path.getsize(path)
            if kind == "tables" and not used[name] <= size - 4096:
                fail(f"{name}: {used[name]} bytes read of {size}: more than its tables")
            if kind == "whole" and not size - 1024 < used[name] <= size:
                fail(f"{name}: {used[name]} bytes read of {size}: not the whole module")
            print(f"{name}: {used[name]} bytes read of {size} ({kind})")
    print("PASS")


if __name__ == "__main__":
    main()
