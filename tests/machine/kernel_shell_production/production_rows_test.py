#!/usr/bin/env python3
"""The kernel debug shell on the production firmware, typed at its console (a pty): the task
list, the help text, a listing, a memory write refused while the link is restricted, "rstart"
(the reset entry with RAM kept, initialised data as built) and "rset", which ends the board
with status 4 so that it boots again from the same board directory.

usage: production_rows_test.py --sim probe-sim --image firmware_system.elf --elf firmware.elf
                               --bootinfo bootinfo --module mod.elf
Every wait is for bytes or a state; the ceilings only end a test gone wrong."""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "e2e", "debug_agent"))
from link_pty_test import (Board, HostCalls, expect, host_session, loader_command,  # noqa: E402
                           quit_and_read, read_word, session)

TASK_LINE = re.compile(rb"^(  \*|   )0x[0-9a-f]{8} .{16} [ 0-9]{3} "
                       rb"(0x[0-9a-f]{8}/0x[0-9a-f]{8}|          -          ) "
                       rb"( \?\?\?|[ 0-9]{3}\.[0-9]{2}%) .+$")
SPACE_LINE = re.compile(rb"^ .{34}0x[0-9a-f]{8}/0x[0-9a-f]{8}$")


TASK_HEADER = b"Task Name\r\n"
MODULE_HEADER = b"--------------\r\n"


def listing(board, command, header):
    """Types a listing command and reads its lines up to the empty line that ends it (the
    first empty line after the header: the listing opens with empty lines of its own) and the
    CR LF that ends the line's reply: a line typed before the reply is under way is dropped."""
    board.typed(command, header)
    board.read_until(b"\r\n\r\n\r\n", after=header)
    return board.console


def kernel_initial_tasks(out):
    """How many of KernelSpace's tasks "lt" shows as Initial: the kernel's own, and a loaded
    module's "mod.Initial" (names show after their last '.')."""
    lines = out.split(b"\r\n")
    at = next((i for i, l in enumerate(lines) if l.startswith(b" kernel ")), None)
    expect(at is not None, "lt lists KernelSpace: %r" % out)
    tasks = []
    for l in lines[at + 1:]:
        if not TASK_LINE.match(l):
            break
        tasks.append(l)
    return len([l for l in tasks if l.endswith(b" Initial")])


def reply_lines(out, typed):
    """The lines after the echo of the typed command."""
    return out[out.find(typed) + len(typed):].split(b"\r\n")


def case_task_list(board):
    out = listing(board, b"lt\r", TASK_HEADER)
    lines = reply_lines(out, b"lt")
    # The echo is followed by the empty first line, then the three header lines.
    expect(lines[0] == b"", "lt begins with an empty line: %r" % lines[:3])
    expect(lines[1] == b" " * 13 + b"                      Memory:  Used/Size or               ",
           "lt header 1: %r" % lines[1])
    expect(lines[2] == b" Task Id      Status           Pri Stack:HiWater/Size    Time    Task Name",
           "lt header 2: %r" % lines[2])
    expect(lines[3].startswith(b" ------------ ---------------- ---"), "lt rule: %r" % lines[3])
    expect(TASK_LINE.match(lines[4]) and lines[4].endswith(b" System"),
           "the agent's System task comes first: %r" % lines[4])
    # The console's own output may share the line between two replies: a bare carriage
    # return is no line of the list.
    body = [l for l in lines[5:] if l.strip(b"\r")]
    expect(all(TASK_LINE.match(l) or SPACE_LINE.match(l) for l in body),
           "every line a task or an AddressSpace: %r" % [l for l in body
                                                         if not (TASK_LINE.match(l) or SPACE_LINE.match(l))])
    spaces = [l[1:35].rstrip() for l in body if SPACE_LINE.match(l)]
    expect(b"supervisor.elf" in spaces, "the supervisor's AddressSpace is listed: %r" % spaces)
    expect(spaces[:1] == [b"kernel"], "KernelSpace is listed first under its name: %r" % spaces)
    # Each AddressSpace header is followed by its tasks: its initial task first.
    at = next(i for i, l in enumerate(body) if l.startswith(b" supervisor.elf"))
    expect(TASK_LINE.match(body[at + 1]) and body[at + 1].endswith(b"Initial"),
           "the supervisor's first task: %r" % body[at + 1])


def case_help(board):
    out = board.typed(b"dbghelp\r", b"Modem Initialization\r\n\r\n")
    # The help's first line is what counts here, not how the echo's line end reached the pty.
    lines = [l.rstrip(b"\r") for l in
             out[out.find(b"dbghelp") + len(b"dbghelp"):].lstrip(b"\r\n").split(b"\n")]
    expect(lines[0] == b"\tlt   - list tasks", "help line 1: %r" % lines[:2])
    expect(b"\toi   - kernel object info: oi <object index> <DomainID>" in lines,
           "the help names oi: %r" % lines)


