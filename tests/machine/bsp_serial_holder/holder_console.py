#!/usr/bin/env python3
"""Runs the bsp_serial_holder scenario with the console in a file, then reads the file: the
line the console wrote while the user held its port must be missing, and the line written once
the user's space was closed must be there.  Prints "holder: the console came back" when the
board passed and the file shows both; exits 1 otherwise."""
import argparse
import os
import subprocess
import sys
import tempfile

WHILE_CLAIMED = b"holder: a console line while the user holds the port"
AFTER_CLOSE = b"holder: the console is back once its holder has gone"


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--sim", required=True, help="the probe-sim board")
    ap.add_argument("--image", required=True, help="the scenario's kernel image")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        console = os.path.join(tmp, "console.txt")
        # The board's own time-out bounds the run; the virtual clock keeps it off the host's.
        run = subprocess.run(
            [args.sim, "--image", args.image, "--clock", "virtual", "--console",
             "file:" + console, "--timeout", "90"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        out = run.stdout.decode(errors="replace")
        sys.stdout.write(out)
        text = open(console, "rb").read() if os.path.exists(console) else b""
    passed = "PASS bsp_serial_holder" in out
    checks = [
        (passed, "the board's checks passed"),
        (WHILE_CLAIMED not in text, "the line written while the port was held is not on the line"),
        (AFTER_CLOSE in text, "the line written after the holder went is on the line"),
    ]
    for ok, what in checks:
        print(("ok: " if ok else "FAIL: ") + what)
    if all(ok for ok, _ in checks):
        print("holder: the console came back")
        return 0
    print("--- console\n" + text.decode(errors="replace")[-2000:])
    return 1


if __name__ == "__main__":
    sys.exit(main())
