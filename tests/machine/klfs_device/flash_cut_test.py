#!/usr/bin/env python3
"""Power cuts at chosen flash write cycles, on the board that runs the KLFSDev0 table over a
formatted block store.

A first run without a cut counts the table's write cycles (the control socket's status after
the table's verdict); then cuts at the first cycle, at half of them and at the last one each
stop the board with exit status 5 and its line, before the verdict; the flash file keeps what
the cut left, so the same board directory boots again and the store mounts.  A cut scheduled
past the table's last write never comes.  The control socket's switch reads back and is taken
back.  Every wait is for a state (a console line, the board's exit, a reply line); the board's
time-out only ends a run gone wrong."""
import argparse
import os
import re
import selectors
import socket
import subprocess
import sys
import tempfile

failures = []
VERDICT = re.compile(rb"^KLFSDev0 table(: | without)[^\n]*\n", re.M)


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)


class Control:
    def __init__(self, path):
        self.s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.s.settimeout(60)
        self.s.connect(path)
        self.f = self.s.makefile("rwb")

    def ask(self, line):
        self.f.write(line.encode() + b"\n")
        self.f.flush()
        return self.f.readline().decode().strip()

    def status(self):
        reply = self.ask("status")
        return dict(item.split("=", 1) for item in reply.split()[1:] if "=" in item)

    def close(self):
        self.f.close()
        self.s.close()


def boot(a, board, extra=(), control=None, on_verdict=None):
    """Runs the image until its verdict line or the board's end; gives (exit status or None when
    the verdict came, console bytes, standard error)."""
    cmd = [a.probe_sim, "--image", a.image, "--clock", "virtual", "--console", "stdio",
           "--test-log", os.devnull, "--board-dir", board, "--timeout", "240", *extra]
    if control:
        cmd += ["--control", "unix:" + control]
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    sel = selectors.DefaultSelector()
    sel.register(proc.stdout, selectors.EVENT_READ)
    out = b""
    verdict = False
    while not verdict:
        sel.select()
        chunk = os.read(proc.stdout.fileno(), 65536)
        if not chunk:
            break
        out += chunk
        verdict = VERDICT.search(out) is not None
    result = None
    if verdict and on_verdict:
        result = on_verdict()
    if verdict:
        proc.kill()
    proc.wait()
    err = proc.stderr.read().decode(errors="replace")
    return (None if verdict else proc.returncode), out.decode(errors="replace"), err, result


def fresh_board(a, root, name):
    board = os.path.join(root, name)
    os.mkdir(board)
    subprocess.run([a.bootinfo, "--board-dir", board], check=True, stdout=subprocess.DEVNULL)
    subprocess.run([a.mkflashdisk, "format", "--flash", os.path.join(board, "flash.bin"),
                    "--otp", os.path.join(board, "otp.bin")], check=True, stdout=subprocess.DEVNULL)
    return board


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--probe-sim", required=True)
    p.add_argument("--bootinfo", required=True)
    p.add_argument("--mkflashdisk", required=True)
    p.add_argument("--image", required=True)
    a = p.parse_args()
    with tempfile.TemporaryDirectory(prefix="flashcut-") as root:
        # The uncut run: its verdict, and how many write cycles the table made.
        board = fresh_board(a, root, "count")
        sock = os.path.join(root, "count.sock")

        def count():
            c = Control(sock)
            try:
                before = c.status()
                bad = c.ask("flash.cut_at_write=12x")
                c.ask("flash.cut_at_write=123456789")
                armed = c.status().get("flash.cut_at_write")
                c.ask("flash.cut_at_write=0")
                disarmed = c.status().get("flash.cut_at_write")
                return before, bad, armed, disarmed
            finally:
                c.close()

        status, out, err, seen = boot(a, board, control=sock, on_verdict=count)
        check(status is None and "KLFSDev0 table: PASS" in out, "the uncut run passes its table")
        before, bad, armed, disarmed = seen
        writes = int(before.get("flash.write_cycles", "0"))
        check(writes > 2, f"the table wrote the flash ({writes} write cycles)")
        check(before.get("flash.cut_at_write") == "0", "no cut is scheduled without one asked for")
        check(bad.startswith("error "), f"a bad cycle count is refused ({bad})")
        check(armed == "123456789", f"a scheduled cut reads back ({armed})")
        check(disarmed == "0", f"a cut set to 0 is taken back ({disarmed})")

        for name, at in (("first", 1), ("half", max(1, writes // 2)), ("last", writes)):
            board = fresh_board(a, root, name)
            status, out, err, _ = boot(a, board, extra=["--flash-cut", str(at)])
            check(status == 5, f"a cut at the {name} write cycle ({at}) stops the board with 5 "
                               f"(status {status})")
            check("lost power" in err, f"the {name} cut says so on standard error")
            check("KLFSDev0 table: PASS" not in out, f"the {name} cut came before the verdict")
            status, out, err, _ = boot(a, board)
            check(status is None, f"after the {name} cut the same board boots to its verdict")
            check("Could not find KLFS image" not in out and "KLFS2: Error" not in out,
                  f"after the {name} cut the store mounts")

        board = fresh_board(a, root, "beyond")
        status, out, err, _ = boot(a, board, extra=["--flash-cut", str(writes + 1000)])
        check(status is None and "KLFSDev0 table: PASS" in out,
          f"a cut past the table's last write never comes (status {status}; {out[-300:]!r})")
    if failures:
        print(f"{len(failures)} check(s) failed: FAIL")
        return 1
    print("flash cuts: PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
