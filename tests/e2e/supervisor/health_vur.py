#!/usr/bin/env python3
"""The supply check's dtrap in the health server's log: the image of the servers' rows (the
test bridge with the production supervisor) with the controller stand-in (sysmon_sim.py) on
its monitor line.  On this "k7Q" board 11.5 V passes the check and 10.5 V is too low: the
health log's newest record is then the monitor's "Vunreg = 10.500000, which is too low" from
the supervisor, and no record holds the 11.5 V value.

The monitor's waits are the firmware's own 1-s waits for a controller answer, so the board
runs on the host clock (see sysmon_board.py); every wait here ends on a line the board or the
stand-in writes, and the ceilings only end a test gone wrong."""
import argparse
import os
import shutil
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "machine", "probe_bridge"))
import probe_client as pc  # noqa: E402

HEALTH_LISTENER = 11  # the bridge's link to the health server's listener (its boot table)
TOO_LOW = "Vunreg = %s, which is too low"

failures = []


def check(ok, what):
    print(("ok: " if ok else "FAIL: ") + what)
    if not ok:
        failures.append(what)
    return ok


class SimLog:
    """The stand-in's log, read as it grows; wait() finds the next matching line after the
    last one found."""

    def __init__(self, path, board):
        self.path, self.board, self.lines, self.offset, self.cursor = path, board, [], 0, 0

    def wait(self, pattern):
        rx = re.compile(pattern)
        while True:
            if os.path.exists(self.path):
                with open(self.path, "rb") as f:
                    f.seek(self.offset)
                    data = f.read()
                cut = data.rfind(b"\n") + 1
                self.offset += cut
                self.lines += [l.split(" ", 1)[1] if " " in l else l
                               for l in data[:cut].decode(errors="replace").splitlines()]
            for i in range(self.cursor, len(self.lines)):
                if rx.search(self.lines[i]):
                    self.cursor = i + 1
                    return True
            self.cursor = len(self.lines)
            if self.board.p.poll() is not None:
                return False
            time.sleep(0.02)


def main():
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    for option in ("--probe-sim", "--bootinfo", "--flash-disk", "--image", "--sim", "--work"):
        p.add_argument(option, required=True)
    a = p.parse_args()
    os.makedirs(a.work, exist_ok=True)
    board = pc.Board(a, a.work)
    line = os.path.join(board.dir, "monitor")
    a.sim_args = ["--clock", "real", "--serial1", "pty:" + line]
    control, log = os.path.join(board.dir, "sim-ctl"), os.path.join(board.dir, "sim.log")
    os.mkfifo(control)
    sim = None
    try:
        board.start()
        sim = subprocess.Popen([sys.executable, a.sim, "--device", line, "--control", control,
                                "--log", log])
        ctl = os.open(control, os.O_WRONLY)
        sim_log = SimLog(log, board)

        def command(text):
            os.write(ctl, (text + "\n").encode())
            return sim_log.wait("^ctl " + re.escape(text) + "$")
        check(sim_log.wait(r"^rx <VUR$"), "the monitor polls VUR")
        command("set VUR 11.500")
        # Two answers of the new value: the second get of it has gone through the check.
        check(sim_log.wait(r"^tx \.VUR=11\.500$") and sim_log.wait(r"^tx \.VUR=11\.500$"),
              "11.5 V is answered twice")
        command("set VUR 10.500")
        low = board.wait_line(re.escape(TOO_LOW % "10.500000") + "$")
        check(low is not None, "10.5 V raises the supply check's dtrap")
        bridge = pc.Bridge(board.control)
        h = pc.Health(bridge, HEALTH_LISTENER)
        r = h.read(-1)
        if check(r.status == 0, f"request 2 at -1 answers 0 ({r})"):
            check(r.message == TOO_LOW % "10.500000",
                  f"the newest record is the supply check's ({r.message!r})")
            check(r.program == "supervisor", f"from the supervisor ({r.program!r})")
            check(r.file.startswith("pb_sysmon"), f"its file is the monitor's ({r.file!r})")
        total = h.count()
        n = pc.word(total.items[0]) if total.status == 0 and total.items else 0
        messages = [h.read(i).message for i in range(max(0, n - 128), n)]
        check(not any("11.500000" in m for m in messages),
              f"no record holds the 11.5 V value ({n} records)")
        h.close()
        os.close(ctl)
    finally:
        if sim:
            sim.kill()
            sim.wait()
        board.stop()
        # The board's directory holds its flash and EEPROM files: none is kept once it ran.
        shutil.rmtree(board.dir, ignore_errors=True)
        for l in board.lines:
            print("console:", l)
    print("PASS" if not failures else "FAILED")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
