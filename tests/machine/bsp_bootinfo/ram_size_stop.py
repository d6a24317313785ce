#!/usr/bin/env python3
"""Boots the firmware on a board whose boot-info block gives more RAM than the board has.

The firmware must say why on its console and stop the board (its halt, exit status 3) before
start-up goes any further: no boot banner, no kernel fault.  The board's own exit ends the
run; --timeout is only the last resort for a board that hangs, and counts as a failure.
"""
import argparse
import os
import subprocess
import sys
import tempfile

LINE = ("ERROR: The boot information RAM size (%d MB) is larger than the board's RAM (%d MB); "
        "stopping.")
HALTED = 3  # probe-sim: the processor waits with every interrupt off


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--probe-sim", required=True)
    ap.add_argument("--bootinfo", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--block-mb", type=int, required=True, help="the boot-info block's RAM size")
    ap.add_argument("--board-mb", type=int, required=True, help="the board's RAM")
    a = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="ramsize-") as board:
        subprocess.run([a.bootinfo, "--board-dir", board, "--ram-mb", str(a.block_mb)],
                       check=True, capture_output=True)
        run = subprocess.run([a.probe_sim, "--image", a.image, "--board-dir", board,
                              "--ram-mb", str(a.board_mb), "--clock", "virtual",
                              "--console", "stdio", "--test-log", os.devnull,
                              "--timeout", "120"], capture_output=True, timeout=240)
    out = run.stdout.decode(errors="replace").replace("\r\n", "\n")
    print(out)
    print(run.stderr.decode(errors="replace"))
    errors = []
    if (LINE % (a.block_mb, a.board_mb)) + "\n" not in out:
        errors.append("the console does not say why the firmware stopped")
    if run.returncode != HALTED:
        errors.append("the board ended with status %d, not the firmware's halt (%d)" %
                      (run.returncode, HALTED))
    for text in ("Initial Objects", "Boot Initialization", "Exception", "CheckSuccess"):
        if text in out:
            errors.append("start-up went on to %r" % text)
    for e in errors:
        print("FAILED: " + e)
    if errors:
        return 1
    print("PASS ram size stop")
    return 0


if __name__ == "__main__":
    sys.exit(main())
