"""Driving the Ethernet test program (program.cpp) from the host: a board started on a wire,
its control socket and console, and a peer on the wire (a unix datagram socket facing the
board's dgram back-end, or a packet socket on a TAP interface) that sends the program's
commands and frames and reads what comes back.

Every wait here is for a state (a line, a frame, a status item) and ends early when the board
has ended; none is bounded by host time: the test's ctest time-out is the only clock."""
import os
import re
import select
import socket
import struct
import subprocess
import threading
import time

COMMAND_TYPE, HOOK_TYPE, SCRIPT_TYPE = 0x88B5, 0x88B6, 0x88B7
BROADCAST = b"\xff" * 6
# The scripted table of ethtest_protocol.h: (length, pieces) per row; payload byte j of row i
# is (7 * i + j) & 0xFF.
SCRIPT = [(60, 1), (14, 1), (100, 2), (1514, 8), (333, 3), (64, 4), (1000, 5), (1500, 6),
          (128, 7), (1514, 1), (61, 2), (42, 8), (15, 1), (600, 2)]
# Every answer of the program is this long on the wire (so that byte counts of a run do not
# depend on which answers it held).
ANSWER_BYTES = 14 + 320


def mac_text(mac):
    return ":".join("%02x" % b for b in mac)


def mac_bytes(text):
    return bytes(int(x, 16) for x in text.split(":"))


def script_frame(row, dst, src):
    length = SCRIPT[row][0]
    frame = dst + src + struct.pack("!H", SCRIPT_TYPE)
    frame += bytes((7 * row + j) & 0xFF for j in range(length - 14))
    return frame.ljust(60, b"\0")


def padded(frame):
    return frame.ljust(60, b"\0")


class Failed(Exception):
    pass


class Board:
    """One probe-sim: its board directory provisioned (a serial number gives its MAC address),
    its console in a file, its control socket, and the given --eth wire."""

    def __init__(self, tools, work, name, eth, image, serial=None, clock="real", extra=()):
        self.tools, self.name = tools, name
        self.dir = os.path.join(work, name)
        os.makedirs(self.dir, exist_ok=True)
        self.console = os.path.join(self.dir, "console.txt")
        self.control = os.path.join(self.dir, "ctl")
        provision = [tools.bootinfo, "--board-dir", self.dir]
        if serial is not None:
            provision += ["--serial", str(serial)]
        subprocess.run(provision, check=True, stdout=subprocess.DEVNULL)
        cmd = [tools.probe_sim, "--image", image, "--board-dir", self.dir, "--clock", clock,
               "--console", "file:" + self.console, "--control", "unix:" + self.control,
               "--timeout", "3000"]
        if eth:
            cmd += ["--eth", eth]
        cmd += list(extra)
        self.process = subprocess.Popen(cmd, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                        text=True)
        self.stderr_lines = []
        listening = threading.Event()

        def read_stderr():
            for line in self.process.stderr:
                self.stderr_lines.append(line)
                if "control on unix" in line:
                    listening.set()
            listening.set()

        threading.Thread(target=read_stderr, daemon=True).start()
        listening.wait()
        if not self.alive():
            raise Failed("%s ended at start: %s" % (name, "".join(self.stderr_lines)))
        s = socket.socket(socket.AF_UNIX)
        s.connect(self.control)
        self.ctl = s.makefile("rw")

    def alive(self):
        return self.process.poll() is None

    def ask(self, line):
        self.ctl.write(line + "\n")
        self.ctl.flush()
        reply = self.ctl.readline().strip()
        if not reply.startswith("ok"):
            raise Failed("%s: %s -> %r" % (self.name, line, reply))
        return reply

    def status(self, *names):
        reply = self.ask("status " + " ".join(names))
        return dict(item.split("=", 1) for item in reply.split()[1:])

    def wait_status(self, want):
        while True:
            items = self.status(*sorted({k.split(".")[0] for k in want}))
            if all(items.get(k) == v for k, v in want.items()):
                return items
            self.check_alive("status %s" % want)
            time.sleep(0.02)  # pacing of the polls; the wait itself ends on the state

    def wait_status_above(self, name, value):
        while int(self.status(name.split(".")[0])[name]) <= value:
            self.check_alive("%s above %d" % (name, value))
            time.sleep(0.02)  # pacing of the polls; the wait itself ends on the state

    def console_text(self):
        try:
            with open(self.console, "rb") as f:
                return f.read().decode("latin-1").replace("\r", "")
        except FileNotFoundError:
            return ""

    def wait_console(self, pattern, after=0):
        """The first console line matching pattern among lines from number `after` on."""
        rx = re.compile(pattern)
        while True:
            lines = self.console_text().split("\n")
            for line in lines[after:-1]:
                if rx.search(line):
                    return line
            self.check_alive("a console line matching %r" % pattern)
            time.sleep(0.02)

    def console_count(self):
        return self.console_text().count("\n")

    def check_alive(self, what):
        if not self.alive():
            raise Failed("%s ended (status %s) while waiting for %s; console:\n%s\n%s" % (
                self.name, self.process.returncode, what, self.console_text()[-3000:],
                "".join(self.stderr_lines)))

    def stop(self):
        if self.alive():
            self.process.kill()
        self.process.wait()


