#!/usr/bin/env python3
"""Independent check of a TRFS disk image.

Reads a raw disk file (512-byte device blocks; also the logical volume a flash-store dump
exports), checks the header, the volume table, both root slots, the item map of the committed
root, every item, pointer block and directory, the spare table and that every block of a
volume is owned by exactly one map entry.  Prints the tree with a content hash per file.
Exit status 0 when the disk is sound; otherwise 1 and a line "fault: ..." naming the fault.
"""
import argparse
import hashlib
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from tool_input import InputError, Parser, finish_output, output_failed, read_regular  # noqa: E402,E501

IMAGE_LIMIT = 2 << 30  # the largest disk

DEV = 512
NONE = 0xFFFFFFFF


class Fault(Exception):
    pass


def be32(b, o):
    return struct.unpack_from(">I", b, o)[0]


def be64(b, o):
    return struct.unpack_from(">Q", b, o)[0]


class Disk:
    def __init__(self, data, dev_block=DEV):
        self.data = data
        self.dev = dev_block

    def dev_read(self, block, count):
        start = block * self.dev
        end = start + count * self.dev
        if end > len(self.data):
            raise Fault("read past the end of the disk (device block %d)" % block)
        return self.data[start:end]


def check(image, quiet=False):
    disk = Disk(image)
    if len(image) < 2048:
        raise Fault("disk shorter than one block")
    h = image[:0x80]
    magic = h[:16].rstrip(b"\0")
    if magic == b"trfs_v1_le":
        raise Fault("header: little-endian disk (bad endian)")
    if magic != b"trfs_v1_be":
        raise Fault("header: bad magic %r" % magic)
    sizes = tuple(h[0x10:0x17])
    if sizes != (1, 8, 8, 4, 0x40, 0x40, 0x40):
        raise Fault("header: bad size bytes %r" % (sizes,))
    if be32(h, 0x18) != 1 or be32(h, 0x1C) != 0x80 or be32(h, 0x24) != 0:
        raise Fault("header: bad fixed words")
    if be32(h, 0x20) != 1:
        raise Fault("header: bad fsVersion")
    bs = be32(h, 0x28)
    if bs < 0x100 or bs & (bs - 1):
        raise Fault("header: bad blockSize %d" % bs)
    per = be32(h, 0x2C)
    if per * DEV != bs:
        raise Fault("header: device blocks per block %d do not match" % per)
    nvol = be32(h, 0x30)
    if nvol < 1 or nvol > 3:
        raise Fault("header: volume count %d" % nvol)
    area = (be32(h, 0x44), be32(h, 0x48))
    total = len(image) // bs
    if not area[0] < area[1] <= total:
        raise Fault("header: volume area %r outside the disk of %d blocks" % (area, total))
    loc = lambda o: (be32(h, o), be32(h, o + 8))
    vt_loc, a_loc, b_loc = loc(0x5C), loc(0x68), loc(0x74)
    if not 1 <= vt_loc[1] <= per or a_loc[1] != 1 or b_loc[1] != 1:
        raise Fault("header: bad locations")
    entries_per_map = bs // 8
    inline_cap = bs - 0x50
    direct = (bs - 0x4C) // 4
    per_ind = bs // 4

    def block(n):
        return disk.dev_read(n * per, per)

    vt = disk.dev_read(*vt_loc)
    if be32(vt, 4) != nvol or be32(vt, 8) != 0x40:
        raise Fault("volume table: count or entry size")
    vols = []
    prev_end = area[0]
    for v in range(nvol):
        e = vt[0x20 + 0x40 * v:0x60 + 0x40 * v]
        name = e[:32].split(b"\0")[0].decode("latin-1")
        first, end, largest, fspare, freg, nspare = struct.unpack_from(">6I", e, 0x20)
        root_id = struct.unpack_from(">II", e, 0x38)
        if not (first < end and first >= prev_end and end <= area[1]):
            raise Fault("volume %s: blocks %d-%d outside the area or overlapping" % (name, first, end))
        prev_end = end
        vols.append(dict(name=name, first=first, end=end, largest=largest, fspare=fspare,
                         freg=freg, nspare=nspare, root=root_id))

    def slot(loc_):
        s = disk.dev_read(*loc_)
        if be32(s, 0) != 0 or be32(s, 4) != nvol or be32(s, 8) != 0x10:
            raise Fault("root slot at device block %d: bad record" % loc_[0])
        return be32(s, 12), [struct.unpack_from(">4I", s, 0x20 + 16 * v) for v in range(nvol)]

    seq_a, roots_a = slot(a_loc)
    seq_b, roots_b = slot(b_loc)
    use_b = ((seq_b - seq_a) & 0xFFFFFFFF) not in (0,) and ((seq_b - seq_a) & 0xFFFFFFFF) < 0x80000000
    seq, roots = (seq_b, roots_b) if use_b else (seq_a, roots_a)
    if (seq & 1) != (1 if use_b else 0):
        raise Fault("root slots: sequence %d in the wrong slot" % seq)

    out = []
    for v, vol in enumerate(vols):
        out += check_volume(block, vol, roots[v], bs, entries_per_map, inline_cap, direct, per_ind)
    if not quiet:
        print("sequence %d (slot %s)" % (seq, "B" if use_b else "A"))
        for line in out:
            print(line)
    return out


