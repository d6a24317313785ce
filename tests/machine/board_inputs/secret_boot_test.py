#!/usr/bin/env python3
"""The production firmware on a board directory whose secret is missing, empty or garbage:
it boots, and "System Resources" fails with one line that names the secret, instead of one
line for every object it could not publish.  With a good secret the module succeeds.

Each boot is read until start-up is over ("Boot Initialization...Completed"), by state; the
board's own time limit bounds a boot that never gets there."""
import argparse
import os
import re
import selectors
import shutil
import subprocess
import sys

failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what)
    if not ok:
        failures.append(what)


def boot(a, board):
    """The console up to the end of start-up, as text lines (None when it never got there)."""
    p = subprocess.Popen([a.sim, "--image", a.image, "--clock", "virtual", "--console", "stdio",
                          "--test-log", os.devnull, "--board-dir", board, "--timeout", "600"],
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE)
    out = b""
    sel = selectors.DefaultSelector()
    sel.register(p.stdout, selectors.EVENT_READ)
    done = False
    while not done:
        sel.select()
        chunk = os.read(p.stdout.fileno(), 65536)
        if not chunk:
            break
        out += chunk
        done = re.search(rb"\nBoot Initialization\.+Completed\r?\n", out) is not None
    p.kill()
    _, err = p.communicate()
    lines = out.decode(errors="replace").replace("\r", "").split("\n")
    return (lines if done else None), err.decode(errors="replace")


def module_lines(lines, name):
    """The lines of one boot module: its own line to the line that gives its result."""
    for i, line in enumerate(lines):
        if line.startswith("    " + name):
            for j in range(i, len(lines)):
                if re.search(r"\.\.\.(Success|Failure)$", lines[j]):
                    return lines[i:j + 1]
    return []


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sim", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--bootinfo", required=True)
    ap.add_argument("--mkflashdisk", required=True)
    ap.add_argument("--work", required=True)
    a = ap.parse_args()
    shutil.rmtree(a.work, ignore_errors=True)
    os.makedirs(a.work)
    for secret, what in [(None, "no secret"), (b"", "an empty secret"),
                         (b"\x00\xff\x10garbage\n", "a secret of garbage"),
                         (b"Q7aZ" * 6, "a good secret")]:
        board = os.path.join(a.work, "board")
        shutil.rmtree(board, ignore_errors=True)
        os.makedirs(board)
        subprocess.run([a.bootinfo, "--board-dir", board, "--no-secret"], check=True)
        subprocess.run([a.mkflashdisk, "format", "--flash", os.path.join(board, "flash.bin"),
                        "--otp", os.path.join(board, "otp.bin")], check=True,
                       stdout=subprocess.DEVNULL)
        if secret is not None:
            with open(os.path.join(board, "system-secret.bin"), "wb") as f:
                f.write(secret)
        lines, err = boot(a, board)
        check(lines is not None, f"{what}: the firmware boots to the end of start-up "
                                 f"({err.strip()[-300:]!r})")
        block = module_lines(lines or [], "System Resources")
        for line in block:
            print("  | " + line)
        if secret == b"Q7aZ" * 6:
            check(len(block) == 1 and block[0].endswith("Success"),
                  f"{what}: System Resources succeeds")
            continue
        inner = block[1:-1]
        named = [l for l in inner if "system-secret.bin" in l]
        check(len(block) >= 2 and block[-1].strip().endswith("Failure") and len(named) == 1 and
              not any("Unable to register" in l for l in inner),
              f"{what}: System Resources fails in one line that names the secret")
    print("FAIL secret_boot" if failures else "PASS secret_boot")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
