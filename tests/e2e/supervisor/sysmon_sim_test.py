#!/usr/bin/env python3
"""The monitor-controller stand-in on a pty: replies, notifications, faults and its log."""
import argparse
import os
import subprocess
import sys
import tempfile
import time
import tty


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--sim", required=True, help="sysmon_sim.py")
    a = p.parse_args()
    with tempfile.TemporaryDirectory() as d:
        link, ctl, log = (os.path.join(d, n) for n in ("line", "ctl", "log"))
        os.mkfifo(ctl)
        sim = subprocess.Popen([sys.executable, a.sim, "--pty-link", link, "--control", ctl,
                                "--log", log])
        try:
            return run(link, ctl, log, sim)
        finally:
            if sim.poll() is None:
                sim.kill()
            sim.wait()


def run(link, ctl, log, sim):
    # The link appears once the simulator is up; its log says so first.
    while not (os.path.exists(log) and "ready" in open(log).read()):
        if sim.poll() is not None:
            print("FAILED: simulator ended early")
            return 1
        time.sleep(0.005)
    fd = os.open(link, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    control = os.open(ctl, os.O_WRONLY)
    buf = [b""]

    def line():
        while b"\n" not in buf[0]:
            buf[0] += os.read(fd, 4096)
        out, buf[0] = buf[0].split(b"\n", 1)
        return out.decode("latin-1")

    def ask(text):
        os.write(fd, text.encode() + b"\n")
        return line()

    def logged(entry):
        return sum(1 for l in open(log).read().splitlines() if l.split(" ", 1)[1] == entry)

    def wait_logged(entry, count):
        while logged(entry) < count:
            if sim.poll() is not None:
                return
            time.sleep(0.005)

    # The control FIFO and the line are two channels: a command counts once the log holds it.
    def command(text):
        before = logged("ctl " + text)
        os.write(control, text.encode() + b"\n")
        if text != "quit":
            wait_logged("ctl " + text, before + 1)

    failures = []

    def expect(got, want, what):
        if got != want:
            failures.append("%s: got %r, want %r" % (what, got, want))

    rows = [("$1", "$1"), ("<VUR", ".VUR=12.000"), ("<NOPE", "?unknown"), (">FAN=0", ".OK"),
            ("<FAN", ".FAN=0"), ("<FAN_CONTROL_MODE", ".FAN_CONTROL_MODE=0")]
    for req, want in rows:
        expect(ask(req), want, req)
    command("set VUR 7.5")
    expect(ask("<VUR"), ".VUR=7.5", "set VUR")
    command("badvur")
    expect(ask("<VUR"), ".VUR=abc", "badvur")
    command("badvur off")
    command("forget VTg2")
    expect(ask("<VTg2"), "?unknown", "forget")
    for event in ("UBD", "UBU", "OHEAT"):
        command("event " + event)
        expect(line(), "!" + event, "event " + event)
    command("stale")
    expect(ask("$7"), "$5", "stale echo")
    command("longline")
    expect(len(line()), 300, "long line")
    command("garbage")
    expect(line().startswith("#"), True, "garbage")
    command("nonewline")
    command("raw $9")
    expect(line(), ".nonewline$9", "no newline")
    command("silence on")
    before = logged("rx <VUR")
    os.write(fd, b"<VUR\n")
    wait_logged("rx <VUR", before + 1)
    command("silence off")
    expect(ask("<VUD"), ".VUD=1.000", "after silence")
    command("quit")
    sim.wait()
    text = open(log).read().splitlines()
    rx = [l.split(" ", 2)[2] for l in text if l.split(" ")[1] == "rx"]
    expect(rx.count("<VUR"), 4, "logged gets of VUR")
    expect(all(float(l.split(" ")[0]) > 0 for l in text), True, "times logged")
    for f in failures:
        print("FAILED: " + f)
    if not failures:
        print("PASS")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
