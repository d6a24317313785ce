#!/usr/bin/env python3
"""The console shell on the board's console, typed at through a detached tmux pane.

Boots the console-shell test image (the production image with the shell in the supervisor's
start-up list) on the virtual clock with its console on a pty, which a raw terminal relay in a
tmux pane (this script's --relay mode) connects to the pane: so every key, ^C included, reaches
the board as a byte (probe-sim's own stdio console keeps ^C for ending the board).  It then types the cases below in order with
`tmux send-keys` (arrows as raw bytes: `send-keys -H 1b 5b 41`), each time reading the pane's
whole history until the lines the case expects have appeared.  Every wait ends on the pane's
content (the lines appear, or the pane shows that the board ended); --limit is only the
board's last-resort host time limit.

The flash disk holds a Program module (--program, as "echoargs" in --system-ini) that names its
task after the words it was run with, which the kernel shell's task list shows when the console
shell passes it "lt" through the debug extension.
"""
import argparse
import os
import re
import shlex
import subprocess
import sys
import tempfile
import time

ENDED = "console-shell-board-ended"
UP = ["1b", "5b", "41"]
PROMPT = r"^[^\s]*> "


class Pane:
    def __init__(self, session):
        self.session = session

    def tmux(self, *args):
        return subprocess.run(["tmux"] + list(args), check=True, capture_output=True,
                              text=True).stdout

    def text(self):
        return self.tmux("capture-pane", "-p", "-J", "-S", "-", "-E", "-", "-t", self.session)

    def keys(self, *keys):
        self.tmux("send-keys", "-t", self.session, *keys)

    def literal(self, text):
        self.tmux("send-keys", "-t", self.session, "-l", text)

    def hex(self, codes):
        self.tmux("send-keys", "-t", self.session, "-H", *codes)

    def count(self, pattern):
        return len(re.findall(pattern, self.text(), re.M))

    def wait(self, pattern, at_least):
        """Until the pane holds at least that many matches of pattern; False if the board ended
        first."""
        while True:
            text = self.text()
            if len(re.findall(pattern, text, re.M)) >= at_least:
                return True
            if ENDED in text:
                return False
            time.sleep(0.05)


def type_in_pieces(pane, text, piece=96):
    """Types a long line a piece at a time, each once the shell has echoed the last: the
    console line, like a 16550's, drops what its receive ring has no room for."""
    shown = 0
    for at in range(0, len(text), piece):
        chunk = text[at:at + piece]
        pane.literal(chunk)
        # The editor echoes printable characters while the line has room; tabs it passes over.
        shown = min(275, shown + sum(1 for c in chunk if " " <= c <= "~"))
        pane.wait(r"^[^\s]*> " + "." * shown + "$", 1)


def command(pane, text):
    """Types a command and its Enter, and waits for the prompt that follows its output; False
    when the board ended first."""
    prompts = pane.count(PROMPT)
    if text:
        pane.literal(text)
    pane.keys("Enter")
    return pane.wait(PROMPT, prompts + 1)


def after_last(text, line):
    """The pane's lines after the last one equal to line."""
    lines = text.split("\n")
    at = max(i for i, l in enumerate(lines) if l == line)
    return lines[at + 1:]


HISTORY_LINE = re.compile(r"^ *([0-9]+)  (.*)$")


def history_rows(pane, prompt_line):
    """The numbered lines the last "history" listed."""
    rows = []
    for l in after_last(pane.text(), prompt_line):
        m = HISTORY_LINE.match(l)
        if not m:
            break
        rows.append((int(m.group(1)), m.group(2)))
    return rows


def pane_prompt(pane):
    """The shell's prompt as the pane shows it ("qrvprobe5376> ")."""
    found = re.findall(PROMPT, pane.text(), re.M)
    return found[-1] if found else "> "


