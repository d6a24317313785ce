#!/usr/bin/env python3
"""The board's control socket as its clients see it: fault switches set and read back, bad lines
answered while the board goes on, frames through the frame channel to the image's test program
and back, clients served one after the other, and the socket file gone on every way out.

Every wait is for a state (a reply line, a line of the board's, the board's exit); the socket
time-out and the process waits are generous ceilings that only end a test gone wrong."""
import argparse
import contextlib
import os
import random
import resource
import select
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile

CEILING = 60  # seconds: only a board or a test gone wrong takes this long

failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)


@contextlib.contextmanager
def running(a, sock, extra=()):
    """A board that has started with its socket, stopped when the block ends."""
    b = Board(a.sim, a.image, sock, extra)
    try:
        check(b.started(), f"the board starts with its control socket ({b.err}, {b.out})")
        yield b
    finally:
        b.stop()


def no_core():
    # SIGABRT is among the endings tried: no core file of the board's RAM.
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


class Board:
    """probe-sim with the test program's image and a control socket; started() once the socket
    is open and the program has said "ready"."""

    def __init__(self, sim, image, sock, extra=(), timeout="120"):
        self.sock = sock
        self.p = subprocess.Popen(
            [sim, "--image", image, "--console", "null", "--timeout", timeout,
             "--control", "unix:" + sock, *extra],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            preexec_fn=no_core)
        self.err = []
        self.out = []

    def wait_stderr(self, text):
        while True:
            line = self.p.stderr.readline().decode(errors="replace")
            if not line:
                return False
            self.err.append(line)
            if text in line:
                return True

    def wait_stdout(self, text):
        while True:
            line = self.p.stdout.readline().decode(errors="replace")
            if not line:
                return False
            self.out.append(line)
            if line.strip() == text:
                return True

    def started(self):
        return self.wait_stderr("probe-sim: control on unix ") and self.wait_stdout("ready")

    def end(self):
        try:
            return self.p.wait(timeout=CEILING)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()
            return None

    def stop(self):
        if self.p.poll() is None:
            self.p.kill()
        self.p.wait()
        # What the board said on its way, for the log of a failure.
        rest = self.p.stderr.read().decode(errors="replace")
        for line in self.err[1:] + rest.splitlines(True):
            print("     board: " + line.rstrip())
        for f in (self.p.stdout, self.p.stderr):
            f.close()


class Client:
    def __init__(self, path):
        self.s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.s.settimeout(CEILING)
        self.s.connect(path)
        self.buffer = b""

    def send(self, line):
        self.s.sendall(line if isinstance(line, bytes) else line.encode() + b"\n")

    def line(self):
        while b"\n" not in self.buffer:
            try:
                chunk = self.s.recv(65536)
            except socket.timeout:
                return None
            if not chunk:
                return None
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line.decode(errors="replace")

    def ask(self, line):
        self.send(line)
        return self.line()

    def nothing_waiting(self):
        """No reply has come so far (the board answers in order, so a later reply on another
        client that has come proves this one was not answered before it)."""
        return not self.buffer and not select.select([self.s], [], [], 0)[0]

    def close(self):
        self.s.close()


def is_socket(path):
    try:
        return stat.S_ISSOCK(os.lstat(path).st_mode)
    except OSError:
        return False


