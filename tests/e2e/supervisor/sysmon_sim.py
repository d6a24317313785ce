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

Every line in either direction is logged with its time ("<time> rx|tx|ctl <line>").
"""
import argparse
import os
import select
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


class Controller:
    def __init__(self, fd, log):
        self.fd = fd
        self.log = log
        self.values = {n: START.get(n, "1.000") for n in FLOATS}
        self.values.update({n: "0" for n in INTS})
        self.silent = False
        self.stale = False
        self.badvur = False
        self.inbuf = b""

    def note(self, kind, text):
        self.log.write("%.6f %s %s\n" % (time.time(), kind, text))
        self.log.flush()

    def send(self, text, newline=True):
        self.note("tx", text)
        data = text.encode("latin-1") + (b"\n" if newline else b"")
        while data:
            n = os.write(self.fd, data)
            data = data[n:]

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
                    self.send("$%d" % (int(rest) - 2))
                except ValueError:
                    self.send("$0")
            else:
                self.send("$" + rest)
        elif op == "<":
            if rest == "VUR" and self.badvur:
                self.send(".VUR=abc")
            elif rest in self.values:
                self.send(".%s=%s" % (rest, self.values[rest]))
            else:
                self.send("?unknown")
        elif op == ">":
            name, eq, value = rest.partition("=")
            if not eq or not name:
                self.send("?bad set")
                return
            self.values[name] = value
            self.send(".OK")
        else:
            self.send("?unknown request")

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
        c = Controller(fd, log)
        c.note("ctl", "ready")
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
                    return 0
                c.feed(data)
            if ctl in ready:
                ctlbuf += os.read(ctl, 4096)
                while b"\n" in ctlbuf:
                    line, ctlbuf = ctlbuf.split(b"\n", 1)
                    if line.strip() == b"quit":
                        c.note("ctl", "quit")
                        return 0
                    c.control(line.decode("latin-1"))


if __name__ == "__main__":
    sys.exit(main())
