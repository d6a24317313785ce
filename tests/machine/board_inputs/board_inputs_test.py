#!/usr/bin/env python3
"""The board never harms its inputs and never hangs on them: outputs named on inputs, board
files that are FIFOs, one board per board directory, file-size limits and full disks at first
use, the signals that end the board, an executor given as a directory and a test log that
cannot be written."""
import argparse
import os
import pty
import resource
import shutil
import signal
import subprocess
import sys
import termios

failures = []
# Only ends a board that a mend no longer stops: a passing run never comes near it.
CEILING = 60


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what)
    if not ok:
        failures.append(what)


def run(cmd, **kw):
    try:
        return subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=CEILING, **kw)
    except subprocess.TimeoutExpired as e:
        return subprocess.CompletedProcess(e.cmd, None, "", "(hung)")


def lines_of(text):
    return [l for l in text.splitlines() if l.strip()]


def one_line_refusal(p, expects, what):
    lines = lines_of(p.stderr)
    good = (p.returncode == 2 and len(lines) == 1 and lines[0].startswith("probe-sim: ")
            and all(e in lines[0] for e in expects))
    check(good, f"{what}: exit 2 with one line naming {expects} (got {p.returncode}, {lines!r})")


def contents(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def board_dir(root, name, files=("secret",)):
    """A board directory holding a good secret and, with "all", every board file filled with
    bytes of its own (never what the board would write), so that any change shows."""
    d = os.path.join(root, name)
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    if "secret" in files or "all" in files:
        write(os.path.join(d, "system-secret.bin"), b"Q7aZ" * 6)
    if "all" in files:
        for i, f in enumerate(["flash.bin", "eeprom0.bin", "eeprom26.bin", "eeprom30.bin",
                               "boot-info.bin", "otp.bin"]):
            write(os.path.join(d, f), bytes((i * 37 + k * 11) & 0xFF for k in range(4096)))
    return d


def outputs_on_inputs(a):
    work = a.work
    image = os.path.join(work, "image.elf")
    shutil.copy(a.idle_image, image)
    executor = os.path.join(work, "probe-executor")
    shutil.copy(os.path.join(os.path.dirname(a.sim), "probe-executor"), executor)
    b = board_dir(work, "inputs", ("all",))
    image_link = os.path.join(work, "image-link")
    os.symlink(image, image_link)
    otp_hard = os.path.join(work, "otp-hardlink")
    os.link(os.path.join(b, "otp.bin"), otp_hard)
    control = os.path.join(work, "i2c-control.txt")
    write(control, b"# no switches\n")
    line = os.path.join(work, "line.txt")
    write(line, b"kept\n")
    line_link = os.path.join(work, "line-link")
    os.symlink(line, line_link)
    base = ["--image", image, "--executor", executor, "--board-dir", b, "--i2c-control", control,
            "--console", "null", "--timeout", str(CEILING)]
    for extra, expects, kept, what in [
        (["--console", "file:" + b + "/flash.bin"], ["--console", "flash.bin"],
         b + "/flash.bin", "the console on the flash image"),
        (["--serial1", "file:" + image_link], ["--serial1", "--image"], image,
         "the monitor line on a symlink to the image"),
        (["--test-log", otp_hard], ["--test-log", "otp.bin"], b + "/otp.bin",
         "the test log on a hard link to the OTP page"),
        (["--test-log", executor], ["--test-log", "--executor"], executor,
         "the test log on the executor"),
        (["--console", "file:" + b + "/eeprom0.bin"], ["--console", "eeprom0.bin"],
         b + "/eeprom0.bin", "the console on an EEPROM"),
        (["--console", "file:" + b + "/boot-info.bin"], ["--console", "boot-info.bin"],
         b + "/boot-info.bin", "the console on the boot-info block"),
        (["--serial1", "file:" + b + "/system-secret.bin"], ["--serial1", "system-secret.bin"],
         b + "/system-secret.bin", "the monitor line on the secret"),
        (["--test-log", b + "/../inputs/eeprom26.bin"], ["--test-log", "eeprom26.bin"],
         b + "/eeprom26.bin", "the test log on an EEPROM through .."),
        (["--test-log", control], ["--test-log", "--i2c-control"], control,
         "the test log on the I2C control file"),
        (["--console", "file:" + line, "--serial1", "file:" + line_link],
         ["--console", "--serial1", "both on one file"], line,
         "both lines on one file through a symlink"),
    ]:
        before = {p: contents(p) for p in [kept, image, executor, control, line] +
                  [os.path.join(b, f) for f in os.listdir(b) if f != "board.lock"]}
        p = run([a.sim] + base + extra)
        one_line_refusal(p, expects, what)
        changed = [q for q, data in before.items() if contents(q) != data]
        check(not changed, f"{what}: every input is byte-equal afterwards (changed {changed})")


def fifos(a):
    for name, expects, what in [
        ("boot-info.bin", ["boot-info.bin", "not a regular file"], "a FIFO as the boot-info block"),
        ("otp.bin", ["otp.bin", "not a regular file"], "a FIFO as the OTP page"),
        ("system-secret.bin", ["system-secret.bin", "not a regular file"],
         "a FIFO as the secret"),
        ("eeprom0.bin", ["eeprom0.bin", "not a regular file"], "a FIFO as an EEPROM"),
        ("flash.bin", ["flash.bin", "not a regular file"], "a FIFO as the flash image"),
        ("i2c-control", ["i2c-control", "not a regular file"], "a FIFO as the I2C control file"),
    ]:
        d = board_dir(a.work, "fifo", () if name == "system-secret.bin" else ("secret",))
        fifo = os.path.join(d, name)
        os.mkfifo(fifo)
        extra = ["--i2c-control", fifo] if name == "i2c-control" else []
        p = run([a.sim, "--image", a.idle_image, "--console", "null", "--board-dir", d,
                 "--timeout", str(CEILING)] + extra)
        one_line_refusal(p, expects, what)
        left = sorted(set(os.listdir(d)) - {name, "system-secret.bin", "board.lock"})
        check(not left, f"{what}: no board file is made ({left})")


def start_idle(a, d, extra=()):
    p = subprocess.Popen([a.sim, "--image", a.idle_image, "--console", "null", "--board-dir", d,
                          "--timeout", str(CEILING), *extra],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    return p, p.stdout.readline()


def ended(p):
    try:
        return p.wait(timeout=CEILING)
    except subprocess.TimeoutExpired:
        p.kill()
        return p.wait()


def one_board_per_directory(a):
    d = board_dir(a.work, "locked")
    first, line = start_idle(a, d)
    check(line.startswith("ready"), f"the first board runs on its directory ({line.strip()!r})")
    flash = contents(os.path.join(d, "flash.bin"))
    second = run([a.sim, "--image", a.idle_image, "--console", "null", "--board-dir",
                  a.work + "/../" + os.path.basename(a.work) + "/locked",
                  "--timeout", str(CEILING)])
    one_line_refusal(second, ["in use by process " + str(first.pid)],
                     "a second board on one board directory")
    check(contents(os.path.join(d, "flash.bin")) == flash,
          "the second board leaves the flash image as the first has it")
    first.send_signal(signal.SIGTERM)
    check(ended(first) == 128 + signal.SIGTERM, "the first board ends on SIGTERM")
    third, line = start_idle(a, d)
    check(line.startswith("ready"), f"once it has ended, the directory boots again ({line!r})")
    third.send_signal(signal.SIGTERM)
    ended(third)


def fatal_signals(a):
    link = os.path.join(a.work, "monitor-link")
    for sig in [signal.SIGXFSZ, signal.SIGSTKFLT, signal.SIGRTMIN, signal.SIGRTMIN + 7,
                signal.SIGRTMAX]:
        name = f"signal {int(sig)}"
        master, slave = pty.openpty()
        before = termios.tcgetattr(slave)
        p = subprocess.Popen([a.sim, "--image", a.idle_image, "--console", "stdio",
                              "--serial1", "pty:" + link, "--timeout", str(CEILING)],
                             stdin=slave, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True,
                             preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_CORE, (0, 0)))
        line = p.stdout.readline()
        check(line.startswith("ready") and os.path.islink(link)
              and not (termios.tcgetattr(slave)[3] & termios.ECHO),
              f"{name}: the board runs, raw, with its pty link ({line.strip()!r})")
        os.kill(p.pid, sig)
        rc = ended(p)
        check(rc == 128 + int(sig), f"{name}: the board ends with {128 + int(sig)} (got {rc})")
        check(termios.tcgetattr(slave) == before, f"{name}: the terminal modes are restored")
        check(not os.path.lexists(link), f"{name}: no pty link is left")
        os.close(master)
        os.close(slave)


def file_size_limit(a):
    """ulimit -f: RAM (a memory file, which the host counts) fits in 20 MB, the 32 MB flash
    image does not; 1 MB holds neither."""
    for limit_mb, existing, expects, what in [
        (20, None, ["flash.bin", "file-size limit"], "a new board directory"),
        (20, b"", ["flash.bin", "file-size limit"], "an empty flash image of an earlier failure"),
        (1, None, ["RAM", "file-size limit"], "a limit below the RAM"),
    ]:
        def limited():
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit_mb << 20, limit_mb << 20))
        d = board_dir(a.work, "fsize")
        if existing is not None:
            write(os.path.join(d, "flash.bin"), existing)
        p = run([a.sim, "--image", a.idle_image, "--console", "null", "--board-dir", d,
                 "--ram-mb", "16", "--timeout", str(CEILING)], preexec_fn=limited)
        one_line_refusal(p, expects, f"ulimit -f, {what}")
        flash = os.path.join(d, "flash.bin")
        left = contents(flash) if os.path.exists(flash) else None
        check(left == existing, f"ulimit -f, {what}: no half-made flash image is left "
                                f"({None if left is None else len(left)} bytes)")


