#!/usr/bin/env python3
"""Writes a binary patch that turns file A into file B, in the loader's patch format.

The header holds both checksums (rotate left by 7, add each byte) and both lengths; the
commands follow: a move of A's common tail when the lengths differ (which also makes B's length
the current one), then copy commands for runs of changed bytes and set commands for single
changed bytes, each command's first group absolute and the groups after it relative where the
offsets and lengths allow.  --fault writes one of the damaged patches the loader must refuse.
"""
import argparse
import struct
import sys

FAULTS = ["wrong-initial", "wrong-final", "truncated", "opcode-zero", "offset-above",
          "old-length-above"]


def checksum(data):
    s = 0
    for b in data:
        s = (((s << 7) | (s >> 25)) & 0xFFFFFFFF) + b
        s &= 0xFFFFFFFF
    return s


def runs(a, b, start, end):
    """Runs [first, last) of offsets in [start, end) where a and b differ."""
    out, i = [], start
    while i < end:
        if i < len(a) and a[i] == b[i]:
            i += 1
            continue
        j = i
        while j < end and not (j < len(a) and a[j] == b[j]):
            j += 1
        out.append((i, j))
        i = j
    return out


def split_commands(blocks, opcode):
    """Blocks (offset, length) as commands: each a first, absolute group of one block, then
    relative groups (base, blocks) while every offset step and copy length fits a byte."""
    commands = []
    for off, length in blocks:
        prev = commands[-1]["last"] if commands else None
        fits = prev is not None and 0 < off - prev < 256 and (opcode == 2 or length < 256)
        if not fits:
            commands.append({"absolute": [(off, length)], "relative": [], "last": off})
            continue
        c = commands[-1]
        # Alternate between growing the last relative group and starting one, so that both
        # shapes of relative group (one block, several) appear.
        if c["relative"] and len(c["relative"][-1][1]) < 2:
            c["relative"][-1][1].append((off, length))
        else:
            c["relative"].append((prev, [(off, length)]))
        c["last"] = off
    return commands


def encode_command(opcode, blocks, b):
    """Copy (1) or set (2) commands over blocks."""
    out = bytearray()
    for c in split_commands(blocks, opcode):
        out += struct.pack(">BH", opcode, 1 + len(c["relative"]))
        out += struct.pack(">H", len(c["absolute"]))
        for off, length in c["absolute"]:
            out += struct.pack(">I", off)
            if opcode == 1:
                out += struct.pack(">I", length) + bytes(b[off:off + length])
            else:
                out += bytes([b[off]])
        for base, group in c["relative"]:
            out += struct.pack(">HI", len(group), base)
            prev = base
            for off, length in group:
                out.append(off - prev)
                if opcode == 1:
                    out.append(length)
                    out += bytes(b[off:off + length])
                else:
                    out.append(b[off])
                prev = off
    return bytes(out)


def make_patch(a, b):
    a, b = bytearray(a), bytearray(b)
    body = bytearray()
    image = bytearray(a)
    if len(a) != len(b):
        # The common tail of A moves to B's end; B's length is the current one after it.
        tail = 0
        while (tail < min(len(a), len(b)) and a[len(a) - 1 - tail] == b[len(b) - 1 - tail]):
            tail += 1
        frm, delta = len(a) - tail, len(b) - len(a)
        body += struct.pack(">BH", 3, 1 if tail else 0)
        if tail:
            body += struct.pack(">IIi", frm, tail, delta)
        moved = bytearray(max(len(a), len(b)))
        moved[:len(a)] = a
        moved[frm + delta:frm + delta + tail] = a[frm:frm + tail]
        image = moved[:len(b)]
    changed = runs(image, b, 0, len(b))
    singles = [(o, 1) for o, e in changed if e - o == 1]
    longer = [(o, e - o) for o, e in changed if e - o > 1]
    if longer:
        body += encode_command(1, longer, b)
    if singles:
        body += encode_command(2, singles, b)
    header = struct.pack(">IIII", checksum(a), checksum(b), len(a), len(b))
    return header + bytes(body)


def fault(patch, a, kind, region):
    p = bytearray(patch)
    if kind == "wrong-initial":
        p[0:4] = struct.pack(">I", (struct.unpack(">I", p[0:4])[0] + 1) & 0xFFFFFFFF)
    elif kind == "wrong-final":
        p[4:8] = struct.pack(">I", (struct.unpack(">I", p[4:8])[0] + 1) & 0xFFFFFFFF)
    elif kind == "truncated":
        p = p[:max(16, len(p) - 3)]
    elif kind == "opcode-zero":
        p = p[:16] + b"\0" + p[16:]
    elif kind == "offset-above":
        p = p[:16] + struct.pack(">BHHII", 1, 1, 1, len(a) + 1, 0) + p[16:]
    elif kind == "old-length-above":
        p[8:12] = struct.pack(">I", region + 1)
    return bytes(p)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("old", help="file A, the image in the download region")
    ap.add_argument("new", help="file B, the image the patch makes")
    ap.add_argument("output", help="the patch")
    ap.add_argument("--fault", choices=FAULTS, help="write this damaged form instead")
    ap.add_argument("--region", type=int, default=24 << 20,
                    help="the download region's size (for old-length-above)")
    args = ap.parse_args()
    try:
        a = open(args.old, "rb").read()
        b = open(args.new, "rb").read()
    except OSError as e:
        sys.exit("make_patch.py: %s" % e)
    patch = make_patch(a, b)
    if args.fault:
        patch = fault(patch, a, args.fault, args.region)
    try:
        with open(args.output, "wb") as f:
            f.write(patch)
    except OSError as e:
        sys.exit("make_patch.py: %s" % e)


if __name__ == "__main__":
    main()
