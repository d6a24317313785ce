#!/usr/bin/env python3
"""Wall time from the board's start (a reset of a fresh board) to the supervisor's "Finished
booting" line, in virtual clock mode: with eight modules on the flash disk beside the same
board with an empty system.ini (image/system.ini), each the median of interleaved runs.

  boot_time.py PROBE_SIM BOOTINFO MKFLASHDISK IMAGE EMPTY_INI EIGHT_INI FIXTURE_DIR [RUNS]
"""
import os
import re
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from boot_console import boot_until  # noqa: E402

MODULES = ["core", "ts_exits", "daemon", "tool", "late", "extra1", "extra2", "extra3"]
FINISHED = rb"^Finished booting, "


def time_to_finished(probe_sim, bootinfo, mkflashdisk, image, ini, files, limit=120):
    def provision(board):
        flash, otp = os.path.join(board, "flash.bin"), os.path.join(board, "otp.bin")
        subprocess.run([mkflashdisk, "format", "--flash", flash, "--otp", otp], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for source, path in [(ini, "sys/system.ini")] + files:
            subprocess.run([mkflashdisk, "put", flash, source, path, "--otp", otp], check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    seen, out = boot_until(probe_sim, bootinfo, image, FINISHED, limit, provision,
                           prefix="supervisor-bench-")
    started = len(re.findall(rb"^Module \S+ used", out, re.M))
    if seen is not None and started != len(files):
        print("note: %d modules started, not %d" % (started, len(files)))
    return seen


def main():
    if len(sys.argv) < 8 or sys.argv[1] == "--help":
        print(__doc__.strip())
        sys.exit(0 if sys.argv[1:2] == ["--help"] else 2)
    probe_sim, bootinfo, mkflashdisk, image, empty_ini, eight_ini, fixtures = sys.argv[1:8]
    runs = int(sys.argv[8]) if len(sys.argv) > 8 else 5
    files = [(os.path.join(fixtures, "supervisor_fixture_%s.elf" % m), "sys/apps/%s.app" % m)
             for m in MODULES]
    rows = (("supervisor_boot_empty_ini", empty_ini, []),
            ("supervisor_boot_eight_modules", eight_ini, files))
    times = {name: [] for name, _, _ in rows}
    # Interleaved, so that a burst of load on the host falls on both figures alike.
    for _ in range(runs):
        for name, ini, with_files in rows:
            times[name].append(time_to_finished(probe_sim, bootinfo, mkflashdisk, image, ini,
                                                with_files))
    figures = {}
    for name, _, _ in rows:
        t = times[name]
        if any(x is None for x in t):
            print("%s: the board did not reach \"Finished booting\"" % name)
            continue
        figures[name] = statistics.median(t)
        print("%s %.1f ms (median of %d, min %.1f, max %.1f; virtual clock, wall time)" %
              (name, figures[name] * 1e3, runs, min(t) * 1e3, max(t) * 1e3))
    print("load average: %s" % " ".join("%.2f" % x for x in os.getloadavg()))
    if len(figures) == 2:
        a, b = figures["supervisor_boot_eight_modules"], figures["supervisor_boot_empty_ini"]
        print("eight modules - empty system.ini: %.1f ms (%.1f ms a module); ratio %.2f" %
              ((a - b) * 1e3, (a - b) * 1e3 / len(MODULES), a / b))


if __name__ == "__main__":
    main()