def case_listing(board):
    """A listing runs in the worker's callback, after the reply: its lines still come."""
    out = board.typed(b"lA\r", b"Objects for supervisor.elf (0x")
    board.read_until(b"\r\n\r\n", after=b"Objects for usb_server.elf")
    expect(b"Objects for usb_server.elf (0x" in board.console, "lA: %r" % board.console)


def case_restricted_write(board):
    out = board.typed(b"mw supervisor 0x10000 0\r", b"Failed\r\n")
    expect(out.endswith(b"mw supervisor 0x10000 0 Failed\r\n"), "mw refused: %r" % out)
    out = board.typed(b"bl 7\r", b"Failed\r\n")
    expect(out.endswith(b"bl 7 Failed\r\n"), "a setting is refused too: %r" % out)


def load_module(board):
    """The debugger has the loader take the module by host I/O; it runs its task mod.Initial."""
    link = host_session(board)
    with tempfile.TemporaryDirectory(prefix="kshell-host-") as box:
        shutil.copy(board.module, os.path.join(box, "mod.elf"))
        calls = HostCalls(link, box)
        expect(loader_command(link, "mod.elf", "kernelspace").ok, "sp mod.elf answers OK")
        link.pump(lambda: calls.step() and read_word(link, board, "LoaderBusy", 1) == 0)
    quit_and_read(board, link, b"Download File: mod.elf", b"module: running, first second 6 1")


def case_restart(board):
    """rstart after a module load: the reset entry again with RAM kept; initialised data is as
    built, not as the run left it (the PPP device number starts as none, the loader's list is
    empty and the module's task is gone)."""
    load_module(board)
    out = listing(board, b"lm\r", MODULE_HEADER)
    expect(b"mod.elf" in out, "lm names the loaded module: %r" % out)
    out = listing(board, b"lt\r", TASK_HEADER)
    expect(kernel_initial_tasks(out) == 2, "lt shows the module's task: %r" % out)
    link, _ = session(board)
    expect(link.unlock(board.password, 0).ok, "the provisioned password unlocks the link")
    link.call("qu", 0)
    out = board.typed(b"ncppp devno 2\r", b"(dhcp): ")
    board.read_until(b"\r\n", after=b"(dhcp): ")
    expect(b" PPP interface       (devno): 2\r\n" in board.console, "devno 2: %r" % board.console)
    board.console = b""
    os.write(board.fd, b"rstart\r")
    board.read_until(b"\n", after=b"Finished booting")
    for line in (b"Kernel....", b"Initializing boot modules:", b"    Dynamic Loader....",
                 b"Boot Initialization....", b"Completed"):
        expect(line in board.console, "the power-up boot again: %r missing" % line)
    out = board.typed(b"ncppp\r", b"(dhcp): ")
    board.read_until(b"\r\n", after=b"(dhcp): ")
    expect(b" PPP interface       (devno): <Unspecified>\r\n" in board.console,
           "initialised data as built: %r" % board.console)
    out = listing(board, b"lm\r", MODULE_HEADER)
    expect(b"(None)\r\n" in out and b"mod.elf" not in out, "lm: %r" % out)
    out = listing(board, b"lt\r", TASK_HEADER)
    expect(kernel_initial_tasks(out) == 1, "lt after rstart has no module task: %r" % out)


def case_reboot(board, args, directory):
    link, _ = session(board)
    expect(link.unlock(board.password, 0).ok, "the provisioned password unlocks the link")
    link.call("qu", 0)
    # A queued command's message comes from the worker once it has run.
    out = board.typed(b"crt nosuch task 0x1000\r", b"Failure: invalid AddressSpace.\r\n")
    os.write(board.fd, b"rset\r")
    status = board.sim.wait(timeout=120)
    expect(status == 4, "rset ends the board with status 4: %r" % status)
    board.close()
    # The same board directory boots again.
    again = Board(args, directory)
    out = again.typed(b"lt\r", b"\r\n\r\n")
    expect(b" System" in out, "the board booted again and answers: %r" % out[-200:])
    again.close()


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--sim", required=True)
    p.add_argument("--image", required=True)
    p.add_argument("--elf", required=True)
    p.add_argument("--bootinfo", required=True)
    p.add_argument("--module", required=True, help="a relocatable module for the loader")
    args = p.parse_args()
    with tempfile.TemporaryDirectory(prefix="kshell-") as directory:
        board = Board(args, directory)
        try:
            case_task_list(board)
            case_help(board)
            case_listing(board)
            case_restricted_write(board)
            case_restart(board)
        except Exception:
            board.close()
            raise
        case_reboot(board, args, directory)
    print("PASS")


if __name__ == "__main__":
    main()
