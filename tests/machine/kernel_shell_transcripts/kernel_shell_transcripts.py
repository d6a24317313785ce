#!/usr/bin/env python3
"""Boots the shell-script kernel (shell_script_fixture.cpp) on a fresh board through
boot_until.py and compares its "shell| " lines with the golden: the script's own addresses
and the kernel's identifiers (eight hexadecimal digits) read as ########, the memory map's
numbers as 0x#.  The task lists and the map, whose lines are the running system's, are checked
for their form instead: every line a task line or an AddressSpace header, the script's halted
tasks among them; the map's entries the board's, one a line.

usage: kernel_shell_transcripts.py --golden FILE -- <boot_until.py arguments>
With --update the golden is rewritten from this run."""

import argparse
import re
import subprocess
import sys
import tempfile

HEX8 = re.compile(r"(?<![0-9a-f])[0-9a-f]{8}(?![0-9a-f])")
# The index of an object the script made: the kernel's table decides it.
OWN_INDEX = re.compile(r"^[0-9]+ ")
# The indices of the objects a pending task waits on.
WAITED = re.compile(r"pending\([0-9,]+\)")
SHARE = re.compile(r" ( \?\?\?|[ 0-9]{3}\.[0-9]{2}%) ")
TASK_LINE = re.compile(r"^(  \*|   )0x[0-9a-f]{8} .{16} [ 0-9]{3} "
                       r"(0x[0-9a-f]{8}/0x[0-9a-f]{8}|          -          ) "
                       r"( \?\?\?|[ 0-9]{3}\.[0-9]{2}%) .+$")
SPACE_LINE = re.compile(r"^ .{34}0x[0-9a-f]{8}(/0x[0-9a-f]{8})?/0x[0-9a-f]{8}$")
MAP_LINE = re.compile(r"^\(0x[0-9a-f]+,0x[0-9a-f]+\)  Attr: 0x[0-9a-f]+(, Name: .+)?$")
CHECKED = {"lt", "lt2", "map"}


def fail(what):
    print("FAIL:", what)
    sys.exit(1)


def commands(lines):
    """(command, output lines) in order."""
    out = []
    for line in lines:
        if line.startswith("> "):
            out.append((line[2:], []))
        elif out:
            out[-1][1].append(line)
    return out


def check_task_list(name, body, high_water):
    rows = [l for l in body if l]
    if body[:1] != [""] or body[-1:] != [""]:
        fail("%s: an empty line before and after: %r" % (name, body[:2] + body[-2:]))
    headers, tasks = rows[:3], rows[3:]
    if not headers[1].startswith(" Task Id      Status"):
        fail("%s header: %r" % (name, headers))
    if not tasks[0].endswith(" System"):
        fail("%s: the agent's System task first: %r" % (name, tasks[0]))
    bad = [l for l in tasks if not TASK_LINE.match(l) and not SPACE_LINE.match(l)]
    if bad:
        fail("%s: lines of no form: %r" % (name, bad))
    spaces = [l for l in tasks if SPACE_LINE.match(l)]
    if any((l.count("/0x") == 2) != high_water for l in spaces):
        fail("%s: the AddressSpace lines %s the high-water column: %r"
             % (name, "lack" if high_water else "carry", spaces[:2]))
    # The script's own kernel tasks, the worker's among them, by their shown names; a closed
    # one is gone.
    if not spaces or not spaces[0].startswith(" kernel "):
        fail("%s: KernelSpace first, under its name: %r" % (name, spaces[:1]))
    # The test AddressSpace's worker tasks: the closed one is gone, the rest listed.
    for own, times in ((" ShellTarget", 1), (" ShellScript", 1), (" abcdefghijklmn", 1),
                       (" Worker1", 0), (" Space1", 0), (" Space2", 0), (" Space3", 0),
                       (" Space4", 0), (" Whole", 0)):
        if len([l for l in tasks if l.endswith(own)]) != times:
            fail("%s: the task%s %d times: %r" % (name, own, times, [l for l in tasks if own in l]))


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--golden", required=True)
    p.add_argument("--boot-until", required=True)
    p.add_argument("--update", action="store_true")
    p.add_argument("rest", nargs=argparse.REMAINDER)
    a = p.parse_args()
    rest = a.rest[1:] if a.rest[:1] == ["--"] else a.rest
    with tempfile.NamedTemporaryFile(suffix=".txt") as keep:
        r = subprocess.run([sys.executable, a.boot_until, "--until", r"^shell\| END",
                            "--keep", keep.name] + rest, capture_output=True)
        transcript = open(keep.name, "rb").read().decode(errors="replace")
    if r.returncode != 0:
        print(r.stdout.decode(errors="replace")[-3000:])
        fail("the board did not reach the script's end")
    lines = [l.rstrip("\r")[len("shell| "):] for l in transcript.split("\n")
             if l.startswith("shell| ")]
    if "BEGIN" not in lines:
        fail("no script")
    lines = lines[lines.index("BEGIN"):lines.index("END")]
    shown = []
    for command, body in commands(lines):
        if command in CHECKED:
            if command == "map":
                entries = [l for l in body if l]
                if not entries or not all(MAP_LINE.match(l) for l in entries):
                    fail("map: %r" % entries)
                if body[:2] != ["", ""] or body[-1] != "":
                    fail("map: two empty lines before, one after")
            else:
                check_task_list(command, body, command == "lt2")
            shown.append("> " + command)
            shown.append("(checked for its form)")
            continue
        shown.append("> " + command)
        if command.startswith("oi <"):
            body = [OWN_INDEX.sub("N ", l) for l in body]
        body = [WAITED.sub("pending(N)", l) for l in body]
        if command.startswith("ti "):
            # With a total of 0 the share says only whether the task has run a tick yet.
            body = [SHARE.sub(" <share> ", l) for l in body]
        shown.extend(body)
    text = "\n".join(HEX8.sub("########", l) for l in shown) + "\n"
    if a.update:
        open(a.golden, "w").write(text)
        print("PASS (golden written)")
        return
    golden = open(a.golden).read()
    if text != golden:
        import difflib
        for d in difflib.unified_diff(golden.splitlines(), text.splitlines(), "golden",
                                      "transcript", lineterm=""):
            print(d)
        fail("the transcript differs from the golden")
    print("PASS")


if __name__ == "__main__":
    main()
