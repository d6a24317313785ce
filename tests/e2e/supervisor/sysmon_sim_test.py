#!/usr/bin/env python3
"""The monitor-controller stand-in on a pty: replies, notifications, faults and its log."""
import argparse
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time
import tty


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--sim", required=True, help="sysmon_sim.py")
    a = p.parse_args()
    status = 0
    for with_board in (False, True):
        with tempfile.TemporaryDirectory() as d:
            link, ctl, log, sock = (os.path.join(d, n) for n in ("line", "ctl", "log", "sock"))
            os.mkfifo(ctl)
            board = FakeBoard(sock) if with_board else None
            extra = ["--board-control", sock, "--command", "set VUR 9.000"] if board else []
            sim = subprocess.Popen([sys.executable, a.sim, "--pty-link", link, "--control", ctl,
                                    "--log", log, *extra])
            try:
                status |= run_board(link, ctl, log, sim, board) if board else \
                    run(link, ctl, log, sim)
            finally:
                if sim.poll() is None:
                    sim.kill()
                sim.wait()
                if board:
                    board.close()
    print("PASS" if status == 0 else "FAILED")
    return status


class FakeBoard:
    """A board's control socket as the stand-in sees it: the board's time (a tick per second,
    one more at each look) and the line's switches, every line kept in order; the line
    `refuse` is answered with an error, as a board answers a report it cannot take."""

    refuse = "uart1.peer=8,11"

    def __init__(self, path):
        self.lines = []
        self.time = 0
        self.cv = threading.Condition()
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(path)
        self.listener.listen(8)
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def reply(self, line):
        if line == "status clock.time_base clock.rate":
            self.time += 1
            return "ok clock.time_base=%d clock.rate=1" % self.time
        if line == self.refuse:
            return "error uart1.peer: refused"
        return "ok " + line

    def serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            with conn, conn.makefile("rwb") as f:
                for raw in f:
                    line = raw.decode().rstrip("\n")
                    with self.cv:
                        self.lines.append(line)
                        self.cv.notify_all()
                    f.write((self.reply(line) + "\n").encode())
                    f.flush()

    def wait_for(self, line, sim):
        """Waits until the stand-in has sent line (or has ended); whether it did."""
        with self.cv:
            while line not in self.lines and sim.poll() is None:
                self.cv.wait(0.05)
            return line in self.lines

    def close(self):
        self.listener.close()


def run_board(link, ctl, log, sim, board):
    """The stand-in with a board whose line holds its clock for it: a report after each read
    once the answer is out (nothing sent for a swallowed request), the board's time in its log,
    a refused report logged, and the hold turned off when it leaves."""
    failures = []

    def expect(got, want, what):
        if got != want:
            failures.append("board: %s: got %r, want %r" % (what, got, want))

    opened = open_line(link, ctl, log, sim)
    if not opened:
        return 1
    fd, control = opened
    buf = b""
    os.write(fd, b"<VUR\n")
    while b"\n" not in buf:
        buf += os.read(fd, 4096)
    expect(buf, b".VUR=9.000\n", "the early command came before the line was served")
    expect(board.wait_for("uart1.peer=5,11", sim), True, "the report of the answered get")
    # The control FIFO and the line are two channels: the command counts once it is logged.
    os.write(control, b"silence on\n")
    while "ctl silence on" not in open(log).read() and sim.poll() is None:
        time.sleep(0.005)
    os.write(fd, b"$2\n")
    expect(board.wait_for("uart1.peer=8,11", sim), True, "a swallowed sync: read, nothing sent")
    os.write(control, b"quit\n")
    sim.wait()
    expect(board.lines[-1], "uart1.hold=off", "the last line when the stand-in leaves")
    peers = [l for l in board.lines if l.startswith("uart1.peer=")]
    looks = [l for l in board.lines if l.startswith("status ")]
    expect(len(looks), len(peers), "a look at the board's time before each report")
    text = open(log).read().splitlines()
    rx = [l for l in text if " rx " in l]
    tx = [l for l in text if " tx " in l]
    # Times are the board's: whole seconds here, the answer stamped with its request's.
    expect([l.split(" ")[0] for l in (rx[:1] + tx[:1])], [rx[0].split(" ")[0]] * 2 if rx else [],
           "the answer's time is its request's")
    expect(all(l.split(" ")[0].endswith(".000000") for l in text), True, "board times logged")
    expect([l.split(" ", 1)[1] for l in text if " board-error " in l],
           ["board-error error uart1.peer: refused"], "the refused report logged")
    os.close(fd)
    os.close(control)
    for f in failures:
        print("FAILED: " + f)
    return 1 if failures else 0



def open_line(link, ctl, log, sim):
    """The stand-in's line (raw) and its control FIFO, once it is up; None when it ended."""
    # The link appears once the simulator is up; its log says so first.
    while not (os.path.exists(log) and "ready" in open(log).read()):
        if sim.poll() is not None:
            print("FAILED: simulator ended early")
            return None
        time.sleep(0.005)
    fd = os.open(link, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    return fd, os.open(ctl, os.O_WRONLY)


def run(link, ctl, log, sim):
    opened = open_line(link, ctl, log, sim)
    if not opened:
        return 1
    fd, control = opened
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
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