class Tools:
    def __init__(self, probe_sim, bootinfo):
        self.probe_sim, self.bootinfo = probe_sim, bootinfo


class DgramWire:
    """A peer on the board's dgram back-end: bound at `own`, sending to `board`."""

    def __init__(self, own, board):
        self.board_path = board
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(own)

    def send(self, frame):
        self.sock.sendto(frame, self.board_path)

    def recv(self, slice_seconds):
        r, _, _ = select.select([self.sock], [], [], slice_seconds)
        return self.sock.recv(65536) if r else None


class PacketWire:
    """A peer on a TAP interface's host side: what Linux sends and receives on it."""

    def __init__(self, ifname):
        self.sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(3))
        self.sock.bind((ifname, 0))
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)

    def send(self, frame):
        self.sock.send(frame)

    def recv(self, slice_seconds):
        while True:
            r, _, _ = select.select([self.sock], [], [], slice_seconds)
            if not r:
                return None
            frame, address = self.sock.recvfrom(65536)
            if address[2] != socket.PACKET_OUTGOING:  # our own sends come back here too
                return frame


class Peer:
    """Commands and frames to the program over a wire; frames read while looking for something
    else are kept, in order, for the next reader."""

    def __init__(self, wire, own_mac, board):
        self.wire, self.mac, self.board = wire, own_mac, board
        self.board_mac = BROADCAST
        self.backlog = []

    def send(self, frame):
        self.wire.send(frame)

    def next_frame(self, what):
        if self.backlog:
            return self.backlog.pop(0)
        while True:
            frame = self.wire.recv(0.2)
            if frame is not None:
                return frame
            self.board.check_alive(what)

    def wait_frame(self, match, what):
        """The first frame (backlog first) for which match(frame) holds; others stay kept."""
        for i, frame in enumerate(self.backlog):
            if match(frame):
                return self.backlog.pop(i)
        while True:
            frame = self.wire.recv(0.2)
            if frame is None:
                self.board.check_alive(what)
            elif match(frame):
                return frame
            else:
                self.backlog.append(frame)

    def command(self, text):
        frame = self.board_mac + self.mac + struct.pack("!H", COMMAND_TYPE) + text.encode()
        self.send(frame.ljust(60, b"\0"))
        word = text.split()[0].encode()

        def answer(f):
            return (len(f) >= 14 and struct.unpack("!H", f[12:14])[0] == COMMAND_TYPE and
                    f[14:].startswith(word))

        reply = self.wait_frame(answer, "the answer to %r" % text)
        if len(reply) != ANSWER_BYTES:
            raise Failed("the answer to %r is %d bytes, not %d" % (text, len(reply), ANSWER_BYTES))
        return reply[14:].split(b"\0")[0].decode()

    def hello(self):
        words = self.command("hello").split()
        self.board_mac = mac_bytes(words[1])
        return self.board_mac

    def stats(self):
        return dict(w.split("=") for w in self.command("stats").split()[1:])


def registers(line):
    """{number: value or 'errorN'} of a "regs" answer or console line."""
    out = {}
    for word in line.split():
        if "=" in word and word.startswith("0x"):
            k, v = word.split("=")
            out[int(k, 16)] = int(v, 16) if v.startswith("0x") else v
    return out


class Checks:
    def __init__(self):
        self.failures = 0

    def check(self, ok, what, detail=""):
        print(("ok: " if ok else "FAIL: ") + what + ("" if ok else " " + detail), flush=True)
        if not ok:
            self.failures += 1
        return ok

    def run_failed(self, error):
        """A Failed that ended the run: one failed check with its reason."""
        self.check(False, "the run", str(error))

    def verdict(self, name):
        """The run's last line ("PASS name", or the count of failed checks) and its exit
        status."""
        print("PASS %s" % name if self.failures == 0 else "FAIL: %d checks" % self.failures)
        return 1 if self.failures else 0


def stop_all(boards):
    for b in boards:
        if b:
            b.stop()


def run_checked(checks, name, boards, body):
    """Runs body(); a Failed ends the run as one failed check; every board in boards (which
    body may fill) is stopped; prints the verdict and answers the exit status."""
    try:
        body()
    except Failed as e:
        checks.run_failed(e)
    finally:
        stop_all(boards)
    return checks.verdict(name)
