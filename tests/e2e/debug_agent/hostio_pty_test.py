#!/usr/bin/env python3
"""Host I/O over the debug agent's link: the host-I/O program (hostio/hostio_program.cpp) in a
test image of the production kernel, with no file system, its calls served from a sandbox by
the python peer (host_io.HostIoServer) over the console pty.

- The POSIX layer's differential script: the lines the program writes (to the host's stdout)
  and the sandbox's tree against the same script on Linux with the host fallbacks' profile
  (tests/machine/posixfs_common/posix_differential.py).
- A 1 MB file copied through the link by reads and writes of 16 KB: the copy cmps equal.
- A builtin call that says it has five arguments: -1, errno 89, and no host call reaches us.
- "qu" while an open waits for us: the open answers -1, errno 5.

usage: hostio_pty_test.py --sim probe-sim --image agent_hostio_system.elf --elf firmware.elf
                          --bootinfo bootinfo --script script.txt
Every wait is for bytes or a state; the ceilings only end a test gone wrong."""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
sys.path.insert(0, os.path.join(here, "..", "..", "machine", "posixfs_common"))
from agent_link import LinkError  # noqa: E402
from host_io import HostIoServer, LinkTarget  # noqa: E402
from link_pty_test import Board, expect, host_session, quit_and_read  # noqa: E402
import posix_differential as pd  # noqa: E402

OPEN = 0x30004
COPY_BYTES = 1 << 20


def section(text, start, end):
    a = text.find(start + "\n")
    b = text.find(end + "\n", a)
    return None if a < 0 or b < 0 else text[a + len(start) + 1:b].splitlines()


def run(board, args, work):
    box = os.path.join(work, "sandbox")
    linux = os.path.join(work, "linux")
    for d in (box, linux):
        os.makedirs(d)
        shutil.copy(args.script, os.path.join(d, "script.txt"))
    with open(os.path.join(box, "in.bin"), "wb") as f:
        f.write(os.urandom(COPY_BYTES))
    open(os.path.join(box, "held.txt"), "wb").close()

    link = host_session(board)
    server = HostIoServer(LinkTarget(link), box)
    held, seen, codes = [], 0, []

    def serve():
        nonlocal seen
        while seen < len(link.notifications):
            n = link.notifications[seen]
            seen += 1
            if n.code != 13:
                continue
            code = n.values[2][0]
            codes.append(code)
            if code == OPEN and server.path_of(n.task, n.values[2][1]) == "held.txt":
                held.append(n)
            else:
                server.handle_notification(n.task, n.values[1], n.values[2])
        return bool(held)

    link.pump(serve)
    out = server.output[1].decode(errors="replace")
    failures = []
    got = section(out, "=== host", "=== end")
    if got is None:
        failures.append("FAIL the program wrote no script section: %r" % out[-400:])
    else:
        want = pd.run_linux(pd.read_script(args.script), linux, "host-fallback")
        failures += pd.compare_lines(got, want, "host")
        board_tree = pd.tree(box)
        for extra in ("in.bin", "out.bin", "held.txt"):
            board_tree.pop(extra, None)
        failures += pd.compare_trees(board_tree, pd.tree(linux), "host")
        if not failures:
            print("ok   the differential script: %d lines and the tree agree with Linux" % len(want))
    copied = subprocess.run(["cmp", os.path.join(box, "in.bin"), os.path.join(box, "out.bin")])
    if ("copy %d 0\n" % COPY_BYTES) not in out or copied.returncode != 0:
        failures.append("FAIL the 1 MB copy: %r, cmp %d" % (out[out.find("copy"):][:40],
                                                          copied.returncode))
    else:
        print("ok   a 1 MB file copied over the link cmps equal")
    if "five -1 89\n" not in out or any(c >> 16 == 5 for c in codes):
        failures.append("FAIL the five-argument call: %r, codes %r" % (
            out[out.find("five"):][:30], sorted({c for c in codes if c >> 16 > 4})))
    else:
        print("ok   a call of five arguments never reaches the host: -1, errno 89")
    # "qu" while the open waits: the session is over, the line the console's again.
    quit_and_read(board, link, b"held -1 5\r\n", b"hostio program done")
    print("ok   \"qu\" while an open waits for the host: -1, errno 5")
    server.close()
    return failures


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--sim", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--elf", required=True)
    ap.add_argument("--bootinfo", required=True)
    ap.add_argument("--script", required=True, help="the POSIX layer's differential script")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="agent-hostio-") as d:
        board_dir = os.path.join(d, "board")
        os.makedirs(board_dir)
        board = Board(args, board_dir)
        try:
            failures = run(board, args, d)
        except (AssertionError, LinkError) as e:
            failures = ["FAIL %s" % e]
        finally:
            board.close()
    for f in failures:
        print(f)
    print("PASS" if not failures else "FAIL")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