FULL_DISK = r'''
d=$1; shift
mount -t tmpfs -o size=4m board "$d" || exit 99
printf 'Q7aZQ7aZQ7aZQ7aZQ7aZQ7aZ' > "$d/system-secret.bin"
if [ "$SPARSE" = 1 ]; then truncate -s 32M "$d/flash.bin"; fi
"$@"
echo "status $?"
for f in "$d"/*; do echo "file $(basename "$f") $(stat -c %s "$f") $(od -An -tx1 "$f" | tr -d ' \n*' | sed 's/^0*$/zero/' | cut -c1-8)"; done
'''


def full_disk(a):
    """A 4 MB file system (a private mount): too small for the flash image."""
    if os.geteuid() != 0 or not shutil.which("unshare"):
        print("skip full-disk rows: they need root for a private mount")
        return
    for sparse, what, expect_flash in [
        ("0", "a new board directory", None),
        ("1", "a sparse flash image", "file flash.bin 33554432 zero"),
    ]:
        d = os.path.join(a.work, "full")
        os.makedirs(d, exist_ok=True)
        p = run(["unshare", "-m", "--propagation", "private", "sh", "-c", FULL_DISK, "sh", d,
                 a.sim, "--image", a.idle_image, "--console", "null", "--board-dir", d,
                 "--timeout", str(CEILING)], env=dict(os.environ, SPARSE=sparse))
        if "status 99" in p.stdout:
            print(f"skip full-disk row {what}: no tmpfs mount here")
            continue
        status = [int(l.split()[1]) for l in p.stdout.splitlines() if l.startswith("status ")]
        board = subprocess.CompletedProcess(p.args, status[0] if status else None, "", p.stderr)
        one_line_refusal(board, ["flash.bin", "disk is full"], f"full disk, {what}")
        flash = [l for l in p.stdout.splitlines() if l.startswith("file flash.bin")]
        check(flash == ([expect_flash] if expect_flash else []),
              f"full disk, {what}: no half-made flash image, an existing one kept ({flash})")


