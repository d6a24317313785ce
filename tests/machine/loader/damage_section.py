#!/usr/bin/env python3
"""Writes a copy of an application image whose section at ADDRESS no longer starts with the
ELF magic: the module of a relocatable record that the loader cannot read as an image."""
import struct
import sys


def main():
    if len(sys.argv) != 4:
        sys.exit("usage: damage_section.py IMAGE.elf ADDRESS OUT.elf")
    data = bytearray(open(sys.argv[1], "rb").read())
    address = int(sys.argv[2], 0)
    shoff, = struct.unpack_from("<I", data, 32)
    count, = struct.unpack_from("<H", data, 48)
    for i in range(count):
        _, _, _, addr, offset, size = struct.unpack_from("<6I", data, shoff + 40 * i)
        if addr == address and size:
            data[offset] ^= 0xFF
            open(sys.argv[3], "wb").write(data)
            return
    sys.exit("damage_section.py: no section at %#x" % address)


if __name__ == "__main__":
    main()
