#!/usr/bin/env python3
"""Boots a system image on a fresh board in real clock mode with a host-file directory made for
the run (each SRC=PATH copied to PATH in it), prints the first console line that matches
REGEX, then stops the board.
Usage: board_line.py PROBE_SIM BOOTINFO IMAGE REGEX [SRC=PATH ...]"""
import os
import re
import shutil
import subprocess
import sys
import tempfile


def main():
    if len(sys.argv) < 5:
        print(__doc__.strip())
        sys.exit(0 if sys.argv[1:2] == ["--help"] else 2)
    probe_sim, bootinfo, image, pattern = sys.argv[1:5]
    with tempfile.TemporaryDirectory(prefix="loader-bench-") as top:
        board, files = os.path.join(top, "board"), os.path.join(top, "files")
        os.makedirs(board)
        for entry in sys.argv[5:]:
            source, _, path = entry.partition("=")
            target = os.path.join(files, path)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copyfile(source, target)
        subprocess.run([bootinfo, "--board-dir", board], check=True, stdout=subprocess.DEVNULL)
        board_run = subprocess.Popen(
            [probe_sim, "--image", image, "--clock", "real", "--console", "stdio", "--test-log",
             os.devnull, "--board-dir", board, "--host-files", files, "--timeout", "300"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, errors="replace")
        try:
            for line in board_run.stdout:
                if re.search(pattern, line):
                    print(line.strip())
                    return
        finally:
            board_run.kill()
            board_run.wait()


if __name__ == "__main__":
    main()
