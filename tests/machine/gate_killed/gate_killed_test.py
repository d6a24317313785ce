#!/usr/bin/env python3
"""Kills the executor of a user task while it waits inside the call gate, and checks that the
board and the kernel treat it as they treat an executor lost under a running task: the task
stops with a machine check, the kernel task waiting on it is woken and the image ends on its
own with its PASS line.  "Inside the gate" is seen, not guessed: the executor is stopped
(SIGSTOP), its stack pointer read from /proc and held against the gate's own stack (from the
executor's symbol table), and it is killed only there; otherwise it goes on and is stopped
again.  Every wait is bounded by state and the board's own time limit."""
import argparse
import os
import signal
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "kernel_common"))
from lost_executor_run import run_and_kill  # noqa: E402

failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what)
    if not ok:
        failures.append(what)


def gate_stack_range(executor):
    out = subprocess.run(["nm", "-S", executor], capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 4 and parts[3] == "gate_stack":
            start = int(parts[0], 16)
            return start, start + int(parts[1], 16)
    raise SystemExit("FAIL the executor has no gate_stack symbol")


def state_of(pid):
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[0]


def stack_pointer(pid):
    """The user stack pointer of a stopped process, from /proc/PID/syscall."""
    with open(f"/proc/{pid}/syscall") as f:
        words = f.read().split()
    return int(words[-2], 16) if len(words) >= 3 else None


def kill_inside_gate(pid, low, high, attempts=10000):
    for _ in range(attempts):
        os.kill(pid, signal.SIGSTOP)
        while state_of(pid) not in ("T", "t"):
            os.sched_yield()
        sp = stack_pointer(pid)
        if sp is not None and low <= sp < high:
            os.kill(pid, signal.SIGKILL)
            return True
        os.kill(pid, signal.SIGCONT)
    return False


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sim", required=True)
    ap.add_argument("--executor", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--work", required=True)
    a = ap.parse_args()
    low, high = gate_stack_range(a.executor)
    console = os.path.join(a.work, "gate_killed-console.txt")
    killed, kids, lines, err, rc = run_and_kill(
        a.sim, a.image, console, "the user task makes its calls through the gate",
        lambda pid: kill_inside_gate(pid, low, high))
    check(len(kids) == 1, f"the task runs in the board's one executor ({kids})")
    check(killed, "the executor was stopped inside the gate and killed there")
    check(rc == 0 and "PASS gate_killed" in lines,
          f"the image ends on its own with its PASS line (status {rc})")
    check("Machine check: the AddressSpace's executor was lost" in lines,
          "the console reports the machine check")
    check("executor 1: ended under its task (killed by signal 9)" in err,
          f"the board reports the lost executor on stderr ({err.strip()!r})")
    print("FAIL gate_killed" if failures else "PASS gate_killed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
