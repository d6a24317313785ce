#!/usr/bin/env python3
"""Kills (SIGKILL, from outside) the executor of the user benchmark's client while the
measurer waits for its marks, and checks that the board reports the lost executor, the figure
ends with its failure printed and the image ends on its own, long before its time limit.  The
kill comes once the image says it is measuring: by state, never after a sleep; the image runs
more round trips than a run reaches, so only the loss can end the figure."""
import argparse
import os
import signal
import subprocess
import sys

FIGURE = "user_kernel_request_reply_round_trip"
failures = []


def check(ok, what):
    print(("ok     " if ok else "not ok ") + what)
    if not ok:
        failures.append(what)


def children_of(pid):
    kids = []
    try:
        for tid in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{tid}/children") as f:
                kids += [int(x) for x in f.read().split()]
    except OSError:
        pass
    return kids


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sim", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--work", required=True)
    a = ap.parse_args()
    console = os.path.join(a.work, "bench_user_lost-console.txt")
    # The board's own limit bounds every wait below: a board that never ends stops at it.
    p = subprocess.Popen([a.sim, "--image", a.image, "--clock", "virtual", "--console",
                          "file:" + console, "--timeout", "60"],
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True)
    lines = []
    measuring = False
    for line in p.stdout:
        lines.append(line.rstrip("\n"))
        if line.startswith("measuring " + FIGURE):
            measuring = True
            break
    # The first figure's client space is the only one so far: its executor is the board's one
    # child.
    kids = children_of(p.pid)
    check(measuring and len(kids) == 1, f"the client runs in the board's one executor ({kids})")
    if measuring and len(kids) == 1:
        os.kill(kids[0], signal.SIGKILL)
    lines += p.stdout.read().splitlines()
    err = p.stderr.read()
    rc = p.wait()
    for line in lines:
        print("  | " + line)
    failed = [l for l in lines if l.startswith(FIGURE + " not measured: the client task stopped")]
    check(len(failed) == 1 and "exception 0xdead0000" in failed[0],
          "the figure's line says it was not measured and why")
    check(not any(l.startswith("user_user_") for l in lines),
          "no figure is measured after the loss")
    check(rc not in (0, 124) and "FAIL bench_user" in lines,
          f"the image ends on its own with its failure (status {rc}, not 124 at the limit)")
    check("executor 1: ended under its task (killed by signal 9)" in err and
          "time limit" not in err,
          f"the board reports the lost executor on stderr ({err.strip()!r})")
    print("FAIL bench_user_lost_executor" if failures else "PASS bench_user_lost_executor")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
