#!/usr/bin/env python3
"""Writes the damaged forms of a relocatable module the loader must refuse: its ELF header's
e_machine set to 40, and the file cut short inside its section-header table."""
import struct
import sys


def main():
    if len(sys.argv) != 4:
        sys.exit("usage: damage_module.py MODULE.elf MACHINE40.elf CUT.elf")
    data = bytearray(open(sys.argv[1], "rb").read())
    machine = bytearray(data)
    machine[18:20] = struct.pack("<H", 40)
    open(sys.argv[2], "wb").write(machine)
    table = struct.unpack_from("<I", data, 32)[0]
    open(sys.argv[3], "wb").write(data[:table + 20])


if __name__ == "__main__":
    main()
