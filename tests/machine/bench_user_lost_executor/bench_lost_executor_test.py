#!/usr/bin/env python3
"""Kills (SIGKILL, from outside) the executor of the user benchmark's client while the
measurer waits for its marks, and checks that the board reports the lost executor, the figure
ends with its failure printed and the image ends on its own, long before its time limit.  The
kill comes once the image says it is measuring: by state, never after a sleep; the image runs
more round trips than a run reaches, so only the loss can end the figure."""
import argparse
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "kernel_common"))
from lost_executor_run import run_and_kill  # noqa: E402

FIGURE = "user_kernel_request_reply_round_trip"
failures = []


def check(ok, what):
    print(("ok     " if ok else "not ok ") + what)
    if not ok:
        failures.append(what)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sim", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--work", required=True)
    a = ap.parse_args()
    console = os.path.join(a.work, "bench_user_lost-console.txt")
    killed, kids, lines, err, rc = run_and_kill(a.sim, a.image, console, "measuring " + FIGURE)
    check(killed, f"the client runs in the board's one executor ({kids})")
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