def secret_warnings(a):
    """A board directory without a usable secret boots, and says so at start, naming it."""
    for secret, expect, what in [
        (None, "is missing", "no secret"),
        (b"", "is empty", "an empty secret"),
        (b"\x00\xff\x10garbage\n", "not printable", "a secret of garbage"),
        (b"Q7aZ" * 6, None, "a good secret"),
    ]:
        d = board_dir(a.work, "secret", ())
        if secret is not None:
            write(os.path.join(d, "system-secret.bin"), secret)
        p, line = start_idle(a, d)
        p.send_signal(signal.SIGTERM)
        ended(p)
        warnings = [l for l in lines_of(p.stderr.read()) if "warning" in l]
        if expect is None:
            check(line.startswith("ready") and not warnings,
                  f"{what}: the board boots without a warning ({warnings})")
        else:
            check(line.startswith("ready") and len(warnings) == 1 and
                  "system-secret.bin" in warnings[0] and expect in warnings[0],
                  f"{what}: the board boots and warns once, naming the secret ({warnings})")


FAKE_TOOLS = {
    # Stand-ins for the build, the board and the provisioning tools: scripts/run's own checks
    # are what is tested; each stand-in notes that it ran.
    "scripts/setup": 'echo setup >> "$RUN_LOG"',
    "bin/cmake": 'echo cmake >> "$RUN_LOG"',
    "build/default/machine/probe-sim": 'echo board >> "$RUN_LOG"; exit "${FAKE_STATUS:-0}"',
    "build/default/tools/bootinfo/bootinfo":
        'echo "bootinfo $*" >> "$RUN_LOG"; d=$2; [ "$3" = --check ] && exit 0\n'
        '[ "$3" = --secret-only ] || { head -c 4096 /dev/zero > "$d/boot-info.bin";'
        ' head -c 4096 /dev/zero > "$d/otp.bin"; }; printf Q7aZQ7aZ > "$d/system-secret.bin"',
    "build/default/tools/eeprom-tool/eeprom-tool":
        'echo "eeprom-tool $*" >> "$RUN_LOG"; head -c 32768 /dev/zero > "$2/eeprom0.bin"',
    "build/default/tools/flashdisk/mkflashdisk":
        'echo "mkflashdisk $*" >> "$RUN_LOG"; [ "$1" = format ] && truncate -s 32M "$3"; exit 0',
}


