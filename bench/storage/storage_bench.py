#!/usr/bin/env python3
"""Flash file-system figures through the POSIX layer on the board, each beside a reference
measured in the same run: the same calls (the differential program's script form) in a Linux
temporary directory.

  create+write+fsync per second     (files of 512 bytes: open, write, fsync, close)
  1 MB sequential write, then read  (MB/s, in calls of 4096 bytes)
  stat round trip                   (microseconds a call)
  flash bytes programmed per file byte during the 1 MB write (the ideal is 1.0)

The board runs in real clock mode; the program times each stretch with the library clock
between two "clock" calls, printing no line for the calls between ("quiet": the console line
would be timed too), the reference with Python's clock around the same calls.  Prints
one line a figure, `name value unit` and its reference; nothing here passes or fails.
"""
import argparse
import os
import re
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "tests", "machine", "trfs_differential"))
import trfs_differential as td  # noqa: E402

CREATES, MB_CALLS, STATS = 100, 256, 300


def script(with_mb=True):
    """The benchmark's calls; without the megabyte, the run whose flash bytes are subtracted."""
    lines = [["quiet", "1"], ["clock"]]
    for i in range(CREATES):
        lines += [["open", "a", "c%d" % i, "wc", "0644"], ["writen", "a", "512"], ["fsync", "a"],
                  ["close", "a"]]
    lines += [["clock"], ["open", "b", "big", "wc", "0644"]]
    lines += [["writen", "b", "4096"]] * (MB_CALLS if with_mb else 0)
    lines += [["fsync", "b"], ["close", "b"], ["clock"], ["open", "b", "big", "r", "0"]]
    lines += [["read", "b", "4096"]] * MB_CALLS
    lines += [["close", "b"], ["clock"]]
    lines += [["stat", "big"]] * STATS
    lines += [["clock"], ["quiet", "0"], ["sync"]]
    return lines


def clocks(run_lines):
    return [int(m.group(1)) for m in (re.search(r" us=(\d+)", l) for l in run_lines) if m]


def linux_reference(lines, root):
    """The same calls in Python on Linux, timed like the board's stretches."""
    marks = []
    fds = {}
    os.chdir(root)
    for words in lines:
        op = words[0]
        if op == "quiet":
            pass
        elif op == "clock":
            marks.append(time.perf_counter() * 1e6)
        elif op == "open":
            fds[words[1]] = os.open(words[2], td.open_flags(words[3]), 0o644)
        elif op == "writen":
            os.write(fds[words[1]], td.pattern(int(words[2])))
        elif op == "read":
            os.read(fds[words[1]], int(words[2]))
        elif op == "fsync":
            os.fsync(fds[words[1]])
        elif op == "close":
            os.close(fds.pop(words[1]))
        elif op == "stat":
            os.stat(words[1])
    os.chdir("/")
    return marks


def figures(marks):
    create, write, read, stat = (marks[i + 1] - marks[i] for i in range(4))
    mb = MB_CALLS * 4096 / 1e6
    return {"trfs_create_write_fsync_per_s": CREATES / (create / 1e6),
            "trfs_sequential_write_mb_s": mb / (write / 1e6),
            "trfs_sequential_read_mb_s": mb / (read / 1e6),
            "trfs_stat_round_trip_us": stat / STATS}


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--probe-sim", required=True)
    p.add_argument("--bootinfo", required=True)
    p.add_argument("--mkflashdisk", required=True)
    p.add_argument("--image", required=True, help="the differential program's system image")
    a = p.parse_args()
    lines = script()
    with tempfile.TemporaryDirectory(prefix="storage-bench-") as work:
        marks, programmed, _ = board_run_marks(a, work, "whole", lines)
        _, without, _ = board_run_marks(a, work, "without_mb", script(with_mb=False))
        if len(marks) != 5:
            print("storage bench: the board's run gave %d clock marks, not 5" % len(marks))
            return 1
        ours = figures(marks)
        linux_root = os.path.join(work, "linux")
        os.makedirs(linux_root)
        reference = figures(linux_reference(lines, linux_root))
    for name, value in ours.items():
        print("%-34s %12.2f   linux_tempdir %12.2f" % (name, value, reference[name]))
    print("%-34s %12.2f   ideal %12.2f" % ("trfs_flash_bytes_per_file_byte_1mb",
                                            (programmed - without) / (MB_CALLS * 4096), 1.0))
    return 0


def board_run_marks(a, work, name, lines):
    """board_run with the clock marks read from the board's console."""
    path = os.path.join(work, name + ".txt")
    with open(path, "w") as f:
        f.write("\n".join(" ".join(w) for w in lines) + "\n")
    board = os.path.join(work, name)
    os.makedirs(board)
    td.provision(a, board, path)
    control = os.path.join(work, name + ".control")
    seen = {}

    def watch(out, proc):
        if b"=== end" in out and "end" not in seen:
            seen["end"] = td.control_status(control)
        return "end" in seen
    # The real clock: the figures are the time the calls take.
    _, text = td.boot(a, board, ["--control", "unix:" + control], watch=watch, clock="real")
    marks = clocks(td.console_run(text) or [])
    return marks, int(seen.get("end", {}).get("flash.bytes_programmed", "0")), board


if __name__ == "__main__":
    sys.exit(main())
