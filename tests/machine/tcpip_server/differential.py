#!/usr/bin/env python3
"""Runs the differential scenario on Linux and on the board and compares its steps by name.

usage: differential.py --linux PROGRAM --probe-sim PROBE_SIM --bootinfo BOOTINFO --image IMAGE

Each side prints "diff <step> <result> <errno name>" lines and "diff end".  A step must give
the same result and errno name on both sides, unless KNOWN_DIFFERENCES holds the pair; a step
that one side lacks is a failure.  Prints PASS or FAILED."""
import argparse
import os
import subprocess
import sys
import tempfile

# step: (what the board gives, what Linux gives), each "<result> <errno name>".
KNOWN_DIFFERENCES = {
    # A time-out of a whole second in microseconds: our server refuses it as invalid, Linux
    # as out of domain.
    "set_rcvtimeo_million_us": ("-1 EINVAL", "-1 EDOM"),
}


def steps(text):
    out = {}
    for line in text.splitlines():
        parts = line.strip().split()
        if len(parts) == 4 and parts[0] == "diff":
            out[parts[1]] = parts[2] + " " + parts[3]
    return out


def board_lines(probe_sim, bootinfo, image):
    with tempfile.TemporaryDirectory(prefix="tcpip-diff-") as board:
        subprocess.run([bootinfo, "--board-dir", board], check=True, stdout=subprocess.DEVNULL)
        proc = subprocess.Popen([probe_sim, "--image", image, "--clock", "virtual", "--console",
                                 "stdio", "--test-log", os.devnull, "--board-dir", board,
                                 "--timeout", "120"], stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, text=True, errors="replace")
        text = []
        try:
            for line in proc.stdout:
                text.append(line)
                if line.strip() == "diff end":
                    break
        finally:
            proc.kill()
            proc.wait()
        return "".join(text)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--linux", required=True)
    p.add_argument("--probe-sim", required=True)
    p.add_argument("--bootinfo", required=True)
    p.add_argument("--image", required=True)
    a = p.parse_args()
    linux_text = subprocess.run([a.linux], check=False, capture_output=True, text=True,
                                timeout=60).stdout
    board_text = board_lines(a.probe_sim, a.bootinfo, a.image)
    linux, board = steps(linux_text), steps(board_text)
    failed = False
    if "diff end" not in linux_text or "diff end" not in board_text:
        print("FAIL: a side did not finish (linux %s, board %s)" %
              ("diff end" in linux_text, "diff end" in board_text))
        failed = True
    for name in sorted(set(linux) | set(board)):
        ours, theirs = board.get(name), linux.get(name)
        if ours == theirs:
            print("same  %-26s %s" % (name, ours))
        elif KNOWN_DIFFERENCES.get(name) == (ours, theirs):
            print("known %-26s board %s, linux %s" % (name, ours, theirs))
        else:
            print("FAIL  %-26s board %s, linux %s" % (name, ours, theirs))
            failed = True
    print("FAILED" if failed else "PASS")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
