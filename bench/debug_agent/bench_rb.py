#!/usr/bin/env python3
"""One side of the debug agent's benchmark, printing "<name> <microseconds> us" figures:

  bench_rb.py agent SIM BOOTINFO IMAGE ELF [N]  "rb" of 200 bytes from the production firmware
                                                over its console pty (real clock), N times
  bench_rb.py cat [N]                           the same bytes (a 7-byte request, 205 back)
                                                through cat on a pty pair, N times

Not a test: nothing here passes or fails on speed."""
import os
import pty
import subprocess
import sys
import tempfile
import time
import tty

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "tests", "e2e", "debug_agent"))


def agent(sim, bootinfo, image, elf, n):
    os.environ["AGENT_CLOCK"] = "real"  # board time is host time here
    import link_pty_test
    from agent_link import Link

    class Args:
        pass
    a = Args()
    a.sim, a.bootinfo, a.image, a.elf = sim, bootinfo, image, elf
    with tempfile.TemporaryDirectory(prefix="agent-bench-") as d:
        board = link_pty_test.Board(a, d)
        try:
            link = Link(board.transport, crc=True, ceiling=120)
            link.connect()
            link.unlock(board.password, 0)
            system = board.symbols["AgentSystemTask"]
            address = board.symbols["AgentReplyBuffer"]
            link.call("rb", system, address, 200)
            start = time.perf_counter()
            for _ in range(n):
                r = link.call("rb", system, address, 200)
                if not r.ok:
                    raise SystemExit("rb failed")
            elapsed = time.perf_counter() - start
            link.call("qu", 0)
        finally:
            board.close()
    print("agent_rb_200 %.1f us" % (elapsed / n * 1e6))


def cat(n):
    master, slave = pty.openpty()
    tty.setraw(slave)
    tty.setraw(master)
    p = subprocess.Popen(["cat"], stdin=slave, stdout=slave, stderr=subprocess.DEVNULL)
    request, reply = bytes(7), bytes(205)
    os.write(master, reply)  # the first round warms the pipe
    got = 0
    while got < len(reply):
        got += len(os.read(master, 4096))
    start = time.perf_counter()
    for _ in range(n):
        os.write(master, request + reply[len(request):])
        got = 0
        while got < len(reply):
            got += len(os.read(master, 4096))
    elapsed = time.perf_counter() - start
    p.kill()
    print("pty_cat_205 %.1f us" % (elapsed / n * 1e6))


if __name__ == "__main__":
    if sys.argv[1] == "agent":
        agent(*sys.argv[2:6], int(sys.argv[6]) if len(sys.argv) > 6 else 50)
    else:
        cat(int(sys.argv[2]) if len(sys.argv) > 2 else 500)
