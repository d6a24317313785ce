#!/usr/bin/env python3
"""Wall time from the board's start to console lines, in virtual clock mode, each the median
of several runs on fresh boards: the kernel image to its banner and to "Boot Initialization
... Completed", beside the board's floor (the self-test image's first line, which follows the
board's own start at once); the system image (the kernel with its six AddressSpace programs)
to the sixth program's first line (the supervisor's); the self-test image to "PASS selftest"."""
import os
import statistics
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from boot_console import boot_until  # noqa: E402

# The last of the system image's six AddressSpace programs to speak: the supervisor, whose
# first line is the build's date.
SIXTH_PROGRAM = rb"^ProbeK7 Kernel Build Date"


def time_to(probe_sim, bootinfo, image, pattern, limit=120):
    return boot_until(probe_sim, bootinfo, image, pattern, limit, prefix="kstart-bench-")[0]


def main():
    if len(sys.argv) < 6 or sys.argv[1] == "--help":
        print("usage: boot_time.py PROBE_SIM BOOTINFO SYSTEM_IMAGE KERNEL_IMAGE SELFTEST [RUNS]")
        sys.exit(0 if sys.argv[1:2] == ["--help"] else 2)
    probe_sim, bootinfo, system, firmware, selftest = sys.argv[1:6]
    runs = int(sys.argv[6]) if len(sys.argv) > 6 else 5
    figures = {}
    rows = (("board_floor_to_first_line", selftest, rb"^machine self-test"),
            ("kstart_boot_to_banner", firmware, rb"^Kernel\.+"),
            ("kstart_boot_to_completed", firmware, rb"^Boot Initialization\.+Completed"),
            ("kstart_system_to_sixth_program", system, SIXTH_PROGRAM),
            ("selftest_boot_to_pass", selftest, rb"PASS selftest"))
    # Interleaved: each round boots every image once, so that a burst of load on the host falls
    # on the figures and their floor alike.
    times = {name: [] for name, _, _ in rows}
    for _ in range(runs):
        for name, image, pattern in rows:
            times[name].append(time_to(probe_sim, bootinfo, image, pattern))
    for name, _, _ in rows:
        t = times[name]
        if any(x is None for x in t):
            print("%s: the image did not reach its line" % name)
            continue
        figures[name] = statistics.median(t)
        print("%s %.1f ms (median of %d, min %.1f, max %.1f; virtual clock, wall time)" %
              (name, figures[name] * 1e3, runs, min(t) * 1e3, max(t) * 1e3))
    print("load average: %s" % " ".join("%.2f" % x for x in os.getloadavg()))
    if "board_floor_to_first_line" in figures and "kstart_boot_to_banner" in figures:
        print("banner - board floor: %.1f ms (goal <= 300)" %
              ((figures["kstart_boot_to_banner"] - figures["board_floor_to_first_line"]) * 1e3))
    if "kstart_boot_to_completed" in figures:
        print("Completed: %.1f ms (goal <= 1000)" % (figures["kstart_boot_to_completed"] * 1e3))
    def ratio(text, a, b):
        if a in figures and b in figures:
            print("%s: %.2f" % (text, figures[a] / figures[b]))
    ratio("system image to its sixth program / kernel image to Completed",
          "kstart_system_to_sixth_program", "kstart_boot_to_completed")
    ratio("kernel image boot / self-test run", "kstart_boot_to_completed", "selftest_boot_to_pass")


if __name__ == "__main__":
    main()
