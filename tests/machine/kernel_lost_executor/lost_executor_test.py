#!/usr/bin/env python3
"""Kills the executor of a running user task (SIGKILL, from outside) and checks that the board
reports it, the task stops with a machine check, the kernel task waiting on it is woken, and
the image ends on its own with its PASS line, long before its time limit.  The kill comes once
the image says the task runs in its executor: by state, never after a sleep."""
import argparse
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "kernel_common"))
from lost_executor_run import run_and_kill  # noqa: E402

failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what)
    if not ok:
        failures.append(what)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sim", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--work", required=True)
    a = ap.parse_args()
    console = os.path.join(a.work, "kernel_lost_executor-console.txt")
    killed, kids, lines, err, rc = run_and_kill(a.sim, a.image, console, "the user task runs in its executor")
    check(killed, f"the task runs in the board's one executor ({kids})")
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
