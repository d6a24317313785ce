#!/usr/bin/env python3
"""A stand-in for the board's monitor controller on a serial line.

It answers the monitor's line protocol: "<NAME" gets (".NAME=value" or "?unknown"), ">NAME=value"
sets (".OK"), "$n" syncs (echo "$n").  Commands on the control FIFO (one a line) change values,
send notifications and inject faults:

  set NAME VALUE        the value the next get of NAME returns
  forget NAME           NAME answers "?unknown" from now on
  event UBD|UBU|OHEAT   send "!UBD", "!UBU" or "!OHEAT"
  raw TEXT              send TEXT and a newline as they stand
  silence on|off        swallow every request (no reply at all)
  stale                 answer the next sync with a number two lower
  garbage               send a line of garbage
  nonewline             send a reply without its newline
  longline              send a 300-character line
  badvur                the next gets of VUR answer a value that is not a number
  slow MS               the next answer goes out MS milliseconds (host time) late

Every line in either direction is logged with its time ("<time> rx|tx|ctl <line>").

With --board-control (the control socket of a board whose line holds its clock for the
stand-in, probe-sim --uart-hold) the stand-in keeps that board's clock honest: after each
read from the line it reports, once its answers are on the line, how many bytes it has read and
sent in all ("uart1.peer=READ,SENT"), so that the board's idle clock stands still until the
answer is in; a request it swallows (silence) is reported the same way with nothing sent, which
tells the board no answer is coming.  Its log's times are then the board's ("status
clock.time_base clock.rate" when the line is read, before the answer goes out), and it turns the
hold off ("uart1.hold=off") when it leaves.  A report the board refuses is logged as
"board-error <reply>".
"""
import argparse
import os
import select
import socket
import sys
import termios
import time
import tty

# The controller's entities and their starting values, in the monitor's table order.
FLOATS = ["VUR", "IUR", "VUD", "VTIO", "ITIO", "VTIOA", "ITIOA", "V5.0", "V3.3", "V2.5", "V1.8",
          "V1.5", "V1.2", "CPUID", "VTg1", "VTg2", "VSA", "LCA", "PTOT", "PTIO", "PTIOA",
          "SCH_TEMP", "SET_TEMP", "TEMP0", "TEMP1", "TEMP2"]
INTS = ["RLED", "GLED", "SS", "CNTLOV", "CNTLUV", "HSSTOV", "HSSTUV", "LOCATE", "FAN_SPEED",
        "FAN_CONTROL_MODE"]
START = {"VUR": "12.000", "VTg1": "3.300", "LCA": "0.000", "V5.0": "5.000", "V3.3": "3.300"}


class BoardControl:
    """A connection to the board's control socket, one per exchange: the board serves one
    client at a time, so none is held open between the stand-in's reports."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.buf = b""
        try:
            self.sock.connect(path)
        except OSError:
            self.sock.close()
            raise

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        self.sock.close()

    def ask(self, line):
        """The board's reply line to line."""
        self.sock.sendall(line.encode() + b"\n")
        while b"\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise OSError("the board closed its control socket")
            self.buf += chunk
        reply, self.buf = self.buf.split(b"\n", 1)
        return reply.decode(errors="replace")


