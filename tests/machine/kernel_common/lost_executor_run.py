"""Boots an image whose user task runs in an executor, waits until the image prints the line
that says the task is at work, kills the board's one executor (SIGKILL, from outside) and
collects what the board printed.  The kill comes by state, never after a sleep; the board's own
time limit bounds every wait."""
import os
import signal
import subprocess


def children_of(pid):
    kids = []
    try:
        for tid in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{tid}/children") as f:
                kids += [int(x) for x in f.read().split()]
    except OSError:
        pass
    return kids


def kill_now(pid):
    os.kill(pid, signal.SIGKILL)
    return True


def run_and_kill(sim, image, console, marker, kill=kill_now):
    """Returns (killed, executors seen, stdout lines, stderr text, exit status).  `kill` ends
    the one executor and says whether it did so where it was meant to; the executor is killed
    anyway when it did not, so that the run still ends."""
    p = subprocess.Popen([sim, "--image", image, "--clock", "virtual", "--console",
                          "file:" + console, "--timeout", "60"],
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True)
    lines = []
    reached = False
    for line in p.stdout:
        lines.append(line.rstrip("\n"))
        if line.startswith(marker):
            reached = True
            break
    kids = children_of(p.pid)
    killed = reached and len(kids) == 1 and kill(kids[0])
    if not killed and kids:
        os.kill(kids[0], signal.SIGKILL)
    lines += p.stdout.read().splitlines()
    err = p.stderr.read()
    rc = p.wait()
    for line in lines:
        print("  | " + line)
    return killed, kids, lines, err, rc
