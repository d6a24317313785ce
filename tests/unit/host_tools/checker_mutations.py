#!/usr/bin/env python3
"""The Python image checkers under a mutation loop of real images.

decode_image.py reads a system image made by mkimage, trfs_fsck.py a flash disk made by
mkflashdisk, klfs2_dump.py the block store of a flash image made by mkflashdisk.  Each checker
then reads thousands of copies, each changed in a few places by a seeded random choice of bytes
(most in the structures each format keeps near the start of its blocks: headers, tables,
directories), a truncation now and then.  Whatever a copy holds, the checker ends with a status
of 0 or 1, or its one-line refusal: never a traceback, never another status.

The checkers run in this process (imported from their files, one main call per copy), so the
loop costs no interpreter start-ups; the copies and their seeds are fixed, so every run checks
the same copies.
"""
import argparse
import contextlib
import io
import os
import random
import shutil
import subprocess
import sys
import traceback
import types


def load(path, name):
    """The checker's file as a module of this process (its main is not run)."""
    module = types.ModuleType(name)
    module.__file__ = path
    with open(path) as f:
        exec(compile(f.read(), path, "exec"), module.__dict__)
    return module


def call(main, argv):
    """Runs a checker's main on argv; (status, what it printed), or (None, the traceback)."""
    out, err = io.StringIO(), io.StringIO()
    saved = sys.argv
    sys.argv = argv
    try:
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            try:
                status = main()
            except SystemExit as e:
                status = e.code
    except Exception:  # noqa: BLE001 - a traceback is exactly what the loop looks for
        return None, traceback.format_exc()
    finally:
        sys.argv = saved
    if isinstance(status, str):
        # A refusal raised with its text: one line, and a failing status.
        return (1 if "\n" not in status.strip() else None), status
    return status, err.getvalue()


def mutate(rnd, data, hot):
    """A copy of data changed in one to four places; hot lists (start, length) ranges that take
    most of the changes."""
    b = bytearray(data)
    for _ in range(rnd.randint(1, 4)):
        if hot and rnd.random() < 0.8:
            start, length = rnd.choice(hot)
            at = start + rnd.randrange(length)
        else:
            at = rnd.randrange(len(b))
        kind = rnd.randrange(4)
        if kind == 0:
            b[at] ^= 1 << rnd.randrange(8)
        elif kind == 1:
            b[at] = rnd.choice((0x00, 0xFF, 0x7F, 0x80, rnd.randrange(256)))
        elif kind == 2:
            word = rnd.choice((b"\x00\x00\x00\x00", b"\xff\xff\xff\xff", b"\x7f\xff\xff\xff",
                               b"\x80\x00\x00\x00", b"\x00\x00\x00\x01"))
            b[at:at + 4] = word
        else:
            b[at:at + 8] = bytes(rnd.randrange(256) for _ in range(8))
    if rnd.random() < 0.05:
        del b[rnd.randrange(len(b)):]
    return bytes(b[:len(data)]) if len(b) > len(data) else bytes(b)


def loop(name, main, argv_for, good, hot, count, work, seed):
    rnd = random.Random(seed)
    path = os.path.join(work, name + ".copy")
    failures = []
    statuses = {}
    for n in range(count):
        copy = mutate(rnd, good, hot)
        with open(path, "wb") as f:
            f.write(copy)
        status, said = call(main, argv_for(path))
        statuses[status] = statuses.get(status, 0) + 1
        if status not in (0, 1):
            kept = os.path.join(work, "%s-finding-%d" % (name, n))
            shutil.copyfile(path, kept)
            failures.append("%s: copy %d (kept as %s) ended with %r:\n%s" % (name, n, kept,
                                                                              status, said))
            if len(failures) >= 5:
                break
    print("%s: %d copies, statuses %s" % (name, count, dict(sorted(statuses.items(),
                                                                   key=str))))
    return failures


def run(cmd):
    r = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, timeout=600)
    if r.returncode != 0:
        sys.exit("fixture %r failed: %s" % (cmd, r.stderr.decode(errors="replace")))
    return r.stdout.decode(errors="replace")


