#!/usr/bin/env python3
"""Checks where the firmware keeps its download region: the 24 MB ".mr_rwe__download" storage
lies in the kernel's ".mr" output section, which takes no room in the file (NOBITS), and in the
system image the region lies past the file contents of its loadable segment, so the boot ROM
zero-fills it.  The system image stays far smaller than the region."""
import os
import re
import subprocess
import sys

SIZE = 24 << 20


def readelf(readelf_path, *args):
    return subprocess.run([readelf_path, *args], capture_output=True, text=True,
                          check=True).stdout


def main():
    readelf_path, kernel, system = sys.argv[1:4]
    failures = []

    def check(ok, what):
        print(("ok   " if ok else "FAIL ") + what)
        if not ok:
            failures.append(what)

    sections = {}
    for line in readelf(readelf_path, "-S", "-W", kernel).splitlines():
        m = re.match(r"\s*\[\s*\d+\]\s+(\S+)\s+(\S+)\s+([0-9a-f]+)\s+([0-9a-f]+)\s+([0-9a-f]+)",
                     line)
        if m:
            sections[m.group(1)] = (m.group(2), int(m.group(3), 16), int(m.group(5), 16))
    mr = sections.get(".mr")
    check(mr is not None and mr[0] == "NOBITS" and mr[2] >= SIZE,
          ".mr is a NOBITS section of at least 24 MB: %s" % (mr,))

    symbol = None
    for line in readelf(readelf_path, "-s", "-W", kernel).splitlines():
        fields = line.split()
        if len(fields) >= 8 and fields[7] == "bsp_mr_rwe__download":
            symbol = (int(fields[1], 16), int(fields[2], 0))
    check(symbol is not None and symbol[1] == SIZE and mr is not None and
          mr[1] <= symbol[0] and symbol[0] + SIZE <= mr[1] + mr[2],
          "the region's storage is 24 MB inside .mr: %s" % (symbol,))

    covered = False
    for line in readelf(readelf_path, "-l", "-W", system).splitlines():
        fields = line.split()
        if fields[:1] != ["LOAD"] or symbol is None:
            continue
        vaddr, filesz, memsz = (int(fields[i], 16) for i in (2, 4, 5))
        if vaddr <= symbol[0] and symbol[0] + SIZE <= vaddr + memsz:
            covered = symbol[0] >= vaddr + filesz
    check(covered, "in the system image the region lies past its segment's file contents")
    check(os.path.getsize(system) < SIZE // 4,
          "the system image holds no room for it (%d bytes)" % os.path.getsize(system))
    print("PASS" if not failures else "FAILED")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
