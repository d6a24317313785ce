#!/usr/bin/env python3
"""An independent reader of the configuration and identity EEPROM files of a board directory,
written from the stored formats, and end-to-end checks of the files eeprom-tool writes through
the firmware's own code.

Formats (all words big-endian; CRC-32/MPEG-2, i.e. polynomial 0x04C11DB7 from 0xFFFFFFFF,
unreflected, no final inversion):
  partition table at 0, 108 bytes: "Epar", count, reserved, header length (108), eight entries
  {type, flags, 2 reserved, offset, length}, CRC of the bytes before it;
  configuration record: {sequence word (number in bits 31-1, side in bit 0), CRC of that word,
  body, CRC of everything before the last word}; three slots per partition (boot 328 bytes in
  type 1, network 320 bytes in type 2);
  identity image, 256 bytes: version 3, n, header length, string-area offset, ..., [13] FPGA
  string offset in the string area; checksum byte at n = low byte of djb2 over bytes 0..n-1.
"""
import argparse
import os
import shutil
import struct
import subprocess
import sys
import tempfile

try:
    import crcmod.predefined
except ImportError:
    print("crcmod is not installed (scripts/setup installs python3-crcmod)")
    sys.exit(77)

crc32 = crcmod.predefined.mkCrcFun("crc-32-mpeg")

EEPROM_SIZE = 32768
PAGE = 64
BOOT, NET = 1, 2
RECORD = {BOOT: 328, NET: 320}
PART_LENGTH = {BOOT: 984, NET: 960}


def serial_newer(a, b):
    d = (a - b) & 0xFFFFFFFF
    return d != 0 and d < 0x80000000


class Table:
    def __init__(self, data):
        self.raw = data[:108]
        self.magic, self.count, _, self.header_length = struct.unpack(">IBBH", data[:8])
        self.entries = []
        for i in range(8):
            t, f, _, _, off, ln = struct.unpack(">BBBBII", data[8 + 12 * i:20 + 12 * i])
            self.entries.append((t, f, off, ln))
        (self.crc,) = struct.unpack(">I", data[104:108])

    def check(self):
        """The problems of this table, [] for a sound one."""
        p = []
        if self.magic != 0x45706172:
            p.append("magic is 0x%08x, not 'Epar'" % self.magic)
        covered = min(self.header_length, 108)
        if crc32(self.raw[:covered - 4]) != self.crc:
            p.append("CRC 0x%08x does not match 0x%08x" % (self.crc, crc32(self.raw[:covered - 4])))
        if self.header_length != 108:
            p.append("header length %d" % self.header_length)
        if self.count > 8:
            p.append("count %d" % self.count)
        used = [(off, ln) for (t, f, off, ln) in self.entries[:self.count] if t]
        for off, ln in used:
            if off % PAGE:
                p.append("partition at %d is not page-aligned" % off)
            if off < 108 or off + ln > EEPROM_SIZE:
                p.append("partition %d+%d outside the part" % (off, ln))
        used.sort()
        for (a, al), (b, _) in zip(used, used[1:]):
            if a + al > b:
                p.append("partitions at %d and %d overlap" % (a, b))
        return p

    def find(self, type_):
        for (t, f, off, ln) in self.entries[:self.count]:
            if t == type_:
                return off, ln
        return None


