#!/usr/bin/env python3
"""Crash runs of the flash file system on the board.

The workload is the differential program (tests/machine/trfs_differential) with a seeded
sequence of calls: files of one to several blocks written, appended, renamed (among them
"system.ini.new" onto "system.ini") and unlinked, directories made and removed, each "sync"
line an acknowledgement.  One run boots a fresh board and then, boot after boot on the same
board directory, ends the workload early: by a power cut at a chosen flash write cycle
(--flash-cut, the board stops there) or by SIGKILL of the file-system server's executor once a
chosen call has answered.  After every such end the board boots again and
  - the disk mounts (no "TRFS: " line, the program runs),
  - the dumped block store and the disk pass klfs2_dump.py and trfs_fsck.py, with no unlisted
    item left,
  - the tree the ended workload left equals the Linux model after a whole prefix of its calls
    that includes every acknowledged sync: old or new "system.ini", never neither.
Every wait is for a state (a console line, the board's end); the board's time-out only ends a
run gone wrong.  The calls avoid truncating a file of more than four blocks, which commits
between its steps and so is no whole call.
"""
import argparse
import os
import random
import re
import signal
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                                "trfs_differential"))
import trfs_differential as td  # noqa: E402

failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)
    return ok


def workload(seed, count):
    """count calls: never a truncation, so that every call is one commit's worth."""
    rnd = random.Random(seed)
    lines = [["open", "s", "system.ini", "wc", "0644"], ["write", "s", "old"], ["close", "s"],
             ["sync"]]
    files = ["f%d" % i for i in range(4)] + ["d0/f0", "d0/f1"]
    letters = {}
    for _ in range(count):
        kind = rnd.choice(["open", "open", "writen", "writen", "write", "close", "close", "sync",
                           "unlink", "rename", "ini", "mkdir", "rmdir", "fsync"])
        letter = rnd.choice("abc")
        path = rnd.choice(files)
        if kind == "open":
            if letter in letters:
                lines.append(["close", letter])
            letters[letter] = path
            lines.append(["open", letter, path, rnd.choice(["wc", "rwc", "rwca"]), "0644"])
        elif kind == "writen":
            lines.append(["writen", letter, str(rnd.choice([300, 2048, 2500, 4096]))])
        elif kind == "write":
            lines.append(["write", letter, rnd.choice(["x", "0123456789"])])
        elif kind == "close" and letter in letters:
            lines.append(["close", letter])
            del letters[letter]
        elif kind == "sync":
            lines.append(["sync"])
        elif kind == "fsync":
            lines.append(["fsync", letter])
        elif kind == "unlink" and path not in letters.values():
            lines.append(["unlink", path])
        elif kind == "rename":
            target = rnd.choice(files)
            if path not in letters.values() and target not in letters.values():
                lines.append(["rename", path, target])
        elif kind == "ini":
            # The update's last step: the new system.ini written whole, synced, renamed over.
            text = "gen%d" % rnd.randrange(1000)
            lines += [["open", "n", "system.ini.new", "wc", "0644"], ["write", "n", text],
                      ["writen", "n", "3000"], ["close", "n"], ["sync"],
                      ["rename", "system.ini.new", "system.ini"], ["sync"]]
        elif kind == "mkdir":
            lines.append(["mkdir", "d0"])
        elif kind == "rmdir":
            lines.append(["rmdir", "d0"])
    for letter in sorted(letters):
        lines.append(["close", letter])
    lines.append(["sync"])
    return lines


def disk_checks(a, board, what):
    """The store and the disk on the board's flash pass their independent checks."""
    flash, otp = os.path.join(board, "flash.bin"), os.path.join(board, "otp.bin")
    geometry = subprocess.run([a.mkflashdisk, "geometry", "--otp", otp], check=True,
                              stdout=subprocess.PIPE, text=True).stdout
    m = re.search(r"geometry (\S+) offset (\d+)", geometry)
    raw = os.path.join(board, "disk.raw")
    dump = subprocess.run([sys.executable, a.klfs2_dump, "export", flash, "--geometry",
                           m.group(1), "--offset", m.group(2), raw], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True)
    check(dump.returncode == 0, "%s: the block store exports (%s)" % (what, dump.stdout.strip()[-200:]))
    fsck = subprocess.run([sys.executable, a.trfs_fsck, raw], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True)
    check(fsck.returncode == 0 and "unlisted item" not in fsck.stdout,
          "%s: the disk passes its check with no unlisted item%s" % (
              what, "" if fsck.returncode == 0 else " (" + fsck.stdout.strip()[-300:] + ")"))
    os.remove(raw)


