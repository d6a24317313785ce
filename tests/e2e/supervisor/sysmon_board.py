#!/usr/bin/env python3
"""The system monitor on the board: the production image with the controller stand-in
(sysmon_sim.py) on its monitor line (probe-sim --serial1 pty:LINK), one case of the table
below per run (--case NAME).

Each case provisions a fresh board (bootinfo with the case's revision, a flash disk with
image/system.ini and the case's files, EEPROM contents), starts the board and the stand-in,
then runs its steps in order: waits for a console line or a stand-in log line, control
commands to the stand-in, and checks of the stand-in's log.  Every wait ends on the board's
own progress (a line that appears, or the board that stops); --limit is only the last-resort
host time limit of a board that hangs.

The board runs on the virtual clock with its monitor line holding the clock for the stand-in
(probe-sim --uart-hold 1): the monitor's waits are the firmware's own 1-s waits for a
controller answer, which an idle board would otherwise jump past before the stand-in, a host
process, could answer.  The stand-in reports each answer (and each request it swallows) on the
board's control socket, so the board's time stands still exactly as long as an answer is owed,
and a silent controller's time-outs run in board time as they would on a real board.  The
stand-in's log holds board time, read on the control socket, so the pauses between polling
rounds are measured on the board's clock however loaded the host is.
"""
import argparse
import os
import re
import selectors
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "machine", "probe_bridge"))
from board_provision import provision_board  # noqa: E402

# The polled entities in table order: the first round after a sync asks for them in turn.
POLLED = ["VUR", "IUR", "VUD", "VTIO", "ITIO", "VTIOA", "ITIOA", "V5.0", "V3.3", "V2.5", "V1.8",
          "V1.5", "V1.2", "VTg1", "VTg2", "VSA", "LCA", "PTOT", "PTIO", "PTIOA", "CNTLOV",
          "CNTLUV", "HSSTOV", "HSSTUV", "SCH_TEMP", "FAN_SPEED", "SET_TEMP", "TEMP0", "TEMP1",
          "TEMP2"]

STRICTER = "[sysmon.stricter_voltage_check]\nsupervisor = on\n"
POLL_10HZ = "[sysmon.poll_10Hz]\nsupervisor = on\n"
# A system.ini whose one module waits on the supervisor's overheat notice.
HEAT_INI = """[apps/heat.app]
type = app
name = heat
function = Daemon
startup = 1
"""
TOO_LOW = r"pb_sysmon\.c#[0-9]+ Vunreg = %s, which is too low"


def round_steps():
    """A whole polling round after the first sync, in table order."""
    return [("log", r"^rx <" + re.escape(n) + "$") for n in POLLED]