def main():
    ap = argparse.ArgumentParser()
    for name in ("mkimage", "mkflashdisk", "kernel", "program", "description", "decoder", "fsck",
                 "klfs2", "work"):
        ap.add_argument("--" + name, required=True)
    ap.add_argument("--copies", type=int, default=1500)
    a = ap.parse_args()
    shutil.rmtree(a.work, ignore_errors=True)
    os.makedirs(a.work)
    failures = []

    # A system image, its tables at the front and its boot table where the kernel reserved it.
    image = os.path.join(a.work, "image.elf")
    run([a.mkimage, "--kernel", a.kernel, "--description", a.description, "--program",
         "app=" + a.program, "--output", image])
    good = open(image, "rb").read()
    decoder = load(a.decoder, "decode_image")
    status, said = call(decoder.main, ["decode_image", image])
    if status != 0:
        sys.exit("decode_image on the good image: %r %s" % (status, said))
    phoff, shoff = int.from_bytes(good[28:32], "little"), int.from_bytes(good[32:36], "little")
    listing = run([a.mkimage, "--verify", image])
    table_at = [int(w, 16) for w in listing.split()[1:3]]  # "section ADDRESS SIZE"
    hot = [(0, 52), (phoff, 32 * 8), (shoff, 40 * 8)]
    for ph in range(int.from_bytes(good[44:46], "little")):
        p = good[phoff + 32 * ph: phoff + 32 * ph + 32]
        vaddr, offset = int.from_bytes(p[8:12], "little"), int.from_bytes(p[4:8], "little")
        if vaddr <= table_at[0] < vaddr + int.from_bytes(p[16:20], "little"):
            hot.append((offset + table_at[0] - vaddr, min(table_at[1], 4096)))
    hot = [(s, n) for s, n in hot if 0 <= s and s + n <= len(good) and n > 0]
    failures += loop("decode_image", decoder.main, lambda p: ["decode_image", p], good, hot,
                     a.copies, a.work, 1)

    # A raw flash disk with a directory and files; its metadata sits in the first blocks of the
    # disk and of each item block, its map at the end.
    disk = os.path.join(a.work, "disk.img")
    content = os.path.join(a.work, "content.txt")
    with open(content, "wb") as f:
        f.write(b"a file of the mutated disk\n" * 200)
    run([a.mkflashdisk, "format", "--raw", disk, "--size", "262144", "--spares", "16"])
    run([a.mkflashdisk, "put", disk, content, "sys/d/f.txt"])
    run([a.mkflashdisk, "mkdir", disk, "sys/e/g"])
    good = open(disk, "rb").read()
    fsck = load(a.fsck, "trfs_fsck")
    status, said = call(fsck.main, ["trfs_fsck", disk])
    if status != 0:
        sys.exit("trfs_fsck on the good disk: %r %s" % (status, said))
    hot = [(0, 4096)] + [(at, 128) for at in range(4096, len(good), 2048)
                         if good[at:at + 128].strip(b"\x00\xff")] + [(len(good) - 2048, 2048)]
    failures += loop("trfs_fsck", fsck.main, lambda p: ["trfs_fsck", "--quiet", p], good, hot,
                     a.copies, a.work, 2)

    # The block store of a flash image over eight of its sectors, with a file written through
    # it: sector headers at each sector's start, slots after them.
    flash = os.path.join(a.work, "flash.bin")
    sectors = ["--sectors", "224", "231"]
    run([a.mkflashdisk, "format", "--flash", flash] + sectors)
    run([a.mkflashdisk, "put", flash, content, "sys/f.txt"] + sectors)
    words = run([a.mkflashdisk, "geometry"] + sectors).split()
    geometry, offset = words[words.index("geometry") + 1], int(words[words.index("offset") + 1])
    size = int(words[words.index("bytes") + 1])
    with open(flash, "rb") as f:
        f.seek(offset)
        good = f.read(size)
    klfs = load(a.klfs2, "klfs2_dump")
    store = os.path.join(a.work, "store.bin")
    with open(store, "wb") as f:
        f.write(good)
    status, said = call(lambda: klfs.main(sys.argv[1:]), ["klfs2_dump", "check", store,
                                                         "--geometry", geometry])
    if status != 0:
        sys.exit("klfs2_dump check on the good store: %r %s" % (status, said))
    sector = len(good) // 8
    hot = [(s * sector, 8192) for s in range(8)]
    # The store's own checks are slow in Python: fewer copies, the same kinds of change.
    failures += loop("klfs2_dump", lambda: klfs.main(sys.argv[1:]),
                     lambda p: ["klfs2_dump", "check", p, "--geometry", geometry], good, hot,
                     max(1, a.copies // 10), a.work, 3)

    for f in failures:
        print("FAILED: " + f)
    print("mutations: %s" % ("FAILED" if failures else "ok"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
