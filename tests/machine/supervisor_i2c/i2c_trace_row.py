#!/usr/bin/env python3
"""The kernel and the supervisor on the I2C buses at once, read from the I2C model's trace.

The image's kernel saves interface 0's network settings in a loop (save_loop_fixture.cpp:
the configuration EEPROM on bus 0), and the supervisor's system monitor, with a pod's identity
image and the controller stand-in (sysmon_sim.py) on its monitor line, reads the TMP421 (bus 1)
after each polling round.  One lock ("i2c_mutex") covers both buses, so the trace
("i2c-trace" on the control socket) must show every message whole (a stop at its end, or an
address nobody acknowledged: the EEPROM's write-cycle polls) and no message of one bus begun
while a message of the other was still on the wire.

The run lasts until the trace holds enough of both loads side by side (TMP421 reads and
EEPROM writes begun after the kernel's loop started), a state; the board runs on the host
clock because the stand-in is a host process that must answer the monitor's 1-s waits.
--limit is only the last-resort host time limit of a board that hangs.
"""
import argparse
import os
import re
import selectors
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "probe_bridge"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "e2e", "supervisor"))
from board_provision import provision_board  # noqa: E402
from probe_client import Control  # noqa: E402
from sysmon_board import pod_image, stop_board  # noqa: E402

TMP421, EEPROM0 = "9C", "A0"
# The I2C driver's own completion time-out: it abandons that transfer and says so.
ABANDONED = re.compile(r"^I2C: .*timeout!$")
NEEDED = 12  # of each load, begun after the loop started


class Message:
    def __init__(self, item):
        serial, bus, start, end, text = item.split(" ", 4)
        self.serial, self.bus = int(serial), bus
        self.start, self.end, self.text = int(start), int(end), text
        self.read, self.address = text[0] == "R", text[2:4]
        self.bytes, self.ending = text[5:].partition("| ")[0].split(), text[-1]

    def __repr__(self):
        return "#%d %s %d-%d %s" % (self.serial, self.bus, self.start, self.end, self.text)


def read_trace(control, messages):
    """Every ended message the board has not yet handed over, appended in serial order."""
    while True:
        reply = control.ask("i2c-trace %d" % (messages[-1].serial + 1 if messages else 1))
        if not reply.startswith("ok "):
            raise SystemExit("FAILED: i2c-trace answered %r" % reply)
        items = reply[3:].split(";")[1:]
        messages += [Message(i) for i in items]
        if not items:
            return


def faults(messages):
    """Messages cut short, and pairs of the two buses that overlap on the wire."""
    found = []
    for m in messages:
        if m.ending == "N" and m.bytes:
            found.append("a data byte went unanswered: %r" % m)
        elif m.ending not in ("P", "N"):
            found.append("a message did not end with a stop: %r" % m)
    # The latest end on each bus so far, in start order: a message that begins before the
    # other bus's last message has ended falls inside it.
    by_start = sorted(messages, key=lambda m: (m.start, m.serial))
    last = {}
    for m in by_start:
        for bus, other in last.items():
            if bus != m.bus and m.start < other.end:
                found.append("%r began inside %r" % (m, other))
        if m.bus not in last or m.end > last[m.bus].end:
            last[m.bus] = m
    return found


def main():
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    for option in ("--probe-sim", "--bootinfo", "--mkflashdisk", "--eeprom-tool", "--image",
                   "--system-ini", "--sim"):
        p.add_argument(option, required=True)
    p.add_argument("--limit", type=int, default=240)
    a = p.parse_args()
    failures, console, messages, found = [], [], [], []
    with tempfile.TemporaryDirectory(prefix="i2c-trace-") as tmp:
        board_dir = os.path.join(tmp, "board")
        provision_board(board_dir, a.bootinfo, a.mkflashdisk,
                        texts={"sys/system.ini": open(a.system_ini).read()})
        # A stored network record: settings the kernel never read are not saved.
        subprocess.run([a.eeprom_tool, "--board-dir", board_dir, "net", "--hostname", "traced"],
                       check=True, stdout=subprocess.DEVNULL)
        with open(os.path.join(board_dir, "eeprom30.bin"), "wb") as f:
            f.write(pod_image())
        line, sock = os.path.join(tmp, "monitor"), os.path.join(tmp, "control")
        board = subprocess.Popen(
            [a.probe_sim, "--image", a.image, "--clock", "real", "--console", "stdio",
             "--serial1", "pty:" + line, "--board-dir", board_dir, "--test-log", os.devnull,
             "--control", "unix:" + sock, "--timeout", str(a.limit)],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        sim = None
        sel = selectors.DefaultSelector()
        sel.register(board.stdout, selectors.EVENT_READ)
        partial = b""

        def read_console(wait):
            nonlocal partial
            for _ in sel.select(timeout=wait):
                chunk = os.read(board.stdout.fileno(), 65536)
                if not chunk:
                    return False
                partial += chunk
                *whole, partial = partial.split(b"\n")
                console.extend(w.decode(errors="replace").rstrip("\r") for w in whole)
            return board.poll() is None

        try:
            # The board makes the link and the socket before the firmware runs.
            while not (os.path.exists(line) and os.path.exists(sock)):
                if board.poll() is not None:
                    raise SystemExit("FAILED: the board ended before its links appeared")
                time.sleep(0.01)
            sim = subprocess.Popen([sys.executable, a.sim, "--device", line,
                                    "--control", os.path.join(tmp, "ctl"),
                                    "--log", os.path.join(tmp, "sim.log")])
            control = Control(sock)
            alive = True
            while alive and not any(l == "net save loop: started" for l in console):
                alive = read_console(0.05)
            # Every message from here on began after the loop did.
            read_trace(control, messages)
            first = messages[-1].serial + 1 if messages else 1
            reads = writes = 0
            while alive:
                alive = read_console(0.05)
                read_trace(control, messages)
                during = [m for m in messages if m.serial >= first]
                reads = sum(1 for m in during if m.address == TMP421 and m.read)
                writes = sum(1 for m in during if m.address == EEPROM0 and not m.read
                             and m.ending == "P" and len(m.bytes) > 2)
                if reads >= NEEDED and writes >= NEEDED:
                    break
            else:
                failures.append("the board ended before both loads were traced")
            print("traced: %d messages, %d TMP421 reads and %d EEPROM writes during the loop"
                  % (len(messages), reads, writes))
            found = faults(messages)
            late = faults([m for m in messages if m.serial >= first])
            print("faults: %d, %d of them among the messages of the loop" % (len(found), len(late)))
            if not any(re.match(r"^net save loop: [0-9]+ saves, ", l) for l in console):
                failures.append("the kernel's loop never reported its saves")
        finally:
            stop_board(board, sim)
        # On the host clock a loaded host can outlast the driver's completion time-out; the
        # driver then abandons the transfer, which leaves its message without a stop.  That is
        # the driver's time-out, not a lock fault: each line it prints excuses one such message
        # (a message of one bus inside the other's is never excused).
        abandoned = sum(1 for l in console if ABANDONED.match(l))
        cut = [f for f in found if f.startswith("a message did not end with a stop")][:abandoned]
        if cut:
            print("note: %d message(s) abandoned on the driver's own time-out" % len(cut))
        failures += [f for f in found if f not in cut]
        for l in console:
            print("console:", l)
        if "CheckSuccess failed" in "\n".join(console):
            failures.append("a CheckSuccess failed")
    for f in failures[:20]:
        print("FAIL:", f)
    print("PASS" if not failures else "FAILED")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
