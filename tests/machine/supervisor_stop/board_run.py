#!/usr/bin/env python3
"""Boots a fresh board (boot-info block, OTP page and secret from bootinfo, a flash disk with
the given files from mkflashdisk; with --host-file, a directory of files the board's host-file
device serves, as --host-files) and runs it until it stops by itself (or, with --until, until a
line matches), then checks its exit
status and that the console's lines match the given patterns in their order.  The board's
host time limit (--limit) is a last resort for a board that hangs; nothing here waits on time.

  board_run.py --probe-sim P --bootinfo B --mkflashdisk M --image I [--flash-file SRC:PATH]...
               [--host-file SRC:PATH]... [--boot-info-flags N] [--status N]
               [--ordered REGEX]... [--absent TEXT]...
               [-- PROBE_SIM_ARGUMENTS...]
"""
import argparse
import os
import re
import subprocess
import sys
import selectors
import shutil
import tempfile


def run_board(cmd, until):
    """The board's status, console and standard error; with until, the board is stopped once a
    whole line matches it (its status is then 0)."""
    if not until:
        p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        return p.returncode, p.stdout.decode(errors="replace"), p.stderr
    pattern = re.compile(until.encode(), re.M)
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out = b""
    sel = selectors.DefaultSelector()
    sel.register(proc.stdout, selectors.EVENT_READ)
    matched = False
    while not matched:
        sel.select()
        chunk = os.read(proc.stdout.fileno(), 65536)
        if not chunk:
            break
        out += chunk
        matched = any(pattern.search(line) for line in out.split(b"\n")[:-1])
    proc.kill()
    _, err = proc.communicate()
    return (0 if matched else proc.returncode), out.decode(errors="replace"), err


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--probe-sim", required=True)
    ap.add_argument("--bootinfo", required=True)
    ap.add_argument("--mkflashdisk", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--flash-file", action="append", default=[])
    ap.add_argument("--host-file", action="append", default=[])
    ap.add_argument("--until", help="a line that ends the run (the board is then stopped)")
    ap.add_argument("--boot-info-flags", type=lambda v: int(v, 0), default=0,
                    help="bits set in the boot-info block's flags word besides bootinfo's")
    ap.add_argument("--status", type=int, default=4, help="the board's exit status (4: reset)")
    ap.add_argument("--ordered", action="append", default=[])
    ap.add_argument("--absent", action="append", default=[])
    ap.add_argument("--limit", type=int, default=240)
    ap.add_argument("rest", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    extra = a.rest[1:] if a.rest[:1] == ["--"] else a.rest
    with tempfile.TemporaryDirectory(prefix="supervisor-board-") as board:
        subprocess.run([a.bootinfo, "--board-dir", board], check=True, stdout=subprocess.DEVNULL)
        if a.boot_info_flags:
            path = os.path.join(board, "boot-info.bin")
            block = bytearray(open(path, "rb").read())
            flags = int.from_bytes(block[8:12], "big") | a.boot_info_flags
            block[8:12] = flags.to_bytes(4, "big")
            open(path, "wb").write(block)
        flash, otp = os.path.join(board, "flash.bin"), os.path.join(board, "otp.bin")
        subprocess.run([a.mkflashdisk, "format", "--flash", flash, "--otp", otp], check=True,
                       stdout=subprocess.DEVNULL)
        for item in a.flash_file:
            source, path = item.rsplit(":", 1)
            subprocess.run([a.mkflashdisk, "put", flash, source, path, "--otp", otp], check=True,
                           stdout=subprocess.DEVNULL)
        if a.host_file:
            host = os.path.join(board, "host")
            for item in a.host_file:
                source, path = item.rsplit(":", 1)
                target = os.path.join(host, path)
                os.makedirs(os.path.dirname(target), exist_ok=True)
                shutil.copyfile(source, target)
            extra = ["--host-files", host] + extra
        cmd = [a.probe_sim, "--image", a.image, "--clock", "virtual", "--console", "stdio",
               "--test-log", os.devnull, "--board-dir", board, "--timeout", str(a.limit)] + extra
        returncode, out, err = run_board(cmd, a.until)
    p = argparse.Namespace(returncode=returncode, stderr=err)
    sys.stdout.write(out if out.endswith("\n") else out + "\n")
    failures = []
    if p.returncode != a.status:
        failures.append("the board ended with status %d, not %d (stderr: %s)"
                        % (p.returncode, a.status, p.stderr.decode(errors="replace")[-400:]))
    at = 0
    for pattern in a.ordered:
        m = re.compile(pattern, re.M).search(out, at)
        if not m:
            failures.append("no match for %r after offset %d" % (pattern, at))
            break
        at = m.end()
    for text in a.absent:
        if text in out:
            failures.append("text %r in the console" % text)
    for f in failures:
        print("FAILED:", f)
    print("PASS" if not failures else "FAILED")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
