#!/usr/bin/env python3
"""The production firmware's debug agent over its console line (a pty), driven by the host side
of agent_link.py: the link's rows, the access mode and its password, and console lines.

usage: link_pty_test.py --sim probe-sim --image firmware_system.elf --elf firmware.elf
                        --bootinfo bootinfo [case ...]
Every wait is for bytes or a state; the ceilings only end a test gone wrong."""

import argparse
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time
import tty

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from agent_link import Link, LinkError, PtyTransport, packet, RESET_PACKET  # noqa: E402
from host_io import HostIoServer, LinkTarget  # noqa: E402

CEILING = 120
TICK_RATE = 60  # the board's standard tick


class Board:
    def __init__(self, args, directory, extra=()):
        self.dir = directory
        subprocess.run([args.bootinfo, "--board-dir", directory], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(os.path.join(directory, "link-password.bin"), "rb") as f:
            self.password = f.read()
        self.elf = args.elf
        self.symbols = symbols(args.elf)
        self.module = getattr(args, "module", None)
        self.patch = getattr(args, "patch", None)
        self.sim = subprocess.Popen(
            [args.sim, "--image", args.image, "--board-dir", directory,
             "--clock", os.environ.get("AGENT_CLOCK", "virtual"),
             "--console", "pty", "--test-log", os.devnull, "--timeout", str(CEILING * 4)]
            + list(extra),
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        path = None
        end = time.monotonic() + CEILING
        while path is None and time.monotonic() < end:
            line = self.sim.stderr.readline().decode(errors="replace")
            if not line:
                break
            m = re.search(r"(/dev/pts/\d+)", line)
            if m:
                path = m.group(1)
        if not path:
            raise SystemExit("FAIL: probe-sim named no pty")
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.fd)
        self.transport = PtyTransport(self.fd)
        self.console = b""
        # The boot's last lines, in either order (the start-up's end and the supervisor's, once
        # its modules are started): the console is quiet from here on.
        for last in (b"Boot Initialization", b"Finished booting"):
            self.read_until(b"\n", after=last)

    def read_until(self, pattern, after=None, ceiling=CEILING):
        end = time.monotonic() + ceiling
        while True:
            hay = self.console if after is None else self.console[self.console.find(after):]
            if pattern in hay and (after is None or after in self.console):
                return
            if time.monotonic() > end:
                raise AssertionError("the console never showed %r: %r" % (pattern, self.console[-300:]))
            self.console += self.transport.read(0.5)

    def typed(self, text, until):
        """Types text and answers the line's echo and reply up to until.  The next line may be
        typed as soon as a reply has ended: the board keeps what arrives while it finishes."""
        self.console = b""
        os.write(self.fd, text)
        self.read_until(until)
        return self.console

    def close(self):
        self.sim.kill()
        self.sim.wait()
        os.close(self.fd)


def symbols(elf):
    out = subprocess.run(["nm", "-C", elf], check=True, capture_output=True, text=True).stdout
    table = {}
    for line in out.splitlines():
        parts = line.split(None, 2)
        if len(parts) == 3:
            table[parts[2]] = int(parts[0], 16)
    return table


def addresses(elf, *expressions):
    """The addresses of C++ expressions over the image's symbols and types (its debug
    information, read by gdb), in order."""
    command = ["gdb", "-batch", "-nx"]
    for e in expressions:
        command += ["-ex", "print/x (unsigned)(%s)" % e]
    out = subprocess.run(command + [elf], check=True, capture_output=True, text=True).stdout
    values = [int(m, 16) for m in re.findall(r"^\$\d+ = (0x[0-9a-f]+)$", out, re.M)]
    if len(values) != len(expressions):
        raise AssertionError("gdb gave %r for %r" % (out, expressions))
    return values


def expect(condition, what):
    if not condition:
        raise AssertionError(what)


# --- cases --------------------------------------------------------------------------------

def case_console(board):
    """Console lines: the banner for an empty line, editing, refusals, the line handed back."""
    banner = board.typed(b"\r", b"\r\n\r\n")
    lines = banner[banner.find(b"ZELVA"):].split(b"\r\n")
    expect(lines[0] == b"ZELVA RERU2 v10a", "banner line 1: %r" % banner)
    expect(lines[1] == b"VANTORIUS v5.0.11-devl", "banner line 2: %r" % banner)
    expect(lines[2].startswith(b"Quorvane Probe"), "banner line 3: %r" % banner)
    out = board.typed(b"hx\be\r", b"Failed\r\n")
    expect(out.endswith(b"hx\be Failed\r\n"), "help refused while restricted: %r" % out)
    board.typed(b"abc\x15", b"\r")
    # lt, allowed while restricted, reaches the kernel shell: its task list, which names the
    # loader's task, ends with the reply's empty line.
    board.typed(b"lt\r\n", b"LoaderTask")
    board.read_until(b"\r\n\r\n", after=b"LoaderTask")
    expect(b"Unrecognized" not in board.console, "lt: %r" % board.console[-300:])
    # The line feed of CR LF was dropped: the next empty line is the banner again.
    banner2 = board.typed(b"\r", b"\r\n\r\n")
    expect(b"ZELVA" in banner2, "after CR LF: %r" % banner2)


def session(board, crc=True):
    link = Link(board.transport, crc=crc, ceiling=CEILING)
    r = link.connect()
    return link, r


def case_information(board):
    link, r = session(board)
    expect(r.status == 0, "in failed")
    tid, flags, pid, ver, cnt, name, size = r.values
    expect(tid == board.symbols["AgentSystemTask"], "tid %#x is the System task" % tid)
    expect(flags == 0x1382278 | 2, "flags %#x" % flags)
    expect(pid == 0x41007, "processor %#x" % pid)
    expect(ver == 10 and size == 220, "VER %d size %d" % (ver, size))
    expect(name == b"VANTORIUS v5.0.11-devl\0", "name %r" % name)
    expect(link.call(47, 0).raw == b"\x08", "row 47 answers 08")
    expect(link.call("he", 0).raw == b"\x08", "he refused while restricted")
    link.call("qu", 0)


def case_checks(board):
    """The CRC from sequence 1 (the reply carries it too); the additive check settled at 2."""
    link, _ = session(board, crc=True)
    r = link.call("sl", 0, board.symbols["AgentSystemTask"])  # any row: the check matters
    expect(link.crc, "CRC in force")
    link.call("qu", 0)
    link, _ = session(board, crc=False)
    link.call(47, 0)
    link.call(47, 0)
    expect(not link.crc, "additive kept")
    r = link.call(47, 0)
    expect(r.raw == b"\x08", "additive session answers")
    link.call("qu", 0)


def case_repeat(board):
    """A repeated request is answered from the stored reply and runs once: the challenge of a
    repeated "cs" type 3 is the one in force."""
    link, _ = session(board)
    payload = bytes([42]) + bytes([0]) + bytes.fromhex("00000003 00000000") + b"\0\0"
    first = link.exchange(payload)
    again = link.exchange(payload, sequence=link.sequence)
    expect(first == again, "identical replies")
    challenge = int.from_bytes(first[1:5], "big")
    response = Link.response(board.password, challenge, 1, 0)
    r = link.call("cs", 0, 1, 0, 16, response, 0, b"")
    expect(r.ok and r.values[0] == 3, "the repeated challenge unlocks: %r" % r)
    # Unlocked: a repeated "wm" writes once and replies the same bytes.
    address = board.symbols["AgentReplyBuffer"]
    wm = bytes([3]) + bytes([0x84]) + tid_bytes(board) + bytes([4]) + \
        bytes([0x84]) + address.to_bytes(4, "big") + (0x5EED).to_bytes(4, "big")
    a = link.exchange(wm)
    b = link.exchange(wm, sequence=link.sequence)
    expect(a == b == b"\x00", "wm replies %r %r" % (a, b))
    r = link.call("rm", board.symbols["AgentSystemTask"], 4, address)
    expect(r.values[0] == 0x5EED, "written once: %#x" % r.values[0])
    link.unlock(board.password, 1)  # restricted again for the next case
    link.call("qu", 0)


def tid_bytes(board):
    return board.symbols["AgentSystemTask"].to_bytes(4, "big")


def case_access(board):
    link, _ = session(board)
    system = board.symbols["AgentSystemTask"]
    key = board.symbols["(anonymous namespace)::LinkKey"]
    ticks = board.symbols["TicksProcessed"]
    expect(link.call("wm", system, 4, ticks, 0).raw == b"\x08", "wm refused")
    expect(link.call("rm", system, 4, ticks).raw == b"\x08", "System rm refused")
    # A user task's memory is read while restricted.
    tried = {system}

    def user_task_read():
        for t in {n.task for n in link.notifications} - tried:
            tried.add(t)
            if link.call("rm", t, 4, 0x10000).ok:
                return True
        return False
    link.pump(user_task_read)
    # Each challenge is fresh: none comes twice, and the last one asked for is the one in force.
    drawn = [link.challenge() for _ in range(32)]
    expect(len(set(drawn)) == len(drawn), "challenges repeat: %r" % drawn)
    wrong = link.unlock(b"not the password", 0)
    expect(not wrong.ok, "wrong password refused")
    c = link.challenge()
    expect(not link.call("cs", 0, 1, 0, 16, board.password, 0, b"").ok, "clear refused")
    stale = Link.response(board.password, c, 1, 0)
    expect(not link.call("cs", 0, 1, 0, 16, stale, 0, b"").ok, "replayed refused")
    r = link.unlock(board.password, 0)
    expect(r.ok and r.values[0] == 3, "the provisioned password unlocks: %r" % r)
    r = link.call("cs", 0, 0, 0, 0, b"", 0, b"")
    expect(r.ok and r.values[0] == 2, "checking stays on: %r" % r)
    expect(link.call("rm", system, 4, ticks).ok, "System rm unlocked")
    expect(link.call("rm", system, 4, key).raw == b"\x08", "the key is never read")
    expect(link.call("rb", system, key, 16).raw == b"\x08", "nor by blocks")
    expect(secrets_refused(link, board), "the kernel's secrets")
    fresh = b"another-secret!!"
    expect(link.change_password(board.password, fresh).ok, "type 2 changes it")
    link.unlock(fresh, 1)
    expect(not link.unlock(board.password, 0).ok, "the old one is gone")
    expect(link.unlock(fresh, 0).ok, "the new one unlocks")
    link.change_password(fresh, board.password)
    link.unlock(board.password, 1)
    link.call("qu", 0)


# The kernel's secrets, which no read of the link serves even with access unlocked: the link
# key, the board's secret (the kernel's copy and the board's window), the link password's
# window, the Resource Manager's digest key, the PPP dial-out password and secret.  Each is
# (what, where, its length), where from the image's debug information.
SECRETS = [
    ("the link key", "&'(anonymous namespace)::LinkKey'", 32),
    ("the board secret's copy", "&'(anonymous namespace)::password'", 33),
    ("the board secret's window", "0xE0000E00", 0x100),
    ("the link password's window", "0xE0000F00", 0x100),
    ("the Resource Manager's digest key", "&'(anonymous namespace)::Registry'.DigestKey", 32),
    ("the PPP password", "&KernelPppSettings.Password", 32),
    ("the PPP secret", "&KernelPppSettings.Secret", 32),
]


def secrets_refused(link, board):
    """Every secret refused by "rm" and by "rb", whole, at its last byte and from a block that
    runs into it; the PPP user name beside the password is read (only secrets are refused)."""
    system = board.symbols["AgentSystemTask"]
    found = addresses(board.elf, *[where for _, where, _ in SECRETS])
    for (what, _, length), at in zip(SECRETS, found):
        tries = [("rm", (4, at)), ("rm", (1, at + length - 1)), ("rb", (at, 16)),
                 ("rb", (at + length - 1, 1)), ("rb", (at - 8, 16))]
        for row, fields in tries:
            r = link.call(row, system, *fields)
            expect(r.raw == b"\x08", "%s %s %r: %r" % (what, row, fields, r))
    user, = addresses(board.elf, "&KernelPppSettings.User")
    expect(link.call("rb", system, user, 32).ok, "the PPP user name is read")
    return True


def case_overrun(board):
    """A Length above 220 holds the receiver until a second of silence; then it answers.  The
    end of that second is the board's to tell: the message it gave up is asked for again by a
    control packet on channel 0, and only then is the next request sent."""
    link, _ = session(board)
    before = len(link.controls)
    board.transport.send(bytes([0x00, 221, 0x01, 0, 0]) + bytes(40))
    link.pump(lambda: any(c[0] == 0 for c in link.controls[before:]))
    r = link.call(47, 0)
    expect(r.raw == b"\x08", "answered after the silence")
    link.call("qu", 0)


def case_garbage(board):
    """Random bytes on the line (a fixed seed, with a packet's start among them), then a
    request as the protocol sends it (again, while the line stays quiet): once the agent has
    had its second of silence it answers, and the session goes on."""
    link, _ = session(board)
    rng = random.Random(39)
    noise = bytes(rng.randrange(256) for _ in range(300))
    board.transport.send(noise[:100] + bytes([0x00, 200, 0x05, 0x12, 0x34]) + noise[100:])
    r = link.call(47, 0)
    expect(r.raw == b"\x08", "answered after the noise: %r" % r)
    expect(link.call(47, 0).raw == b"\x08", "and the next request too")
    link.call("qu", 0)


def case_withheld(board):
    """An unacknowledged notification is nudged by control packets on channel 1 and nothing
    new comes; once acknowledged, the next notification comes."""
    link = Link(board.transport, crc=True, ceiling=CEILING)
    link.withhold = True
    link.connect()
    link.call(47, 0)  # the check is agreed: notifications may flow
    link.pump(lambda: len(link.notifications) >= 1)
    first = link.notifications[0]
    link.pump(lambda: sum(1 for c in link.controls if c[0] == 1) >= 2)
    expect(all(n.sequence == first.sequence for n in link.notifications),
           "nothing new while the first waits")
    # From here on as a host that acknowledges (again, should the first one be lost).
    link.withhold = False
    link.ack_sequence = first.sequence
    link.acknowledge(first.sequence)
    link.pump(lambda: any(n.sequence != first.sequence for n in link.notifications))
    link.call("qu", 0)


# --- host I/O and the loader -----------------------------------------------------------------

def host_session(board):
    """A session with access unrestricted (the loader's rows and kernel tasks' memory)."""
    link, _ = session(board)
    expect(link.unlock(board.password, 0).ok, "the provisioned password unlocks")
    return link


class HostCalls:
    """Serves the tasks' host calls (notification 13) from a sandbox as they come; a call that
    hold(notification) is true for is left waiting."""

    def __init__(self, link, sandbox, hold=None):
        self.link = link
        self.server = HostIoServer(LinkTarget(link), sandbox)
        self.hold = hold or (lambda n: False)
        self.seen = 0
        self.held = []

    def step(self):
        while self.seen < len(self.link.notifications):
            n = self.link.notifications[self.seen]
            self.seen += 1
            if n.code != 13:
                continue
            if self.hold(n):
                self.held.append(n)
            else:
                self.server.handle_notification(n.task, n.values[1], n.values[2])
        return True


def quit_and_read(board, link, *lines):
    """Ends the session and finds lines, in this order, on the console: what the board printed
    during the session came between the link's packets.  Nothing is sent after the "qu" (no
    acknowledgement of a notification still on its way): the line is the console's again."""
    link.withhold = True
    link.call("qu", 0)
    board.console = link.text + link.buffer

    def in_order():
        at = 0
        for line in lines:
            at = board.console.find(line, at)
            if at < 0:
                return False
            at += len(line)
        return True
    end = time.monotonic() + CEILING
    while not in_order():
        if time.monotonic() > end:
            raise AssertionError("the console never showed %r in order: %r" % (
                lines, board.console[-400:]))
        board.console += board.transport.read(0.5)


def read_word(link, board, name, size=4):
    r = link.call("rm", board.symbols["AgentSystemTask"], size, board.symbols[name])
    expect(r.ok, "rm of %s" % name)
    return r.values[0]


def loader_command(link, name, command):
    n, c = name.encode() + b"\0", command.encode() + b"\0"
    return link.call("sp", 0, len(n), n, len(c), c)


def loader_task_calls(link, start):
    """The host calls since start, and the notifications 8 of their task among them."""
    new = link.notifications[start:]
    calls = [n for n in new if n.code == 13]
    expect(calls, "the loader made host calls")
    task = calls[0].task
    return task, calls, [n for n in new if n.code == 8 and n.task == task]


def case_loader(board):
    """"sp mod.elf kernelspace" and "nkernelspace" (no host address on the serial line): the
    loader reads the module through the host's files, its task reported with reason 2
    (notification 8) after its first call, and runs it; "nunload" takes it out again."""
    for command in ("kernelspace", "nkernelspace"):
        link = host_session(board)
        with tempfile.TemporaryDirectory(prefix="agent-host-") as box:
            shutil.copy(board.module, os.path.join(box, "mod.elf"))
            calls = HostCalls(link, box)
            start = len(link.notifications)
            expect(loader_command(link, "mod.elf", command).ok, "sp %s answers OK" % command)
            link.pump(lambda: calls.step() and read_word(link, board, "LoaderBusy", 1) == 0)
            task, made, reasons = loader_task_calls(link, start)
            expect(reasons and reasons[0].values[1] == 2,
                   "%s: reason 2 with the host calls: %r" % (
                       command, [n.values[1] for n in reasons]))
            expect(made[0].values[2][0] == 0x30004, "the first call opens: %#x" % made[0].values[2][0])
            expect(calls.server.served[-1] == (task, 0x20005), "the last one closes")
            # The unload closes the module's task, which the agent holds: the loader's task
            # waits as its closer until the agent has reported it, and then unloads.
            expect(loader_command(link, "mod.elf", "nunload").ok, "nunload answers OK")
            link.pump(lambda: calls.step() and read_word(link, board, "LoaderBusy", 1) == 0)
        quit_and_read(board, link, b"Using HOST I/O for download", b"Download File: mod.elf",
                      b"module: running, first second 6 1", b"Unload File: mod.elf",
                      b"Unload succeeded.")


def held_open(link, board, box):
    """Starts a load whose open the host holds; answers (link, calls, the held notification)."""
    calls = HostCalls(link, box, hold=lambda n: n.values[2][0] == 0x30004)
    expect(loader_command(link, "mod.elf", "kernelspace").ok, "sp answers OK")
    link.pump(lambda: calls.step() and calls.held)
    return calls


def case_loader_wait(board):
    """The loader's task waits for the host's answer as long as the host holds it: two seconds
    of the board's clock go by (its tick count advances) with the load no further on; answered,
    it loads."""
    link = host_session(board)
    with tempfile.TemporaryDirectory(prefix="agent-host-") as box:
        shutil.copy(board.module, os.path.join(box, "mod.elf"))
        calls = held_open(link, board, box)
        held = calls.held[0]
        start = read_word(link, board, "TicksProcessed")
        link.pump(lambda: calls.step() and
                  read_word(link, board, "TicksProcessed") - start >= 2 * TICK_RATE)
        calls.step()
        expect(not [n for n in link.notifications[link.notifications.index(held) + 1:]
                    if n.code == 13], "no host call while the open waits")
        expect(read_word(link, board, "LoaderBusy", 1) == 1, "the load waits")
        calls.server.handle_notification(held.task, held.values[1], held.values[2])
        link.pump(lambda: calls.step() and read_word(link, board, "LoaderBusy", 1) == 0)
        expect(calls.server.served[-1] == (held.task, 0x20005), "then it loaded to the end")
    quit_and_read(board, link, b"module: running, first second 6 1")


def case_loader_quit(board):
    """"qu" while the loader's open waits for the host: the open fails with errno 5."""
    link = host_session(board)
    with tempfile.TemporaryDirectory(prefix="agent-host-") as box:
        shutil.copy(board.module, os.path.join(box, "mod.elf"))
        held_open(link, board, box)
        quit_and_read(board, link, b"Open of mod.elf failed, errno 5")


def case_patch(board):
    """A patch instead of the whole image: "sp A.elf kernelspace" leaves A in the download
    region; with `PatchLength` written, "sp A.elf.patch patch" reads the patch by host I/O into
    the loader's page, turns A into B there and runs B under A's name."""
    link = host_session(board)
    with open(board.patch, "rb") as f:
        length = len(f.read())
    with tempfile.TemporaryDirectory(prefix="agent-host-") as box:
        shutil.copy(board.module, os.path.join(box, "A.elf"))
        shutil.copy(board.patch, os.path.join(box, "A.elf.patch"))
        calls = HostCalls(link, box)
        expect(loader_command(link, "A.elf", "kernelspace").ok, "sp A.elf answers OK")
        link.pump(lambda: calls.step() and read_word(link, board, "LoaderBusy", 1) == 0)
        expect(link.call("wm", board.symbols["AgentSystemTask"], 4, board.symbols["PatchLength"],
                         length).ok, "PatchLength written")
        expect(loader_command(link, "A.elf.patch", "patch").ok, "sp patch answers OK")
        link.pump(lambda: calls.step() and read_word(link, board, "LoaderBusy", 1) == 0)
        opened = [path for path in calls.server.opened]
        expect(opened == ["A.elf", "A.elf.patch"], "only the patch is read: %r" % opened)
        expect(read_word(link, board, "PatchLength") == 0, "the patch is no longer pending")
    quit_and_read(board, link, b"Download File: A.elf", b"module: running, first second 6 1",
                  b"Download File: A.elf", b"patched: running, first second 6 1")


def case_image_address(board):
    """"sa" type 8 sets the loader's image address only inside the download region, with room
    for an ELF header (52 bytes) after it; a refused one leaves the last accepted."""
    link = host_session(board)
    first = read_word(link, board, "DownloadRegionStart")
    end = read_word(link, board, "DownloadRegionEnd")
    expect(first and end - first > 0x10000, "a download region: %#x-%#x" % (first, end))
    cases = [(first, True), (first - 16, False), (first + 0x1000, True), (end - 52, True),
             (end - 51, False), (end, False), (0, False), (0xFFFFFFF0, False)]
    kept = None
    for address, accepted in cases:
        r = link.call("sa", 0, 8, 0, 0, address)
        expect(r.ok == accepted, "sa 8 %#x: %r" % (address, r))
        if accepted:
            kept = address
        expect(read_word(link, board, "ImageAddress") == kept,
               "ImageAddress after %#x: %#x" % (address, read_word(link, board, "ImageAddress")))
    link.call("sa", 0, 8, 0, 0, first)
    link.call("qu", 0)


CASES = {"console": case_console, "information": case_information, "checks": case_checks,
         "repeat": case_repeat, "access": case_access, "overrun": case_overrun,
         "garbage": case_garbage, "withheld": case_withheld, "loader": case_loader,
         "loader_wait": case_loader_wait, "loader_quit": case_loader_quit,
         "patch": case_patch, "image_address": case_image_address}


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--sim", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--elf", required=True)
    ap.add_argument("--bootinfo", required=True)
    ap.add_argument("--module", required=True, help="a relocatable module for the loader")
    ap.add_argument("--patch", required=True, help="a patch from the module to another")
    ap.add_argument("cases", nargs="*")
    args = ap.parse_args()
    names = args.cases or list(CASES)
    failed = 0
    with tempfile.TemporaryDirectory(prefix="agent-pty-") as d:
        board = Board(args, d)
        try:
            for name in names:
                try:
                    CASES[name](board)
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