def tree_of(a, board, work):
    try:
        return td.flash_tree(a, board, work)
    except subprocess.CalledProcessError:
        return None  # the directory itself never reached the disk


def prefix_trees(lines, low, high, scratch):
    """The Linux model's tree after each whole prefix of lines from low to high calls."""
    trees = {}
    for n in range(low, high + 1):
        root = os.path.join(scratch, "p%d" % n)
        os.makedirs(root)
        td.run_linux(lines[:n], root)
        trees[n] = td.linux_tree(root)
    return trees


def acknowledged(run_lines):
    """The number of calls up to and including the last sync that answered 0."""
    last = 0
    for line in run_lines:
        words = line.split()
        if len(words) >= 4 and words[1] == "sync" and words[2] == "0":
            last = int(words[0])
    return last


def answered(run_lines):
    """The number of calls that answered."""
    numbers = [int(w[0]) for w in (line.split() for line in run_lines) if w and w[0].isdigit()]
    return max(numbers, default=0)


def server_executor(board_pid):
    """The file-system server's executor: the fifth AddressSpace of the boot table, so the
    fifth executor the board started."""
    kids = []
    for tid in os.listdir("/proc/%d/task" % board_pid):
        with open("/proc/%d/task/%s/children" % (board_pid, tid)) as f:
            kids += [int(x) for x in f.read().split()]
    kids.sort()
    return kids[4] if len(kids) >= 5 else None


def workload_of(text):
    """The work directory and the call lines of a boot's workload (None: it never began)."""
    m = re.search(r"=== trfs (\S+)\n", text)
    return (m.group(1), td.console_run(text) or []) if m else None


def checked_boot(a, board, lines, runs, what, scratch):
    """After ended boots: the next boot mounts, the store and the disk pass their checks, and
    every workload the ends left equals the model after a whole prefix that holds its acks."""
    status, text = td.boot(a, board)
    check("TRFS: " not in text and "=== trfs " in text,
          "%s: the next boot mounts the disk and runs the program" % what)
    disk_checks(a, board, what)
    for work, run_lines in sorted(runs.items()):
        got = tree_of(a, board, work)
        # The console runs behind the program (the line is slow), so an ended boot may have
        # answered more calls than it printed: any whole prefix from the last printed ack on.
        low, high = acknowledged(run_lines), len(lines)
        trees = prefix_trees(lines, low, high, os.path.join(scratch, "%s-%s" % (
            what.replace(" ", "_"), work)))
        matches = [n for n, t in trees.items() if (t == got if got is not None else n == 0)]
        check(bool(matches), "%s: %s equals the model after a whole prefix of %d to %d calls%s"
              % (what, work, low, high, " (%d)" % matches[0] if matches else ""))
        if not matches and got is not None:
            want = trees[high]
            for name in sorted(set(got) | set(want)):
                if got.get(name) != want.get(name):
                    print("   %s: disk %s, model after %d calls %s" % (
                        name, got.get(name, "(none)")[:60], high, want.get(name, "(none)")[:60]))
    runs.clear()
    # The checked boot ran a whole workload of its own: the next check holds it to its end.
    done = workload_of(text)
    if done:
        runs[done[0]] = done[1]


def cut_boot(a, board, at, runs):
    """One boot cut at write cycle at; its workload, when it began, joins runs."""
    status, text = td.boot(a, board, ["--flash-cut", str(at)])
    began = workload_of(text)
    if began:
        runs[began[0]] = began[1]
    return status, text


def kill_boot(a, board, target, control, runs):
    """One boot whose file-system server's executor is killed once the flash has made target
    write cycles (read from the control socket, so the kill lands wherever the work is)."""
    state = {}

    def poll(proc):
        while proc.poll() is None and "pid" not in state:
            try:
                if write_cycles(control) >= target:
                    pid = server_executor(proc.pid)
                    if pid:
                        os.kill(pid, signal.SIGKILL)
                        state["pid"] = pid
            except OSError:
                pass

    def watch(out, proc):
        if "thread" not in state:
            state["thread"] = threading.Thread(target=poll, args=(proc,), daemon=True)
            state["thread"].start()
        # The board goes down right after (a cut at a cycle boundary): what the disk holds
        # is what the server had written when it was killed, and what the kernel's block
        # device finished of its last request.
        return "pid" in state
    status, text = td.boot(a, board, ["--control", "unix:" + control], watch=watch)
    if "thread" in state:
        state["thread"].join()
    began = workload_of(text)
    if began:
        runs[began[0]] = began[1]
    return state.get("pid"), text


