#!/usr/bin/env python3
"""The debug agent's hold on a user program, over the console line (a pty): the production
kernel with the agent's fixture (fixture/agent_fixture.cpp) in the USB server's place, driven
by the host side of agent_link.py.  Every address comes from the fixture's symbols (nm).

usage: fixture_pty_test.py --sim probe-sim --image agent_fixture_system.elf --elf firmware.elf
                           --fixture agent_fixture.elf --bootinfo bootinfo [case ...]
Every wait is for bytes or a state of the board; the ceilings only end a test gone wrong."""

import argparse
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from agent_link import LinkError  # noqa: E402
from link_pty_test import Board, expect, host_session, read_word, TICK_RATE  # noqa: E402

PC = 96  # the program counter's register number
STOPPED_BY_BREAKPOINT, STEPPED, STOPPED_BY_WATCHPOINT = 1, 2, 10
WRITE = 2  # a watchpoint's access kind


class Fixture:
    """The fixture's text symbols in address order, to say which function an address is in."""

    def __init__(self, elf):
        out = subprocess.run(["nm", "-n", elf], check=True, capture_output=True, text=True).stdout
        self.address = {}
        self.functions = []
        for line in out.splitlines():
            parts = line.split()
            if len(parts) == 3:
                self.address[parts[2]] = int(parts[0], 16)
                if parts[1] in "Tt":
                    self.functions.append((int(parts[0], 16), parts[2]))

    def __getitem__(self, name):
        return self.address[name]

    def function_at(self, address):
        """The function an address lies in: the last text symbol at or below it, skipping the
        labels inside FixtureInner."""
        best = None
        for at, name in self.functions:
            if at > address:
                break
            if not name.startswith("FixtureInner") or name == "FixtureInner":
                best = name
        return best


class Target:
    """One session with access unlocked and the fixture's task found among the tasks the
    agent reports at the session's start."""

    def __init__(self, board, fixture):
        self.board, self.fixture = board, fixture
        self.link = host_session(board)
        self.task = None
        tried = set()

        def found():
            for t in {n.task for n in self.link.notifications} - tried:
                tried.add(t)
                r = self.link.call("pi", t)
                if r.ok and r.values[10].startswith(b"usb_server"):
                    self.task = t
                    return True
            return False
        self.link.pump(found)

    def word(self, name):
        r = self.link.call("rm", self.task, 4, self.fixture[name])
        expect(r.ok, "rm of %s" % name)
        return r.values[0]

    def pc(self):
        r = self.link.call("rr", self.task, PC)
        expect(r.ok, "rr of the PC")
        return r.values[0]

    def stop(self, code, since):
        """The first status notification of the fixture's task with this code after since
        notifications."""
        def seen():
            return [n for n in self.link.notifications[since:]
                    if n.task == self.task and n.code == code]
        self.link.pump(lambda: bool(seen()))
        return seen()[0]

    def runs_on(self, rounds=5):
        """Waits until the fixture's loop has come round a few more times."""
        start = self.word("FixtureRounds")
        self.link.pump(lambda: self.word("FixtureRounds") - start >= rounds)

    def quit(self):
        self.link.call("qu", 0)


def case_breakpoint(board, fixture):
    """"sb" on FixtureInnerBody stops the task there (TaskStatus 1, "rr" of the PC the same);
    the stop's call frame and the frame chain three deep lead through FixtureMiddle and
    FixtureOuter to FixtureLoop; "go" runs the instruction under the breakpoint once and stops
    at it again; "ss" runs one instruction; cleared, the program runs on."""
    t = Target(board, fixture)
    link, at = t.link, fixture["FixtureInnerBody"]
    since = len(link.notifications)
    expect(link.call("sb", t.task, at, 0, 0, 0).ok, "sb on FixtureInnerBody")
    expect(link.call("sb", t.task, at, 0, 0, 0).raw == b"\x08", "a duplicate sb fails")
    stop = t.stop(STOPPED_BY_BREAKPOINT, since)
    expect(stop.values[3] == at, "stopped at %#x, not %#x" % (stop.values[3], at))
    expect(t.pc() == at, "rr of the PC: %#x" % t.pc())

    # The call frame: FixtureInner's frame pointer, its caller's, and the return address.
    frame, caller, back = stop.values[5][:3]
    chain = [fixture.function_at(back)]
    expect(link.call("rm", t.task, 4, frame).values[0] == caller, "the frame links to its caller's")
    for _ in range(2):
        chain.append(fixture.function_at(link.call("rm", t.task, 4, caller + 4).values[0]))
        caller = link.call("rm", t.task, 4, caller).values[0]
    expect(chain == ["FixtureMiddle", "FixtureOuter", "FixtureLoop"], "frames: %r" % chain)

    # "go" over the breakpoint: the counting instruction runs once, then the next pass stops.
    passes = t.word("FixturePasses")
    since = len(link.notifications)
    expect(link.call("go", t.task, 0, 0).ok, "go")
    stop = t.stop(STOPPED_BY_BREAKPOINT, since)
    expect(stop.values[3] == at and t.word("FixturePasses") == passes + 1,
           "go passed the breakpoint once: pc %#x passes %d -> %d" % (
               stop.values[3], passes, t.word("FixturePasses")))

    # "ss": one instruction (the six-byte count) and a stop on the next.
    since = len(link.notifications)
    expect(link.call("ss", t.task, 0).ok, "ss")
    stepped = t.stop(STEPPED, since)
    expect(stepped.values[3] == fixture["FixtureInnerNext"] and t.pc() == fixture["FixtureInnerNext"],
           "one instruction on: %#x" % stepped.values[3])
    expect(t.word("FixturePasses") == passes + 2, "the step ran the count")

    expect(link.call("cb", t.task, at, 0).ok, "cb")
    expect(link.call("go", t.task, 0, 0).ok, "go after the clear")
    t.runs_on()
    t.quit()


