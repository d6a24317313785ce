#!/usr/bin/env python3
"""The shell's network settings on the production firmware: "nc p off", "nc i 192.0.2.2" and
"nc s" save interface 0's record into the configuration EEPROM, which an independent decoder
(tests/e2e/eeprom/eeprom_decode.py) reads back after "rset"; the board then starts with it and
sends no RARP request.  With the EEPROM not answering at the save, "nc s" says the settings were
not saved and they stay in memory.

usage: settings_test.py --sim probe-sim --image firmware_system.elf --elf firmware.elf
                        --bootinfo bootinfo --eeprom-tool eeprom-tool
Every wait is for bytes or a state; the ceilings only end a test gone wrong."""

import argparse
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "e2e", "debug_agent"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "e2e", "eeprom"))
from link_pty_test import Board, session, expect  # noqa: E402
import eeprom_decode  # noqa: E402

ADDRESS = 0xC0000202  # 192.0.2.2


def provision(args, directory):
    """A board directory as scripts/run makes it: boot-info, and the EEPROM with DHCP on."""
    subprocess.run([args.bootinfo, "--board-dir", directory], check=True, stdout=subprocess.DEVNULL)
    for item in (["net", "--dhcp", "on"], ["boot", "--baud", "115200"]):
        subprocess.run([args.eeprom_tool, "--board-dir", directory] + item, check=True,
                       stdout=subprocess.DEVNULL)


def unlocked(board):
    link, _ = session(board)
    expect(link.unlock(board.password, 0).ok, "the provisioned password unlocks the link")
    link.call("qu", 0)


def display(board, line):
    """Types an nc line and answers its whole display and the reply's end: its last line, the
    empty one, and the CR LF that ends the line's reply.  Only once the reply is under way does
    the agent keep a line typed next (one that starts earlier, while the command still runs,
    is read and dropped), so the next line waits for that last CR LF."""
    board.typed(line, b"Poll Intv   (O): ")
    board.read_until(b"\r\n\r\n\r\n", after=b"Poll Intv   (O): ")
    return board.console


def stored(directory):
    data = open(os.path.join(directory, "eeprom0.bin"), "rb").read()
    best = eeprom_decode.loaded(eeprom_decode.slots(data, eeprom_decode.NET))
    return eeprom_decode.net_fields(best[1]) if best else None


def case_saved(args, directory):
    provision(args, directory)
    before = stored(directory)
    expect(before and before["flags"] & 1, "the provisioned record has DHCP on: %r" % before)
    board = Board(args, directory)
    try:
        unlocked(board)
        out = display(board, b"nc p off\r")
        expect(b" DHCP             (P): OFF\r\n" in out, "nc p shows it: %r" % out)
        out = display(board, b"nc i 192.0.2.2\r")
        expect(b" IP Address       (I): 192.0.2.2\r\n" in out, "nc i shows it: %r" % out)
        out = board.typed(b"nc s\r", b"memory\r\n")
        expect(b"Network config saved to non-volatile memory" in out, "nc s: %r" % out)
        os.write(board.fd, b"rset\r")
        expect(board.sim.wait(timeout=120) == 4, "rset ends the board with status 4")
    finally:
        board.close()
    after = stored(directory)
    expect(after and after["address"] == ADDRESS and not after["flags"] & 1,
           "the EEPROM holds 192.0.2.2 with DHCP off: %r" % after)
    again = Board(args, directory)
    try:
        out = display(again, b"nc\r")
        # The record is loaded at start-up by the network mini-stack's NetInit.
        if "NetInit()" in again.symbols:
            expect(b" IP Address       (I): 192.0.2.2\r\n" in out and b"(P): OFF" in out,
                   "the board starts with the saved settings: %r" % out)
            # A board that knows its address asks nobody for it: the mini-stack's count of
            # RARP requests sent (the word after its countdown) is still 0.
            link, _ = session(again)
            expect(link.unlock(again.password, 0).ok, "the password unlocks the link")
            sent = link.call("rm", again.symbols["AgentSystemTask"], 4,
                             again.symbols["netboot::Rarp"] + 4)
            link.call("qu", 0)
            expect(sent.ok and sent.values[0] == 0, "no RARP request after the start: %r" % sent)
        else:
            print("note: no network mini-stack in this image: its start-up settings not checked")
    finally:
        again.close()


def case_not_saved(args, directory):
    provision(args, directory)
    control = os.path.join(directory, "i2c-control.txt")
    open(control, "w").close()
    board = Board(args, directory, extra=["--i2c-control", control])
    try:
        unlocked(board)
        display(board, b"nc i 192.0.2.9\r")
        # From here on the EEPROM answers no address phase.
        with open(control, "w") as f:
            f.write("eeprom0.nack=-1\n")
        out = board.typed(b"nc s\r", b"memory\r\n")
        expect(b"Network config not saved to non-volatile memory" in out, "nc s: %r" % out)
        out = display(board, b"nc\r")
        expect(b" IP Address       (I): 192.0.2.9\r\n" in out, "kept in memory: %r" % out)
    finally:
        board.close()
    after = stored(directory)
    expect(after and after["address"] != 0xC0000209, "nothing reached the EEPROM: %r" % after)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--sim", required=True)
    p.add_argument("--image", required=True)
    p.add_argument("--elf", required=True)
    p.add_argument("--bootinfo", required=True)
    p.add_argument("--eeprom-tool", required=True)
    p.add_argument("case", nargs="*", choices=[[], "saved", "not_saved"], default=[])
    args = p.parse_args()
    cases = {"saved": case_saved, "not_saved": case_not_saved}
    for case in [cases[c] for c in args.case] or cases.values():
        with tempfile.TemporaryDirectory(prefix="kshell-") as directory:
            case(args, directory)
            print("ok  ", case.__name__)
    print("PASS")


if __name__ == "__main__":
    main()
