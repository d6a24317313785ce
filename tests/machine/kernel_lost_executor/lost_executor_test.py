#!/usr/bin/env python3
"""Kills the executor of a running user task (SIGKILL, from outside) and checks that the board
reports it, the task stops with a machine check, the kernel task waiting on it is woken, and
the image ends on its own with its PASS line, long before its time limit.  The kill comes once
the image says the task runs in its executor: by state, never after a sleep."""
import argparse
import os
import signal
import subprocess
import sys

failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what)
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
    console = os.path.join(a.work, "kernel_lost_executor-console.txt")
    # The board's own limit bounds every wait below: a board that never ends stops at it.
    p = subprocess.Popen([a.sim, "--image", a.image, "--clock", "virtual", "--console",
                          "file:" + console, "--timeout", "60"],
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True)
    lines = []
    running = False
    for line in p.stdout:
        lines.append(line.rstrip("\n"))
        if line.startswith("the user task runs in its executor"):
            running = True
            break
    kids = children_of(p.pid)
    check(running and len(kids) == 1, f"the task runs in the board's one executor ({kids})")
    if running and len(kids) == 1:
        os.kill(kids[0], signal.SIGKILL)
    lines += p.stdout.read().splitlines()
    err = p.stderr.read()
    rc = p.wait()
    for line in lines:
        print("  | " + line)
    check(rc == 0 and "PASS kernel_lost_executor" in lines,
          f"the image ends on its own with its PASS line (status {rc}, not 124 at the limit)")
    check("Machine check: the AddressSpace's executor was lost" in lines,
          "the console reports the machine check")
    check("executor 1: ended under its task (killed by signal 9)" in err and
          "time limit" not in err,
          f"the board reports the lost executor on stderr ({err.strip()!r})")
    print("FAIL lost_executor" if failures else "PASS lost_executor")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
