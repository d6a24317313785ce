#!/usr/bin/env python3
"""Boots an image on a fresh board whose flash holds a formatted block store (or an erased
flash with --erased), prints the console until a line matches --until, then ends the board."""
import argparse
import os
import re
import selectors
import subprocess
import sys
import tempfile


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--probe-sim", required=True)
    p.add_argument("--bootinfo", required=True)
    p.add_argument("--mkflashdisk", required=True)
    p.add_argument("--image", required=True)
    p.add_argument("--until", required=True, help="regex of the console line that ends the run")
    p.add_argument("--erased", action="store_true", help="leave the board's flash erased")
    p.add_argument("--limit", type=int, default=240, help="board timeout in seconds")
    p.add_argument("board_args", nargs="*")
    a = p.parse_args()
    until = re.compile(a.until.encode())
    with tempfile.TemporaryDirectory(prefix="klfsdev-") as board:
        subprocess.run([a.bootinfo, "--board-dir", board], check=True, stdout=subprocess.DEVNULL)
        if not a.erased:
            subprocess.run([a.mkflashdisk, "format", "--flash", os.path.join(board, "flash.bin"),
                            "--otp", os.path.join(board, "otp.bin")], check=True,
                           stdout=subprocess.DEVNULL)
        cmd = [a.probe_sim, "--image", a.image, "--clock", "virtual", "--console", "stdio",
               "--test-log", os.devnull, "--board-dir", board, "--timeout", str(a.limit)]
        proc = subprocess.Popen(cmd + a.board_args, stdout=subprocess.PIPE)
        sel = selectors.DefaultSelector()
        sel.register(proc.stdout, selectors.EVENT_READ)
        out = b""
        found = False
        while not found:
            sel.select()
            chunk = os.read(proc.stdout.fileno(), 65536)
            if not chunk:
                break
            out += chunk
            found = any(until.search(line) for line in out.split(b"\n")[:-1])
        proc.kill()
        proc.wait()
        sys.stdout.write(out.decode(errors="replace"))
        if not found:
            print("\nthe board ended before a line matched: FAIL")
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
