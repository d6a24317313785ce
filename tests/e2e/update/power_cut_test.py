#!/usr/bin/env python3
"""Power cuts across the install: firmware A (its intent holding the digest of A's update
program) installs B with the flash's power cut at a chosen write cycle.  After each cut the
board boots again and holds exactly A's files or B's (by digest), starts that firmware's
modules, keeps an intent whose digest is the update program in place, leaves no temporary,
and installs B again.

An uncut run counts the install's write cycles and a second, unchanged install those of the
intent's own writes; the cuts are every step through the tail of the install, where the
intent is written and carried out (the renames, the deletion, the rewrite), and a few
cycles spread over the files' writes before it.

Every wait is for a state (a reply, a console line, the board's end); the ceilings only end a
test gone wrong."""
import argparse
import hashlib
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import update_test as ut  # noqa: E402
from update_test import pc  # noqa: E402

from update_client import check  # noqa: E402
SPREAD = 3        # cuts spread over the files' writes
TAIL_STEPS = 8    # cuts through the tail




def cycles(board):
    status = board.control.ask("status")
    m = re.search(r"\bflash\.write_cycles=(\d+)", status)
    return int(m.group(1)) if m else None


def payload(files):
    """What decides which firmware a board holds: every file but the switch file and the
    intent, by digest."""
    return {k: hashlib.sha256(v).hexdigest() for k, v in files.items()
            if k not in ("xswitches.ini", "install.intent")}


def modules_of(ini):
    """The modules a boot starts besides the core: those with a start flag."""
    names = []
    for section in ini.split(b"\n["):
        m = re.search(rb"^name = (\S+)", section, re.M)
        if m and re.search(rb"^startup = 1", section, re.M):
            names.append(m.group(1))
    return sorted(names)


def fresh(a, work, files_a):
    board = pc.Board(a, work)
    files = dict(files_a)
    files["install.intent"] = ("digest " + hashlib.sha256(files_a["system_update.bin"])
                               .hexdigest() + "\n").encode()
    ut.provision(board, files, work)
    return board


def boot_and_count(board):
    board.start()
    if board.wait_line(r"^Finished booting, ") is None:
        return None
    return cycles(board)


def run_cut(a, work, files_a, files_b, package_path, cut):
    board = fresh(a, work, files_a)
    boot_and_count(board)
    board.control.ask(f"flash.cut_at_write={cut}")  # counted from the next write cycle
    code, out = ut.probe_update(board, package_path)
    ended = board.p.wait(timeout=pc.CEILING)
    board.stop()
    check(ended == 5, f"cut {cut}: the board lost power (exit {ended}, probe-update {code})")
    # The next boot finishes or forgets the install.
    board.start()
    at = board.wait_line(r"^Finished booting, ")
    lines = board.lines[:at] if at is not None else []
    board.stop()
    got = ut.tree(board)
    held = payload(got)
    is_a, is_b = held == payload(files_a), held == payload(files_b)
    check(is_a or is_b, f"cut {cut}: the flash holds exactly A's or B's files "
                        f"({sorted(held)})")
    started = sorted(m.group(1).encode() for m in
                     (re.match(r"^Module (\S+) used \d+ pages", l) for l in lines) if m)
    started = [s for s in started if s != b"core"]
    expected = modules_of(files_b["system.ini"] if is_b else files_a["system.ini"])
    check(started == expected, f"cut {cut}: that firmware's modules start ({started})")
    intent = (got.get("install.intent") or b"").decode().strip()
    program = got.get("system_update.bin") or b""
    check(intent == "digest " + hashlib.sha256(program).hexdigest(),
          f"cut {cut}: the intent's digest is the update program in place ({intent!r})")
    check(not any(p.endswith(".upd~") for p in got), f"cut {cut}: no temporary is left")
    board.start()
    board.wait_line(r"^Finished booting, ")
    code, out = ut.probe_update(board, package_path)
    board.stop()
    check(code == 0 and payload(ut.tree(board)) == payload(files_b),
          f"cut {cut}: the install runs again to B (exit {code})")


def main():
    p = argparse.ArgumentParser(description=__doc__)
    for option in ("--probe-sim", "--bootinfo", "--flash-disk", "--image", "--fixtures",
                   "--update-program", "--work"):
        p.add_argument(option, required=True)
    a = p.parse_args()
    ut.uc.fresh_work(a.work)
    files_a, files_b = ut.firmware(a)
    package_path = os.path.join(a.work, "b.ppkg")
    with open(package_path, "wb") as f:
        f.write(ut.pack(files_b))
    # The uncut install, then the unchanged one: the whole install's cycles and the intent's.
    board = fresh(a, a.work, files_a)
    start = boot_and_count(board)
    code, _ = ut.probe_update(board, package_path)
    middle = cycles(board)
    code2, _ = ut.probe_update(board, package_path)
    end = cycles(board)
    board.stop()
    if not check(code == 0 and code2 == 0 and None not in (start, middle, end),
                 "the uncut installs succeed and their write cycles are counted"):
        return ut.uc.finish(a.work)
    total, intent_only = middle - start, end - middle
    tail = min(total, 3 * intent_only)
    print(f"install: {total} write cycles; an unchanged install: {intent_only}", flush=True)
    cuts = [max(1, (total - tail) * k // (SPREAD + 1)) for k in range(1, SPREAD + 1)]
    cuts += [total - tail + tail * k // TAIL_STEPS for k in range(TAIL_STEPS)]
    cuts.append(total)
    for cut in sorted(set(cuts)):
        run_cut(a, a.work, files_a, files_b, package_path, cut)
    return ut.uc.finish(a.work)


if __name__ == "__main__":
    sys.exit(main())