# Each case: bootinfo arguments, EEPROM settings, flash files {path: text}, a pod identity
# image or not, and its steps.  Steps: ("console", regex) and ("log", regex) wait for the next
# matching line after the last one matched in that stream; ("next-rx", regex) checks the
# stand-in's next request after that; ("log-gap", regex, low, high) waits for the next log
# line matching and checks the board time from the line matched before it, in seconds;
# ("ctl", command) sends a command to the stand-in;
# ("no-log", regex) checks that no log line so far matches; ("no-console", regex)
# the same for the console.
CASES = {
    # Sync first, the configured fan mode, then the polled gets in table order; no "BOOTED"
    # while no target server gave the supervisor an event connection.
    "poll_order": dict(fan_mode=3, steps=[
        ("next-rx", r"^rx \$1$"),
        ("log", r"^rx >FAN_CONTROL_MODE=3$"),
        *round_steps(),
        ("log", r"^rx <VUR$"),
        ("no-log", r"^rx >BOOTED"),
        ("no-console", r"Sysmon: Error reading"),
    ]),
    # The notifications reach the supervisor's events.
    "events": dict(steps=[
        ("log", r"^rx <VUR$"),
        ("ctl", "event UBD"),
        ("console", r"^Sysmon: user button press event\.\r?$"),
        ("ctl", "event UBU"),
        ("console", r"^Sysmon: user button release event\.\r?$"),
        ("ctl", "event OHEAT"),
        ("console", r"^Sysmon: Overheated!\r?$"),
        ("ctl", "event XYZ"),
        ("console", r"^Sysmon ASync Notify: XYZ\r?$"),
    ]),
    # The supply check on a "k7L" board: below 8.0 V is too low, 8.5 is not.
    "vur_k7l": dict(revision="k7L", steps=[
        ("log", r"^rx <VUR$"),
        ("ctl", "set VUR 8.500"),
        ("log", r"^tx \.VUR=8\.500$"),
        ("log", r"^tx \.VUR=8\.500$"),
        ("ctl", "set VUR 7.500"),
        ("console", TOO_LOW % r"7\.500000"),
        ("no-console", TOO_LOW % r"8\.500000"),
        ("no-console", TOO_LOW % r"12\.000000"),
    ]),
    # A "k7Q" board's threshold is 11.0 V: 10.5 is too low there, 11.5 is not.
    "vur_k7q": dict(revision="k7Q", steps=[
        ("log", r"^rx <VUR$"),
        ("ctl", "set VUR 11.500"),
        ("log", r"^tx \.VUR=11\.500$"),
        ("log", r"^tx \.VUR=11\.500$"),
        ("ctl", "set VUR 10.500"),
        ("console", TOO_LOW % r"10\.500000"),
        ("no-console", TOO_LOW % r"11\.500000"),
    ]),
    # The stricter check adds 10.0-11.3 V: 10.5 is too low, 9.5 is not.
    "vur_stricter": dict(revision="k7L", files={"sys/xswitches.ini": STRICTER}, steps=[
        ("log", r"^rx <VUR$"),
        ("ctl", "set VUR 9.500"),
        ("log", r"^tx \.VUR=9\.500$"),
        ("log", r"^tx \.VUR=9\.500$"),
        ("ctl", "set VUR 10.500"),
        ("console", TOO_LOW % r"10\.500000"),
        ("no-console", TOO_LOW % r"9\.500000"),
    ]),
    # A controller that falls silent: the waits end, and once it answers again the monitor
    # synchronises afresh and polls on.
    "silence": dict(steps=[
        ("log", r"^rx <VUR$"),
        ("ctl", "silence on"),
        ("log", r"^silent <"),
        # The swallowed get's wait runs its full second of board time, and no more.  Both ends
        # are the stand-in's stamps, each read a little after its line, so the gap it measures
        # can come out a fraction of a millisecond short of the firmware's second.
        ("log-gap", r"^rx \$[0-9]+$", 0.95, 1.5),
        ("log", r"^silent \$[0-9]+$"),
        ("ctl", "silence off"),
        ("log", r"^tx \$[0-9]+$"),
        ("log", r"^rx <[A-Za-z]"),
        ("log", r"^tx \.[A-Za-z0-9_.]+=[-0-9.]+$"),
    ]),
    # A controller that answers late in host time (a slow stand-in, a loaded host): the board's
    # clock holds until the answer is in, so the firmware's 1-s wait does not run out: the next
    # request comes within the polling pause, in board time, and is no resynchronisation.
    "slow_answer": dict(steps=[
        ("log", r"^rx <VUR$"),
        ("ctl", "slow 3000"),
        ("log", r"^tx [.?]"),
        ("log-gap", r"^rx ", 0.0, 0.9),
        ("no-log", r"^rx \$([02-9]|[1-9][0-9]+)$"),
        ("no-console", r"Sysmon: Error reading"),
    ]),
    # A stale echo fails the pending sync; the monitor synchronises again and polls on.
    "stale_echo": dict(steps=[
        ("log", r"^rx <VUR$"),
        ("ctl", "silence on"),
        ("log", r"^silent \$[0-9]+$"),
        ("ctl", "stale"),
        ("ctl", "silence off"),
        ("log", r"^tx \$[0-9]+$"),
        ("log", r"^rx <[A-Za-z]"),
    ]),
    # A VUR answer that is no number fails its get with the parse text; VUR, which answered
    # before, stays polled however often that happens.
    "bad_vur": dict(steps=[
        ("log", r"^rx <VUR$"),
        ("ctl", "badvur on"),
        *[("console", r"^Sysmon: Error reading VUR: [A-Za-z]+; Error parsing Sysmon output\r?$")]
        * 3,
        ("ctl", "badvur off"),
        ("log", r"^tx \.VUR=12\.000$"),
    ]),
    # An entity the controller never answers is asked once and then no longer polled.
    "never_answered": dict(early=["forget TEMP1"], steps=[
        ("log", r"^rx <TEMP1$"),
        ("console", r"^Sysmon: Error reading TEMP1: [A-Za-z]+; unknown\r?$"),
        ("log", r"^rx <TEMP2$"),
        *[("log", r"^rx <VUR$")] * 3,
        ("count-log", r"^rx <TEMP1$", 1),
        ("log", r"^rx <TEMP2$"),
    ]),
    # Lines the protocol does not have, a line without its newline and one too long: each is
    # passed over or resynchronises, and polling goes on.
    "garbage": dict(steps=[
        ("log", r"^rx <VUR$"),
        ("ctl", "garbage"),
        ("console", r"^WARNING: Unknown Sysmon response \(ignoring\): #%\$garbage@@\r?$"),
        ("ctl", "longline"),
        ("console", r"^WARNING: Sysmon read didn't get newline\.\r?$"),
        ("log", r"^tx \$[0-9]+$"),
        ("log", r"^rx <VUR$"),
    ]),
    # The pause between polling rounds in board time (from the answer to the round's last
    # entity to the next round's first get): never below 0.5 s by default; with
    # "sysmon.poll_10Hz" never below 0.1 s, and rounds come sooner than the default could ever
    # give them (the step waits for such a pause).
    "poll_default": dict(steps=[
        *[("log", r"^rx <VUR$")] * 6,
        ("pauses", 0.5, None),
    ]),
    "poll_10hz": dict(files={"sys/xswitches.ini": POLL_10HZ}, steps=[
        *[("log", r"^rx <VUR$")] * 6,
        ("short-pause", 0.5),
        ("pauses", 0.1, None),
    ]),
    # An overheat reaches a module waiting on "overheat_notice".
    "overheat_module": dict(files={"sys/system.ini": HEAT_INI},
                            binaries={"sys/apps/heat.app": "heat"}, steps=[
        ("console", r"^module fixture .*: waiting for the overheat notice\r?$"),
        ("log", r"^rx <VUR$"),
        ("no-console", r"^module fixture .*: overheat notice\r?$"),
        ("ctl", "event OHEAT"),
        ("console", r"^Sysmon: Overheated!\r?$"),
        ("console", r"^module fixture .*: overheat notice\r?$"),
    ]),
    # With the pod's identity image the TMP421's temperatures go to the controller.
    "hsst": dict(pod=True, steps=[
        ("log", r"^rx >HSST_FPGA_TEMP=-?[0-9]+\.[0-9]{3}$"),
        ("log", r"^rx >HSST_U118_TEMP=-?[0-9]+\.[0-9]{3}$"),
    ]),
    # The same when the sensor first answers late: the set-up is tried again until it works.
    "hsst_late": dict(pod=True, i2c=["tmp421.mode=nack"], steps=[
        ("log", r"^rx <VUR$"),
        ("log", r"^rx <VUR$"),
        ("no-log", r"^rx >HSST_FPGA_TEMP="),
        ("i2c", "tmp421.mode=present"),
        ("log", r"^rx >HSST_FPGA_TEMP=-?[0-9]+\.[0-9]{3}$"),
    ]),
}


