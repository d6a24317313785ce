#!/usr/bin/env python3
"""Flash file-system figures through the POSIX layer on the board, each beside a reference
measured in the same run: the same calls (the differential program's script form) in a Linux
temporary directory.

  create+write+fsync per second     (files of 512 bytes: open, write, fsync, close)
  1 MB sequential write, then read  (MB/s, in calls of 4096 bytes)
  stat round trip                   (microseconds a call)
  flash bytes programmed per file byte during the 1 MB write (the ideal is 1.0)
  1 MB rewrites on a flash disk filled to 95 % (MB/s, the median beside the same rewrite's on
  the empty disk, each with its lowest and highest over three fresh boards; the flash bytes
  programmed per byte rewritten, the sectors erased and the reads that found the part busy:
  the empty disk's rewrite finds erased room, the full disk's must erase)

The board runs in real clock mode; the program times each stretch with the library clock
between two "clock" calls, printing no line for the calls between ("quiet": the console line
would be timed too), the reference with Python's clock around the same calls.  Prints
one line a figure, `name value unit` and its reference; nothing here passes or fails.
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "tests", "machine", "trfs_differential"))
import trfs_differential as td  # noqa: E402

CREATES, MB_CALLS, STATS = 100, 256, 300
FILL_FILES, FILL_CALLS = 40, 16  # files of 64 KB, more than the flash disk holds
RESERVE_CALLS = 27  # 5 % of the flash disk (2.2 MB), in calls of 4096 bytes
REWRITES = 3
ROUNDS = 3  # fresh boards, each filled and rewritten: the spread of the rates
SECTOR_BYTES = 128 * 1024  # the board flash's erase sector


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


def rewrite_lines(path):
    return [["open", "b", path, "w", "0"]] + [["writen", "b", "4096"]] * MB_CALLS + \
        [["fsync", "b"], ["close", "b"], ["clock"]]


def put_script(a, board, work, name, lines):
    path = os.path.join(work, name + ".txt")
    with open(path, "w") as f:
        f.write("\n".join(" ".join(w) for w in lines) + "\n")
    flash, otp = os.path.join(board, "flash.bin"), os.path.join(board, "otp.bin")
    subprocess.run([a.mkflashdisk, "put", flash, path, "sys/diff.txt", "--otp", otp],
                   check=True, stdout=subprocess.DEVNULL)


def full_disk(a, work, name):
    """1 MB rewrites of one file on the empty flash disk, then on the same disk filled to 95 %:
    64 KB files until the disk refuses one, with a reserve of 5 % of the disk written first and
    given back at the end (room for the next run's script).  Every rewrite's rate (the empty
    disk's one, each of the full disk's: collection has every chance to fall behind by the
    last), the flash bytes programmed per byte rewritten on the full disk (a run that only reads
    its script is subtracted), the files written, and per rewrite the sectors erased and the
    reads that found the part busy."""
    work = os.path.join(work, name)
    os.makedirs(work)
    first = [["quiet", "1"], ["open", "b", "big", "wc", "0644"]]
    first += [["writen", "b", "4096"]] * MB_CALLS + [["fsync", "b"], ["close", "b"], ["clock"]]
    first += rewrite_lines("big")
    first += [["open", "r", "reserve", "wc", "0644"]] + [["writen", "r", "4096"]] * RESERVE_CALLS
    first += [["fsync", "r"], ["close", "r"]]
    for i in range(FILL_FILES):
        first += [["open", "f", "f%d" % i, "wc", "0644"]]
        first += [["writen", "f", "4096"]] * FILL_CALLS + [["fsync", "f"], ["close", "f"]]
    first += [["quiet", "0"], ["stat", "reserve"]]
    first += [["stat", "f%d" % i] for i in range(FILL_FILES)]
    first += [["unlink", "reserve"], ["sync"]]
    marks, _, board, text = board_run_marks(a, work, "fill", first)
    empty_at = boot_text.at_marks
    sizes = {}
    for line in text:
        words = line.split()
        if len(words) >= 6 and words[1] == "stat" and words[2] == "0":
            sizes[len(sizes)] = words[5]
    whole = sum(1 for v in sizes.values() if v == "size=%d" % (FILL_CALLS * 4096))
    if len(marks) != 2 or len(empty_at) != 2 or sizes.get(0) != "size=%d" % (RESERVE_CALLS * 4096):
        return None
    flash = os.path.join(board, "flash.bin")
    before = os.path.join(work, "before_rewrites.bin")
    put_script(a, board, work, "idle", [["sync"]])
    shutil.copyfile(flash, before)
    _, idle = boot_marks(a, board, "idle")
    shutil.copyfile(before, flash)
    rewrites = [["quiet", "1"], ["clock"]]
    for _ in range(REWRITES):
        rewrites += rewrite_lines("//f/sys/w/big")
    put_script(a, board, work, "rewrites", rewrites + [["quiet", "0"], ["sync"]])
    full_marks, programmed = boot_marks(a, board, "rewrites")
    full_at = boot_text.at_marks
    if len(full_marks) != REWRITES + 1 or len(full_at) != len(full_marks):
        return None

    def stretches(m, at):
        return [{"mb_s": MB_CALLS * 4096 / 1e6 / ((m[i + 1] - m[i]) / 1e6),
                 "erased": counter(at, i, "flash.erases"),
                 "busy_polls": counter(at, i, "flash.busy_polls")} for i in range(len(m) - 1)]
    return {"empty": stretches(marks, empty_at), "full": stretches(full_marks, full_at),
            "per_byte": (programmed - idle) / (REWRITES * MB_CALLS * 4096), "files": whole}


def counter(at, i, item):
    """How much a status item of the board grew over the stretch between marks i and i + 1."""
    return int(at[i + 1].get(item, "0")) - int(at[i].get(item, "0"))


def spread(values):
    """Median, lowest and highest."""
    v = sorted(values)
    return statistics.median(v), v[0], v[-1]


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--probe-sim", required=True)
    p.add_argument("--bootinfo", required=True)
    p.add_argument("--mkflashdisk", required=True)
    p.add_argument("--image", required=True, help="the differential program's system image")
    a = p.parse_args()
    # The Linux reference changes directory: the tools by absolute paths.
    for name in ("probe_sim", "bootinfo", "mkflashdisk", "image"):
        setattr(a, name, os.path.abspath(getattr(a, name)))
    lines = script()
    with tempfile.TemporaryDirectory(prefix="storage-bench-") as work:
        marks, programmed, _, _ = board_run_marks(a, work, "whole", lines)
        _, without, _, _ = board_run_marks(a, work, "without_mb", script(with_mb=False))
        if len(marks) != 5:
            print("storage bench: the board's run gave %d clock marks, not 5" % len(marks))
            return 1
        ours = figures(marks)
        linux_root = os.path.join(work, "linux")
        os.makedirs(linux_root)
        reference = figures(linux_reference(lines, linux_root))
        rounds = [full_disk(a, work, "full%d" % r) for r in range(ROUNDS)]
    for name, value in ours.items():
        print("%-34s %12.2f   linux_tempdir %12.2f" % (name, value, reference[name]))
    print("%-34s %12.2f   ideal %12.2f" % ("trfs_flash_bytes_per_file_byte_1mb",
                                            (programmed - without) / (MB_CALLS * 4096), 1.0))
    if any(r is None for r in rounds):
        print("storage bench: the full-disk runs gave no complete figures")
        return 1
    empty = [s for r in rounds for s in r["empty"]]
    full = [s for r in rounds for s in r["full"]]
    e, f = spread(s["mb_s"] for s in empty), spread(s["mb_s"] for s in full)
    # The goal: the full disk's median within half the empty disk's, both from this run.
    print("%-34s %12.2f   empty_disk %12.2f   (full %.2f-%.2f over %d rewrites, empty %.2f-%.2f "
          "over %d; %.2f of the empty rate, goal: at least 0.50)" % (
              "trfs_rewrite_1mb_full_95pct_mb_s", f[0], e[0], f[1], f[2], len(full), e[1], e[2],
              len(empty), f[0] / e[0]))
    print("%-34s %12.2f   ideal %12.2f   (%s files of 64 KB filled the disk)" % (
        "trfs_flash_bytes_per_byte_rewrite_full",
        statistics.median(r["per_byte"] for r in rounds), 1.0,
        "/".join(str(r["files"]) for r in rounds)))
    print("%-34s %12d   empty_disk %12d   (sectors of %d KB; 1 MB is %d of them)" % (
        "trfs_sectors_erased_rewrite_full", spread(s["erased"] for s in full)[0],
        spread(s["erased"] for s in empty)[0], SECTOR_BYTES // 1024,
        (MB_CALLS * 4096 + SECTOR_BYTES - 1) // SECTOR_BYTES))
    # A flash wait is a poll of the part's status; once a poll goes on, the model's clock moves
    # to the part's next event, so an erase costs a few dozen reads, not millions.
    print("%-34s %12d   empty_disk %12d   (reads that found the part busy, a rewrite)" % (
        "trfs_busy_polls_rewrite_full", spread(s["busy_polls"] for s in full)[0],
        spread(s["busy_polls"] for s in empty)[0]))
    return 0


def board_run_marks(a, work, name, lines, extra=()):
    """A fresh board running the lines: the clock marks read from its console, the flash bytes
    programmed, the board directory and the call lines."""
    path = os.path.join(work, name + ".txt")
    with open(path, "w") as f:
        f.write("\n".join(" ".join(w) for w in lines) + "\n")
    board = os.path.join(work, name)
    os.makedirs(board)
    td.provision(a, board, path)
    run = td.console_run(boot_text(a, board, name, extra)[1]) or []
    marks = clocks(run)
    return marks, boot_text.programmed, board, run


def boot_text(a, board, name, extra=()):
    """Boots the board until its run's end, noting the flash bytes programmed by then."""
    control = os.path.join(os.path.dirname(board), name + ".control")
    seen = {}

    at_marks = []

    def watch(out, proc):
        # The flash's counters at each clock mark, read as the mark's line arrives: the
        # stretches are seconds long, the read a few milliseconds after the mark.
        while out.count(b" us=") > len(at_marks):
            at_marks.append(td.control_status(control))
        if b"=== end" in out and "end" not in seen:
            seen["end"] = td.control_status(control)
        return "end" in seen
    # The real clock: the figures are the time the calls take.
    result = td.boot(a, board, ["--control", "unix:" + control, *extra], watch=watch,
                     clock="real")
    boot_text.programmed = int(seen.get("end", {}).get("flash.bytes_programmed", "0"))
    boot_text.at_marks = at_marks
    return result


def boot_marks(a, board, name):
    """Boots a provisioned board again (its script put on the flash disk): the clock marks and
    the flash bytes programmed."""
    run = td.console_run(boot_text(a, board, name)[1]) or []
    return clocks(run), boot_text.programmed


if __name__ == "__main__":
    sys.exit(main())
