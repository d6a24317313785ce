#!/usr/bin/env python3
"""The format program's run on a fresh board, with the board's control socket at hand.

The program asks for what only the board can do with a line of its own ("fmt lock wanted:
..."): each --on REGEX=LINE sends LINE on the control socket once a console line matches
REGEX, and the program waits for its effect (by state: it asks the format service until the
change shows).  The run ends at the --until line; every --expect must match a line.  The
board's time-out only ends a run gone wrong."""
import argparse
import os
import re
import selectors
import socket
import subprocess
import sys
import tempfile


def control_line(path, line):
    """One command on the board's control socket; its reply line."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(60)
    s.connect(path)
    with s, s.makefile("rwb") as f:
        f.write(line.encode() + b"\n")
        f.flush()
        return f.readline().decode().strip()


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--probe-sim", required=True)
    p.add_argument("--bootinfo", required=True)
    p.add_argument("--image", required=True)
    p.add_argument("--until", required=True, help="regex of the line that ends the run")
    p.add_argument("--expect", action="append", default=[], help="regex a line must match")
    p.add_argument("--absent", action="append", default=[], help="text no line may hold")
    p.add_argument("--on", action="append", default=[], metavar="REGEX=LINE",
                   help="send LINE on the control socket once a console line matches REGEX")
    a = p.parse_args()
    pending = [(re.compile(on.split("=", 1)[0].encode(), re.M), on.split("=", 1)[1])
               for on in a.on]
    until = re.compile(a.until.encode(), re.M)
    failures = []
    with tempfile.TemporaryDirectory(prefix="klfs-format-") as board:
        subprocess.run([a.bootinfo, "--board-dir", board], check=True, stdout=subprocess.DEVNULL)
        control = os.path.join(board, "control.sock")
        cmd = [a.probe_sim, "--image", a.image, "--clock", "virtual", "--console", "stdio",
               "--test-log", os.devnull, "--board-dir", board, "--timeout", "240",
               "--control", "unix:" + control]
        proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        sel = selectors.DefaultSelector()
        sel.register(proc.stdout, selectors.EVENT_READ)
        out = b""
        # Whole lines only: the last one may still be on its way.
        while not until.search(out[:out.rfind(b"\n") + 1]):
            sel.select()
            chunk = os.read(proc.stdout.fileno(), 65536)
            if not chunk:
                failures.append("the board ended before %r" % a.until)
                break
            out += chunk
            for entry in list(pending):
                if entry[0].search(out):
                    pending.remove(entry)
                    reply = control_line(control, entry[1])
                    print("control: %s: %s" % (entry[1], reply))
                    if not reply.startswith("ok"):
                        failures.append("the board refused %r: %s" % (entry[1], reply))
        proc.kill()
        _, err = proc.communicate()
    text = out.decode(errors="replace").replace("\r", "")
    sys.stdout.write(text)
    for e in a.expect:
        if not re.search(e, text, re.M):
            failures.append("no line matches %r" % e)
    for t in a.absent:
        if t in text:
            failures.append("%r appears" % t)
    if failures and err:
        sys.stdout.write(err.decode(errors="replace")[-2000:])
    for f in failures:
        print("FAILED: " + f)
    print("FAILED" if failures else "PASS")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