def slots(data, type_):
    """[(index, word or None for a bad header, record valid, record bytes)] of a partition."""
    t = Table(data)
    where = t.find(type_)
    if where is None:
        return []
    off, ln = where
    size = RECORD[type_]
    out = []
    for k in range(ln // size):
        rec = data[off + k * size: off + (k + 1) * size]
        word, hcrc = struct.unpack(">II", rec[:8])
        header_ok = crc32(rec[:4]) == hcrc
        body_ok = crc32(rec[:-4]) == struct.unpack(">I", rec[-4:])[0]
        out.append((k, word if header_ok else None, header_ok and body_ok, rec))
    return out


def scan(sl):
    """The slot map as the boot-time scan builds it: (current index, current word, current side,
    replace index)."""
    NONE, INVALID, REC = 2, 0, 1
    newest = [None, None]
    oldest = [(NONE, None, 0xFFFFFFFF), (NONE, None, 0xFFFFFFFF)]  # (rank, index, number)

    def older(a, b):
        if a[0] != b[0]:
            return a[0] < b[0]
        return a[0] == REC and serial_newer(b[2], a[2])

    for k, word, _, _ in sl:
        if word is None:
            for s in (0, 1):
                if oldest[s][0] != INVALID:
                    oldest[s] = (INVALID, k, 0)
            continue
        s, v = word & 1, word & ~1 & 0xFFFFFFFF
        if older((REC, k, v), oldest[s]):
            oldest[s] = (REC, k, v)
        if newest[s] is None or serial_newer(v, newest[s][1]):
            newest[s] = (k, v)
    if newest[0] is None:
        c = 1
    elif newest[1] is None:
        c = 0
    else:
        c = 0 if serial_newer(newest[0][1], newest[1][1]) else 1
    cur = newest[c]
    r = 0 if older(oldest[0], oldest[1]) else 1
    newest_r = newest[r][0] if newest[r] else None
    side = 1 - r if oldest[r][1] == newest_r else r
    replace = oldest[side][1]
    return (cur[0] if cur else None, (cur[1] | c) if cur else c, c,
            0 if replace is None else replace)


def loaded(sl):
    """The record a boot loads: the newest by sequence with a sound header and body, passing over
    damaged ones; None when there is none (the defaults)."""
    good = [(word, rec) for k, word, ok, rec in sl if ok]
    best = None
    for word, rec in good:
        if best is None or serial_newer(word & ~1 & 0xFFFFFFFF, best[0] & ~1 & 0xFFFFFFFF):
            best = (word, rec)
    return best


def net_fields(rec):
    version, flags, addr, gw, mask, dns, lease = struct.unpack(">HHIIIII", rec[8:32])
    host = rec[32:288].split(b"\0")[0].decode("latin-1")
    return {"flags": flags, "address": addr, "gateway": gw, "netmask": mask, "host": host}


def eepid_image(version=3, n=40, header_length=14, strings_at=16, fpga=0, text=b"XC7K325T",
                good=True):
    img = bytearray(256)
    img[0:4] = bytes([version, n, header_length, strings_at])
    img[13] = fpga
    at = strings_at + fpga
    img[at:at + len(text) + 1] = text + b"\0"
    h = 5381
    for b in img[:n]:
        h = (h * 33 + b) & 0xFFFFFFFF
    img[n] = (h & 0xFF) ^ (0 if good else 0xFF)
    return bytes(img)


# ---- checks ----

class Failure(Exception):
    pass


def expect(cond, what):
    if not cond:
        raise Failure(what)


class Board:
    def __init__(self, tool):
        self.tool = tool
        self.dir = tempfile.mkdtemp(prefix="eeprom_e2e.")

    def run(self, *args, faults=(), ok=True):
        cmd = [self.tool, "--board-dir", self.dir]
        for f in faults:
            cmd += ["--i2c-fault", f]
        p = subprocess.run(cmd + list(args), capture_output=True, text=True, timeout=60)
        if ok and p.returncode != 0:
            raise Failure("%s failed (%d): %s" % (" ".join(args), p.returncode, p.stderr))
        return p

    def config(self):
        with open(os.path.join(self.dir, "eeprom0.bin"), "rb") as f:
            data = f.read()
        expect(len(data) == EEPROM_SIZE, "eeprom0.bin holds %d bytes" % len(data))
        return data

    def put(self, name, data, at=0):
        path = os.path.join(self.dir, name)
        with open(path, "r+b") as f:
            f.seek(at)
            f.write(data)

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def check_partitions(b):
    b.run("create", "2", "960")
    b.run("create", "1", "984")
    t = Table(b.config())
    expect(t.check() == [], "table problems: %s" % t.check())
    expect(t.count == 2, "count %d" % t.count)
    expect(t.find(NET) == (128, 960), "network partition at %s" % (t.find(NET),))
    expect(t.find(BOOT) == (1088, 984), "boot partition at %s" % (t.find(BOOT),))
    # Finding them again changes nothing.
    before = b.config()
    b.run("create", "2", "320")
    expect(b.config() == before, "a second find-or-create changed the EEPROM")
    # More types, each page-aligned after the last.
    for ty in range(3, 9):
        b.run("create", str(ty), "100")
    t = Table(b.config())
    expect(t.check() == [] and t.count == 8, "eight partitions: %s" % t.check())
    before = b.config()
    p = b.run("create", "9", "100", ok=False)
    expect(p.returncode == 1 and "error 4" in p.stderr, "ninth type: %s" % p.stderr)
    expect(b.config() == before, "the refused ninth type changed the EEPROM")


def check_rotation(b):
    b.run("records")  # a blank board: the files are created, nothing is written
    expect(b.config() == b"\xff" * EEPROM_SIZE, "a blank board's EEPROM is not blank")
    history = []
    for i in range(1, 8):
        before = b.config()
        sl = slots(before, NET)
        prediction = scan(sl) if sl else (None, 1, 1, 0)
        b.run("net", "--dhcp", "off", "--address", "10.0.0.%d" % i, "--hostname", "probe%d" % i)
        after = b.config()
        expect(Table(after).check() == [], "table: %s" % Table(after).check())
        sl = slots(after, NET)
        cur, word, side, _ = prediction
        # Each process is a new boot: it writes the side not current at its start.
        want_word = (((word & ~1) + 2) & 0xFFFFFFFF) | (1 - side)
        written = [k for k, w, ok, _ in sl if w == want_word and ok]
        expect(written == [prediction[3]],
               "save %d: word %d expected in slot %d, slots hold %s" %
               (i, want_word, prediction[3], [w for _, w, _, _ in sl]))
        rec = loaded(sl)
        f = net_fields(rec[1])
        expect(f["address"] == 0x0A000000 + i and f["host"] == "probe%d" % i,
               "save %d: newest record holds %s" % (i, f))
        # The newest record from before this boot is still there.
        if history:
            expect(any(w == history[-1] for _, w, ok, _ in sl if ok),
                   "save %d overwrote the previous newest record" % i)
        history.append(want_word)
    numbers = [w & ~1 for w in history]
    expect(all(n % 2 == 0 for n in numbers) and numbers == sorted(numbers),
           "sequence numbers %s" % numbers)
    # A new process reads the same newest record the decoder finds.
    out = b.run("records").stdout
    expect("address 10.0.0.7" in out and 'host name "probe7"' in out, out)


def check_power_cut(b):
    # How many page commits one save takes, on a board prepared the same way.
    def prepare():
        for f in ("eeprom0.bin",):
            p = os.path.join(b.dir, f)
            if os.path.exists(p):
                os.unlink(p)
        # Three records, so that the cut save goes over the oldest (10.0.0.1) of them.
        for i in (1, 2, 3):
            b.run("net", "--dhcp", "off", "--address", "10.0.0.%d" % i, "--hostname", "old")
    new_host = "n" * 200
    cuts = 0
    for cut in range(0, 200):
        prepare()
        old = loaded(slots(b.config(), NET))
        p = b.run("net", "--address", "10.0.0.99", "--hostname", new_host,
                  faults=["eeprom0.cut_commit=%d" % (cut // 5 + 1),
                          "eeprom0.cut_keep=%d" % (0, 3, 5, 8, 64)[cut % 5]],
                  ok=False)
        if p.returncode == 0:
            break  # the save took fewer commits than this: every cut point was tried
        cuts += 1
        expect(p.returncode == 1, "cut %d: exit %d %s" % (cut, p.returncode, p.stderr))
        data = b.config()
        expect(Table(data).check() == [], "cut %d damaged the table" % cut)
        rec = loaded(slots(data, NET))
        expect(rec is not None, "cut %d: no valid record left" % cut)
        f = net_fields(rec[1])
        is_old = rec[1] == old[1]
        is_new = f["address"] == 0x0A000063 and f["host"] == new_host
        expect(is_old or is_new, "cut %d: the record a boot loads is %s" % (cut, f))
        # A new board process loads that record, and saves again on top of it.
        out = b.run("records").stdout
        want = "address 10.0.0.99" if is_new else "address 10.0.0.3"
        expect(want in out, "cut %d: the tool loads otherwise:\n%s" % (cut, out))
        b.run("net", "--hostname", "after")
        rec = loaded(slots(b.config(), NET))
        f = net_fields(rec[1])
        expect(f["host"] == "after" and f["address"] == (0x0A000063 if is_new else 0x0A000003),
               "cut %d: the save after the cut holds %s" % (cut, f))
    expect(cuts >= 20, "only %d cut points" % cuts)


def check_bad_records(b):
    b.run("net", "--dhcp", "off", "--address", "10.0.0.1")
    b.run("net", "--dhcp", "off", "--address", "10.0.0.2")
    data = b.config()
    sl = slots(data, NET)
    newest = max((s for s in sl if s[2]), key=lambda s: s[1] & ~1)
    off = Table(data).find(NET)[0] + newest[0] * 320
    # Damage the newest record's body; its header stays sound.
    b.put("eeprom0.bin", bytes([data[off + 100] ^ 0xFF]), off + 100)
    out = b.run("records").stdout
    expect("address 10.0.0.1" in out, "the older record is not the one a boot loads:\n" + out)
    before = b.config()
    b.run("net", "--hostname", "repaired")
    after = b.config()
    # The damaged slot's header was zeroed (or the slot rewritten); the older record was kept
    # until the new one was complete.
    rec = loaded(slots(after, NET))
    f = net_fields(rec[1])
    expect(f["address"] == 0x0A000001 and f["host"] == "repaired", "after repair: %s" % f)
    expect(after[:108] == before[:108], "the table changed")
    # A table with a bad CRC is not trusted: the tool reports it.
    b.put("eeprom0.bin", bytes([after[20] ^ 1]), 20)
    out = b.run("records").stdout
    expect("no valid partition table" in out, out)


def check_identity(b):
    cases = [
        ("header 14", eepid_image(), "k7Q", "XC7K325T"),
        ("header 13", eepid_image(header_length=13), "k7Q", "(none)"),
        ("fpga offset at the end", eepid_image(fpga=24, text=b"Z"), "k7Q", "(none)"),
        ("fpga offset inside", eepid_image(fpga=10, text=b"K7QX"), "k7Q", "K7QX"),
        ("bad checksum", eepid_image(good=False), "k7Q", "K7QTW"),
        ("version 2", eepid_image(version=2), "k7Q", "K7QTW"),
        ("blank", b"\xff" * 256, "k7Q", "K7QTW"),
        ("k7L revision", eepid_image(), "k7L", "K7LM"),
    ]
    b.run("records")  # creates the files
    for what, image, revision, want in cases:
        b.put("eeprom26.bin", image)
        got = b.run("fpga-type", "--revision", revision + "-1.0").stdout.strip()
        expect(got == want, "%s: fpga type %r, expected %r" % (what, got, want))


def check_board(b, sim, image):
    """Boots of the kernel-space scenario image on probe-sim with one board directory."""
    def boot(*faults):
        cmd = [sim, "--image", image, "--clock", "virtual", "--console", "null",
               "--board-dir", b.dir, "--timeout", "60"]
        for f in faults:
            cmd += ["--i2c-fault", f]
        p = subprocess.run(cmd, capture_output=True, text=True, timeout=90)
        expect(p.returncode == 0 and "FAIL" not in p.stdout,
               "boot failed (%d):\n%s%s" % (p.returncode, p.stdout, p.stderr))
        return p.stdout
    out = boot("tmp421.local=25.5", "tmp421.remote=-10.25")
    expect("tmp421: local 6528/256 remote -2624/256" in out, out)
    expect("PASS first boot" in out, out)
    data = b.config()
    t = Table(data)
    expect(t.check() == [], "table: %s" % t.check())
    expect(t.find(NET) == (128, 960) and t.find(BOOT) == (1088, 984), "partitions")
    sl = slots(data, NET)
    expect([w for _, w, _, _ in sl] == [8, 4, 6] and all(ok for _, _, ok, _ in sl),
           "slots %s" % [(w, ok) for _, w, ok, _ in sl])
    expect(net_fields(loaded(sl)[1])["address"] == 0x0A000004, "newest record")
    # The next boot on a new board process loads the newest record.
    out = boot("tmp421.local=-0.5")
    expect("loaded: address 10.0.0.4 sequence 8" in out and "PASS next boot" in out, out)
    expect("local -128/256" in out, out)
    # A controller whose transfer never completes: each attempt ends at its deadline.
    out = boot("iic1.pt_stuck=1")
    expect("PASS stuck controller" in out and out.count("I2C: write completion timeout!") == 5,
           out)
    # The same switch from a control file.
    control = os.path.join(b.dir, "i2c-control")
    with open(control, "w") as f:
        f.write("# a stuck controller on bus 1\niic1.pt_stuck=1\n")
    cmd = [sim, "--image", image, "--clock", "virtual", "--console", "null", "--board-dir",
           b.dir, "--timeout", "60", "--i2c-control", control]
    p = subprocess.run(cmd, capture_output=True, text=True, timeout=90)
    expect(p.returncode == 0 and "PASS stuck controller" in p.stdout, p.stdout + p.stderr)
    expect(b.config() == data, "the failed boots changed the EEPROM")
    # A switch the board does not have is refused before the board starts.
    for bad in ("iic3.nack=1", "eeprom0.busy_ms=soon", "nonsense"):
        cmd = [sim, "--image", image, "--console", "null", "--board-dir", b.dir,
               "--i2c-fault", bad]
        p = subprocess.run(cmd, capture_output=True, text=True, timeout=30)
        expect(p.returncode == 2 and "fault switch" in p.stderr and "PASS" not in p.stdout,
               "%s: %d %s" % (bad, p.returncode, p.stderr))


def check_cli(b):
    p = subprocess.run([b.tool, "--help"], capture_output=True, text=True, timeout=30)
    expect(p.returncode == 0 and "usage: eeprom-tool" in p.stdout, "--help: %s" % p.stdout)
    b.run("net", "--dhcp", "off", "--address", "10.0.0.1")
    before = b.config()
    bad = [
        ([], "no command"),
        (["frob"], "unknown command"),
        (["net", "--address", "300.1.1.1"], "IPv4 address"),
        (["net", "--dhcp", "maybe"], "on or off"),
        (["net", "--hostname", "x" * 300], "255 characters"),
        (["net", "--colour", "red"], "unknown setting"),
        (["create", "0", "100"], "TYPE"),
        (["create", "5", "99999"], "LENGTH"),
        (["boot", "--baud", "0"], "--baud"),
        (["fpga-type", "--revision"], "--revision"),
    ]
    for args, message in bad:
        p = b.run(*args, ok=False)
        expect(p.returncode == 2 and message in p.stderr,
               "%s: exit %d, %r" % (args, p.returncode, p.stderr))
    p = b.run("records", faults=["eeprom0.bogus=1"], ok=False)
    expect(p.returncode == 2 and "unknown fault switch" in p.stderr, p.stderr)
    p = subprocess.run([b.tool, "records"], capture_output=True, text=True, timeout=30)
    expect(p.returncode == 2 and "--board-dir" in p.stderr, p.stderr)
    expect(b.config() == before, "a refused command changed the EEPROM")
    # A part that does not answer: the save fails with the driver's error and changes nothing.
    p = b.run("net", "--address", "10.0.0.2", faults=["eeprom0.nack=-1"], ok=False)
    expect(p.returncode == 1 and "error" in p.stderr, p.stderr)
    expect(b.config() == before, "a failed save changed the EEPROM")
    # Without an OTP page the serial number is unknown; with the board's page (magic, then
    # the serial number at byte 8) a record without a host name is named after the probe.
    for otp, host in ((None, "qrvprobe-1"), (b"OTPD" + bytes(4) + struct.pack(">I", 4242),
                                             "qrvprobe4242")):
        nb = Board(b.tool)
        try:
            if otp is not None:
                with open(os.path.join(nb.dir, "otp.bin"), "wb") as f:
                    f.write(otp + b"\xff" * (4096 - len(otp)))
            nb.run("net", "--dhcp", "on")
            rec = loaded(slots(nb.config(), NET))
            expect(rec is not None and net_fields(rec[1])["host"] == host,
                   "host name %r, not %r" % (rec and net_fields(rec[1])["host"], host))
        finally:
            nb.close()


CHECKS = {
    "cli": check_cli,
    "partitions": check_partitions,
    "rotation": check_rotation,
    "power_cut": check_power_cut,
    "bad_records": check_bad_records,
    "identity": check_identity,
}


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--tool", required=True, help="the eeprom-tool program")
    ap.add_argument("--sim", help="probe-sim, for the board check")
    ap.add_argument("--image", help="the kernel-space scenario image, for the board check")
    ap.add_argument("check", choices=sorted(CHECKS) + ["board"])
    a = ap.parse_args()
    b = Board(a.tool)
    try:
        if a.check == "board":
            if not a.sim or not a.image:
                ap.error("the board check needs --sim and --image")
            check_board(b, a.sim, a.image)
        else:
            CHECKS[a.check](b)
    except Failure as e:
        print("FAIL %s: %s" % (a.check, e))
        return 1
    finally:
        b.close()
    print("ok %s" % a.check)
    return 0


if __name__ == "__main__":
    sys.exit(main())
