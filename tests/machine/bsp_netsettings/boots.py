#!/usr/bin/env python3
"""Two boots of one board directory for each case: the first loads interface 0's network
settings from the configuration EEPROM (blank, or prepared by eeprom-tool) and saves a change,
the second loads that change.  Afterwards the EEPROM file is read by the independent decoder
of tests/e2e/eeprom, which must find the second boot's record as the newest one."""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

p = argparse.ArgumentParser()
for o in ("--bootinfo", "--eeprom-tool", "--sim", "--image", "--decoder"):
    p.add_argument(o, required=True)
args = p.parse_args()
sys.path.insert(0, args.decoder)
import eeprom_decode as dec  # noqa: E402  (exits 77 without crcmod)

DEFAULT_MAC = "00:e0:a3:00:10:00"  # serial 0x1500, the 24-bit form
STATIC = ["--dhcp", "off", "--address", "10.1.2.3", "--netmask", "255.255.0.0", "--gateway",
          "10.1.0.1", "--dns", "10.1.0.2", "--hostname", "bench7"]
STATIC_FIRST = ("dhcp=off address=10.1.2.3 netmask=255.255.0.0 gateway=10.1.0.1 dns=10.1.0.2 "
                "host=bench7 mac=" + DEFAULT_MAC)
STATIC_SECOND = ("dhcp=off address=10.1.2.4 netmask=255.255.255.0 gateway=10.1.2.1 "
                 "dns=10.1.0.2 host=bench7 mac=" + DEFAULT_MAC)
# name | bootinfo arguments | eeprom-tool net settings (None: blank EEPROM) |
# first boot's loaded line | what the second boot loads (the first boot's change) |
# the board line (RAM size and console rate from the boot-info block)
CASES = [
    ("blank", [], None,
     "dhcp=on address=0.0.0.0 netmask=0.0.0.0 gateway=0.0.0.0 dns=0.0.0.0 host=qrvprobe5376 "
     "mac=" + DEFAULT_MAC,
     "dhcp=off address=192.168.7.10 netmask=255.255.255.0 gateway=192.168.7.1 dns=0.0.0.0 "
     "host=qrvprobe5376 mac=" + DEFAULT_MAC, "ram=256 baud=115200"),
    ("blank_36bit_mac", ["--serial", "0x14FF"], None,
     "dhcp=on address=0.0.0.0 netmask=0.0.0.0 gateway=0.0.0.0 dns=0.0.0.0 host=qrvprobe5375 "
     "mac=00:50:c2:a0:bf:ff",
     "dhcp=off address=192.168.7.10 netmask=255.255.255.0 gateway=192.168.7.1 dns=0.0.0.0 "
     "host=qrvprobe5375 mac=00:50:c2:a0:bf:ff", "ram=256 baud=115200"),
    ("static", ["--ram-mb", "64", "--baud", "-57600"], STATIC, STATIC_FIRST, STATIC_SECOND,
     "ram=64 baud=57600"),
    # A block that is not the boot ROM's: the library starts a fresh one in the same copy.
    ("bad_magic", ["--magic", "binf"], STATIC, STATIC_FIRST, STATIC_SECOND, "ram=none baud=9600"),
    # A short block reads as erased beyond its end, its flags all set: nothing it claims to
    # have cached is taken, the records come from the EEPROM.
    ("truncated", ["--truncate", "8"], STATIC, STATIC_FIRST, STATIC_SECOND, "ram=none baud=9600"),
    # A DHCP record clears the interface's address, gateway and netmask whatever it stores.
    ("dhcp", [],
     ["--dhcp", "on", "--address", "10.9.9.9", "--netmask", "255.0.0.0", "--gateway",
      "10.9.9.1", "--dns", "10.9.9.2", "--hostname", "dyn"],
     "dhcp=on address=0.0.0.0 netmask=0.0.0.0 gateway=0.0.0.0 dns=10.9.9.2 host=dyn "
     "mac=" + DEFAULT_MAC,
     "dhcp=off address=192.168.7.10 netmask=255.255.255.0 gateway=192.168.7.1 dns=10.9.9.2 "
     "host=dyn mac=" + DEFAULT_MAC, "ram=256 baud=115200"),
]

failures = []


def run(cmd, timeout=90):
    return subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)


def boot(d, *faults):
    cmd = [args.sim, "--image", args.image, "--board-dir", d, "--clock", "virtual",
           "--console", "null", "--timeout", "60"]
    for f in faults:
        cmd += ["--i2c-fault", f]
    r = run(cmd)
    out = r.stdout
    if r.returncode != 0 or "FAIL" in out or "PASS bsp_netsettings" not in out:
        raise RuntimeError("boot failed (%d):\n%s%s" % (r.returncode, out, r.stderr))
    board = re.search(r"^board (.*)$", out, re.M).group(1)
    loaded = re.search(r"^net loaded (.*)$", out, re.M).group(1)
    saved = re.search(r"^net saved address=(\S+) sequence=(\d+)$", out, re.M)
    if saved is None and "net save failed" in out:
        return board, loaded, None, None
    return board, loaded, saved.group(1), int(saved.group(2))


def ip(a):
    return "%d.%d.%d.%d" % (a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255)


