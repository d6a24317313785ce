#!/usr/bin/env python3
"""Host peer of the serial-file cases (serial_scenario.cpp at the supervisor's place) on the
board's monitor line, a pty (probe-sim --serial1 pty:LINK).

Answers each "CUE n" line with "a\\r\\nb\\n.", collects every byte the board writes until
"END", and compares them with what the cases must have sent.  Passes when the console says
every case passed and the bytes match.  Every wait ends on the board's progress (a byte, a
line, or the board that stops); --limit is only the board's last-resort host time limit."""
import argparse
import os
import selectors
import subprocess
import sys
import tempfile
import termios
import tty

ANSWER = b"a\r\nb\n."
# The output cases' bytes, each ended by "|" (serial_scenario.cpp's table).
OUTPUT = [b"a\r\nb", b"a\r\nb", b"\r\nc", b"d\r\n\r\n", b"e\nf", b"g\nh"]
EXPECTED = (b"HELLO\n" + b"".join(b"CUE %d\n" % i for i in range(6)) +
            b"".join(o + b"|" for o in OUTPUT) + b"\n" + b"DUP\nREOPEN\nEND\n")


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--probe-sim", required=True)
    p.add_argument("--bootinfo", required=True)
    p.add_argument("--image", required=True)
    p.add_argument("--limit", type=int, default=240)
    a = p.parse_args()
    failures = []
    with tempfile.TemporaryDirectory(prefix="serial-file-") as tmp:
        board_dir = os.path.join(tmp, "board")
        os.mkdir(board_dir)
        subprocess.run([a.bootinfo, "--board-dir", board_dir], check=True,
                       stdout=subprocess.DEVNULL)
        link = os.path.join(tmp, "serial1")
        board = subprocess.Popen(
            [a.probe_sim, "--image", a.image, "--clock", "virtual", "--console", "stdio",
             "--serial1", "pty:" + link, "--board-dir", board_dir, "--test-log", os.devnull,
             "--timeout", str(a.limit)],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        console = b""
        line = b""
        try:
            while not os.path.exists(link):
                if board.poll() is not None:
                    raise SystemExit("FAILED: the board ended before its line appeared")
                selectors.DefaultSelector().select(0.01)
            fd = os.open(link, os.O_RDWR | os.O_NOCTTY)
            tty.setraw(fd, termios.TCSANOW)
            sel = selectors.DefaultSelector()
            sel.register(fd, selectors.EVENT_READ, "line")
            sel.register(board.stdout, selectors.EVENT_READ, "console")
            pending = b""
            done = False
            while not (done and line.endswith(b"END\n")):
                for key, _ in sel.select():
                    if key.data == "line":
                        try:
                            chunk = os.read(fd, 4096)
                        except OSError:
                            chunk = b""
                        if not chunk:
                            raise SystemExit("FAILED: the line closed")
                        line += chunk
                        pending += chunk
                        while b"\n" in pending:
                            one, pending = pending.split(b"\n", 1)
                            if one.startswith(b"CUE "):
                                os.write(fd, ANSWER)
                    else:
                        chunk = os.read(board.stdout.fileno(), 65536)
                        if not chunk:
                            raise SystemExit("FAILED: the board stopped")
                        console += chunk
                        done = (b"serial file: all cases passed" in console or
                                b"serial file: FAILED" in console)
            os.close(fd)
        except SystemExit as e:
            failures.append(str(e))
        finally:
            board.kill()
            _, err = board.communicate()
        text = console.decode(errors="replace")
        sys.stdout.write(text)
        print("line:", repr(line))
        if b"serial file: all cases passed" not in console:
            failures.append("not every case passed on the board")
        if line != EXPECTED:
            failures.append("the line carried %r, not %r" % (line, EXPECTED))
        if "CheckSuccess failed" in text:
            failures.append("a CheckSuccess failed")
    for f in failures:
        print("FAIL:", f)
    print("PASS" if not failures else "FAILED")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