def run_script(a):
    root = os.path.join(a.work, "repo")
    shutil.rmtree(root, ignore_errors=True)
    for rel, body in FAKE_TOOLS.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        write(path, ("#!/bin/sh\n" + body + "\n").encode())
        os.chmod(path, 0o755)
    os.makedirs(os.path.join(root, "scripts"), exist_ok=True)
    shutil.copy(a.run_script, os.path.join(root, "scripts", "run"))
    log = os.path.join(a.work, "run.log")
    default_board = os.path.join(root, "build", "default", "run", "board")

    def run_it(args, status=0, board=None, files=()):
        if board:
            shutil.rmtree(board, ignore_errors=True)
            os.makedirs(board)
            for name, data in files:
                write(os.path.join(board, name), data)
        if os.path.exists(log):
            os.unlink(log)
        env = dict(os.environ, RUN_LOG=log, FAKE_STATUS=str(status), PROBE_RUN_BACKOFF_S="0",
                   PROBE_RUN_QUICK_S="1000000",  # every reset is quick, however slow the host
                   PATH=os.path.join(root, "bin") + ":" + os.environ["PATH"])
        p = run(["bash", os.path.join(root, "scripts", "run")] + args, env=env)
        ran = open(log).read().split("\n") if os.path.exists(log) else []
        return p, [r for r in ran if r]

    for args, what in [(["--board-dir="], "--board-dir="), (["--board-dir", "-x"],
                                                            "--board-dir -x")]:
        p, ran = run_it(args)
        lines = lines_of(p.stderr)
        check(p.returncode == 2 and len(lines) == 1 and "--board-dir" in lines[0] and not ran
              and not os.path.exists(default_board),
              f"scripts/run {what}: refused in one line before anything is built or made "
              f"({p.returncode}, {lines!r}, ran {ran})")

    board = os.path.join(a.work, "run-board")
    short = bytes(range(256)) * 4
    p, ran = run_it(["--board-dir", board], board=board, files=[("flash.bin", short)])
    lines = lines_of(p.stderr)
    check(p.returncode == 2 and len(lines) == 1 and "flash.bin" in lines[0] and
          "board" not in ran and contents(os.path.join(board, "flash.bin")) == short,
          f"scripts/run: a flash image of the wrong size is refused and kept ({lines!r})")

    p, ran = run_it(["--board-dir", board], board=board,
                    files=[("flash.bin", b""), ("boot-info.bin", b""), ("eeprom0.bin", b"")])
    sizes = {f: os.path.getsize(os.path.join(board, f))
             for f in ("flash.bin", "boot-info.bin", "eeprom0.bin")}
    check(p.returncode == 0 and "board" in ran and
          sizes == {"flash.bin": 32 << 20, "boot-info.bin": 4096, "eeprom0.bin": 32768},
          f"scripts/run: empty board files of a failed first use are made again ({sizes}, "
          f"{p.stderr.strip()!r})")

    p, ran = run_it(["--board-dir", board], status=4)
    lines = lines_of(p.stderr)
    boots = ran.count("board")
    check(p.returncode == 4 and boots == 5 and "the limit is 5" in lines[-1] and
          all("of at most 5" in l for l in lines[:-1]) and len(lines) == 5,
          f"scripts/run: a firmware that resets at once is booted again with a pause, up to "
          f"the limit it prints ({p.returncode}, {boots} boots, {lines!r})")


