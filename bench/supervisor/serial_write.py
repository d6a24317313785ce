#!/usr/bin/env python3
"""One side of the serial-write benchmark, printing "<name> <microseconds> us" figures:
  serial_write.py board SIM BOOTINFO MKFLASHDISK IMAGE [N]
      a 64 KiB block written through the serial files to "SerialDev1" (serial_writer.cpp at
      the supervisor's place, 1 KiB writes), read from the board's pty (--serial1 pty:, real
      clock), from the cue byte to the block's last byte, N times
  serial_write.py cat [N]
      the same block through cat onto a Linux pty pair, N times
Not a test: nothing here passes or fails on speed."""
import os
import pty
import subprocess
import sys
import tempfile
import time
import tty

BLOCK = 65536


def read_exactly(fd, n):
    got = 0
    while got < n:
        chunk = os.read(fd, min(65536, n - got))
        if not chunk:
            raise SystemExit("the line closed")
        got += len(chunk)


def board(sim, bootinfo, mkflashdisk, image, n):
    with tempfile.TemporaryDirectory(prefix="serial-bench-") as tmp:
        board_dir = os.path.join(tmp, "board")
        os.mkdir(board_dir)
        subprocess.run([bootinfo, "--board-dir", board_dir], check=True, stdout=subprocess.DEVNULL)
        subprocess.run([mkflashdisk, "format", "--flash", os.path.join(board_dir, "flash.bin"),
                        "--otp", os.path.join(board_dir, "otp.bin")], check=True,
                       stdout=subprocess.DEVNULL)
        line = os.path.join(tmp, "line")
        p = subprocess.Popen([sim, "--image", image, "--clock", "real", "--console", "stdio",
                              "--serial1", "pty:" + line, "--board-dir", board_dir,
                              "--test-log", os.devnull, "--timeout", "600"],
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        try:
            while not os.path.exists(line):
                if p.poll() is not None:
                    raise SystemExit("the board ended before its line appeared")
                time.sleep(0.01)
            fd = os.open(line, os.O_RDWR | os.O_NOCTTY)
            tty.setraw(fd)
            seen = b""
            while b"READY\n" not in seen:
                chunk = os.read(fd, 4096)
                if not chunk:
                    raise SystemExit("the line closed before the writer was ready")
                seen = seen[-16:] + chunk
            os.write(fd, b"G")  # the first block warms the path
            read_exactly(fd, BLOCK)
            start = time.perf_counter()
            for _ in range(n):
                os.write(fd, b"G")
                read_exactly(fd, BLOCK)
            elapsed = time.perf_counter() - start
            os.close(fd)
        finally:
            p.kill()
            p.wait()
    print("serial_write_64k %.1f us" % (elapsed / n * 1e6))


def cat(n):
    master, slave = pty.openpty()
    tty.setraw(slave)
    tty.setraw(master)
    r, w = os.pipe()
    p = subprocess.Popen(["cat"], stdin=r, stdout=slave, stderr=subprocess.DEVNULL)
    os.close(r)
    block = bytes((ord("a") + i % 26) for i in range(BLOCK))

    def one():
        # Fed in pieces while the far side is read, as a pty's buffer is smaller than a block.
        sent = got = 0
        while got < BLOCK:
            if sent < BLOCK:
                sent += os.write(w, block[sent:sent + 4096])
            got += len(os.read(master, 65536))
    one()
    start = time.perf_counter()
    for _ in range(n):
        one()
    elapsed = time.perf_counter() - start
    os.close(w)
    p.wait()
    print("pty_cat_64k %.1f us" % (elapsed / n * 1e6))


if __name__ == "__main__":
    if len(sys.argv) < 2 or sys.argv[1] == "--help":
        print(__doc__.strip())
        sys.exit(0 if sys.argv[1:2] == ["--help"] else 2)
    if sys.argv[1] == "board":
        board(*sys.argv[2:6], int(sys.argv[6]) if len(sys.argv) > 6 else 20)
    else:
        cat(int(sys.argv[2]) if len(sys.argv) > 2 else 20)