for name, bootinfo_args, net, first, second, board in CASES:
    d = tempfile.mkdtemp(prefix="bsp_netsettings.")
    try:
        r = run([args.bootinfo, "--board-dir", d] + bootinfo_args)
        if r.returncode:
            raise RuntimeError("bootinfo: " + r.stderr)
        if net is not None:
            r = run([args.eeprom_tool, "--board-dir", d, "net"] + net)
            if r.returncode:
                raise RuntimeError("eeprom-tool: " + r.stderr)
        board1, loaded1, saved1, seq1 = boot(d)
        board2, loaded2, saved2, seq2 = boot(d)
        problems = []
        if board1 != board or board2 != board:
            problems.append("board lines %r, %r, not %r" % (board1, board2, board))
        if loaded1 != first:
            problems.append("first boot loaded\n  %s\nnot\n  %s" % (loaded1, first))
        if loaded2 != second:
            problems.append("second boot loaded\n  %s\nnot\n  %s" % (loaded2, second))
        if seq2 != seq1 + 2:
            problems.append("sequence %d then %d" % (seq1, seq2))
        with open(os.path.join(d, "eeprom0.bin"), "rb") as f:
            data = f.read()
        t = dec.Table(data)
        if t.check():
            problems.append("partition table: %s" % t.check())
        best = dec.loaded(dec.slots(data, dec.NET))
        if best is None:
            problems.append("no valid network record on the EEPROM")
        else:
            fields = dec.net_fields(best[1])
            if best[0] & ~1 != seq2 or ip(fields["address"]) != saved2 or fields["flags"] & 1:
                problems.append("newest stored record: sequence %d address %s flags %d" %
                                (best[0] & ~1, ip(fields["address"]), fields["flags"]))
        if problems:
            failures.append("%s: %s" % (name, "; ".join(problems)))
        else:
            print("ok %s: %s | %s" % (name, loaded1, loaded2))
    except (RuntimeError, subprocess.TimeoutExpired) as e:
        failures.append("%s: %s" % (name, e))
    finally:
        shutil.rmtree(d, ignore_errors=True)

# A configuration EEPROM that does not answer: the boot runs on the defaults, the save fails
# (and gives the owner word back), and the file is as it was.  The same when the part answers
# again by the time of the save (its NACKs outlast only the load's retries): the settings in
# hand are the defaults, and saving them would replace the stored ones.
for name, fault in (("no_answer", "eeprom0.nack=-1"), ("no_answer_at_load", "eeprom0.nack=5")):
    d = tempfile.mkdtemp(prefix="bsp_netsettings.")
    try:
        run([args.bootinfo, "--board-dir", d])
        run([args.eeprom_tool, "--board-dir", d, "net"] + STATIC)
        with open(os.path.join(d, "eeprom0.bin"), "rb") as f:
            before = f.read()
        board, loaded, saved, _ = boot(d, fault)
        defaults = ("dhcp=on address=0.0.0.0 netmask=0.0.0.0 gateway=0.0.0.0 dns=0.0.0.0 "
                    "host=qrvprobe5376 mac=" + DEFAULT_MAC)
        with open(os.path.join(d, "eeprom0.bin"), "rb") as f:
            after = f.read()
        if loaded != defaults or saved is not None or after != before:
            failures.append("%s: loaded %r, saved %r, file %s" %
                            (name, loaded, saved, "unchanged" if after == before else "changed"))
        else:
            print("ok %s: %s" % (name, loaded))
    except (RuntimeError, subprocess.TimeoutExpired) as e:
        failures.append("%s: %s" % (name, e))
    finally:
        shutil.rmtree(d, ignore_errors=True)

# One NACK of the configuration EEPROM at boot (the first transfer, the table's read) is a
# transient failure, not a bad table: the boot loads the stored record, the save goes into the
# network partition, and the boot partition with its record stays where it was.
d = tempfile.mkdtemp(prefix="bsp_netsettings.")
try:
    run([args.bootinfo, "--board-dir", d])
    for cmd in (["boot", "--baud", "-57600"], ["net"] + STATIC):
        r = run([args.eeprom_tool, "--board-dir", d] + cmd)
        if r.returncode:
            raise RuntimeError("eeprom-tool: " + r.stderr)
    with open(os.path.join(d, "eeprom0.bin"), "rb") as f:
        before = f.read()
    table = dec.Table(before)
    boot_part = table.find(dec.BOOT)
    _, loaded, saved, seq1 = boot(d, "eeprom0.nack=1")
    with open(os.path.join(d, "eeprom0.bin"), "rb") as f:
        after = f.read()
    problems = []
    if loaded != STATIC_FIRST:
        problems.append("loaded %r" % loaded)
    if dec.Table(after).raw != table.raw:
        problems.append("the partition table was rewritten")
    off, ln = boot_part
    if after[off:off + ln] != before[off:off + ln]:
        problems.append("the boot partition changed")
    best = dec.loaded(dec.slots(after, dec.NET))
    if saved is None or best is None or ip(dec.net_fields(best[1])["address"]) != saved:
        problems.append("the saved record is not the network partition's newest")
    _, loaded2, _, _ = boot(d)
    if loaded2 != STATIC_SECOND:
        problems.append("the next boot loaded %r" % loaded2)
    if problems:
        failures.append("transient_nack: " + "; ".join(problems))
    else:
        print("ok transient_nack: " + loaded2)
except (RuntimeError, subprocess.TimeoutExpired) as e:
    failures.append("transient_nack: %s" % e)
finally:
    shutil.rmtree(d, ignore_errors=True)

for f in failures:
    print("FAIL " + f)
sys.exit(1 if failures else 0)
