#!/usr/bin/env python3
"""Runs benchmark commands in interleaved repeats and prints each figure's spread.

One sample of a figure on a shared machine says little: the next run on a busier machine may
give three times as much.  This runs each command (ours, and the references measured beside
it) in turn, REPEATS times over, so that a burst of load falls on both sides alike; reads every
figure line they print ("<name> <number> [unit]", as bench_line.h writes them); and prints for
each figure its minimum, median and maximum, and for each --pair the ratio of the medians, with
the machine's load average before and after.  With --loaded it does it all once more with one
busy loop per processor running, for the figures that must hold on a loaded machine (the
references then run under the same load).

  bench/bench_repeat.py [--repeats N] [--loaded | --loaded-only] [--pair OURS:REFERENCE]...
                        [--only REGEX] COMMAND [COMMAND...]

Each COMMAND is one shell command line.  A figure printed by several commands (or several
times by one) counts each line as a sample.  Lines that are not figures are passed through
once, from the first repeat, so that a runner's notes still show.  Exits with the status of a
command that failed in every repeat; a figure missing from a repeat is left out of that repeat.
"""
import argparse
import os
import re
import statistics
import subprocess
import sys

# "<name> <number> [unit] [anything]": the unit is a word that does not open a remark.
FIGURE = re.compile(r"^([A-Za-z_][\w.\-]*)\s+(-?\d+(?:\.\d+)?)(?:\s+([^\s(][^\s]*))?(.*)$")


def load_average():
    try:
        return " ".join(f"{x:.2f}" for x in os.getloadavg())
    except OSError:
        return "unknown"


class BusyLoops:
    """One busy loop per processor this process may run on, ended by their own ids."""

    def __init__(self):
        self.procs = []

    def __enter__(self):
        n = len(os.sched_getaffinity(0))
        for _ in range(n):
            self.procs.append(subprocess.Popen(["sh", "-c", "while :; do :; done"]))
        return self

    def __exit__(self, *exc):
        for p in self.procs:
            p.kill()
        for p in self.procs:
            p.wait()


def run_repeats(commands, repeats, only):
    samples = {}   # figure -> [values]
    units = {}     # figure -> (unit, the rest of its first line)
    notes = []
    failures = [0] * len(commands)
    for r in range(repeats):
        for i, command in enumerate(commands):
            done = subprocess.run(command, shell=True, capture_output=True, text=True)
            if done.returncode != 0:
                failures[i] += 1
                if r == 0 and done.stderr.strip():
                    notes.append(done.stderr.strip())
            for line in done.stdout.splitlines():
                m = FIGURE.match(line)
                if m and (not only or re.search(only, m.group(1))):
                    samples.setdefault(m.group(1), []).append(float(m.group(2)))
                    units.setdefault(m.group(1), (m.group(3) or "", m.group(4).strip()))
                elif r == 0 and line.strip():
                    notes.append(line)
    status = 0
    for i, n in enumerate(failures):
        if n == repeats:
            status = 1
            notes.append(f"(the command failed in every repeat: {commands[i]})")
    return samples, units, notes, status


def spread(values):
    return min(values), statistics.median(values), max(values)


def report(samples, units, notes, pairs, repeats, tag):
    for line in notes:
        print(line)
    for name in samples:
        lo, med, hi = spread(samples[name])
        unit, rest = units[name]
        print(f"{name} {med:.3f} {unit}".rstrip() +
              f"  (median of {len(samples[name])}; min {lo:.3f} max {hi:.3f}{tag})" +
              (f"  {rest}" if rest else ""))
    for pair in pairs:
        ours, ref = pair.split(":", 1)
        if ours in samples and ref in samples:
            a, b = statistics.median(samples[ours]), statistics.median(samples[ref])
            lo_a, _, hi_a = spread(samples[ours])
            lo_b, _, hi_b = spread(samples[ref])
            print(f"ratio of medians {ours} / {ref}: {a / b:.2f} (ours {lo_a:.3f}..{hi_a:.3f}, "
                  f"reference {lo_b:.3f}..{hi_b:.3f}{tag})")
        else:
            missing = ours if ours not in samples else ref
            print(f"ratio of medians {ours} / {ref}: not measured ({missing} missing{tag})")


def main():
    ap = argparse.ArgumentParser(
        description="Interleaved repeats of benchmark commands: min, median and max of each "
                    "figure, ratios of medians, the load average, optionally again under load.")
    ap.add_argument("--repeats", type=int, default=int(os.environ.get("BENCH_REPEATS", "5")),
                    help="rounds of every command (default $BENCH_REPEATS or 5)")
    ap.add_argument("--pair", action="append", default=[], metavar="OURS:REFERENCE",
                    help="print the ratio of the two figures' medians")
    ap.add_argument("--only", metavar="REGEX", help="keep only the figures whose name matches")
    ap.add_argument("--loaded", action="store_true",
                    help="measure once more with one busy loop per processor")
    ap.add_argument("--loaded-only", action="store_true",
                    help="measure only with one busy loop per processor")
    ap.add_argument("commands", nargs="+", metavar="COMMAND")
    a = ap.parse_intermixed_args()  # --pair may follow the commands it names
    if a.repeats < 1:
        ap.error("--repeats must be at least 1")
    for pair in a.pair:
        if ":" not in pair:
            ap.error(f"--pair {pair}: give OURS:REFERENCE")
    status = 0
    if not a.loaded_only:
        print(f"load average: {load_average()} ({a.repeats} interleaved repeats)")
        samples, units, notes, status = run_repeats(a.commands, a.repeats, a.only)
        report(samples, units, notes, a.pair, a.repeats, "")
    if a.loaded or a.loaded_only:
        with BusyLoops() as loops:
            print(f"load average: {load_average()} (with {len(loops.procs)} busy loops)")
            samples, units, notes, loaded_status = run_repeats(a.commands, a.repeats, a.only)
        report(samples, units, notes if a.loaded_only else [], a.pair, a.repeats, ", loaded")
        status = status or loaded_status
    print(f"load average: {load_average()} (after)")
    return status


if __name__ == "__main__":
    sys.exit(main())