def switches(a, sock):
    """A switch set through the socket is what status reads back from the model; the command
    line's --i2c-fault and the --i2c-control file still set theirs."""
    control_file = os.path.join(a.work, "i2c-control")
    with open(control_file, "w") as f:
        f.write("eeprom26.flip_reads=4\n")
    with running(a, sock, ["--i2c-fault", "tmp421.mode=absent", "--i2c-control", control_file]):
        c = Client(sock)
        for line, expect in [
            ("status tmp421.mode", "ok tmp421.mode=absent"),
            ("status eeprom26.flip_reads", "ok eeprom26.flip_reads=4"),
        ]:
            got = c.ask(line)
            check(got == expect, f"{line!r}: the command line's switches hold ({got!r})")
        for setting, expect in [
            ("eeprom0.busy_ms=50", "ok eeprom0.busy_ms=50"),
            ("iic1.pt_stuck=1", "ok iic1.pt_stuck=1"),
            ("iic0.nack=-1", "ok iic0.nack=-1"),
            ("eeprom30.cut_commit=2", "ok eeprom30.cut_commit=2"),
            ("tmp421.mode=nack", "ok tmp421.mode=nack"),
            ("tmp421.local=25.5", "ok tmp421.local=25.5"),
            ("tmp421.remote=-3.25", "ok tmp421.remote=-3.25"),
            ("eeprom26.power=1", "ok eeprom26.power=1"),
            ("status iic1\r", "ok iic1.pt_stuck=1 iic1.stale_mdbs=0 iic1.nack=0"),
        ]:
            got = c.ask(setting)
            check(got == expect, f"{setting!r} answers {expect!r} (got {got!r})")
        for name, expect in [
            ("eeprom0.busy_ms", "ok eeprom0.busy_ms=50"),
            ("tmp421", "ok tmp421.mode=nack tmp421.local=25.5 tmp421.remote=-3.25"),
            ("iic0.nack eeprom30.cut_commit", "ok iic0.nack=-1 eeprom30.cut_commit=2"),
        ]:
            got = c.ask("status " + name)
            check(got == expect, f"status {name} reads back {expect!r} (got {got!r})")
        everything = c.ask("status")
        items = set((everything or "").split()[1:])
        check(everything is not None and everything.startswith("ok ") and
              {"eeprom0.busy_ms=50", "iic1.pt_stuck=1", "tmp421.mode=nack",
               "iic0.pt_stuck=0", "eeprom30.power=1", "channel.to_firmware=0",
               "channel.to_host=0"} <= items,
              f"status shows every switch and the channel ({everything!r})")
        help_line = c.ask("help")
        check(help_line is not None and help_line.startswith("ok ") and "frame HEX" in help_line
              and "eeprom30" in help_line, f"help names the commands and parts ({help_line!r})")
        c.close()
        # The settings are the board's, not the client's.
        c = Client(sock)
        got = c.ask("status eeprom0.busy_ms")
        check(got == "ok eeprom0.busy_ms=50", f"a later client reads the same switch ({got!r})")
        c.close()


def bad_lines(a, sock):
    """Each bad line gets one error line; the board goes on, its state untouched."""
    with running(a, sock) as b:
        c = Client(sock)
        check(c.ask("eeprom0.busy_ms=7") == "ok eeprom0.busy_ms=7", "a switch to compare with")
        cases = [
            (b"bogus\n", 'unknown command "bogus"'),
            (b"STATUS\n", 'unknown command "STATUS"'),
            (b"\n", "empty line"),
            (b"   \n", "empty line"),
            (b"eeprom0.busy_ms=abc\n", "is not a whole number"),
            (b"eeprom0.busy_ms=-5\n", "is not a whole number"),
            (b"iic0.pt_stuck=2\n", "0 or 1"),
            (b"nosuch.switch=1\n", "unknown fault switch nosuch.switch"),
            (b"eeprom5.nack=1\n",
             "unknown fault switch eeprom5.nack (parts: "),
            (b"=5\n", "not of the form part.switch=value"),
            (b"eeprom0.busy_ms=5 iic0.nack=1\n", "one word"),
            (b"eeprom0.busy_ms\n", 'unknown command "eeprom0.busy_ms"'),
            (b"frame\n", "frame takes one word of hex digits"),
            (b"frame 0g\n", "frame takes one word of hex digits"),
            (b"frame abc\n", "frame takes one word of hex digits"),
            (b"frame 00 11\n", "frame takes one word of hex digits"),
            (b"frame " + b"00" * 4097 + b"\n", "a frame is 1 to 4096 bytes"),
            (b"recv now\n", "recv takes no arguments"),
            (b"status nosuch\n", 'no status item "nosuch"'),
            (b"sta\x01tus\n", "byte 0x01"),
            (b"caf\xc3\xa9\n", "byte 0xc3"),
            (b"x" * 20000 + b"\n", "line longer than 16384 bytes"),
        ]
        for line, expect in cases:
            c.send(line)
            got = c.line()
            shown = line[:40]
            check(got is not None and got.startswith("error ") and expect in got,
                  f"{shown!r}: one error line naming the problem ({got!r})")
            if line == b"eeprom5.nack=1\n" and got:
                # The parts that have switches, in whatever order the board made them.
                named = got.split("(parts: ", 1)[-1].rstrip(")").split()
                check(all(p in named for p in ("iic0", "iic1", "eeprom0", "eeprom26", "eeprom30")),
                      f"the unknown switch's line names the I2C parts ({named})")
        # One reply each: the next command's answer is its own, not a leftover.
        got = c.ask("status eeprom0.busy_ms")
        check(got == "ok eeprom0.busy_ms=7",
              f"no bad line changed a switch or left a second reply ({got!r})")
        check(c.ask("frame 0102") == "ok" and c.ask("recv") == "ok 0201",
              "the test program still answers")
        check(b.p.poll() is None, "the board runs on")
        c.close()


