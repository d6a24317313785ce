#!/usr/bin/env python3
"""Scans firmware images for a text given in pieces (so that this test's own command line does
not hold it whole).  The first argument is a directory (every *.elf below it) or a
comma-separated list of image files."""
import os
import sys


def main():
    root, pieces = sys.argv[1], sys.argv[2:]
    text = "!" + "".join(pieces)
    needle = text.encode()
    if os.path.isdir(root):
        images = [os.path.join(d, f) for d, _, files in os.walk(root) for f in files
                  if f.endswith(".elf")]
    else:
        images = root.split(",")
    found, scanned = [], 0
    for path in images:
        # Tests running beside this one make and remove scratch files (board directories,
        # flash images) in the same tree: one that is gone by now is no built image.
        try:
            with open(path, "rb") as h:
                data = h.read()
        except FileNotFoundError:
            continue
        scanned += 1
        if needle in data:
            found.append(path)
    for f in found:
        print("FAIL: the old built-in password stands in", f)
    if scanned == 0:
        print("FAIL: no image was found to scan")
    print("PASS (%d images)" % scanned if not found and scanned else "FAILED")
    return 0 if not found and scanned else 1


if __name__ == "__main__":
    sys.exit(main())