def round_pauses(streams):
    """Each pause from a round's last answer to the next round's first get, in board time (the
    stand-in's log times)."""
    log, times = streams.log, streams.log_times
    return [times[i + 1] - times[i] for i in range(len(log) - 1)
            if log[i].startswith("tx .TEMP2=") and log[i + 1] == "rx <VUR"
            and None not in times[i:i + 2]]


def pod_image():
    """The pod's identity EEPROM (8 KB, erased past the image): version 3, 16 checked bytes,
    no FPGA type."""
    d = bytearray(b"\xff" * 8192)
    d[:256] = bytes(256)
    d[0], d[1], d[2], d[3] = 3, 16, 4, 8
    h = 5381
    for b in d[:16]:
        h = (h * 33 + b) & 0xFFFFFFFF
    d[16] = h & 0xFF
    return bytes(d)


def listening(path):
    """Whether the board's control socket takes connections yet."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        try:
            s.connect(path)
            return True
        except OSError:
            return False


def stop_board(board, sim):
    """Ends the stand-in (None when it never started) and then the board, so that the
    stand-in's log never holds the board's going; the board's stderr."""
    if sim:
        sim.kill()
        sim.wait()
    board.kill()
    _, err = board.communicate()
    return err


class Streams:
    """The console and the stand-in's log, read as they grow; each keeps a cursor past the
    last line a step matched."""

    def __init__(self, board, log_path):
        self.board = board
        self.log_path = log_path
        self.console = []
        self.log = []
        self.log_times = []
        self.partial = b""
        self.cursor = {"console": 0, "log": 0}
        self.sel = selectors.DefaultSelector()
        self.sel.register(board.stdout, selectors.EVENT_READ)
        self.log_offset = 0
        self.ended = False

    def poll(self):
        if not self.ended:
            for _ in self.sel.select(timeout=0.02):
                chunk = os.read(self.board.stdout.fileno(), 65536)
                if not chunk:
                    self.ended = True
                    break
                self.partial += chunk
                *whole, self.partial = self.partial.split(b"\n")
                self.console += [w.decode(errors="replace") for w in whole]
        else:
            time.sleep(0.02)
        if os.path.exists(self.log_path):
            with open(self.log_path, "rb") as f:
                f.seek(self.log_offset)
                data = f.read()
            cut = data.rfind(b"\n") + 1
            self.log_offset += cut
            for raw in data[:cut].decode(errors="replace").splitlines():
                # "<time> <kind> <text>": the time is the board's; only the pauses between
                # polling rounds are measured by it (the "pauses" step).
                stamp, _, rest = raw.partition(" ")
                self.log.append(rest if rest else raw)
                try:
                    self.log_times.append(float(stamp))
                except ValueError:
                    self.log_times.append(None)

    def lines(self, stream):
        return self.console if stream == "console" else self.log

    def wait(self, stream, pattern):
        rx = re.compile(pattern)
        while True:
            lines = self.lines(stream)
            for i in range(self.cursor[stream], len(lines)):
                if rx.search(lines[i]):
                    self.cursor[stream] = i + 1
                    return True
            self.cursor[stream] = len(lines)
            if self.ended and self.board.poll() is not None:
                self.poll()
                if len(self.lines(stream)) == self.cursor[stream]:
                    return False
            self.poll()