def frames(a, sock):
    """Frames go to the program in the image and its answers (the bytes reversed) come back."""
    with running(a, sock) as b:
        c = Client(sock)
        rng = random.Random(7)
        for what, payload in [
            ("one zero byte", b"\x00"),
            ("a text with its newline", b"hello\n"),
            ("every byte value", bytes(range(256))),
            ("random bytes", bytes(rng.randrange(256) for _ in range(1000))),
            ("the longest frame", bytes(rng.randrange(256) for _ in range(4096))),
        ]:
            sent = c.ask("frame " + payload.hex())
            got = c.ask("recv")
            check(sent == "ok" and got == "ok " + payload[::-1].hex(),
                  f"{what}: through the test program and back ({sent!r}, {(got or '')[:40]!r})")
        # Upper-case hex is taken; answers are lower case.
        check(c.ask("frame ABCD") == "ok" and c.ask("recv") == "ok cdab", "upper-case hex")

        # Several in flight keep their order.
        for i in range(3):
            c.send(f"frame {i:02x}ff")
        sent = [c.line() for _ in range(3)]
        got = [c.ask("recv") for _ in range(3)]
        check(sent == ["ok"] * 3 and got == [f"ok ff{i:02x}" for i in range(3)],
              f"frames in flight keep their order ({sent}, {got})")
        c.close()


def full_queue(a, sock):
    """The program's answers wait for the client up to the channel's 32; the next one is refused
    to the program, which says so, and nothing of the 32 is lost."""
    with running(a, sock) as b:
        c = Client(sock)
        for i in range(32):
            c.send(f"frame {i:04x}")
        sent = [c.line() for _ in range(32)]
        # All 32 answered, so the firmware has room for the 33rd frame, and the host none for
        # its answer.
        answered = all(b.wait_stdout("answered") for _ in range(32))
        sent.append(c.ask("frame ffff"))
        refused = b.wait_stdout("answer refused")
        status = c.ask("status channel")
        got = [c.ask("recv") for _ in range(32)]
        check(sent == ["ok"] * 33 and answered and refused and
              status == "ok channel.to_firmware=0 channel.to_host=32" and
              got == ["ok " + bytes.fromhex(f"{i:04x}")[::-1].hex() for i in range(32)],
              f"a full queue refuses the program's 33rd answer and keeps the 32 "
              f"({sent[-1]!r}, {answered}, {refused}, {status!r})")
        check(c.ask("frame 0102") == "ok" and c.ask("recv") == "ok 0201",
              "answers flow again once the queue has room")
        c.close()


def clients(a, sock):
    """One client at a time, the next served once the first has gone; a command waiting for a
    client that left takes nothing from the next; lines of a client that hung up at once still
    count."""
    with running(a, sock) as b:
        first = Client(sock)
        check(first.ask("status channel.to_host") == "ok channel.to_host=0", "the first client")
        second = Client(sock)
        second.send("status eeprom30.nack")
        check(first.ask("eeprom30.nack=3") == "ok eeprom30.nack=3",
              "the first client is served while the second waits")
        check(second.nothing_waiting(), "the second client is not answered meanwhile")
        first.close()
        got = second.line()
        check(got == "ok eeprom30.nack=3",
              f"the second client is served once the first has gone, after its lines ({got!r})")
        second.close()

        # A recv of a client that hangs up takes nothing from the next client: neither one
        # that was waiting when it left (its first recv answered, the second, queued with it,
        # waits by the time the answer is read) nor one carried out after it left.
        for what, lines, replies in [
            ("a recv left waiting", b"frame 4142\nrecv\nrecv\n", ["ok", "ok 4241"]),
            ("a recv carried out after its client left", b"recv\n", []),
        ]:
            leaving = Client(sock)
            leaving.send(lines)
            got = [leaving.line() for _ in replies]
            leaving.close()
            after = Client(sock)
            check(got == replies and after.ask("frame 4344") == "ok" and
                  after.ask("recv") == "ok 4443",
                  f"{what}: the next client gets its own answer ({got})")
            after.close()

        # echo LINE | nc -U: the setting is made though nobody reads its reply.
        once = Client(sock)
        once.send("eeprom26.nack=7")
        once.close()
        later = Client(sock)
        got = later.ask("status eeprom26.nack")
        check(got == "ok eeprom26.nack=7",
              f"a client that hangs up at once is still heard ({got!r})")
        later.close()


