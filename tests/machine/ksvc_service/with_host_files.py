#!/usr/bin/env python3
"""Runs a command with a host-file directory made for the run: every --file SRC=PATH is copied
to PATH inside a fresh directory, each @HOST_FILES@ in the command becomes that directory, and
the directory is removed afterwards.  The command's output and exit status are passed on."""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--file", action="append", default=[], metavar="SRC=PATH")
    p.add_argument("command", nargs=argparse.REMAINDER)
    a = p.parse_args()
    command = a.command[1:] if a.command[:1] == ["--"] else a.command
    if not command:
        p.error("no command")
    with tempfile.TemporaryDirectory(prefix="host-files-") as top:
        for entry in a.file:
            source, _, path = entry.partition("=")
            target = os.path.join(top, path)
            if not path or os.path.isabs(path) or not os.path.realpath(target).startswith(
                    os.path.realpath(top) + os.sep):
                p.error(f"--file {entry}: PATH must lie inside the directory")
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copyfile(source, target)
        command = [c.replace("@HOST_FILES@", top) for c in command]
        sys.stdout.flush()
        sys.exit(subprocess.run(command).returncode)


if __name__ == "__main__":
    main()
