#!/usr/bin/env python3
"""Writes the update program's gzip form, a gzip stream that inflates past the download
region's room (24 MB of zeros and one byte more), and the gzip form cut short (its first half,
so that the stream ends before its end check)."""
import gzip
import sys

program, good, oversized, damaged, size = sys.argv[1:5] + [int(sys.argv[5])]
with open(program, "rb") as f:
    data = gzip.compress(f.read(), 9, mtime=0)
with open(good, "wb") as f:
    f.write(data)
with open(damaged, "wb") as f:
    f.write(data[: len(data) // 2])
with open(oversized, "wb") as f:
    f.write(gzip.compress(bytes(size + 1), 9, mtime=0))
