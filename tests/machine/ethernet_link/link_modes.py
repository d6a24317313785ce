#!/usr/bin/env python3
"""The production image's Ethernet port through the control socket: after boot the board's PHY
(routine J, 1000 full) gives MR1 0x919A00D0, RGMII speed 4 and the six PHY writes; the link
going down and coming back at 100 half resets the port, which comes back with that mode's MR1,
the ZMII 100 Mbit/s bit and RGMII speed 2; a speed change alone (10 full) is applied too.

Every wait is for a state of the board (a status item), bounded by the board's own --timeout
and the test's ctest time-out; nothing is timed."""
import argparse
import os
import socket
import subprocess
import sys
import tempfile
import time


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--probe-sim", required=True)
    ap.add_argument("--image", required=True)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="eth-link-") as tmp:
        ctl = os.path.join(tmp, "ctl")
        board = subprocess.Popen(
            [args.probe_sim, "--image", args.image, "--console", "file:" + os.path.join(tmp, "con"),
             "--control", "unix:" + ctl, "--timeout", "120", "--clock", "virtual"],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        try:
            # The board says when it listens; its standard error is read until then.
            for line in board.stderr:
                if "control on unix" in line:
                    break
            else:
                print("FAIL: the board ended before its control socket was up")
                return 1
            s = socket.socket(socket.AF_UNIX)
            s.connect(ctl)
            f = s.makefile("rw")

            def ask(line):
                f.write(line + "\n")
                f.flush()
                reply = f.readline().strip()
                if not reply.startswith("ok"):
                    raise SystemExit("FAIL: %s -> %s" % (line, reply))
                return dict(item.split("=", 1) for item in reply.split()[1:])

            def wait_for(want, what):
                while True:
                    if board.poll() is not None:
                        raise SystemExit("FAIL: the board ended while waiting for " + what)
                    items = ask("status eth phy")
                    if all(items.get(k) == v for k, v in want.items()):
                        return items
                    time.sleep(0.05)  # pacing only: the wait is bounded by state

            failures = 0
            items = wait_for({"eth.mr1": "0x919a00d0", "eth.phy_writes": "6"}, "the port's start")
            for key, value in (("eth.rgmii_ssr", "0x204"), ("eth.rmr", "0x40c00000")):
                if items[key] != value:
                    print("FAIL: after start %s=%s, not %s" % (key, items[key], value))
                    failures += 1
            resets = int(items["eth.soft_resets"])
            ask("phy.link=down")
            ask("phy.speed=100")
            ask("phy.duplex=half")
            ask("phy.link=up")
            items = wait_for({"eth.mr1": "0x15a00d0"}, "100 half")
            if int(items["eth.soft_resets"]) <= resets:
                print("FAIL: the link change did not reset the port")
                failures += 1
            zmii = int(items["eth.zmii_ssr"], 16)
            if not zmii & 0x00100000 or int(items["eth.rgmii_ssr"], 16) & 7 != 2:
                print("FAIL: ZMII %s / RGMII %s for 100 Mbit/s" % (items["eth.zmii_ssr"], items["eth.rgmii_ssr"]))
                failures += 1
            ask("phy.speed=10")
            ask("phy.duplex=full")
            wait_for({"eth.mr1": "0x811a00d0"}, "10 full")
            print("FAIL: %d checks" % failures if failures else "PASS ethernet_link")
            return 1 if failures else 0
        finally:
            board.kill()
            board.wait()


if __name__ == "__main__":
    sys.exit(main())
