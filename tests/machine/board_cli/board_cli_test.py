#!/usr/bin/env python3
"""Checks probe-sim's handling of bad input and its life cycle, as a user sees them."""
import argparse
import ctypes
import fcntl
import os
import pty
import resource
import struct
import shutil
import signal
import socket
import subprocess
import sys
import termios
import time

failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what)
    if not ok:
        failures.append(what)


def run(sim, args, timeout=20):
    start = time.monotonic()
    try:
        p = subprocess.run([sim] + args, stdin=subprocess.DEVNULL, capture_output=True,
                           text=True, timeout=timeout)
    except subprocess.TimeoutExpired as e:  # killed by subprocess.run: a hang, reported
        p = subprocess.CompletedProcess(e.cmd, None, "", f"(hung for {timeout} s)")
    return p, time.monotonic() - start


def leftovers():
    """Processes left behind by a board that has ended: this test is their subreaper, so an
    executor the board failed to end would be reparented here.  One that has ended (a zombie,
    as after the board was killed outright) is reaped and is not left behind.  Called only when
    every board this test started has been waited for."""
    left = []
    for pid in children_of(os.getpid()):
        if process_state(pid) == "Z":
            os.waitpid(pid, 0)
        else:
            left.append(pid)
    return left


def one_clear_error(sim, args, expect, what):
    p, took = run(sim, args)
    lines = [l for l in p.stderr.splitlines() if l.strip()]
    left = leftovers()
    good = (p.returncode == 2 and len(lines) == 1 and lines[0].startswith("probe-sim: ")
            and expect in lines[0] and took < 10 and not left)
    check(good, f"{what}: exit 2 with one line naming the problem, nothing left running "
                f"(got {p.returncode}, {lines!r}, left {left})")
    for pid in left:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)


def children_of(pid):
    kids = []
    try:
        for tid in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{tid}/children") as f:
                kids += [int(x) for x in f.read().split()]
    except OSError:
        pass
    return kids


def gone(pid, within):
    deadline = time.monotonic() + within
    while time.monotonic() < deadline:
        try:
            with open(f"/proc/{pid}/stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
            if state == "Z":
                return True  # ended; its parent (already gone or going) reaps it
        except OSError:
            return True
        time.sleep(0.02)
    return False


def reaped(parent, pids, within):
    """The processes are no longer children of parent (a zombie still is, until it is reaped)."""
    deadline = time.monotonic() + within
    while time.monotonic() < deadline:
        if not set(pids) & set(children_of(parent)):
            return True
        time.sleep(0.02)
    return False


def wait_for(condition, within):
    """Polls a state until it holds; the ceiling is generous and only ends a test gone wrong."""
    deadline = time.monotonic() + within
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.01)
    return condition()


def process_state(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return None


def ended(p, within=20):
    try:
        return p.wait(timeout=within)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
        return None


def start_on_terminal(sim, image, slave, extra=(), controlling=False):
    """The board with its console on a pty made here; with controlling, the pty is the board's
    controlling terminal, so that Ctrl-Z typed on it reaches the board as from a shell."""
    def prepare():
        # SIGABRT is among the endings tried: no core file of the board's RAM.
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
        if controlling:
            os.setsid()
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)
    return subprocess.Popen([sim, "--image", image, "--console", "stdio", *extra],
                            stdin=slave, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, preexec_fn=prepare)


