#!/usr/bin/env python3
"""Wall time from the board's start to a console line, in virtual clock mode: the firmware
image to "Boot Initialization ... Completed" beside the self-test image to "PASS selftest",
each the median of several runs on fresh boards."""
import os
import re
import selectors
import statistics
import subprocess
import sys
import tempfile
import time


def time_to(probe_sim, bootinfo, image, pattern, limit=120):
    with tempfile.TemporaryDirectory(prefix="kstart-bench-") as board:
        subprocess.run([bootinfo, "--board-dir", board], check=True, stdout=subprocess.DEVNULL)
        start = time.monotonic()
        proc = subprocess.Popen([probe_sim, "--image", image, "--clock", "virtual", "--console",
                                 "stdio", "--test-log", os.devnull, "--board-dir", board,
                                 "--timeout", str(limit)],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        seen, out = None, b""
        sel = selectors.DefaultSelector()
        sel.register(proc.stdout, selectors.EVENT_READ)
        while seen is None:
            sel.select()
            chunk = os.read(proc.stdout.fileno(), 65536)
            if not chunk:
                break
            out += chunk
            if re.search(pattern, out, re.M):
                seen = time.monotonic() - start
        proc.kill()
        proc.wait()
        return seen


def main():
    probe_sim, bootinfo, firmware, selftest = sys.argv[1:5]
    runs = int(sys.argv[5]) if len(sys.argv) > 5 else 5
    figures = {}
    for name, image, pattern in (
            ("kstart_boot_to_completed", firmware, rb"^Boot Initialization\.+Completed"),
            ("selftest_boot_to_pass", selftest, rb"PASS selftest")):
        times = [time_to(probe_sim, bootinfo, image, pattern) for _ in range(runs)]
        if any(t is None for t in times):
            print("%s: the image did not reach its line" % name)
            continue
        figures[name] = statistics.median(times)
        print("%s %.1f ms (median of %d, virtual clock, wall time)" % (name, figures[name] * 1e3, runs))
    if len(figures) == 2:
        print("firmware boot / self-test run: %.2f" %
              (figures["kstart_boot_to_completed"] / figures["selftest_boot_to_pass"]))


if __name__ == "__main__":
    main()
