#!/usr/bin/env python3
"""The FPGA image the supervisor's start-up asks the kernel to load, by what the board's
identity EEPROM (I2C device 26, eeprom26.bin) holds, the boot-ROM revision and the
"fpga.lowdrive" switch: one case of the table below per run (--case NAME).

The flash disk holds no FPGA images, so the kernel's "Failed to load FPGA image PATH" line
names the path the supervisor chose; a board type the identity cannot give prints
"UNKNOWN FPGA TYPE" once and asks for no load at all.  The production image boots on the
virtual clock until "Finished booting"; --limit is only the last-resort host time limit of a
board that hangs.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "probe_bridge"))
from board_provision import provision_board  # noqa: E402

FAILED_LOAD = r"^Failed to load FPGA image (//f/sys/fpga/main/[^:]*): "
LOWDRIVE = "[fpga.lowdrive]\nsupervisor = on\n"


def identity(fpga=None, header_length=14):
    """A version-3 identity image of 256 bytes: 40 checked bytes, the string area at 16 and,
    with fpga, that text as the FPGA type (the offset byte 13 names it)."""
    d = bytearray(256)
    d[0], d[1], d[2], d[3] = 3, 40, header_length, 16
    if fpga is not None:
        d[13] = 0
        d[16:16 + len(fpga)] = fpga.encode()
    h = 5381
    for b in d[:40]:
        h = (h * 33 + b) & 0xFFFFFFFF
    d[40] = h & 0xFF
    return bytes(d)


# Each case: the boot-ROM revision, the identity EEPROM's content (None: blank, as a fresh
# board has it), system files, and the FPGA path asked for (None: no load, the unknown type).
CASES = {
    # Blank or unreadable: the board is taken for the oldest one of its kind.
    "blank": dict(eeprom=None, path="K7QTW"),
    # A checksum that does not match counts as unreadable.
    "bad_checksum": dict(eeprom=identity("K7QX")[:40] + b"\x00" + identity("K7QX")[41:],
                         path="K7QTW"),
    # A sound image that names no FPGA type: nothing is loaded.
    "no_type": dict(eeprom=identity("K7QX", header_length=13), path=None),
    "named": dict(eeprom=identity("K7QX"), path="K7QX"),
    "named_lowdrive": dict(eeprom=identity("K7QX"), files={"sys/xswitches.ini": LOWDRIVE},
                           path="K7QX"),
    # The low-drive bitstream exists for the K7LM alone.
    "k7lm": dict(eeprom=identity("K7LM"), path="K7LM"),
    "k7lm_lowdrive": dict(eeprom=identity("K7LM"), files={"sys/xswitches.ini": LOWDRIVE},
                          path="K7LM-16ma"),
    # Other boards read no identity EEPROM: their type is K7LM whatever the part holds.
    "k7l_board": dict(revision="k7L", eeprom=identity("K7QX", header_length=13), path="K7LM"),
    "k7l_board_lowdrive": dict(revision="k7L", eeprom=None,
                               files={"sys/xswitches.ini": LOWDRIVE}, path="K7LM-16ma"),
}


def main():
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--case", required=True, choices=sorted(CASES))
    p.add_argument("--probe-sim", required=True)
    p.add_argument("--bootinfo", required=True)
    p.add_argument("--mkflashdisk", required=True)
    p.add_argument("--image", required=True)
    p.add_argument("--system-ini", required=True)
    p.add_argument("--limit", type=int, default=240)
    a = p.parse_args()
    case = CASES[a.case]
    with tempfile.TemporaryDirectory(prefix="fpga-type-") as tmp:
        board = os.path.join(tmp, "board")
        provision_board(board, a.bootinfo, a.mkflashdisk, revision=case.get("revision", "k7Q"),
                        texts={"sys/system.ini": open(a.system_ini).read(),
                               **case.get("files", {})})
        if case["eeprom"] is not None:
            with open(os.path.join(board, "eeprom26.bin"), "wb") as f:
                f.write(case["eeprom"])
        proc = subprocess.Popen(
            [a.probe_sim, "--image", a.image, "--clock", "virtual", "--console", "stdio",
             "--test-log", os.devnull, "--board-dir", board, "--timeout", str(a.limit)],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        lines, partial = [], b""
        while not any(l.startswith("Finished booting, ") for l in lines):
            chunk = os.read(proc.stdout.fileno(), 65536)
            if not chunk:
                break
            partial += chunk
            *whole, partial = partial.split(b"\n")
            lines += [w.decode(errors="replace").rstrip("\r") for w in whole]
        proc.kill()
        _, err = proc.communicate()
    for l in lines:
        print("console:", l)
    failures = []
    if not any(l.startswith("Finished booting, ") for l in lines):
        failures.append("the board ended before \"Finished booting\" (stderr: %s)"
                        % err.decode(errors="replace")[-500:])
    loads = [m.group(1) for m in (re.match(FAILED_LOAD, l) for l in lines) if m]
    unknown = [l for l in lines if l == "UNKNOWN FPGA TYPE"]
    if case["path"] is None:
        if len(unknown) != 1:
            failures.append("\"UNKNOWN FPGA TYPE\" appears %d times, not once" % len(unknown))
        if loads:
            failures.append("an FPGA load was asked for: %s" % loads)
    else:
        want = "//f/sys/fpga/main/%s.bin" % case["path"]
        if loads != [want]:
            failures.append("the FPGA loads asked for are %s, not [%r]" % (loads, want))
        if unknown:
            failures.append("\"UNKNOWN FPGA TYPE\" on a board whose type is known")
    if any("CheckSuccess failed" in l for l in lines):
        failures.append("a CheckSuccess failed")
    for f in failures:
        print("FAIL:", f)
    print("PASS" if not failures else "FAILED")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
