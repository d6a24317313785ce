#!/usr/bin/env python3
"""Writes the firmware's source service pattern (byte i is (i * 131 + (i >> 11)) & 0xff) of
the given length to standard output, 2048-byte block by block (within a block the second term
is one constant, added to every byte through a translation table)."""
import sys

length = int(sys.argv[1])
base = bytes((j * 131) & 0xFF for j in range(2048))
out = sys.stdout.buffer
for k in range((length + 2047) // 2048):
    add = (k * 2048 * 131 + k) & 0xFF
    table = bytes((v + add) & 0xFF for v in range(256))
    block = base.translate(table)
    out.write(block[: min(2048, length - k * 2048)])
