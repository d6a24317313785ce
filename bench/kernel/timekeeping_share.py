#!/usr/bin/env python3
"""Share of the board's samples spent keeping time, from a perf recording of probe-sim.

A sample counts as time-keeping when the board code it falls in, followed through its inline
chain, is the clock or the timer facility (machine/cpu/clock.*, timers.*), or when it is the C
library's or the host kernel's clock reading.  Inline code is attributed to where it came from,
so moving the clock read into its callers cannot hide it.

usage: timekeeping_share.py PERF_DATA PROBE_SIM
"""
import collections
import re
import subprocess
import sys

TIME_SOURCES = re.compile(r"machine/cpu/(clock|timers)\.(h|cpp)")
HOST_TIME = re.compile(r"clock_gettime|vdso|ktime|hrtimer|read_tsc|posix_cpu|cputime")


def main():
    if len(sys.argv) != 3 or sys.argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        return 0 if len(sys.argv) == 2 else 2
    data, binary = sys.argv[1], sys.argv[2]
    script = subprocess.run(["perf", "script", "-i", data, "-F", "ip,sym,dso"],
                            capture_output=True, text=True, check=True).stdout
    total = host_time = 0
    board = collections.Counter()
    for line in script.splitlines():
        parts = line.split()
        if not parts:
            continue
        total += 1
        if "probe-sim" in parts[-1]:
            board[parts[0].lstrip("0")] += 1
        elif HOST_TIME.search(line):
            host_time += 1
    if not total:
        print("timekeeping_share: no samples", file=sys.stderr)
        return 1
    lines = subprocess.run(["addr2line", "-a", "-i", "-e", binary] + ["0x" + ip for ip in board],
                           capture_output=True, text=True, check=True).stdout
    timed, current = set(), None
    for line in lines.splitlines():
        if line.startswith("0x"):
            current = line[2:].lstrip("0")
        elif TIME_SOURCES.search(line):
            timed.add(current)
    board_time = sum(n for ip, n in board.items() if ip in timed)
    share = 100.0 * (board_time + host_time) / total
    print(f"board_timekeeping_share {share:.1f} %  goal below 10 % "
          f"(samples {total}, board code {sum(board.values())}, time-keeping {board_time + host_time})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