class Controller:
    def __init__(self, fd, log, board_control=None, part="uart1"):
        self.fd = fd
        self.log = log
        self.board_control = board_control
        self.part = part
        self.read_total = 0
        self.sent_total = 0
        self.stamp = None
        self.values = {n: START.get(n, "1.000") for n in FLOATS}
        self.values.update({n: "0" for n in INTS})
        self.silent = False
        self.stale = False
        self.badvur = False
        self.slow_ms = 0
        self.inbuf = b""

    def note(self, kind, text):
        when = self.stamp if self.stamp is not None else time.time()
        self.log.write("%.6f %s %s\n" % (when, kind, text))
        self.log.flush()

    def answer(self, text):
        """A reply to a request (the "slow" command holds the next one back)."""
        if self.slow_ms:
            time.sleep(self.slow_ms / 1000.0)
            self.slow_ms = 0
        self.send(text)

    def send(self, text, newline=True):
        self.note("tx", text)
        data = text.encode("latin-1") + (b"\n" if newline else b"")
        while data:
            n = os.write(self.fd, data)
            self.sent_total += n
            data = data[n:]

    def step(self, act):
        """Runs act (which may read and send on the line).  With a board: the log's time is
        the board's before act, and the board hears the totals once act's answers are out.
        A board that has gone (its line closes next) or was never there is said in the log,
        and the line is served on."""
        if not self.board_control:
            act()
            return
        board = None
        try:
            board = BoardControl(self.board_control)
            reply = board.ask("status clock.time_base clock.rate")
            if reply.startswith("ok "):
                items = dict(w.split("=", 1) for w in reply.split()[1:])
                self.stamp = int(items["clock.time_base"]) / int(items["clock.rate"])
            else:
                self.note("board-error", reply)
        except OSError as e:
            self.note("board-error", str(e))
            if board:
                board.close()
            board = None
        act()
        if not board:
            return
        with board:
            try:
                reply = board.ask("%s.peer=%d,%d" % (self.part, self.read_total,
                                                     self.sent_total))
            except OSError as e:
                reply = str(e)
            if not reply.startswith("ok"):
                self.note("board-error", reply)

    def leave(self):
        """The board's clock need not wait for this stand-in any longer."""
        if self.board_control:
            try:
                with BoardControl(self.board_control) as board:
                    board.ask("%s.hold=off" % self.part)
            except OSError:
                pass  # the board has gone already

    def request(self, line):
        self.note("rx", line)
        if self.silent and line:
            self.note("silent", line)
        if self.silent or not line:
            return
        op, rest = line[0], line[1:]
        if op == "$":
            if self.stale:
                self.stale = False
                try:
                    self.answer("$%d" % (int(rest) - 2))
                except ValueError:
                    self.answer("$0")
            else:
                self.answer("$" + rest)
        elif op == "<":
            if rest == "VUR" and self.badvur:
                self.answer(".VUR=abc")
            elif rest in self.values:
                self.answer(".%s=%s" % (rest, self.values[rest]))
            else:
                self.answer("?unknown")
        elif op == ">":
            name, eq, value = rest.partition("=")
            if not eq or not name:
                self.answer("?bad set")
                return
            self.values[name] = value
            self.answer(".OK")
        else:
            self.answer("?unknown request")

    def control(self, line):
        self.note("ctl", line)
        word, _, arg = line.strip().partition(" ")
        if word == "set":
            name, _, value = arg.partition(" ")
            self.values[name] = value
        elif word == "forget":
            self.values.pop(arg, None)
        elif word == "event":
            self.send("!" + arg)
        elif word == "raw":
            self.send(arg)
        elif word == "silence":
            self.silent = arg == "on"
        elif word == "stale":
            self.stale = True
        elif word == "garbage":
            self.send("#%$garbage@@")
        elif word == "nonewline":
            self.send(".nonewline", newline=False)
        elif word == "longline":
            self.send("." + "x" * 299)
        elif word == "badvur":
            self.badvur = arg != "off"
        elif word == "slow":
            self.slow_ms = int(arg) if arg.isdigit() else 0
        elif word:
            self.note("ctl", "unknown control command: " + word)

    def feed(self, data):
        self.inbuf += data
        while b"\n" in self.inbuf:
            line, self.inbuf = self.inbuf.split(b"\n", 1)
            self.request(line.decode("latin-1").rstrip("\r"))


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    where = p.add_mutually_exclusive_group(required=True)
    where.add_argument("--device", help="an existing tty (e.g. the link of --serial1 pty:LINK)")
    where.add_argument("--pty-link", help="make a pty and link its far end here")
    p.add_argument("--control", required=True, help="FIFO of control commands (made if missing)")
    p.add_argument("--log", required=True, help="file to log every line to")
    p.add_argument("--command", action="append", default=[],
                   help="a control command carried out before the line is served (repeatable)")
    p.add_argument("--board-control", metavar="PATH",
                   help="the control socket of a board that holds its clock for this line")
    p.add_argument("--part", default="uart1",
                   help="the board's name for the line (default uart1)")
    a = p.parse_args()

    if a.device:
        fd = os.open(a.device, os.O_RDWR | os.O_NOCTTY)
        # At once, not after a flush: what the board sent before the stand-in came up (its
        # first sync) waits in the line and is answered like any other request.
        tty.setraw(fd, termios.TCSANOW)
        keep = None
    else:
        fd, keep = os.openpty()
        tty.setraw(keep)
        tmp = a.pty_link + ".tmp"
        if os.path.lexists(tmp):
            os.unlink(tmp)
        os.symlink(os.ttyname(keep), tmp)
        os.replace(tmp, a.pty_link)
    if not os.path.exists(a.control):
        os.mkfifo(a.control)
    # Opened read-write so that writers coming and going never give an end of file.
    ctl = os.open(a.control, os.O_RDWR | os.O_NONBLOCK)
    with open(a.log, "a") as log:
        c = Controller(fd, log, a.board_control, a.part)
        try:
            return serve(c, fd, ctl, a.command)
        except OSError as e:
            # The line's far end has gone (the board ended) while an answer went out.
            c.note("ctl", "line closed (%s)" % e.strerror)
            c.leave()
            return 0


def serve(c, fd, ctl, commands):
    """Serves the line and the control FIFO until the line closes or a "quit"."""
    for command in commands:
        c.step(lambda: c.control(command))
    c.step(lambda: c.note("ctl", "ready"))
    ctlbuf = b""
    while True:
        ready, _, _ = select.select([fd, ctl], [], [])
        if fd in ready:
            try:
                data = os.read(fd, 4096)
            except OSError:
                data = b""
            if not data:
                c.note("ctl", "line closed")
                c.leave()
                return 0
            c.read_total += len(data)
            c.step(lambda: c.feed(data))
        if ctl in ready:
            ctlbuf += os.read(ctl, 4096)
            while b"\n" in ctlbuf:
                line, ctlbuf = ctlbuf.split(b"\n", 1)
                if line.strip() == b"quit":
                    c.note("ctl", "quit")
                    c.leave()
                    return 0
                c.step(lambda: c.control(line.decode("latin-1")))


if __name__ == "__main__":
    sys.exit(main())
