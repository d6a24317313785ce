#!/usr/bin/env python3
"""Scans every firmware image of a build tree (*.elf, *.bin) for a text given in pieces (so
that this test's own command line does not hold it whole)."""
import os
import sys


def main():
    root, pieces = sys.argv[1], sys.argv[2:]
    text = "!" + "".join(pieces)
    needle = text.encode()
    found, scanned = [], 0
    for d, _, files in os.walk(root):
        for f in files:
            if f.endswith((".elf", ".bin")):
                scanned += 1
                with open(os.path.join(d, f), "rb") as h:
                    if needle in h.read():
                        found.append(os.path.join(d, f))
    for f in found:
        print("FAIL: the old built-in password stands in", f)
    if scanned == 0:
        print("FAIL: no image was found to scan")
    print("PASS (%d images)" % scanned if not found and scanned else "FAILED")
    return 0 if not found and scanned else 1


if __name__ == "__main__":
    sys.exit(main())