def relay(link):
    """The pane's terminal: its keys to the console line, the line's bytes to the pane."""
    import select
    import termios
    import tty
    while not os.path.exists(link):
        time.sleep(0.01)
    fd = os.open(link, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd, termios.TCSANOW)
    saved = termios.tcgetattr(0)
    tty.setraw(0, termios.TCSANOW)
    # Keys go through raw, ^C included; output keeps the terminal's processing (LF as CR LF),
    # as on probe-sim's own stdio console.
    mode = termios.tcgetattr(0)
    mode[1] |= termios.OPOST | termios.ONLCR
    termios.tcsetattr(0, termios.TCSANOW, mode)
    try:
        while True:
            ready, _, _ = select.select([0, fd], [], [])
            if 0 in ready:
                data = os.read(0, 4096)
                if not data:
                    return 0
                os.write(fd, data)
            if fd in ready:
                try:
                    data = os.read(fd, 4096)
                except OSError:
                    data = b""
                if not data:
                    return 0
                os.write(1, data)
    finally:
        termios.tcsetattr(0, termios.TCSANOW, saved)


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--relay":
        return relay(sys.argv[2])
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--probe-sim", required=True)
    p.add_argument("--bootinfo", required=True)
    p.add_argument("--mkflashdisk", required=True)
    p.add_argument("--image", required=True)
    p.add_argument("--system-ini", required=True)
    p.add_argument("--program", required=True, help="the Program module's application image")
    p.add_argument("--limit", type=int, default=280)
    a = p.parse_args()
    failures = []

    started = time.monotonic()

    def check(ok, what):
        print(("ok: " if ok else "FAIL: ") + what + " (at %.1f s)" % (time.monotonic() - started))
        if not ok:
            failures.append(what)

    with tempfile.TemporaryDirectory(prefix="console-shell-") as tmp:
        board = os.path.join(tmp, "board")
        os.mkdir(board)
        subprocess.run([a.bootinfo, "--board-dir", board], check=True, stdout=subprocess.DEVNULL)
        flash, otp = os.path.join(board, "flash.bin"), os.path.join(board, "otp.bin")
        subprocess.run([a.mkflashdisk, "format", "--flash", flash, "--otp", otp], check=True,
                       stdout=subprocess.DEVNULL)
        for source, target in ((a.system_ini, "sys/system.ini"),
                               (a.program, "sys/apps/echoargs.app")):
            subprocess.run([a.mkflashdisk, "put", flash, source, target, "--otp", otp],
                           check=True, stdout=subprocess.DEVNULL)
        session = "console-shell-%d" % os.getpid()
        link = os.path.join(tmp, "console")
        sim = " ".join(shlex.quote(x) for x in [
            a.probe_sim, "--image", a.image, "--clock", "virtual", "--console", "pty:" + link,
            "--board-dir", board, "--timeout", str(a.limit)])
        term = " ".join(shlex.quote(x) for x in [sys.executable, __file__, "--relay", link])
        # The pane stays after the board ends, saying so, so that every wait can see it.
        errors = os.path.join(tmp, "probe-sim.err")
        script = "%s 2>%s & %s; echo %s; sleep %d" % (sim, shlex.quote(errors), term, ENDED,
                                                     a.limit)
        os.environ.pop("TMUX", None)
        subprocess.run(["tmux", "-L", session, "kill-server"], capture_output=True)
        subprocess.run(["tmux", "new-session", "-d", "-s", session, "-x", "160", "-y", "50",
                        script], check=True)
        pane = Pane(session)
        try:
            pane.tmux("set-option", "-t", session, "history-limit", "20000")
            if not pane.wait(PROMPT, 1):
                raise SystemExit("the board ended before the shell's prompt")
            # The first keys of the session: Up on an empty history leaves the line as typed.
            pane.literal("echo fir")
            pane.hex(UP)
            pane.literal("st")
            prompts = pane.count(PROMPT)
            pane.keys("Enter")
            pane.wait(PROMPT, prompts + 1)
            check(pane.count(r"^first$") == 1, "Up on an empty history keeps the typed line")

            ok = command(pane, 'echo "two  words"')
            check(ok and pane.count(r"^two  words$") == 1, "a quoted argument keeps its blanks")
            ok = command(pane, r"echo one\ word")
            check(ok and pane.count(r"^one word$") == 1, "an escaped blank joins the words")

            # Up recalls the newest line.
            prompts = pane.count(PROMPT)
            pane.hex(UP)
            pane.keys("Enter")
            ok = pane.wait(PROMPT, prompts + 1)
            check(ok and pane.count(r"^one word$") == 2, "Up and Enter run the newest line again")

            # ^L shows the line again after the prompt; ^C drops it.
            pane.literal("echo redrawn")
            redraws = pane.count(r"^[^\s]*> echo redrawn$")
            pane.keys("C-l")
            pane.wait(r"^[^\s]*> echo redrawn$", redraws + 1)
            ok = command(pane, "")
            check(ok and pane.count(r"^redrawn$") == 1, "^L shows the typed line on a new prompt")
            pane.literal("echo dropped")
            prompts = pane.count(PROMPT)
            pane.keys("C-c")
            pane.wait(PROMPT, prompts + 1)
            ok = command(pane, "echo kept")
            check(ok and pane.count(r"^dropped$") == 0 and pane.count(r"^kept$") == 1,
                  "^C drops the typed line and prompts again")

            ok = command(pane, "reboot") and command(pane, 'echo "still here"')
            check(ok and pane.count(r"^Reboot not implemented for console\.$") == 1 and
                  pane.count(r"^still here$") == 1, "reboot says so and the shell goes on")

            # The timing line comes after the command; the next command must still be answered
            # (the line's formatting once ran the shell's stack into its heap).
            ok = command(pane, "sleep 31")
            check(ok and pane.count(r"^Command took 3[01]\.[0-9]{4} seconds\.$") == 1,
                  "a command of 31 seconds prints the timing line")
            ok = command(pane, "sleep 2")
            check(ok and pane.count(r"^Command took ") == 1, "a command of 2 seconds prints none")

            # 200 words between blanks and tabs: the editor passes tabs over and keeps 275
            # characters, 138 words, more than the shell takes.
            type_in_pieces(pane, " \t".join(["w"] * 200))
            ok = command(pane, "") and command(pane, 'echo "after the long line"')
            check(ok and pane.count(r"^Failed to parse command\. \(Failure\)$") == 1 and
                  pane.count(r"^after the long line$") == 1,
                  "a 200-word tabbed line is refused once and the shell goes on")

            # A word naming a Program module runs it with the line's words; the kernel debug
            # shell, reached through the debug extension, lists its task under the name the
            # Program gave it: the argument count and the words after its name.
            ok = command(pane, "echoargs one two")
            check(ok and pane.count(r"^Module echoargs used [0-9]+ pages$") == 1,
                  "a Program module runs by its name")
            ok = command(pane, "lt")
            check(ok and pane.count(r" ConsoleShell$") == 1 and pane.count(r" 3=one\+two$") == 1,
                  "lt through the debug extension lists the shell's task and the Program's")
            ok = command(pane, "nonesuch x")
            check(ok and pane.count(r"^nonesuch: Command not found\.$") == 1,
                  "a word the kernel shell refuses either is not found")
            ok = command(pane, "help")
            help_lines = after_last(pane.text(), pane_prompt(pane) + "help")
            check(ok and "Program modules:" in help_lines and "  echoargs" in help_lines and
                  any(l.strip().startswith("lt ") for l in help_lines),
                  "help lists the commands, the Program modules and the kernel shell's help")

            # The history keeps the last 100 lines: fill it to 104 lines, then "history" as the
            # 105th lists 6 to 105.
            prompt = pane_prompt(pane)
            ok = command(pane, "history")
            rows = history_rows(pane, prompt + "history")
            so_far = rows[-1][0] if rows else 0
            check(ok and so_far > 0 and rows[-1][1] == "history",
                  "history lists the lines so far, itself the last")
            for n in range(so_far + 1, 105):
                if not command(pane, "echo h%d" % n):
                    raise SystemExit("the board ended at history line %d" % n)
            ok = command(pane, "history")
            rows = history_rows(pane, prompt + "history")
            numbers = [n for n, _ in rows]
            filled = [t for n, t in rows if n > so_far and n < 105]
            check(ok and numbers == list(range(6, 106)) and rows[-1][1] == "history" and
                  filled == ["echo h%d" % n for n in range(so_far + 1, 105)],
                  "after 105 commands history lists lines 6 to 105")

        except SystemExit as e:
            failures.append(str(e))
        finally:
            text = ""
            try:
                text = pane.text()
            except subprocess.CalledProcessError:
                pass
            subprocess.run(["tmux", "kill-session", "-t", session], capture_output=True)
        sys.stdout.write(text)
        if os.path.exists(errors):
            sys.stdout.write("probe-sim: " + open(errors).read())
    for f in failures:
        print("FAIL:", f)
    print("PASS" if not failures else "FAILED")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
