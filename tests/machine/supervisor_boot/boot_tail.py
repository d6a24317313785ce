#!/usr/bin/env python3
"""Boots a board with the kernel start-up's reader (boot_until.py) until the supervisor's
"Finished booting" line, then checks the console from "Completed" to that line against a
golden file.  Lines that other programs write beside the boot (--other, regular expressions
matched at a line's start) are left out of the comparison; the free-page count of the last
line is the image's and is compared as "<pages>".

  boot_tail.py --golden FILE [--other REGEX ...] -- BOOT_UNTIL_ARGUMENTS...
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
BOOT_UNTIL = os.path.join(HERE, "..", "kstart_common", "boot_until.py")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--golden", required=True)
    ap.add_argument("--other", action="append", default=[])
    ap.add_argument("rest", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    rest = a.rest[1:] if a.rest[:1] == ["--"] else a.rest
    with tempfile.TemporaryDirectory(prefix="supervisor-boot-") as tmp:
        kept = os.path.join(tmp, "transcript.txt")
        p = subprocess.run([sys.executable, BOOT_UNTIL, "--keep", kept,
                            "--until", "^Finished booting, "] + rest,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        sys.stdout.write(p.stdout.decode(errors="replace"))
        if p.returncode != 0 or not os.path.exists(kept):
            print("FAILED: the boot did not pass")
            return 1
        lines = open(kept, "rb").read().decode(errors="replace").split("\n")
    start = next((i for i, l in enumerate(lines) if "Boot Initialization" in l and
                  l.rstrip("\r").endswith("Completed")), None)
    end = next((i for i, l in enumerate(lines) if l.startswith("Finished booting, ")), None)
    if start is None or end is None or end < start:
        print("FAILED: no \"Completed\" before \"Finished booting\"")
        return 1
    others = [re.compile(o) for o in a.other]
    tail = [l for l in lines[start:end + 1] if not any(o.match(l) for o in others)]
    tail = [re.sub(r"^Finished booting, [0-9]+ free pages", "Finished booting, <pages> free pages",
                   l) for l in tail]
    golden = open(a.golden, "rb").read().decode().split("\n")
    golden = golden[:-1] if golden and golden[-1] == "" else golden
    if tail != golden:
        print("FAILED: the lines from \"Completed\" to \"Finished booting\" differ from", a.golden)
        import difflib
        for d in difflib.unified_diff(golden, tail, "golden", "transcript", lineterm=""):
            print(d)
        return 1
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
