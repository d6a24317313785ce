#!/usr/bin/env python3
"""Checks probe-sim's handling of bad input and its life cycle, as a user sees them."""
import argparse
import os
import pty
import shutil
import signal
import socket
import subprocess
import sys
import termios
import time

failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what)
    if not ok:
        failures.append(what)


def run(sim, args, timeout=20):
    start = time.monotonic()
    p = subprocess.run([sim] + args, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                       timeout=timeout)
    return p, time.monotonic() - start


def one_clear_error(sim, args, expect, what):
    p, took = run(sim, args)
    lines = [l for l in p.stderr.splitlines() if l.strip()]
    good = (p.returncode == 2 and len(lines) == 1 and lines[0].startswith("probe-sim: ")
            and expect in lines[0] and took < 10)
    check(good, f"{what}: exit 2 with one line naming the problem "
                f"(got {p.returncode}, {lines!r})")


def children_of(pid):
    kids = []
    try:
        for tid in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{tid}/children") as f:
                kids += [int(x) for x in f.read().split()]
    except OSError:
        pass
    return kids


def gone(pid, within):
    deadline = time.monotonic() + within
    while time.monotonic() < deadline:
        try:
            with open(f"/proc/{pid}/stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
            if state == "Z":
                return True  # ended; its parent (already gone or going) reaps it
        except OSError:
            return True
        time.sleep(0.02)
    return False


def reaped(parent, pids, within):
    """The processes are no longer children of parent (a zombie still is, until it is reaped)."""
    deadline = time.monotonic() + within
    while time.monotonic() < deadline:
        if not set(pids) & set(children_of(parent)):
            return True
        time.sleep(0.02)
    return False


def start_idle(sim, image, extra=(), **kw):
    p = subprocess.Popen([sim, "--image", image, "--console", "null", "--timeout", "60", *extra],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)
    line = p.stdout.readline()
    return p, line


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sim", required=True)
    ap.add_argument("--idle-image", required=True)
    ap.add_argument("--good-image", required=True)
    ap.add_argument("--work", required=True)
    a = ap.parse_args()
    sim = a.sim
    shutil.rmtree(a.work, ignore_errors=True)
    os.makedirs(a.work)

    p, _ = run(sim, ["--help"])
    check(p.returncode == 0 and "usage: probe-sim" in p.stdout and "--clock" in p.stdout,
          "--help prints the options")

    good = ["--image", a.good_image]
    for args, expect, what in [
        ([], "no image given", "no image"),
        (good + ["--bogus"], "unknown option --bogus", "unknown option"),
        (good + ["--clock"], "--clock needs a value", "missing value"),
        (good + ["--clock", "sideways"], "--clock must be real or virtual", "bad clock mode"),
        (good + ["--ram-mb", "8"], "--ram-mb", "RAM too small"),
        (good + ["--ram-mb", "12x"], "--ram-mb", "RAM not a number"),
        (good + ["--timeout", "-1"], "--timeout", "bad time limit"),
        (good + ["stray"], "unexpected argument", "stray argument"),
    ]:
        one_clear_error(sim, args, expect, what)

    text = os.path.join(a.work, "text.elf")
    with open(text, "w") as f:
        f.write("this is not an image\n" * 10)
    truncated = os.path.join(a.work, "truncated.elf")
    with open(a.good_image, "rb") as f:
        data = f.read()
    with open(truncated, "wb") as f:
        f.write(data[:300])
    for image, expect, what in [
        (text, "not an ELF file", "a text file as image"),
        (truncated, "truncated", "a truncated image"),
        ("/bin/true", "not a 32-bit little-endian i386 image", "a host program as image"),
        (os.path.join(a.work, "missing.elf"), "No such file or directory", "a missing image"),
    ]:
        one_clear_error(sim, ["--image", image], expect, what)

    busy = socket.socket()
    busy.bind(("127.0.0.1", 0))
    busy.listen(1)
    port = busy.getsockname()[1]
    for line_args, expect, what in [
        (["--console", "file:/nonexistent-dir/console.txt"], "No such file or directory",
         "unwritable console file"),
        (["--console", "tcp:abc"], "tcp:abc", "bad tcp port"),
        (["--console", f"tcp:{port}"], str(port), "tcp port in use"),
        (["--console", "pty:/nonexistent-dir/link"], "pty:/nonexistent-dir/link",
         "pty link in a missing directory"),
        (["--console", "carrier-pigeon"], "carrier-pigeon", "unknown back-end"),
        (["--serial1", "file:/nonexistent-dir/monitor.txt"], "No such file or directory",
         "unwritable monitor-line file"),
        (["--console", "stdio", "--serial1", "stdio"], "stdio: already used",
         "both lines on stdio"),
    ]:
        one_clear_error(sim, good + line_args, expect, what)
    busy.close()

    # Ctrl-C: the board stops at once and ends its executors.
    p, line = start_idle(sim, a.idle_image)
    check(line.startswith("ready 1 2"), f"the idle image starts two executors ({line.strip()!r})")
    kids = children_of(p.pid)
    check(len(kids) == 2, f"two executor processes run ({kids})")
    p.send_signal(signal.SIGINT)
    try:
        rc = p.wait(timeout=5)
    except subprocess.TimeoutExpired:
        p.kill()
        rc = None
    check(rc == 128 + signal.SIGINT, f"SIGINT stops the board with status 130 (got {rc})")
    check(all(gone(k, 2) for k in kids), "its executors are gone")

    # The board killed outright: its executors end by themselves.
    p, line = start_idle(sim, a.idle_image)
    kids = children_of(p.pid)
    p.kill()
    p.wait()
    check(kids and all(gone(k, 3) for k in kids), "an executor ends when its board dies")

    # The terminal is left as it was after Ctrl-C with the console on it.
    master, slave = pty.openpty()
    before = termios.tcgetattr(slave)
    p = subprocess.Popen([sim, "--image", a.idle_image, "--console", "stdio", "--timeout", "60"],
                         stdin=slave, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    p.stdout.readline()
    during = termios.tcgetattr(slave)
    p.send_signal(signal.SIGINT)
    p.wait(timeout=5)
    after = termios.tcgetattr(slave)
    check(not (during[3] & termios.ECHO), "the console line is raw while the board runs")
    check(after == before, "the terminal modes are restored at exit")
    os.close(master)
    os.close(slave)

    # With the console on a terminal: a destroyed executor ends and is reaped while the board
    # runs on; then a test-device exit, asked for while the other executor runs, gives the
    # image's status, ends that executor and restores the terminal.
    master, slave = pty.openpty()
    before = termios.tcgetattr(slave)
    p = subprocess.Popen([sim, "--image", a.idle_image, "--console", "stdio", "--timeout", "60"],
                         stdin=slave, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    line = p.stdout.readline()
    kids = children_of(p.pid)
    check(line.startswith("ready 1 2") and len(kids) == 2,
          f"the idle image runs with its executors ({line.strip()!r}, {kids})")
    os.write(master, b"d")
    line = p.stdout.readline()
    check(line.strip() == "destroyed 1", f"the image destroys its first executor ({line.strip()!r})")
    check(reaped(p.pid, kids[:1], 2), "the destroyed executor's process has ended and been reaped")
    check(children_of(p.pid) == kids[1:], "the other executor still runs")
    os.write(master, b"q")
    try:
        rc = p.wait(timeout=10)
    except subprocess.TimeoutExpired:
        p.kill()
        rc = None
    after = termios.tcgetattr(slave)
    check(rc == 7, f"the test device's exit status is the board's (got {rc})")
    check(all(gone(k, 2) for k in kids[1:]), "the running executor is gone after a test-device exit")
    check(after == before, "the terminal modes are restored after a test-device exit")
    os.close(master)
    os.close(slave)

    # A time limit ends a board that would otherwise wait for ever.
    p = subprocess.run([sim, "--image", a.idle_image, "--console", "null", "--timeout", "0.5"],
                       capture_output=True, text=True, timeout=20)
    check(p.returncode == 124 and "time limit" in p.stderr, "--timeout stops the board with 124")

    print("FAIL board_cli" if failures else "PASS board_cli")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
