#!/usr/bin/env python3
"""Writes the update program's gzip form and a gzip stream that inflates past the download
region's room (24 MB of zeros and one byte more)."""
import gzip
import sys

program, good, oversized, size = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
with open(program, "rb") as f:
    data = f.read()
with open(good, "wb") as f:
    f.write(gzip.compress(data, 9, mtime=0))
with open(oversized, "wb") as f:
    f.write(gzip.compress(bytes(size + 1), 9, mtime=0))
