#!/usr/bin/env python3
"""The link check's weak-reference allow-list, on a tiny image of its own.

The image calls one hook through a weak reference that nothing defines.  Linked, the check
must fail while the hook is not in the allow-list and pass once it is; a bound hook never
needs a line.  Prints PASS on success.
"""
import argparse
import os
import subprocess
import sys
import tempfile

SOURCE = r"""
void UnboundHook(int) __attribute__((weak));
void BoundHook() __attribute__((weak));
void BoundHook() {}
extern "C" void Entry() {
  if (UnboundHook) UnboundHook(1);
  if (BoundHook) BoundHook();
  for (;;) {}
}
"""


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--linkcheck", required=True)
    p.add_argument("--cxx", default="c++")
    args = p.parse_args()
    failures = []
    with tempfile.TemporaryDirectory() as d:
        src, obj = os.path.join(d, "tiny.cpp"), os.path.join(d, "tiny.o")
        elf, map_path = os.path.join(d, "tiny.elf"), os.path.join(d, "tiny.map")
        with open(src, "w") as f:
            f.write(SOURCE)
        subprocess.run([args.cxx, "-m32", "-ffreestanding", "-fno-pie", "-O1", "-c", src, "-o", obj],
                       check=True)
        subprocess.run([args.cxx, "-m32", "-nostdlib", "-static", "-no-pie", "-Wl,-e,Entry",
                        "-Wl,-Map=" + map_path, obj, "-o", elf], check=True)
        cases = [
            ("an empty allow-list", "", 1),
            ("the list names another hook", "SomeOtherHook()\n", 1),
            ("the list names the hook", "# the tiny image's hook\nUnboundHook(int)\n", 0),
        ]
        for what, text, expected in cases:
            allow = os.path.join(d, "allow.txt")
            with open(allow, "w") as f:
                f.write(text)
            r = subprocess.run([sys.executable, args.linkcheck, "--weak-only", "--map", map_path,
                                "--elf", elf, "--weak-allow", allow],
                               capture_output=True, text=True)
            ok = (r.returncode != 0) == (expected != 0)
            if expected and "UnboundHook(int)" not in r.stderr:
                ok = False
            if "BoundHook" in r.stderr.replace("UnboundHook", ""):
                ok = False
            if not ok:
                failures.append(f"{what}: status {r.returncode}, output {r.stderr.strip()!r}")
    for f in failures:
        print("FAILED " + f)
    if failures:
        return 1
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
