#!/usr/bin/env python3
"""Writes small TRFS fixture disks, independently of the firmware's formatter.

Its layout differs on purpose from the formatter's (volume table and root slots share block 1,
map blocks at the end of the volume, slot A newer than slot B), so a disk from it shows that
the core reads the format and not one writer's choices.

  trfs_mkfs.py IMAGE [--size BYTES] [--spares N] [--volume NAME] [PATH=LOCAL | PATH:TEXT | PATH/ ...]

PATH is inside the volume (a/b/c.txt); directories on the way are made; "PATH/" makes an empty
directory.
"""
import argparse
import struct
import sys

BS = 2048
DEV = 512
PER = BS // DEV
NONE = 0xFFFFFFFF
E = BS // 8
DIRECT = (BS - 0x4C) // 4
PER_IND = BS // 4
INLINE = BS - 0x50


def build(size, spares, volume, entries):
    total = size // BS
    first, end = 2, total
    n = end - first
    levels = 1
    while E ** levels < n:
        levels += 1
    # map blocks per level for n items (a slight over-estimate of items is fine: fewer items)
    def blocks_for(items):
        per = []
        span = 1
        for _ in range(levels):
            span *= E
        for l in range(levels):
            span //= E
            per.append(max(1, -(-items // (span * E)) if l else 1))
        return per
    items = n
    for _ in range(6):
        m = sum(-(-items // E ** (levels - l)) if l else 1 for l in range(levels))
        items = n - m
    m = n - items
    img = bytearray(size)

    def put_block(b, data):
        assert len(data) <= BS
        img[b * BS:b * BS + len(data)] = data

    # item table: number -> (tag, generation, bytes)
    table = {}
    for i in range(spares):
        table[i] = (1, 0, b"")
    next_item = [spares]

    def alloc(tag, data):
        k = next_item[0]
        next_item[0] += 1
        table[k] = (tag, 1, data)
        return k

    def idword(k):
        tag, gen, _ = table[k]
        return (gen << 8) | (tag << 1)

    def header(k, typ, parent, size_, inline=b"", ptrs=None, single=NONE):
        h = bytearray(BS)
        h[1] = typ
        struct.pack_into(">II", h, 4, k, idword(k))
        struct.pack_into(">II", h, 0x0C, parent, idword(parent))
        struct.pack_into(">QQQ", h, 0x18, size_, 0, 0x7FFFFFFFFFFFFFFF)
        struct.pack_into(">II", h, 0x30, 1700000000, 1700000000)
        struct.pack_into(">III", h, 0x40, NONE, NONE, single)
        if ptrs is None:
            struct.pack_into(">I", h, 0x4C, NONE)
            if size_ == 0:
                struct.pack_into(">I", h, 0x50, NONE)
            h[0x50:0x50 + len(inline)] = inline
        else:
            for i in range(DIRECT):
                struct.pack_into(">I", h, 0x4C + 4 * i, ptrs[i] if i < len(ptrs) else NONE)
        return bytes(h)

    # tree: dict name -> subtree (dict) or bytes
    tree = {}
    for path, data in entries:
        parts = [p for p in path.split("/") if p]
        node = tree
        for p in parts[:-1]:
            node = node.setdefault(p, {})
        if data is None:
            node.setdefault(parts[-1], {})
        else:
            node[parts[-1]] = data

    def file_item(parent, data):
        k = next_item[0]
        table[k] = (2, 1, b"")
        next_item[0] += 1
        if len(data) <= INLINE:
            table[k] = (2, 1, header(k, 1, parent, len(data), inline=data))
            return k
        chunks = [data[i:i + BS] for i in range(0, len(data), BS)]
        nums = [alloc(3, c) for c in chunks]
        single = NONE
        if len(nums) > DIRECT:
            rest = nums[DIRECT:]
            if len(rest) > PER_IND:
                raise SystemExit("file too large for this fixture writer")
            pb = b"".join(struct.pack(">I", x) for x in rest) + b"\xff" * (4 * (PER_IND - len(rest)))
            single = alloc(4, pb)
        table[k] = (2, 1, header(k, 1, parent, len(data), ptrs=nums[:DIRECT], single=single))
        return k

    def dir_item(parent, node, k=None):
        if k is None:
            k = next_item[0]
            next_item[0] += 1
        table[k] = (2, 1, b"")
        if parent is None:
            parent = k
        recs = []
        for name, sub in node.items():
            if isinstance(sub, dict):
                c = dir_item(k, sub)
                typ = 2
            else:
                c = file_item(k, sub)
                typ = 1
            nm = name.encode()
            if len(nm) > 31:
                raise SystemExit("name too long: %s" % name)
            recs.append(struct.pack(">III", c, idword(c), typ) + bytes(20) + nm + bytes(32 - len(nm)))
        body = struct.pack(">I", len(recs)) + bytes(60) + b"".join(recs)
        if len(body) <= INLINE:
            table[k] = (2, 1, header(k, 2, parent, len(body), inline=body))
        else:
            chunks = [body[i:i + BS] for i in range(0, len(body), BS)]
            nums = [alloc(3, c) for c in chunks]
            table[k] = (2, 1, header(k, 2, parent, len(body), ptrs=nums))
        return k

    root = dir_item(None, tree)
    used = next_item[0]
    if used > items:
        raise SystemExit("volume too small")
    # item i lives in block first + i; map blocks at the end of the volume
    for k, (tag, gen, data) in table.items():
        put_block(first + k, data)
    map_base = end - m
    level_start = []
    at = map_base
    counts = []
    for l in range(levels):
        c = 1 if l == 0 else -(-items // E ** (levels - l))
        counts.append(c)
        level_start.append(at)
        at += c
    assert at == end
    free_total = 0
    for l in range(levels):
        span = E ** (levels - l - 1)
        for b in range(counts[l]):
            blk = bytearray(b"\xff" * BS)
            for i in range(E):
                fi = (b * E + i) * span
                if fi >= items:
                    break
                if l + 1 < levels:
                    hi = min(items, fi + span)
                    free = max(0, hi - max(fi, used))
                    struct.pack_into(">II", blk, 8 * i, level_start[l + 1] + b * E + i, free)
                else:
                    if fi in table:
                        tag, gen, _ = table[fi]
                        word = (gen << 8) | (tag << 1)
                    else:
                        word = 1
                        free_total += 1
                    struct.pack_into(">II", blk, 8 * i, first + fi, word)
            put_block(level_start[l] + b, blk)

    # header
    h = bytearray(BS)
    h[0:10] = b"trfs_v1_be"
    h[0x10:0x17] = bytes([1, 8, 8, 4, 0x40, 0x40, 0x40])
    struct.pack_into(">IIIIIII", h, 0x18, 1, 0x80, 1, 0, BS, PER, 1)
    struct.pack_into(">II", h, 0x44, first, end)
    struct.pack_into(">III", h, 0x5C, PER + 0, 0, 1)   # volume table: device block 4
    struct.pack_into(">III", h, 0x68, PER + 1, 0, 1)   # slot A: device block 5
    struct.pack_into(">III", h, 0x74, PER + 2, 0, 1)   # slot B: device block 6
    put_block(0, h)
    vt = bytearray(DEV)
    struct.pack_into(">III", vt, 0, 0, 1, 0x40)
    nm = volume.encode()
    vt[0x20:0x20 + len(nm)] = nm
    struct.pack_into(">6I", vt, 0x40, first, end, items, 0, spares, spares)
    struct.pack_into(">II", vt, 0x58, root, idword(root))
    img[PER * DEV:(PER + 1) * DEV] = vt
    for dev_block, seq in ((PER + 1, 2), (PER + 2, 1)):
        s = bytearray(DEV)
        struct.pack_into(">IIII", s, 0, 0, 1, 0x10, seq)
        struct.pack_into(">IIII", s, 0x20, levels, items, map_base, free_total)
        img[dev_block * DEV:(dev_block + 1) * DEV] = s
    return bytes(img)


def main():
    ap = argparse.ArgumentParser(description="Writes a small TRFS fixture disk.")
    ap.add_argument("image")
    ap.add_argument("--size", type=int, default=1 << 20)
    ap.add_argument("--spares", type=int, default=32)
    ap.add_argument("--volume", default="sys")
    ap.add_argument("entries", nargs="*", help="PATH=LOCAL-FILE, PATH:TEXT or PATH/")
    a = ap.parse_intermixed_args()
    entries = []
    for e in a.entries:
        if "=" in e:
            p, f = e.split("=", 1)
            with open(f, "rb") as fh:
                entries.append((p, fh.read()))
        elif ":" in e:
            p, t = e.split(":", 1)
            entries.append((p, t.encode()))
        elif e.endswith("/"):
            entries.append((e.rstrip("/"), None))
        else:
            ap.error("bad entry %r" % e)
    if a.size % BS or a.size < 64 * BS:
        ap.error("--size must be a multiple of 2048, at least 128 KiB")
    with open(a.image, "wb") as fh:
        fh.write(build(a.size, a.spares, a.volume, entries))
    return 0


if __name__ == "__main__":
    sys.exit(main())
