#!/usr/bin/env python3
"""One side of the monitor benchmark, printing "<name> <microseconds> us" figures:
  monitor_get.py board SIM BOOTINFO MKFLASHDISK IMAGE SYSMON_SIM [N]
      "read VUR" through the supervisor server (asked through the test bridge, as a module
      asks it), which gets VUR from the controller stand-in on the board's monitor line
      (--serial1 pty:, real clock), N times
  monitor_get.py python SYSMON_SIM [N]
      the same get ("<VUR", ".VUR=...") from a Python client to the same stand-in on a Linux
      pty pair, N times
The stand-in is the tests' (tests/e2e/supervisor/sysmon_sim.py) on both sides.  The board's
poll task shares its line: its gets come between ours, as they would on a probe.
Not a test: nothing here passes or fails on speed."""
import os
import pty
import subprocess
import sys
import tempfile
import time
import tty

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "machine", "probe_bridge"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e", "update"))


def start_sim(sysmon_sim, device, tmp):
    control, log = os.path.join(tmp, "ctl"), os.path.join(tmp, "sim.log")
    os.mkfifo(control)
    sim = subprocess.Popen([sys.executable, sysmon_sim, "--device", device, "--control", control,
                            "--log", log])
    # The stand-in reads its FIFO; holding the writing end open keeps it from seeing its end.
    keep = os.open(control, os.O_WRONLY)
    return sim, keep


def board(sim_path, bootinfo, mkflashdisk, image, sysmon_sim, n):
    import probe_client as pc
    import update_client as uc

    class Args:
        pass
    with tempfile.TemporaryDirectory(prefix="monitor-bench-") as tmp:
        line = os.path.join(tmp, "monitor")
        a = Args()
        a.probe_sim, a.bootinfo, a.flash_disk, a.image = sim_path, bootinfo, mkflashdisk, image
        a.sim_args = ["--clock", "real", "--serial1", "pty:" + line]
        b = pc.Board(a, tmp)
        sim = None
        try:
            b.start()
            sim, keep = start_sim(sysmon_sim, line, tmp)
            if b.wait_line(r"^Finished booting, ") is None:
                raise SystemExit("the board did not finish booting")
            bridge = pc.Bridge(b.control)
            status, s = uc.SuperServer.procure(bridge)
            if status != 0:
                raise SystemExit("the supervisor server could not be procured (%d)" % status)
            # Until the monitor has synchronised with the stand-in, a get fails.
            for _ in range(1000):
                r = s.monitor("read VUR")
                if r.status == 0 and r.text(0).startswith("VUR="):
                    break
            else:
                raise SystemExit("the monitor never answered")
            start = time.perf_counter()
            for _ in range(n):
                r = s.monitor("read VUR")
                if r.status != 0:
                    raise SystemExit("a get failed: %r" % r)
            elapsed = time.perf_counter() - start
            os.close(keep)
        finally:
            if sim:
                sim.kill()
                sim.wait()
            b.stop()
    print("supervisor_monitor_get %.1f us" % (elapsed / n * 1e6))


def read_line(fd, buf):
    while b"\n" not in buf[0]:
        buf[0] += os.read(fd, 4096)
    line, buf[0] = buf[0].split(b"\n", 1)
    return line


def python(sysmon_sim, n):
    master, slave = pty.openpty()
    tty.setraw(master)
    with tempfile.TemporaryDirectory(prefix="monitor-bench-") as tmp:
        sim, keep = start_sim(sysmon_sim, os.ttyname(slave), tmp)
        try:
            buf = [b""]
            os.write(master, b"$1\n")
            while read_line(master, buf) != b"$1":
                pass
            os.write(master, b"<VUR\n")  # the first round warms the line
            read_line(master, buf)
            start = time.perf_counter()
            for _ in range(n):
                os.write(master, b"<VUR\n")
                if not read_line(master, buf).startswith(b".VUR="):
                    raise SystemExit("a get failed")
            elapsed = time.perf_counter() - start
        finally:
            os.close(keep)
            sim.kill()
            sim.wait()
    print("pty_python_get %.1f us" % (elapsed / n * 1e6))


if __name__ == "__main__":
    if len(sys.argv) < 3 or sys.argv[1] == "--help":
        print(__doc__.strip())
        sys.exit(0 if sys.argv[1:2] == ["--help"] else 2)
    if sys.argv[1] == "board":
        board(*sys.argv[2:7], int(sys.argv[7]) if len(sys.argv) > 7 else 50)
    else:
        python(sys.argv[2], int(sys.argv[3]) if len(sys.argv) > 3 else 50)
