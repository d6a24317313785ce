#!/usr/bin/env python3
"""Boots an image on a fresh board in real clock mode and prints its first console line that
matches a pattern, then stops the board.  Usage: console_line.py PROBE_SIM BOOTINFO IMAGE REGEX"""
import os
import re
import subprocess
import sys
import tempfile


def main():
    if len(sys.argv) != 5:
        print(__doc__.strip())
        sys.exit(0 if sys.argv[1:2] == ["--help"] else 2)
    probe_sim, bootinfo, image, pattern = sys.argv[1:5]
    with tempfile.TemporaryDirectory(prefix="ksvc-bench-") as board:
        subprocess.run([bootinfo, "--board-dir", board], check=True, stdout=subprocess.DEVNULL)
        proc = subprocess.Popen([probe_sim, "--image", image, "--clock", "real", "--console",
                                 "stdio", "--test-log", os.devnull, "--board-dir", board,
                                 "--timeout", "120"],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                errors="replace")
        try:
            for line in proc.stdout:
                if re.search(pattern, line):
                    print(line.strip())
                    return
        finally:
            proc.kill()
            proc.wait()


if __name__ == "__main__":
    main()
