#!/usr/bin/env python3
"""pkgcheck and the one rule for paths below the image root: a package whose one file has an
unsafe name is refused with the reader's line, and the same package with a safe name passes.
The packages are made by the independent packer of tests/unit/probe_lib (ppkg_pack.py).

  pkgcheck_names.py --pkgcheck PKGCHECK --workdir DIR
"""
import argparse
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "probe_lib"))
import ppkg_pack  # noqa: E402

INI = b"[Config]\ndelayload = 0\n"
CASES = [
    (b"apps/a.app", True),
    (b"/apps/a.app", False),
    (b"../x", False),
    (b"a//b", False),
    (b"./x", False),
    (b"a/", False),
    (b"a\\b", False),
    (b"a\x01b", False),
    (b"a/./b", False),
]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--pkgcheck", required=True)
    ap.add_argument("--workdir", required=True)
    args = ap.parse_args()
    os.makedirs(args.workdir, exist_ok=True)
    failures = 0
    for i, (name, safe) in enumerate(CASES):
        path = os.path.join(args.workdir, f"case{i}.pkg")
        with open(path, "wb") as f:
            f.write(ppkg_pack.package(INI, [(name, b"module bytes")]))
        p = subprocess.run([args.pkgcheck, path], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           timeout=60)
        out = p.stdout.decode("latin-1")
        refused_line = "has an unsafe name" in out
        ok = (p.returncode == 0 and not refused_line) if safe else (p.returncode == 1 and refused_line)
        if not ok:
            failures += 1
            print(f"FAILED: {name!r}: exit {p.returncode}\n{out}")
    print("PASS" if failures == 0 else f"FAILED: {failures} case(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
