#!/usr/bin/env python3
"""eeprom-tool against a configuration EEPROM that does not acknowledge for a while.  A board
directory gets its boot and network records first; then a command runs under a number of
NACKs.  A few NACKs are outlasted by the retries (a new partition is added after the others,
which stay as they were); a run of them that outlasts the retries makes the tool fail with
status 1 and one line, and leaves the file as it was.  That holds for a change of a record too:
the load that could not read it must not become a save of the defaults over the stored record.
The table is read here from its stored form."""
import os
import struct
import subprocess
import sys
import tempfile

tool = sys.argv[1]


def run(d, *args, faults=()):
    cmd = [tool, "--board-dir", d]
    for f in faults:
        cmd += ["--i2c-fault", f]
    return subprocess.run(cmd + list(args), capture_output=True, text=True, timeout=60)


def entries(data):
    magic, count = struct.unpack(">IB", data[:5])
    out = []
    for i in range(min(count, 8)):
        t, _, _, _, off, ln = struct.unpack(">BBBBII", data[8 + 12 * i:20 + 12 * i])
        out.append((t, off, ln))
    return magic, out


CREATE = ["create", "7", "64"]
# NACKs | command | exit status | the partition 7 added (else the file untouched)
CASES = [("eeprom0.nack=1", CREATE, 0, True), ("eeprom0.nack=2", CREATE, 0, True),
         ("eeprom0.nack=5", CREATE, 1, False), ("eeprom0.nack=-1", CREATE, 1, False),
         ("eeprom0.nack=5", ["net", "--netmask", "255.255.0.0"], 1, False),
         ("eeprom0.nack=-1", ["net", "--netmask", "255.255.0.0"], 1, False),
         ("eeprom0.nack=5", ["boot", "--fan-mode", "3"], 1, False)]

failures = []
for nacks, command, status, added in CASES:
    name = "%s %s" % (nacks, command[0])
    with tempfile.TemporaryDirectory(prefix="eeprom_tool_faults.") as d:
        prepared = [run(d, *cmd) for cmd in (["boot", "--baud", "57600"],
                                             ["net", "--dhcp", "off", "--address", "10.1.2.3",
                                              "--hostname", "bench7"])]
        if any(p.returncode for p in prepared):
            failures.append("%s: preparing: %s" % (name, [p.stderr for p in prepared]))
            continue
        path = os.path.join(d, "eeprom0.bin")
        before = open(path, "rb").read()
        _, table = entries(before)
        r = run(d, *command, faults=[nacks])
        after = open(path, "rb").read()
        problems = []
        if r.returncode != status:
            problems.append("exit status %d, not %d (%s)" % (r.returncode, status, r.stderr.strip()))
        if added:
            _, table_after = entries(after)
            end = max(off + ln for _, off, ln in table)
            at = (end + 63) // 64 * 64
            if table_after != table + [(7, at, 64)]:
                problems.append("table %r, not %r with 7 at %d" % (table_after, table, at))
            for t, off, ln in table:
                if after[off:off + ln] != before[off:off + ln]:
                    problems.append("partition %d changed" % t)
        elif after != before:
            problems.append("the file changed")
        lines = r.stderr.splitlines()
        if r.returncode and (len(lines) != 1 or command[0] + ":" not in lines[0]):
            problems.append("not one line of message: %r" % r.stderr)
        if problems:
            failures.append("%s: %s" % (name, "; ".join(problems)))
        else:
            print("ok %s" % name)

for f in failures:
    print("FAIL " + f)
print("FAILED" if failures else "PASS")
sys.exit(1 if failures else 0)