def executor_directory(a):
    p = run([a.sim, "--image", a.idle_image, "--console", "null", "--executor", a.work])
    one_line_refusal(p, [a.work, "not a regular file"], "--executor naming a directory")


def lost_test_log(a):
    """The self-test with its log on /dev/full, through standard output or --test-log: the
    board says once that the log is lost, and its exit is not the pass the image asked for."""
    for how, args, stdout in [("standard output on /dev/full", [], "/dev/full"),
                              ("--test-log /dev/full", ["--test-log", "/dev/full"], None)]:
        out = open(stdout, "w") if stdout else subprocess.DEVNULL
        try:
            p = subprocess.run([a.sim, "--image", a.selftest, "--clock", "virtual", "--console",
                                "null", "--timeout", str(CEILING)] + args, stdin=subprocess.DEVNULL,
                               stdout=out, stderr=subprocess.PIPE, text=True, timeout=CEILING)
        except subprocess.TimeoutExpired:
            p = subprocess.CompletedProcess([], None, "", "(hung)")
        finally:
            if stdout:
                out.close()
        said = [l for l in lines_of(p.stderr) if "test log" in l]
        check(p.returncode not in (0, None) and len(said) == 1 and "lost" in said[0],
              f"the self-test with {how}: one line saying the log is lost and a failing exit "
              f"(got {p.returncode}, {said!r})")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sim", required=True)
    ap.add_argument("--idle-image", required=True)
    ap.add_argument("--selftest", required=True)
    ap.add_argument("--run-script", required=True)
    ap.add_argument("--work", required=True)
    a = ap.parse_args()
    shutil.rmtree(a.work, ignore_errors=True)
    os.makedirs(a.work)
    outputs_on_inputs(a)
    fifos(a)
    one_board_per_directory(a)
    fatal_signals(a)
    file_size_limit(a)
    full_disk(a)
    secret_warnings(a)
    run_script(a)
    executor_directory(a)
    lost_test_log(a)
    print("FAIL board_inputs" if failures else "PASS board_inputs")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