def case_watch(board, fixture):
    """A write watch on the word FixtureInner only reads lets both of its accesses to the page
    through (the program runs on); one on the word it writes stops it there (TaskStatus 10);
    clearing the first keeps the page watched for the second; clearing both, it runs on."""
    t = Target(board, fixture)
    link, page = t.link, fixture["FixtureWatchPage"]
    read_only = link.call("sh", t.task, WRITE, page + 4, 4, 0xFFFFFFFC, 0)
    expect(read_only.ok, "sh on the word read")
    t.runs_on()
    since = len(link.notifications)
    written = link.call("sh", t.task, WRITE, page, 4, 0xFFFFFFFC, 0)
    expect(written.ok and written.values[0] != read_only.values[0], "sh on the word written")
    stop = t.stop(STOPPED_BY_WATCHPOINT, since)
    expect(stop.values[3] == fixture["FixtureWriteAt"], "stopped at the write: %#x" % stop.values[3])

    expect(link.call("ch", t.task, read_only.values[0]).ok, "ch of the first")
    since = len(link.notifications)
    expect(link.call("go", t.task, 0, 0).ok, "go")
    stop = t.stop(STOPPED_BY_WATCHPOINT, since)
    expect(stop.values[3] == fixture["FixtureWriteAt"], "the page is still watched")

    expect(link.call("ch", t.task, written.values[0]).ok, "ch of the second")
    expect(link.call("go", t.task, 0, 0).ok, "go")
    t.runs_on()
    t.quit()


def case_system_halt(board, fixture):
    """"ga" holds the system, its time base with it: while two seconds of the board's ticks
    go by, "ha" type 4 is refused; "cb" type 5 resumes, and the fixture's clock shows no gap
    of that length (its longest gap between two readings stays under a second)."""
    t = Target(board, fixture)
    link = t.link
    link.call("wm", t.task, 4, fixture["FixtureLongestGap"], 0)
    t.runs_on(3)
    link.call("wm", t.task, 4, fixture["FixtureLongestGap"], 0)
    t.runs_on(3)
    expect(t.word("FixtureLongestGap") < 0x4000, "a quiet fixture: %#x" % t.word("FixtureLongestGap"))

    expect(link.call("ga", 0, 1, 1, 0, 0).ok, "ga halts the system")
    start = read_word(link, board, "TicksProcessed")
    rounds = t.word("FixtureRounds")
    link.pump(lambda: read_word(link, board, "TicksProcessed") - start >= 2 * TICK_RATE + 1)
    expect(t.word("FixtureRounds") == rounds, "the fixture is held")
    expect(link.call("ha", 0, 4).raw == b"\x08", "ha type 4 while halted fails")
    expect(link.call("cb", 0, 0, 5).ok, "cb type 5 resumes the system")
    t.runs_on(3)
    gap = t.word("FixtureLongestGap")
    expect(gap < 0x10000, "the time base stood still: longest gap %.2f s" % (gap / 65536))
    t.quit()


CASES = {"breakpoint": case_breakpoint, "watch": case_watch, "system_halt": case_system_halt}


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--sim", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--elf", required=True, help="the kernel's ELF (its symbols)")
    ap.add_argument("--fixture", required=True, help="the fixture program's ELF (its symbols)")
    ap.add_argument("--bootinfo", required=True)
    ap.add_argument("cases", nargs="*")
    args = ap.parse_args()
    fixture = Fixture(args.fixture)
    failed = 0
    with tempfile.TemporaryDirectory(prefix="agent-fixture-") as d:
        board = Board(args, d)
        try:
            for name in args.cases or list(CASES):
                try:
                    CASES[name](board, fixture)
                    print("ok   " + name)
                except (AssertionError, LinkError) as e:
                    failed += 1
                    print("FAIL %s: %s" % (name, e))
        finally:
            board.close()
    print("PASS" if not failed else "FAIL")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