def one_run(a, seed, scratch):
    rnd = random.Random(seed * 7919)
    lines = workload(seed, a.calls)
    with tempfile.TemporaryDirectory(prefix="trfs-crash-", dir=scratch) as work:
        script = os.path.join(work, "script.txt")
        with open(script, "w") as f:
            f.write("\n".join(" ".join(w) for w in lines) + "\n")
        board = os.path.join(work, "board")
        os.makedirs(board)
        td.provision(a, board, script)
        # The flash's write cycles of one whole boot with its workload (the control socket's
        # count once the program has ended): the range the cuts and kills are chosen in.
        control = os.path.join(work, "control")
        seen = {}

        def count(out, proc):
            if b"=== end" in out and "cycles" not in seen:
                seen["cycles"] = write_cycles(control)
            return "cycles" in seen
        status, text = td.boot(a, board, ["--control", "unix:" + control], watch=count)
        done = td.console_run(text) or []
        check("=== end" in text and answered(done) == len(lines),
              "run %d: the uncut workload answers all %d calls" % (seed, len(lines)))
        cycles = seen.get("cycles", 0)
        check(cycles > 100, "run %d: a boot with its workload makes %d write cycles" % (seed, cycles))
        if cycles <= 100:
            return
        runs = {}
        if workload_of(text):
            runs[workload_of(text)[0]] = done
        # Where a boot's workload lies among its write cycles moves as the disk fills: each
        # cut that came before the workload began raises the window's start, each that came
        # after it ended lowers its end.
        window = [cycles // 2, cycles + cycles // 4]
        for k in range(a.ends):
            # Three cuts in a row, each in the boot that recovers from the one before, then a
            # boot that checks what they left.
            what = "run %d cascade %d" % (seed, k + 1)
            landed = 0
            for c in range(3):
                at = rnd.randrange(window[0], max(window[1], window[0] + 1))
                status, text = cut_boot(a, board, at, runs)
                check(status == 5 or "trfs differential done" in text,
                      "%s: cut %d stops the board at write cycle %d" % (what, c + 1, at))
                if "=== trfs " not in text:
                    window[0] = min(at + 1, window[1] - 1)
                elif "=== end" in text:
                    window[1] = max(at, window[0] + 1)
                else:
                    landed += 1
            print("     %s: %d of its cuts fell inside a workload" % (what, landed))
            checked_boot(a, board, lines, runs, what, work)
            what = "run %d kill %d" % (seed, k + 1)
            target = rnd.randrange(window[0], max(window[1], window[0] + 1))
            pid, text = kill_boot(a, board, target, os.path.join(work, "control-%d" % k), runs)
            if pid:
                inside = "=== trfs " in text and "=== end" not in text
                print("     %s: the server's executor was killed at write cycle %d%s" % (
                    what, target, ", inside the workload" if inside else ""))
            else:
                # The boot made fewer write cycles: it ran through, and is checked as one.
                window[1] = max(target, window[0] + 1)
                print("     %s: the boot ended before write cycle %d" % (what, target))
            checked_boot(a, board, lines, runs, what, work)


def write_cycles(control):
    """The board's flash write cycles so far."""
    return int(td.control_status(control).get("flash.write_cycles", "0"))


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--probe-sim", required=True)
    p.add_argument("--bootinfo", required=True)
    p.add_argument("--mkflashdisk", required=True)
    p.add_argument("--image", required=True)
    p.add_argument("--klfs2-dump", required=True)
    p.add_argument("--trfs-fsck", required=True)
    p.add_argument("--seeds", default="1")
    p.add_argument("--calls", type=int, default=40)
    p.add_argument("--ends", type=int, default=2,
                   help="cascades of three cuts, each followed by a server kill, a run")
    a = p.parse_args()
    with tempfile.TemporaryDirectory(prefix="trfs-crash-") as scratch:
        for seed in (int(s) for s in a.seeds.split(",") if s):
            one_run(a, seed, scratch)
    print("FAIL trfs crash runs (%d)" % len(failures) if failures else "PASS trfs crash runs")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
