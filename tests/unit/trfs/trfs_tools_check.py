#!/usr/bin/env python3
"""Checks of the disk tools against each other: mkflashdisk (the core), trfs_mkfs.py (an
independent writer) and trfs_fsck.py (an independent reader)."""
import argparse
import os
import random
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.join(HERE, "..", "..", "..", "tools", "trfs")
FSCK = os.path.join(TOOLS, "trfs_fsck.py")
MKFS = os.path.join(TOOLS, "trfs_mkfs.py")
DUMP = os.path.join(HERE, "..", "..", "..", "tools", "klfs2", "klfs2_dump.py")


def run(cmd, expect=0, **kw):
    p = subprocess.run(cmd, capture_output=True, timeout=120, **kw)
    if expect is not None and p.returncode != expect:
        sys.exit("%s: exit %d, wanted %d\n%s%s" % (cmd, p.returncode, expect,
                                                  p.stdout.decode(errors="replace"),
                                                  p.stderr.decode(errors="replace")))
    return p


def fsck(image, expect=0):
    return run([sys.executable, FSCK, image], expect).stdout.decode()


def flash_fsck(mk, img, work):
    """fsck of the disk that the flash block store in a board flash image carries."""
    words = run([mk, "geometry"]).stdout.decode().split()
    geometry, offset = words[words.index("geometry") + 1], words[words.index("offset") + 1]
    run([sys.executable, DUMP, "check", img, "--geometry", geometry, "--offset", offset])
    volume = os.path.join(work, "volume.img")
    run([sys.executable, DUMP, "export", img, "--geometry", geometry, "--offset", offset, volume])
    return fsck(volume)


def roundtrip(mk, work, flash=False):
    img = os.path.join(work, "flash.bin" if flash else "disk.img")
    ini = os.path.join(work, "system.ini")
    with open(ini, "w") as f:
        f.write("[system]\nname=probe\n")
    tree = os.path.join(work, "tree")
    os.makedirs(os.path.join(tree, "a", "b"))
    rnd = random.Random(3)
    blobs = {"a/b/big.bin": bytes(rnd.getrandbits(8) for _ in range(40000)),
             "a/small.txt": b"small\n", "inline.bin": bytes(1968), "edge.bin": bytes(1969)}
    for p, d in blobs.items():
        with open(os.path.join(tree, p), "wb") as f:
            f.write(d)
    if flash:
        run([mk, "format", "--flash", img])
    else:
        run([mk, "format", "--raw", img, "--size", str(2 << 20)])
    run([mk, "put", img, ini, "sys/system.ini"])
    run([mk, "tree", img, tree, "sys/t"])
    run([mk, "mkdir", img, "sys/empty/deeper"])
    got = run([mk, "cat", img, "sys/system.ini"]).stdout
    if got != b"[system]\nname=probe\n":
        sys.exit("cat gave %r" % got)
    for p, d in blobs.items():
        if run([mk, "cat", img, "sys/t/" + p]).stdout != d:
            sys.exit("cat of %s differs" % p)
    listing = run([mk, "ls", img]).stdout.decode()
    for want in ("- system.ini  20", "d empty/deeper", "- t/a/b/big.bin  40000"):
        if want not in listing:
            sys.exit("ls lacks %r:\n%s" % (want, listing))
    out = flash_fsck(mk, img, work) if flash else fsck(img)
    if "/t/a/b/big.bin  file 40000" not in out:
        sys.exit("fsck tree lacks the big file:\n" + out)
    run([mk, "cat", img, "sys/missing"], expect=1)
    run([mk, "--help"])


def flash(mk, work):
    """The same population on a board flash image, read back through the block store."""
    roundtrip(mk, work, flash=True)
    img = os.path.join(work, "flash.bin")
    with open(img, "rb") as f:
        data = f.read()
    # The sectors outside the store's range (the default leaves the top boot sectors alone)
    # stay erased.
    start, end = 0xFFC00000 - 0xFE000000, 0xFFF00000 - 0xFE000000
    if data[:start].strip(b"\xff") or data[end:].strip(b"\xff"):
        sys.exit("mkflashdisk wrote outside the store's range")
    # A raw disk command on a flash image of another range is refused, not misread.
    err = run([mk, "ls", img, "--sectors", "0", "23"], expect=1).stderr.decode()
    if "does not open" not in err:
        sys.exit("ls over another range said %r" % err)


