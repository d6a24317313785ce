#!/usr/bin/env python3
"""Times the board's stream through SerialDev1 to a pty peer, and, in the same run, `cat` of
the same number of bytes through a Linux pty pair.  Prints both rates and their ratio."""
import os
import select
import subprocess
import sys
import tempfile
import time
import tty
import termios

TOTAL = 4 << 20
LIMIT = 300.0


def drain(fd, total, proc=None):
    got = 0
    start = None
    deadline = time.monotonic() + LIMIT
    while got < total:
        r, _, _ = select.select([fd], [], [], 5.0)
        if not r:
            if time.monotonic() > deadline or (proc and proc.poll() is not None):
                raise SystemExit("serial_bench: stream stopped after %d bytes" % got)
            continue
        chunk = os.read(fd, 65536)
        if not chunk:
            break
        if start is None:
            start = time.monotonic()
        got += len(chunk)
    return got, time.monotonic() - (start or time.monotonic())


def main():
    sim, image = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory() as tmp:
        link = os.path.join(tmp, "serial1")
        log = os.path.join(tmp, "log.txt")
        board = subprocess.Popen([sim, "--image", image, "--clock", "real", "--console", "null",
                                  "--serial1", "pty:" + link, "--test-log", log,
                                  "--timeout", str(int(LIMIT))], stdin=subprocess.DEVNULL)
        try:
            while not os.path.exists(link):
                if board.poll() is not None:
                    raise SystemExit("serial_bench: board ended early")
                time.sleep(0.01)
            fd = os.open(link, os.O_RDWR | os.O_NOCTTY)
            tty.setraw(fd, termios.TCSANOW)
            got, seconds = drain(fd, TOTAL, board)
            board.wait(timeout=LIMIT)
        finally:
            if board.poll() is None:
                board.kill()
                board.wait()
        with open(log) as f:
            for line in f:
                if line.startswith("bsp_"):
                    sys.stdout.write(line)
        ours = got / seconds if seconds > 0 else 0.0

        data = os.path.join(tmp, "data")
        with open(data, "wb") as f:
            f.write(bytes((i * 7 + 1) & 0xFF for i in range(4096)) * (TOTAL // 4096))
        master, slave = os.openpty()
        tty.setraw(slave, termios.TCSANOW)
        with open(data, "rb") as src:
            cat = subprocess.Popen(["cat"], stdin=src, stdout=slave)
        ref_got, ref_seconds = drain(master, TOTAL, None)
        cat.wait()
        os.close(slave)
        os.close(master)
        ref = ref_got / ref_seconds if ref_seconds > 0 else 0.0
    print("bsp_serialdev1_to_pty %.0f bytes/s (%d bytes)" % (ours, got))
    print("linux_pty_cat %.0f bytes/s (%d bytes)" % (ref, ref_got))
    if ref > 0:
        print("SerialDev1 / Linux pty: %.3f" % (ours / ref))


if __name__ == "__main__":
    main()