def ways_out(a, sock):
    """The socket file goes with the board, however it ends."""
    for ending, expect in [
        (signal.SIGTERM, 128 + signal.SIGTERM), (signal.SIGINT, 128 + signal.SIGINT),
        (signal.SIGHUP, 128 + signal.SIGHUP), (signal.SIGQUIT, 128 + signal.SIGQUIT),
        (signal.SIGABRT, -signal.SIGABRT), ("exit frame", 0), ("time limit", 124),
    ]:
        name = ending if isinstance(ending, str) else signal.Signals(ending).name
        b = Board(a.sim, a.image, sock, timeout="3" if ending == "time limit" else "120")
        try:
            if ending == "time limit":
                up = b.wait_stderr("probe-sim: control on unix ")
            else:
                up = b.started()
            check(up and is_socket(sock), f"{name}: the board runs with its socket file")
            if ending == "exit frame":
                c = Client(sock)
                check(c.ask("frame " + b"exit".hex()) == "ok", "exit frame: taken")
                passed = b.wait_stdout("PASS board_control")
                check(passed, "exit frame: the program ends the scenario")
                c.close()
            elif isinstance(ending, signal.Signals):
                b.p.send_signal(ending)
            rc = b.end()
            check(rc == expect, f"{name}: the board ends with {expect} (got {rc})")
            check(not os.path.lexists(sock), f"{name}: the socket file is gone")
        finally:
            b.stop()

    # Killed outright, the board leaves its file; the next board on the path replaces it.
    b = Board(a.sim, a.image, sock)
    check(b.started(), "a board to kill")
    b.stop()
    check(is_socket(sock), "SIGKILL leaves a stale socket file")
    b = Board(a.sim, a.image, sock)
    try:
        check(b.started(), f"a new board replaces the stale socket ({b.err})")
        c = Client(sock)
        check(c.ask("status channel.to_host") == "ok channel.to_host=0",
              "and answers on it")
        # A second board on a live socket is refused and leaves the first one's file alone.
        refused(a, ["--control", "unix:" + sock], "something is listening",
                "a second board on a live socket")
        check(is_socket(sock) and (c.ask("help") or "").startswith("ok "),
              "the first board's socket is untouched")
        c.close()
        b.p.send_signal(signal.SIGTERM)
        check(b.end() == 143 and not os.path.lexists(sock), "and goes at its end")
    finally:
        b.stop()


def refused(a, args, expect, what):
    """A board that cannot start as asked: exit 2 with one line naming the problem."""
    p = subprocess.run([a.sim, "--image", a.image, "--console", "null", "--timeout", "60",
                        *args], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                       timeout=CEILING)
    lines = [l for l in p.stderr.splitlines() if l.strip()]
    check(p.returncode == 2 and len(lines) == 1 and lines[0].startswith("probe-sim: ") and
          expect in lines[0], f"{what}: exit 2 with one line ({p.returncode}, {lines})")


def refusals(a, sock):
    plain = os.path.join(os.path.dirname(sock), "plain-file")
    with open(plain, "w") as f:
        f.write("keep me\n")
    link = os.path.join(os.path.dirname(sock), "line-link")
    long_path = os.path.join(os.path.dirname(sock), "x" * 120)
    for args, expect, what in [
        (["--control", "tcp:5000"], "not unix:PATH", "a control socket that is not unix:"),
        (["--control", "unix:"], "not unix:PATH", "unix: without a path"),
        (["--control", "unix:" + long_path], "longer than a socket address takes",
         "a path too long for a socket address"),
        (["--control", "unix:" + plain], "exists and is not a socket", "a path that is a file"),
        (["--control", "unix:/nonexistent-dir/ctl"], "No such file or directory",
         "a path in a missing directory"),
        (["--control", "unix:" + link, "--serial1", "pty:" + link], "both on one path",
         "the control socket on a line's pty link"),
    ]:
        refused(a, args, expect, what)
    with open(plain) as f:
        check(f.read() == "keep me\n", "the file in the socket's place is left as it was")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sim", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--work", required=True)
    a = ap.parse_args()
    shutil.rmtree(a.work, ignore_errors=True)
    os.makedirs(a.work)
    # Socket addresses are short: the socket lives in a directory of its own under /tmp.
    short = tempfile.mkdtemp(prefix="ctl")
    sock = os.path.join(short, "board.sock")
    try:
        switches(a, sock)
        bad_lines(a, sock)
        frames(a, sock)
        full_queue(a, sock)
        clients(a, sock)
        ways_out(a, sock)
        refusals(a, sock)
    finally:
        shutil.rmtree(short, ignore_errors=True)
    print("FAIL board_control" if failures else "PASS board_control")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