def main():
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--case", required=True, choices=sorted(CASES))
    p.add_argument("--probe-sim", required=True)
    p.add_argument("--bootinfo", required=True)
    p.add_argument("--mkflashdisk", required=True)
    p.add_argument("--eeprom-tool", required=True)
    p.add_argument("--image", required=True)
    p.add_argument("--system-ini", required=True)
    p.add_argument("--sim", required=True, help="the controller stand-in (sysmon_sim.py)")
    p.add_argument("--fixtures", help="the module fixtures' directory (tests/e2e/supervisor)")
    p.add_argument("--limit", type=int, default=240)
    a = p.parse_args()
    case = CASES[a.case]
    failures = []
    with tempfile.TemporaryDirectory(prefix="sysmon-board-") as tmp:
        board_dir = os.path.join(tmp, "board")
        provision_board(
            board_dir, a.bootinfo, a.mkflashdisk, revision=case.get("revision", "k7Q"),
            texts={"sys/system.ini": open(a.system_ini).read(), **case.get("files", {})},
            files={path: os.path.join(a.fixtures, "supervisor_fixture_%s.elf" % name)
                   for path, name in case.get("binaries", {}).items()})
        if "fan_mode" in case:
            subprocess.run([a.eeprom_tool, "--board-dir", board_dir, "boot", "--fan-mode",
                            str(case["fan_mode"])], check=True, stdout=subprocess.DEVNULL)
        if case.get("pod"):
            with open(os.path.join(board_dir, "eeprom30.bin"), "wb") as f:
                f.write(pod_image())
        line = os.path.join(tmp, "monitor")
        ctl = os.path.join(tmp, "ctl")
        control = os.path.join(tmp, "i2c-control")
        log = os.path.join(tmp, "sim.log")
        os.mkfifo(ctl)
        with open(control, "w") as f:
            f.write("".join(s + "\n" for s in case.get("i2c", [])))
        board_control = os.path.join(tmp, "board.sock")
        board = subprocess.Popen(
            [a.probe_sim, "--image", a.image, "--clock", "virtual", "--uart-hold", "1",
             "--console", "stdio", "--serial1", "pty:" + line, "--board-dir", board_dir,
             "--test-log", os.devnull, "--i2c-control", control,
             "--control", "unix:" + board_control, "--timeout", str(a.limit)],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        sim = None
        streams = Streams(board, log)
        try:
            # The link and the control socket are made before the firmware runs; what the
            # firmware sends meanwhile waits on the line, with the board's clock held for it.
            while not (os.path.exists(line) and listening(board_control)):
                if board.poll() is not None:
                    raise SystemExit("FAILED: the board ended before its monitor line and "
                                     "control socket appeared: "
                                     + board.stderr.read().decode(errors="replace"))
                time.sleep(0.01)
            # The early commands are carried out before the stand-in reads the line.
            sim = subprocess.Popen(
                [sys.executable, a.sim, "--device", line, "--control", ctl, "--log", log,
                 "--board-control", board_control,
                 *[w for c in case.get("early", []) for w in ("--command", c)]])
            ctl_fd = os.open(ctl, os.O_WRONLY)
            if not streams.wait("log", r"^ctl ready$"):
                raise SystemExit("FAILED: the stand-in did not start")
            for step in case["steps"]:
                kind, what = step[0], step[1]
                if kind in ("console", "log"):
                    if not streams.wait(kind, what):
                        failures.append("the board ended before a %s line matched %r"
                                        % (kind, what))
                        break
                elif kind == "next-rx":
                    if not streams.wait("log", r"^rx "):
                        failures.append("the board ended before its next request")
                        break
                    got = streams.log[streams.cursor["log"] - 1]
                    if not re.search(what, got):
                        failures.append("the next request is %r, not %r" % (got, what))
                elif kind == "log-gap":
                    start = streams.cursor["log"] - 1
                    if not streams.wait("log", what):
                        failures.append("the board ended before a log line matched %r" % what)
                        break
                    t0, t1 = streams.log_times[start], streams.log_times[streams.cursor["log"] - 1]
                    if None in (t0, t1) or not step[2] <= t1 - t0 <= step[3]:
                        failures.append("%r came %s s of board time after %r, not %.1f-%.1f s"
                                        % (streams.log[streams.cursor["log"] - 1],
                                           "?" if None in (t0, t1) else "%.6f" % (t1 - t0),
                                           streams.log[start], step[2], step[3]))
                elif kind == "ctl":
                    os.write(ctl_fd, (what + "\n").encode())
                    streams.wait("log", "^ctl " + re.escape(what) + "$")
                elif kind == "i2c":
                    with open(control, "w") as f:
                        f.write(what + "\n")
                elif kind in ("no-log", "no-console"):
                    stream = kind[3:]
                    hits = [l for l in streams.lines(stream) if re.search(what, l)]
                    if hits:
                        failures.append("%s holds %r" % (stream, hits[0]))
                elif kind == "pauses":
                    # None shorter than the firmware's own pause: a sleep never ends early.
                    low = step[1]
                    found = round_pauses(streams)
                    print("pauses between rounds:", " ".join("%.3f" % x for x in found))
                    if len(found) < 5:
                        failures.append("only %d pauses between rounds" % len(found))
                    elif min(found) < low - 0.005:
                        failures.append("a pause of %.3f s, below %.1f s" % (min(found), low))
                elif kind == "short-pause":
                    while not any(x < step[1] for x in round_pauses(streams)):
                        if streams.ended and board.poll() is not None:
                            failures.append("the board ended before a pause below %.1f s"
                                            % step[1])
                            break
                        streams.poll()
                elif kind == "count-log":
                    hits = [l for l in streams.log if re.search(what, l)]
                    if len(hits) != step[2]:
                        failures.append("%r appears %d times in the log, not %d"
                                        % (what, len(hits), step[2]))
            os.close(ctl_fd)
        finally:
            err = stop_board(board, sim)
            streams.poll()
        for l in err.decode(errors="replace").splitlines():
            print("board:", l)
        for l in streams.console:
            print("console:", l.rstrip("\r"))
        # Every line but the polled gets and their answers, then the last of those.
        stamped = list(zip(streams.log_times, streams.log))
        for t, l in stamped:
            if not re.match(r"(rx <|tx \.)", l):
                print("sim: %s %s" % ("%.6f" % t if t is not None else "-", l))
        for t, l in stamped[-20:]:
            print("sim (last): %s %s" % ("%.6f" % t if t is not None else "-", l))
        if "CheckSuccess failed" in "\n".join(streams.console):
            failures.append("a CheckSuccess failed")
        # A report the board refused would leave its clock held or released wrongly.
        failures += ["the board refused the stand-in: " + l for l in streams.log
                     if l.startswith("board-error ")]
    for f in failures:
        print("FAIL:", f)
    print("PASS" if not failures else "FAILED")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
