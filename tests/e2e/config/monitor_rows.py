#!/usr/bin/env python3
"""The supervisor's servers and the monitor controller: the configuration rows' image with the
controller stand-in (tests/e2e/supervisor/sysmon_sim.py) on the board's monitor line, asked
through the test bridge as a module asks.  Request 4 of the supervisor server sends fan
commands to the controller; request 11 of the target-server manager hands the supervisor its
event connection, after which the monitor tells the controller ">BOOTED=1" and the button's
notifications reach the bridge's end of that connection as request 6.

Every wait is for a state (a line of the stand-in's log, a call on the bridge's end); the
ceilings only end a test gone wrong."""
import argparse
import os
import re
import struct
import subprocess
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "update"))
import update_client as uc  # noqa: E402
from update_client import pc, check  # noqa: E402
import config_rows as cr  # noqa: E402

SIM = os.path.join(here, "..", "supervisor", "sysmon_sim.py")
EVENT_REQUEST = 6


class StandIn:
    """sysmon_sim.py on the board's monitor line, its log read line by line."""

    def __init__(self, work, line):
        self.log_path = os.path.join(work, "sim.log")
        control = os.path.join(work, "sim.ctl")
        for path in (self.log_path, control):
            if os.path.lexists(path):
                os.unlink(path)
        os.mkfifo(control)
        self.p = subprocess.Popen([sys.executable, SIM, "--device", line, "--control", control,
                                   "--log", self.log_path])
        self.control = os.open(control, os.O_WRONLY)
        self.seen = 0
        check(self.wait(r"^ctl ready$") is not None, "the controller stand-in runs")

    def lines(self):
        if not os.path.exists(self.log_path):
            return []
        with open(self.log_path, errors="replace") as f:
            # "<time> <kind> <text>": the time is the stand-in's, never compared here.
            return [l.rstrip("\n").split(" ", 1)[-1] for l in f if l.endswith("\n")]

    def wait(self, pattern):
        """The first log line after the last one waited for that matches; None at the
        ceiling."""
        rx = re.compile(pattern)
        end = time.monotonic() + pc.CEILING
        while time.monotonic() < end:
            lines = self.lines()
            for i in range(self.seen, len(lines)):
                if rx.search(lines[i]):
                    self.seen = i + 1
                    return lines[i]
            time.sleep(0.02)
        return None

    def command(self, text):
        os.write(self.control, (text + "\n").encode())
        self.wait("^ctl " + re.escape(text) + "$")

    def stop(self):
        os.close(self.control)
        self.p.kill()
        self.p.wait()


def fan_rows(s, sim):
    # Whatever the controller answers, the command line it is sent is the row.
    for command, sent in (("fan -3", ">FAN=0"), ("fan 40", ">FAN=40")):
        s.monitor(command)
        check(sim.wait("^rx " + re.escape(sent) + "$") is not None,
              f'"{command}" sends {sent} to the controller')


def event_rows(bridge, sim):
    check(not any(l.startswith("rx >BOOTED") for l in sim.lines()),
          "no BOOTED while the supervisor has no event connection")
    status, ts = pc.procure(bridge, cr.TSERV_NAME, cr.TSERV_PASSWORD)
    check(status == 0, f"the bridge procures {cr.TSERV_NAME} ({status})")
    status, kept, given = bridge.pair()
    r = cr.ask(bridge, ts, 11, handles=[given])
    check(r.status == 0, f"request 11 hands over the event connection ({r.status})")
    check(sim.wait(r"^rx >BOOTED=1$") is not None, "then the controller is told >BOOTED=1")
    for event, pressed in (("UBD", 1), ("UBU", 0)):
        sim.command("event " + event)
        error, entries = bridge.accept(kept)
        words = [(e.first, e.second) for e in entries if e.type == pc.VALUE]
        check(error == 0 and words[:2] == [(EVENT_REQUEST, 1), (pressed, 0)],
              f"!{event} reaches the event connection as request 6 with {pressed} ({words})")


def main():
    p = argparse.ArgumentParser(description=__doc__)
    for option in ("--probe-sim", "--bootinfo", "--flash-disk", "--image", "--work"):
        p.add_argument(option, required=True)
    a = p.parse_args()
    uc.fresh_work(a.work)
    line = os.path.join(a.work, "monitor")
    a.sim_args = ["--serial1", "pty:" + line]
    board = pc.Board(a, a.work)
    sim = None
    try:
        board.start()
        sim = StandIn(a.work, line)
        check(board.wait_line(r"^Finished booting, ") is not None, "the supervisor booted")
        bridge = pc.Bridge(board.control)
        status, s = uc.SuperServer.procure(bridge)
        if check(status == 0, f"the bridge procures the supervisor server ({status})"):
            fan_rows(s, sim)
            event_rows(bridge, sim)
    finally:
        if sim:
            sim.stop()
        board.stop()
    return uc.finish(a.work)


if __name__ == "__main__":
    sys.exit(main())
