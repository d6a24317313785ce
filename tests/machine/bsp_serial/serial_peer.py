#!/usr/bin/env python3
"""Host peer of the bsp_serial scenario on the board's second serial line (a pty).

Starts probe-sim with --serial1 pty:<link>, then plays the other end: answers the character
exchange, feeds the block read and checks its reversed echo, reads the line the full queue
produced, sends a burst of 2000 bytes in one write, and sends 1 MB in 4 KB chunks, each echoed back byte for byte before the next goes.
Exits 0 only when the board printed its PASS line and every byte matched.  Every wait is
bounded by the board ending or by the overall limit."""
import argparse
import os
import random
import select
import subprocess
import sys
import tempfile
import termios
import tty

# A ceiling for a run gone wrong only: a loaded machine has taken more than 120 s for the 1 MB.
LIMIT = 600.0


class Line:
    def __init__(self, fd, board):
        self.fd = fd
        self.board = board
        self.pending = b""

    def read_exact(self, n):
        out = bytearray()
        if self.pending:
            take = self.pending[:n]
            self.pending = self.pending[n:]
            out += take
        while len(out) < n:
            r, _, _ = select.select([self.fd], [], [], LIMIT)
            if not r:
                raise SystemExit("peer: nothing from the board")
            chunk = os.read(self.fd, 65536)
            if not chunk:
                raise SystemExit("peer: line closed")
            out += chunk
        if len(out) > n:
            self.pending = bytes(out[n:]) + self.pending
            out = out[:n]
        return bytes(out)

    def read_line(self):
        data = b""
        while not data.endswith(b"\n"):
            data += self.read_exact(1)
        return data

    def write(self, data):
        view = memoryview(data)
        while view:
            _, w, _ = select.select([], [self.fd], [], LIMIT)
            if not w:
                raise SystemExit("peer: line does not take data")
            n = os.write(self.fd, view)
            view = view[n:]


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--sim", required=True)
    ap.add_argument("--image", required=True)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        link = os.path.join(tmp, "serial1")
        log = os.path.join(tmp, "test-log.txt")
        stage = ["start"]
        board = subprocess.Popen(
            [args.sim, "--image", args.image, "--clock", "virtual", "--console", "null",
             "--serial1", "pty:" + link, "--test-log", log, "--timeout", str(int(LIMIT))],
            stdin=subprocess.DEVNULL)
        try:
            # The link appears before the firmware runs far: the back-end opens at build.
            while not os.path.exists(link):
                if board.poll() is not None:
                    raise SystemExit("peer: board ended before its line appeared")
                select.select([], [], [], 0.01)
            fd = os.open(link, os.O_RDWR | os.O_NOCTTY)
            # The board set the line raw already; TCSANOW keeps what it may have sent (a flush
            # here would drop the board's first bytes).
            tty.setraw(fd, termios.TCSANOW)
            line = Line(fd, board)

            stage[0] = "hello"
            if line.read_line() != b"HELLO\n":
                raise SystemExit("peer: no HELLO")
            line.write(b"ping\n")
            got = line.read_line()
            if got != b"PING\n":
                raise SystemExit("peer: character reply %r" % got)

            stage[0] = "block"
            if line.read_exact(6) != b"BLOCK\n":
                raise SystemExit("peer: no block cue")
            block = bytes(range(0x41, 0x51))
            line.write(block)
            echo = line.read_exact(16)
            if echo != block[::-1]:
                raise SystemExit("peer: block echo %r" % echo)

            stage[0] = "full"
            full = line.read_line()
            if not full.endswith(b"\n") or set(full[:-1]) != {ord("r")}:
                raise SystemExit("peer: queue-full line %r" % full)

            # The burst: sent in one piece, more than the board's character ring holds.
            stage[0] = "burst"
            if line.read_exact(6) != b"BURST\n":
                raise SystemExit("peer: no burst cue")
            line.write(bytes((n * 131 + (n >> 8)) & 0xFF for n in range(2000)))

            if line.read_exact(5) != b"BULK\n":
                raise SystemExit("peer: no bulk cue")
            rng = random.Random(1234)
            total = 0
            stage[0] = "bulk"
            for _ in range(256):
                chunk = bytes(rng.getrandbits(8) for _ in range(4096))
                line.write(chunk)
                back = line.read_exact(4096)
                if back != chunk:
                    raise SystemExit("peer: bulk mismatch after %d bytes" % total)
                sys.stdout.flush()
                total += 4096
                stage[0] = "bulk %d" % total
            os.close(fd)
            status = board.wait(timeout=LIMIT)
        except BaseException:
            print("peer: stopped at stage", stage[0])
            raise
        finally:
            if board.poll() is None:
                board.kill()
                board.wait()
            if os.path.exists(log):
                with open(log) as f:
                    text = f.read()
                sys.stdout.write(text)
                sys.stdout.flush()
        if "PASS bsp_serial" not in text or status != 0:
            raise SystemExit("peer: board status %d" % status)
        print("peer: 1 MB each way byte-exact")


if __name__ == "__main__":
    main()