def start_idle(sim, image, extra=(), **kw):
    p = subprocess.Popen([sim, "--image", image, "--console", "null", "--timeout", "60", *extra],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)
    line = p.stdout.readline()
    return p, line


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sim", required=True)
    ap.add_argument("--idle-image", required=True)
    ap.add_argument("--good-image", required=True)
    ap.add_argument("--work", required=True)
    a = ap.parse_args()
    sim = a.sim
    shutil.rmtree(a.work, ignore_errors=True)
    os.makedirs(a.work)
    PR_SET_CHILD_SUBREAPER = 36
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)

    p, _ = run(sim, ["--help"])
    check(p.returncode == 0 and "usage: probe-sim" in p.stdout and "--clock" in p.stdout,
          "--help prints the options")

    good = ["--image", a.good_image]
    for args, expect, what in [
        ([], "no image given", "no image"),
        (good + ["--bogus"], "unknown option --bogus", "unknown option"),
        (good + ["--clock"], "--clock needs a value", "missing value"),
        (good + ["--clock", "sideways"], "--clock must be real or virtual", "bad clock mode"),
        (good + ["--ram-mb", "8"], "--ram-mb", "RAM too small"),
        (good + ["--ram-mb", "12x"], "--ram-mb", "RAM not a number"),
        (good + ["--timeout", "-1"], "--timeout", "bad time limit"),
        (good + ["stray"], "unexpected argument", "stray argument"),
        (good + ["--ram-mb", "0x100"], "--ram-mb must be a whole number", "RAM size in hex"),
        (good + ["--ram-mb", "1e2"], "--ram-mb must be a whole number", "RAM size with exponent"),
        (good + ["--ram-mb", " 64"], "--ram-mb must be a whole number", "RAM size with a space"),
        (good + ["--ram-mb", "64.0"], "--ram-mb must be a whole number", "RAM size with fraction"),
        (good + ["--timeout", "nan"], "--timeout must be a number", "time limit nan"),
        (good + ["--timeout", "inf"], "--timeout must be a number", "time limit inf"),
        (good + ["--timeout", "1e3"], "--timeout must be a number", "time limit with exponent"),
        (good + ["--timeout", "1.2.3"], "--timeout must be a number", "time limit with two points"),
        (good + ["--spin-us", "-1"], "--spin-us must be a whole number", "negative spin"),
        (good + ["--pll-feedback", "0"], "--pll-feedback must be a whole number from 1 to 32",
         "PLL feedback divider 0"),
        (good + ["--pll-feedback", "33"], "--pll-feedback must be a whole number from 1 to 32",
         "PLL feedback divider above its field"),
        (good + ["--executor", ""], "--executor needs a value", "empty executor path"),
        (good + ["--board-dir="], "--board-dir needs a value", "empty board directory"),
        (good + ["--board-dir", a.good_image], "not a directory", "board directory is a file"),
        (good + ["--console", "file:" + os.path.join(a.work, "line.txt"),
                 "--serial1", "file:" + a.work + "/../" + os.path.basename(a.work) + "/line.txt"],
         "both lines on one path", "both lines on one file"),
        (good + ["--console", "pty:" + os.path.join(a.work, "line"),
                 "--serial1", "pty:" + os.path.join(a.work, "line")],
         "both lines on one path", "both lines on one pty link"),
        (good + ["--console", "file:" + os.path.join(a.work, "out.txt"),
                 "--test-log", a.work + "/../" + os.path.basename(a.work) + "/out.txt"],
         "both on one path", "test log and console on one file"),
        (good + ["--serial1", "file:" + os.path.join(a.work, "out.txt"),
                 "--test-log", os.path.join(a.work, "out.txt")],
         "both on one path", "test log and monitor line on one file"),
    ]:
        one_clear_error(sim, args, expect, what)

    text = os.path.join(a.work, "text.elf")
    with open(text, "w") as f:
        f.write("this is not an image\n" * 10)
    truncated = os.path.join(a.work, "truncated.elf")
    with open(a.good_image, "rb") as f:
        data = f.read()
    with open(truncated, "wb") as f:
        f.write(data[:300])
    def patched(name, edit):
        b = bytearray(data)
        edit(b)
        path = os.path.join(a.work, name)
        with open(path, "wb") as f:
            f.write(b)
        return path

    def first_load_header(b):
        phoff, = struct.unpack_from("<I", b, 28)
        phnum, = struct.unpack_from("<H", b, 44)
        for i in range(phnum):
            if struct.unpack_from("<I", b, phoff + 32 * i)[0] == 1:  # PT_LOAD
                return phoff + 32 * i
        raise RuntimeError("the good image has no loadable segment")

    no_version = patched("no-version.elf", lambda b: struct.pack_into("<I", b, 20, 0))
    no_ehsize = patched("no-ehsize.elf", lambda b: struct.pack_into("<H", b, 40, 0))
    moved = patched("moved.elf", lambda b: struct.pack_into(
        "<I", b, first_load_header(b) + 8,
        struct.unpack_from("<I", b, first_load_header(b) + 8)[0] + 0x100000))
    empty = os.path.join(a.work, "empty.elf")
    open(empty, "wb").close()
    fifo = os.path.join(a.work, "image.fifo")
    os.mkfifo(fifo)
    # Sparse: larger than RAM without costing disk or memory.
    huge = os.path.join(a.work, "huge.elf")
    with open(huge, "wb") as f:
        f.write(data)
        f.truncate(3 << 30)
    huge_15 = os.path.join(a.work, "huge-1.5g.elf")
    with open(huge_15, "wb") as f:
        f.write(data)
        f.truncate(1536 << 20)
    over_16 = os.path.join(a.work, "over-16mb.elf")
    with open(over_16, "wb") as f:
        f.write(data)
        f.truncate(17 << 20)
    for args, expect, what in [
        (["--image", a.work], "is a directory", "a directory as image"),
        (["--image", fifo], "is not a regular file", "a FIFO as image"),
        (["--image", "/dev/zero"], "is not a regular file", "an endless device as image"),
        (["--image", "/proc/self/mem"], "has size 0", "process memory as image"),
        (["--image", empty], "has size 0", "an empty image"),
        (["--image", huge], "is too large", "an image larger than any RAM"),
        (["--image", huge_15, "--ram-mb", "2048"], "is too large",
         "an image the board cannot hold beside 2 GB of RAM"),
        (["--image", over_16, "--ram-mb", "16"], "is too large", "an image larger than its RAM"),
        (["--image", no_version], "unknown ELF version", "an image of ELF version 0"),
        (["--image", no_ehsize], "bad ELF header size", "an image with no header size"),
        (["--image", moved], "is linked at", "an image linked away from its load address"),
    ]:
        one_clear_error(sim, args, expect, what)
    os.unlink(huge)
    os.unlink(huge_15)

    for image, expect, what in [
        (text, "not an ELF file", "a text file as image"),
        (truncated, "truncated", "a truncated image"),
        ("/bin/true", "not a 32-bit little-endian i386 image", "a host program as image"),
        (os.path.join(a.work, "missing.elf"), "No such file or directory", "a missing image"),
    ]:
        one_clear_error(sim, ["--image", image], expect, what)

    busy = socket.socket()
    busy.bind(("127.0.0.1", 0))
    busy.listen(1)
    port = busy.getsockname()[1]
    for line_args, expect, what in [
        (["--console", "file:/nonexistent-dir/console.txt"], "No such file or directory",
         "unwritable console file"),
        (["--console", "tcp:abc"], "tcp:abc", "bad tcp port"),
        (["--console", f"tcp:{port}"], str(port), "tcp port in use"),
        (["--console", "pty:/nonexistent-dir/link"], "pty:/nonexistent-dir/link",
         "pty link in a missing directory"),
        (["--console", "carrier-pigeon"], "carrier-pigeon", "unknown back-end"),
        (["--serial1", "file:/nonexistent-dir/monitor.txt"], "No such file or directory",
         "unwritable monitor-line file"),
        (["--console", "stdio", "--serial1", "stdio"], "stdio: already used",
         "both lines on stdio"),
    ]:
        one_clear_error(sim, good + line_args, expect, what)
    busy.close()

    # Ctrl-C: the board stops at once and ends its executors.
    p, line = start_idle(sim, a.idle_image)
    check(line.startswith("ready 1 2"), f"the idle image starts two executors ({line.strip()!r})")
    kids = children_of(p.pid)
    check(len(kids) == 2, f"two executor processes run ({kids})")
    p.send_signal(signal.SIGINT)
    try:
        rc = p.wait(timeout=5)
    except subprocess.TimeoutExpired:
        p.kill()
        rc = None
    check(rc == 128 + signal.SIGINT, f"SIGINT stops the board with status 130 (got {rc})")
    check(all(gone(k, 2) for k in kids), "its executors are gone")

    # The board killed outright: its executors end by themselves.
    p, line = start_idle(sim, a.idle_image)
    kids = children_of(p.pid)
    p.kill()
    p.wait()
    check(kids and all(gone(k, 3) for k in kids), "an executor ends when its board dies")

    # The terminal is left as it was after Ctrl-C with the console on it.
    master, slave = pty.openpty()
    before = termios.tcgetattr(slave)
    p = subprocess.Popen([sim, "--image", a.idle_image, "--console", "stdio", "--timeout", "60"],
                         stdin=slave, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    p.stdout.readline()
    during = termios.tcgetattr(slave)
    p.send_signal(signal.SIGINT)
    p.wait(timeout=5)
    after = termios.tcgetattr(slave)
    check(not (during[3] & termios.ECHO), "the console line is raw while the board runs")
    check(after == before, "the terminal modes are restored at exit")
    os.close(master)
    os.close(slave)

    # With the console on a terminal: a destroyed executor ends and is reaped while the board
    # runs on; then a test-device exit, asked for while the other executor runs, gives the
    # image's status, ends that executor and restores the terminal.
    master, slave = pty.openpty()
    before = termios.tcgetattr(slave)
    p = subprocess.Popen([sim, "--image", a.idle_image, "--console", "stdio", "--timeout", "60"],
                         stdin=slave, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    line = p.stdout.readline()
    kids = children_of(p.pid)
    check(line.startswith("ready 1 2") and len(kids) == 2,
          f"the idle image runs with its executors ({line.strip()!r}, {kids})")
    os.write(master, b"d")
    line = p.stdout.readline()
    check(line.strip() == "destroyed 1", f"the image destroys its first executor ({line.strip()!r})")
    check(reaped(p.pid, kids[:1], 2), "the destroyed executor's process has ended and been reaped")
    check(children_of(p.pid) == kids[1:], "the other executor still runs")
    os.write(master, b"q")
    try:
        rc = p.wait(timeout=10)
    except subprocess.TimeoutExpired:
        p.kill()
        rc = None
    after = termios.tcgetattr(slave)
    check(rc == 7, f"the test device's exit status is the board's (got {rc})")
    check(all(gone(k, 2) for k in kids[1:]), "the running executor is gone after a test-device exit")
    check(after == before, "the terminal modes are restored after a test-device exit")
    os.close(master)
    os.close(slave)

    # A time limit ends a board that would otherwise wait for ever.
    p = subprocess.run([sim, "--image", a.idle_image, "--console", "null", "--timeout", "0.5"],
                       capture_output=True, text=True, timeout=20)
    check(p.returncode == 124 and "time limit" in p.stderr, "--timeout stops the board with 124")

    executor_by_hand(a)
    idle_executor_reports(a)
    lifecycle_checks(a)

    print("FAIL board_cli" if failures else "PASS board_cli")
    return 1 if failures else 0


def idle_executor_reports(a):
    """An idle executor that something outside the board stops or kills is reported when the
    board next uses it: the next run, or its destroy.  A run on a stopped executor waits until
    it is continued, and then comes back as a sound run does; one on a killed executor is lost.
    Every step waits for a state (a process state, a line), never for a time."""
    itlb_miss, lost = 3, 11
    for sig, byte, line, said, what in [
        (signal.SIGKILL, b"r", f"ran 1: exit {lost}",
         ["executor 1: ended under its task (killed by signal 9); the AddressSpace cannot run "
          "again"],
         "a killed idle executor, run"),
        (signal.SIGKILL, b"d", "destroyed 1", ["ended while idle (killed by signal 9)"],
         "a killed idle executor, destroyed"),
        (signal.SIGSTOP, b"r", f"ran 1: exit {itlb_miss}",
         [f"is stopped by signal {int(signal.SIGSTOP)}; its AddressSpace waits until it is "
          "continued"], "a stopped idle executor, run"),
        (signal.SIGSTOP, b"d", "destroyed 1",
         [f"is stopped by signal {int(signal.SIGSTOP)}; it is ended"],
         "a stopped idle executor, destroyed"),
    ]:
        master, slave = pty.openpty()
        p = subprocess.Popen([a.sim, "--image", a.idle_image, "--console", "stdio", "--timeout",
                              "60"], stdin=slave, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
        ready = p.stdout.readline()
        kids = children_of(p.pid)
        check(ready.startswith("ready 1 2") and len(kids) == 2,
              f"{what}: the idle image runs with its executors ({ready.strip()!r}, {kids})")
        victim = kids[0] if kids else 0
        os.kill(victim, sig)
        # A killed executor is a zombie of the board's until the board reaps it.
        want = "T" if sig == signal.SIGSTOP else "Z"
        check(wait_for(lambda: process_state(victim) == want, 20),
              f"{what}: the executor is {'stopped' if want == 'T' else 'ended'} first")
        os.write(master, byte)
        heard = []
        if sig == signal.SIGSTOP and byte == b"r":
            # The run waits for the executor; the board says so, and goes on once it continues.
            # Without the report this reads until the board's own time limit ends it.
            for err in p.stderr:
                heard.append(err.rstrip("\n"))
                if "is stopped" in err:
                    break
            try:
                os.kill(victim, signal.SIGCONT)
            except ProcessLookupError:
                pass  # the board has ended, and its executors with it
        got = p.stdout.readline().strip()
        check(got == line, f"{what}: the image says {line!r} ({got!r})")
        check(byte != b"d" or reaped(p.pid, [victim], 20),
              f"{what}: the destroyed executor's process is reaped")
        try:
            os.write(master, b"q")
        except OSError:
            pass
        rc = ended(p)
        heard += p.stderr.read().splitlines()
        check(rc == 7, f"{what}: the board runs on until the image ends it (got {rc})")
        reports = [h for h in heard if h.startswith("probe-sim: executor 1")]
        check(all(any(w in r for r in reports) for w in said) and
              len(reports) == len(said) and all(str(victim) in r or "executor 1:" in r
                                                for r in reports),
              f"{what}: the board reports it, naming the executor, once per event ({heard!r})")
        os.close(master)
        os.close(slave)


def executor_by_hand(a):
    """probe-executor started by hand on what probe-sim would never give it: each is refused
    with one line and status 2, before anything is mapped (a short file would be SIGBUS)."""
    executor = os.path.join(os.path.dirname(a.sim), "probe-executor")
    page = 4096

    def memory_file(name, size):
        fd = os.memfd_create(name)
        os.ftruncate(fd, size)
        return fd

    big = 4 * 1024 * 1024
    cases = [
        # (what, control size, RAM size, --ram-size, expect)
        ("an empty control file", 0, big, str(big), "the control page"),
        ("a control file shorter than the page", 100, big, str(big), "the control page"),
        ("RAM shorter than --ram-size", 64 * 1024, page, str(big), "the RAM"),
        ("--ram-size not whole pages", 64 * 1024, big, str(big - 1), "whole number of pages"),
        ("--ram-size in hex", 64 * 1024, big, "0x400000", "not a number"),
        ("--ram-size beyond the user range", 64 * 1024, big, "4294967296", "not a number"),
    ]
    for what, control_size, ram_bytes, ram_arg, expect in cases:
        control = memory_file("control", control_size)
        ram = memory_file("ram", ram_bytes)
        try:
            p = subprocess.run([executor, "--ram-fd", str(ram), "--control-fd", str(control),
                                "--ram-size", ram_arg, "--board-pid", str(os.getpid())],
                               pass_fds=(ram, control), stdin=subprocess.DEVNULL,
                               capture_output=True, text=True, timeout=20)
            rc, err = p.returncode, p.stderr
        except subprocess.TimeoutExpired:
            rc, err = None, "(hung)"
        finally:
            os.close(control)
            os.close(ram)
        lines = [l for l in err.splitlines() if l.strip()]
        check(rc == 2 and len(lines) == 1 and lines[0].startswith("probe-executor: ") and
              expect in lines[0],
              f"probe-executor by hand, {what}: exit 2 with one line ({rc}, {lines!r})")
    # A directory as the control page is not a memory file.
    dfd = os.open(a.work, os.O_RDONLY | os.O_DIRECTORY)
    ram = memory_file("ram", big)
    p = subprocess.run([executor, "--ram-fd", str(ram), "--control-fd", str(dfd), "--ram-size",
                        str(big), "--board-pid", str(os.getpid())], pass_fds=(ram, dfd),
                       capture_output=True, text=True, timeout=20)
    os.close(dfd)
    os.close(ram)
    lines = [l for l in p.stderr.splitlines() if l.strip()]
    check(p.returncode == 2 and len(lines) == 1 and "not a memory file" in lines[0],
          f"probe-executor by hand, a directory as the control page ({p.returncode}, {lines!r})")


def lifecycle_checks(a):
    sim = a.sim
    idle = a.idle_image

    # Every way out leaves the terminal as it was and no pty link behind: each fatal signal, a
    # test-device exit and the time limit.
    link = os.path.join(a.work, "monitor-link")
    for ending, expect in [
        (signal.SIGTERM, 128 + signal.SIGTERM), (signal.SIGHUP, 128 + signal.SIGHUP),
        (signal.SIGQUIT, 128 + signal.SIGQUIT), (signal.SIGALRM, 128 + signal.SIGALRM),
        (signal.SIGVTALRM, 128 + signal.SIGVTALRM), (signal.SIGPROF, 128 + signal.SIGPROF),
        (signal.SIGXCPU, 128 + signal.SIGXCPU), (signal.SIGIO, 128 + signal.SIGIO),
        (signal.SIGABRT, -signal.SIGABRT), ("test device", 7), ("time limit", 124),
    ]:
        name = ending if isinstance(ending, str) else signal.Signals(ending).name
        master, slave = pty.openpty()
        before = termios.tcgetattr(slave)
        limit = "2" if ending == "time limit" else "60"
        p = start_on_terminal(sim, idle, slave, ["--serial1", "pty:" + link, "--timeout", limit])
        line = p.stdout.readline()
        if ending != "time limit":
            check(line.startswith("ready") and os.path.islink(link)
                  and not (termios.tcgetattr(slave)[3] & termios.ECHO),
                  f"{name}: the board runs, raw, with its pty link ({line.strip()!r})")
            if ending == "test device":
                os.write(master, b"q")
            else:
                p.send_signal(ending)
        rc = ended(p)
        check(rc == expect, f"{name}: the board ends with {expect} (got {rc})")
        check(termios.tcgetattr(slave) == before, f"{name}: the terminal modes are restored")
        check(not os.path.lexists(link), f"{name}: no pty link is left")
        left = leftovers()
        check(not left, f"{name}: no executor is left ({left})")
        for pid in left:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        os.close(master)
        os.close(slave)

    # Ctrl-Z gives the shell its terminal back as it was; fg makes the console raw again.
    master, slave = pty.openpty()
    before = termios.tcgetattr(slave)
    p = start_on_terminal(sim, idle, slave, ["--timeout", "60"], controlling=True)
    p.stdout.readline()
    os.write(master, b"\x1a")
    stopped = wait_for(lambda: process_state(p.pid) == "T", 20)
    check(stopped and termios.tcgetattr(slave) == before,
          "Ctrl-Z stops the board with the terminal modes from before")
    os.kill(p.pid, signal.SIGCONT)
    check(wait_for(lambda: not (termios.tcgetattr(slave)[3] & termios.ECHO), 20),
          "after fg the console is raw again")
    os.write(master, b"q")
    rc = ended(p)
    check(rc == 7 and termios.tcgetattr(slave) == before,
          f"the continued board still takes console input and restores the modes (got {rc})")
    os.close(master)
    os.close(slave)

    # Signals and the time limit work from the first instant: start-up here blocks for good
    # opening a test log that is a FIFO nobody reads.
    fifo = os.path.join(a.work, "log.fifo")
    os.mkfifo(fifo)
    def has_ram(p):
        try:
            return any("probe-ram" in os.readlink(f"/proc/{p.pid}/fd/{fd}")
                       for fd in os.listdir(f"/proc/{p.pid}/fd"))
        except OSError:
            return False
    for sig in (signal.SIGINT, signal.SIGTERM):
        p = subprocess.Popen([sim, "--image", idle, "--console", "null", "--test-log", fifo],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        wait_for(lambda: has_ram(p), 20)  # well into start-up, past the signal set-up
        p.send_signal(sig)
        rc = ended(p)
        check(rc == 128 + sig, f"{signal.Signals(sig).name} during start-up ends the board "
                               f"(got {rc})")
    p = subprocess.Popen([sim, "--image", idle, "--console", "null", "--test-log", fifo,
                          "--timeout", "0.2"],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    rc = ended(p)
    check(rc == 124 and "time limit" in p.stderr.read(),
          f"the time limit runs from the first instant (got {rc})")
    os.unlink(fifo)

    # tcp:0 says which port it took, and the console is there.
    p = subprocess.Popen([sim, "--image", idle, "--console", "tcp:0", "--timeout", "60"],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    line = p.stderr.readline()
    port = int(line.rsplit(":", 1)[1]) if "127.0.0.1:" in line else None
    connected = False
    if port:
        with socket.create_connection(("127.0.0.1", port), timeout=20) as c:
            connected = True
            c.sendall(b"q")
            rc = ended(p)
    else:
        p.kill()
        rc = ended(p)
    check(connected and rc == 7, f"tcp:0 prints its port on stderr ({line.strip()!r}, {rc})")

    # A console file that cannot be written: said once, and the run goes on.
    p = subprocess.run([sim, "--image", a.good_image, "--console", "file:/dev/full",
                        "--clock", "virtual", "--timeout", "60"],
                       stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=90)
    lines = [l for l in p.stderr.splitlines() if "cannot write" in l]
    check(p.returncode == 0 and len(lines) == 1 and "file:/dev/full" in lines[0],
          f"file:/dev/full reports its write error once ({p.returncode}, {lines!r})")

    # The documented largest RAM works.
    p = subprocess.Popen([sim, "--image", idle, "--console", "null", "--ram-mb", "2048",
                          "--timeout", "60"],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    line = p.stdout.readline()
    p.send_signal(signal.SIGTERM)
    rc = ended(p)
    check(line.startswith("ready 1 2") and rc == 143,
          f"--ram-mb 2048 boots ({line.strip()!r}, {p.stderr.read().strip()!r})")

    # Closed standard descriptors behave as /dev/null: the good image passes, its result lines
    # intact in the test log.
    results = {}
    for what, redirect in [("/dev/null", "<&- >/dev/null"), ("<&-", "<&-"), (">&-", ">&-"),
                           ("both", "<&- >&-")]:
        log = os.path.join(a.work, "closed.log")
        cmd = (f'exec "$0" --image "$1" --clock virtual --timeout 60 --console stdio '
               f'--test-log "$2" {redirect}')
        if what == "/dev/null":
            cmd = cmd.replace("<&- >/dev/null", "</dev/null >/dev/null")
        p = subprocess.run(["sh", "-c", cmd, sim, a.good_image, log], stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                           timeout=90)
        with open(log) as f:
            results[what] = (p.returncode, f.read().splitlines()[-1:])
    check(results["/dev/null"][0] == 0 and all(r == results["/dev/null"] for r in results.values()),
          f"closed standard descriptors behave as /dev/null ({results})")
    # ... because /dev/null holds them: RAM and the back-ends never take descriptors 0-2.
    p = subprocess.Popen(["sh", "-c", 'exec "$0" --image "$1" --console stdio --serial1 "$2" '
                          '--timeout 60 <&- >&- 2>&-', sim, idle, "file:" + os.devnull],
                         stdin=subprocess.DEVNULL)
    wait_for(lambda: len(children_of(p.pid)) == 2, 20)  # running: both executors started
    try:
        held = [os.readlink(f"/proc/{p.pid}/fd/{fd}") for fd in range(3)]
    except OSError as e:
        held = [str(e)]
    p.send_signal(signal.SIGTERM)
    rc = ended(p)
    check(held == [os.devnull] * 3 and rc == 143,
          f"closed descriptors 0-2 are held by /dev/null ({held}, {rc})")


if __name__ == "__main__":
    sys.exit(main())