def check_volume(block, vol, root, bs, E, inline_cap, direct, per_ind):
    name = vol["name"]
    levels, item_count, top, free_items = root
    first, end = vol["first"], vol["end"]
    where = "volume %s: " % name
    if not 1 <= levels <= 3:
        raise Fault(where + "map levels %d" % levels)
    if item_count > E ** levels:
        raise Fault(where + "item count beyond the map")
    owner = {}

    def own(b, what):
        if not first <= b < end:
            raise Fault(where + "%s names block %d outside the volume" % (what, b))
        if b in owner:
            raise Fault(where + "block %d owned twice (%s and %s)" % (b, owner[b], what))
        owner[b] = what

    items = {}  # number -> (block, tag, generation)

    def walk(b, level, base):
        own(b, "map block")
        data = block(b)
        ended = False
        seen = set()
        free_sum = 0
        span = E ** (levels - level - 1)
        for i in range(E):
            child, word = struct.unpack_from(">II", data, 8 * i)
            if child == NONE:
                ended = True
                continue
            if ended:
                raise Fault(where + "map block %d: used entry %d after an empty one" % (b, i))
            if child == b:
                raise Fault(where + "map block %d: entry names the block itself" % b)
            if child in seen:
                raise Fault(where + "map block %d: two entries name block %d" % (b, child))
            seen.add(child)
            n = base + i * span
            if level + 1 < levels:
                below = walk(child, level + 1, n)
                if below != word:
                    raise Fault(where + "map block %d entry %d: free count %d, %d below" % (b, i, word, below))
                free_sum += below
            else:
                tag = (word >> 1) & 0x3F
                is_free = word & 1
                if tag >= 8:
                    raise Fault(where + "item %d: tag %d" % (n, tag))
                if is_free != (tag == 0):
                    raise Fault(where + "item %d: free flag does not match tag %d" % (n, tag))
                if n >= item_count:
                    raise Fault(where + "item %d at or past the item count" % n)
                own(child, "item %d" % n)
                if (tag == 1) != (n < vol["freg"]):
                    raise Fault(where + "item %d: spare tag outside the spare range" % n)
                items[n] = (child, tag, word >> 8)
                free_sum += is_free
        return free_sum

    free = walk(top, 0, 0)
    if free != free_items:
        raise Fault(where + "root free count %d, map has %d" % (free_items, free))
    if len(items) != item_count:
        raise Fault(where + "map holds %d items, root says %d" % (len(items), item_count))
    for b in range(first, end):
        if b not in owner:
            raise Fault(where + "block %d owned by no map entry" % b)

    spares = [items[i][0] for i in range(min(vol["nspare"], 256))]
    if len(set(spares)) != len(spares):
        raise Fault(where + "spare table lists a block twice")

    def header(n):
        b, tag, gen = items[n]
        if tag != 2:
            raise Fault(where + "item %d is not an item header (tag %d)" % (n, tag))
        return block(b), gen

    referenced = {}

    def file_blocks(n, h, size):
        """Data item numbers of a file, in order, with its pointer blocks checked."""
        blocks = 0 if size <= inline_cap else (size + bs - 1) // bs
        out = []

        def ref(m, tag, what):
            if m not in items or items[m][1] != tag:
                raise Fault(where + "item %d: %s names item %d of another kind" % (n, what, m))
            if m in referenced:
                raise Fault(where + "item %d referenced twice (items %d and %d)" % (m, referenced[m], n))
            referenced[m] = n

        def ptr_block(m, depth, want):
            ref(m, 3 + depth, "pointer")
            data = block(items[m][0])
            ended = False
            for i in range(per_ind):
                p = be32(data, 4 * i)
                if p == NONE:
                    ended = True
                    continue
                if ended:
                    raise Fault(where + "pointer block %d: used pointer after an empty one" % m)
                if p < vol["freg"]:
                    raise Fault(where + "pointer block %d: pointer into the spare range" % m)
                if depth == 1:
                    ref(p, 3, "data pointer")
                    want.append(p)
                else:
                    ptr_block(p, depth - 1, want)

        if blocks == 0:
            return out
        ended = False
        for i in range(direct):
            p = be32(h, 0x4C + 4 * i)
            if p == NONE:
                ended = True
                continue
            if ended or i >= blocks:
                raise Fault(where + "item %d: bad direct pointer %d" % (n, i))
            ref(p, 3, "direct pointer")
            out.append(p)
        for depth, off in ((1, 0x48), (2, 0x44), (3, 0x40)):
            p = be32(h, off)
            if p != NONE:
                ptr_block(p, depth, out)
        if len(out) != blocks:
            raise Fault(where + "item %d: %d data blocks for %d bytes" % (n, len(out), size))
        return out

    def content(n, h, size):
        if size <= inline_cap:
            return h[0x50:0x50 + size]
        data = b"".join(block(items[m][0]) for m in file_blocks(n, h, size))
        return data[:size]

    tree = []
    visited = set()

    def visit(n, gen_expected, path, parent):
        h, gen = header(n)
        own_n, own_word = struct.unpack_from(">II", h, 4)
        par_n, par_word = struct.unpack_from(">II", h, 0x0C)
        if own_n != n or (own_word >> 1) & 0x3F != 2 or own_word >> 8 != gen:
            raise Fault(where + "item %d: header names item %d" % (n, own_n))
        if gen_expected is not None and gen_expected != gen:
            raise Fault(where + "item %d: directory entry of another generation" % n)
        if par_n != parent or (par_word >> 1) & 0x3F != 2:
            raise Fault(where + "item %d: parent %d, listed under %d" % (n, par_n, parent))
        typ = h[1]
        size, res, limit = be64(h, 0x18), be64(h, 0x20), be64(h, 0x28)
        if typ not in (1, 2):
            raise Fault(where + "item %d: type %d" % (n, typ))
        if size > limit or res > limit:
            raise Fault(where + "item %d: size beyond its limit" % n)
        if n in visited:
            raise Fault(where + "item %d listed twice" % n)
        visited.add(n)
        data = content(n, h, size)
        if typ == 1:
            tree.append("%s  file %d  %s" % (path or "/", size, hashlib.sha256(data).hexdigest()[:16]))
            return typ
        if size < 0x40 or size % 0x40:
            raise Fault(where + "directory %d: size %d is not whole records" % (n, size))
        count = be32(data, 0)
        if 0x40 + 0x40 * count != size:
            raise Fault(where + "directory %d: count %d for %d bytes" % (n, count, size))
        tree.append("%s  dir %d entries" % (path or "/", count))
        names = set()
        for i in range(count):
            r = data[0x40 + 0x40 * i:0x80 + 0x40 * i]
            item, word, etype = struct.unpack_from(">III", r, 0)
            raw = r[32:64]
            if 0 not in raw:
                raise Fault(where + "directory %d entry %d: name without its NUL" % (n, i))
            nm = raw.split(b"\0")[0]
            if not nm or len(nm) > 31 or any(raw[len(nm):]):
                raise Fault(where + "directory %d entry %d: bad name" % (n, i))
            if nm in names:
                raise Fault(where + "directory %d: name %r twice" % (n, nm))
            names.add(nm)
            if item not in items or items[item][1] != 2:
                raise Fault(where + "directory %d entry %r names no item header" % (n, nm))
            got = visit(item, word >> 8, path + "/" + nm.decode("latin-1"), n)
            if got != etype:
                raise Fault(where + "directory %d entry %r: type %d, item type %d" % (n, nm, etype, got))
        return typ

    rn, rw = vol["root"]
    if rn not in items:
        raise Fault(where + "root directory item %d missing" % rn)
    visit(rn, rw >> 8, "", rn)
    orphans = [n for n, (_, tag, _) in items.items() if tag == 2 and n not in visited]
    lines = ["volume %s" % name] + ["  " + t for t in tree]
    for n in orphans:
        # An item emptied after its name went and not yet freed: space only, no damage.
        h, _ = header(n)
        file_blocks(n, h, be64(h, 0x18))
        lines.append("  (unlisted item %d)" % n)
    for n, (_, tag, _) in items.items():
        if tag >= 3 and n not in referenced:
            raise Fault(where + "item %d (tag %d) belongs to no file" % (n, tag))
    return lines


def main():
    ap = Parser(description=__doc__.splitlines()[0])
    ap.add_argument("image", help="raw disk file (512-byte device blocks), a regular file of at "
                    "most 2 GiB")
    ap.add_argument("--quiet", action="store_true", help="print only a fault")
    args = ap.parse_args()
    try:
        data = read_regular(args.image, IMAGE_LIMIT)
    except InputError as e:
        print("trfs_fsck: %s: %s" % (args.image, e), file=sys.stderr)
        return 1
    try:
        check(data, args.quiet)
    except OSError as e:
        return output_failed("trfs_fsck", e)
    except Fault as e:
        print("fault: %s" % e)
        return finish_output("trfs_fsck") or 1
    except (struct.error, ValueError, IndexError, KeyError, OverflowError) as e:
        # Damage the checks above do not name: still a fault of the image, in one line.
        print("fault: %s" % (e or type(e).__name__))
        return finish_output("trfs_fsck") or 1
    return finish_output("trfs_fsck")


if __name__ == "__main__":
    sys.exit(main())