def independent(mk, work):
    img = os.path.join(work, "fixture.img")
    big = os.path.join(work, "big.bin")
    data = bytes(random.Random(9).getrandbits(8) for _ in range(1100000))  # single-indirect
    with open(big, "wb") as f:
        f.write(data)
    run([sys.executable, MKFS, img, "--size", str(4 << 20), "etc/a.txt:hello", "big.bin=" + big,
         "empty/"])
    fsck(img)
    if run([mk, "cat", img, "sys/big.bin"]).stdout != data:
        sys.exit("the core reads the fixture's big file differently")
    if run([mk, "cat", img, "sys/etc/a.txt"]).stdout != b"hello":
        sys.exit("the core reads the fixture's small file differently")
    # The core changes the fixture disk; it stays sound.
    run([mk, "put", img, big, "sys/etc/copy.bin"])
    run([mk, "mkdir", img, "sys/empty/x"])
    fsck(img)


def patch(img, offset, data):
    with open(img, "r+b") as f:
        f.seek(offset)
        f.write(data)


def faults(mk, work):
    base = os.path.join(work, "base.img")
    run([sys.executable, MKFS, base, "--size", str(1 << 20), "d/f.txt:abc", "g.txt:" + "x" * 3000])
    good = open(base, "rb").read()
    # Fixture layout: item i in block 2 + i; 32 spares, the root is item 32, then d (33),
    # d/f.txt (34), g.txt (35) with its data items 36, 37; map blocks at the volume's end.
    blk = lambda n: (2 + n) * 2048
    root = blk(32)
    top = len(good) - 2048  # one-level map: the last block
    cases = [
        ("bad endian", 0, b"trfs_v1_le"),
        ("volume table", 4 * 512 + 8, struct.pack(">I", 0x20)),
        ("root slot", 5 * 512 + 8, struct.pack(">I", 0x20)),
        ("used entry", top + 8 * 40, struct.pack(">II", 0xFFFFFFFF, 0xFFFFFFFF)),
        ("tag", top + 8 * 33 + 4, struct.pack(">I", (1 << 8) | (9 << 1))),
        ("owned twice", top + 8 * 36, struct.pack(">I", 2 + 37)),
        ("header names item", blk(34) + 4, struct.pack(">I", 99)),
        ("type", blk(34) + 1, b"\x05"),
        ("count", root + 0x50, struct.pack(">I", 5)),
        ("name without its NUL", root + 0x50 + 0x40 + 32, b"x" * 32),
        ("type 1, item type 2", root + 0x50 + 0x40 + 8, struct.pack(">I", 1)),
        ("size beyond", blk(34) + 0x28, struct.pack(">Q", 1)),
        ("root free count", 5 * 512 + 0x20 + 12, struct.pack(">I", 0)),
        ("free flag does not match", top + 8 * 60 + 4, struct.pack(">I", 0)),
    ]
    for want, offset, data in cases:
        img = os.path.join(work, "bad.img")
        with open(img, "wb") as f:
            f.write(good)
        patch(img, offset, data)
        p = run([sys.executable, FSCK, img], None)
        out = p.stdout.decode()
        if p.returncode != 1:
            sys.exit("damage %r went unnoticed:\n%s" % (want, out))
        if want not in out:
            sys.exit("damage %r: fsck said %r" % (want, out))
    # The core refuses the little-endian disk by name.
    img = os.path.join(work, "le.img")
    with open(img, "wb") as f:
        f.write(good)
    patch(img, 0, b"trfs_v1_le")
    err = run([mk, "ls", img], expect=1).stderr.decode()
    if "can't mount \"f\", bad endian." not in err:
        sys.exit("core on a little-endian disk said %r" % err)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("check", choices=["roundtrip", "flash", "independent", "faults"])
    ap.add_argument("--mkflashdisk", required=True)
    a = ap.parse_args()
    with tempfile.TemporaryDirectory() as work:
        globals()[a.check](a.mkflashdisk, work)
    return 0


if __name__ == "__main__":
    sys.exit(main())
