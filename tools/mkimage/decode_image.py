#!/usr/bin/env python3
"""Decodes the boot table of a system image, independently of mkimage.

Reads the i386 ELF, finds its ".boottable" section and lists the table's header,
AddressSpaces, segments, objects, tasks and shared libraries, then the image's loadable
segments, in the same listing as `mkimage --verify`.  Every record and string must lie in the
section; the first one that does not is reported on one line and the exit status is 1.
"""
import argparse
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from tool_input import InputError, Parser, finish_output, output_failed, read_regular  # noqa: E402,E501

IMAGE_LIMIT = 1 << 30  # what mkimage reads

HEADER = 0x38
SPACE = 32
SEGMENT = 32
OBJECT = 32
TASK = 64
LIBRARY = 20
CLOCK, DEVICE = 7, 8


class Bad(Exception):
    pass


def elf_parts(data):
    if data[:4] != b"\x7fELF" or data[4] != 1 or data[5] != 1:
        raise Bad("not a 32-bit little-endian ELF file")
    (e_type, e_machine, _v, _entry, phoff, shoff, _flags, _ehsize, phentsize, phnum,
     shentsize, shnum, shstrndx) = struct.unpack_from("<HHIIIIIHHHHHH", data, 16)
    if e_machine != 3:
        raise Bad("not an i386 image")
    loads = []
    for i in range(phnum):
        at = phoff + i * phentsize
        if at + 32 > len(data):
            raise Bad("bad program header table")
        p_type, p_offset, p_vaddr, p_paddr, p_filesz, p_memsz, _f, _a = struct.unpack_from(
            "<8I", data, at)
        if p_type == 1 and p_memsz:
            loads.append((p_paddr, p_memsz, p_filesz))
    sections = []
    if shnum:
        if shoff + shnum * 40 > len(data) or shstrndx >= shnum:
            raise Bad("bad section header table")
        raw = [struct.unpack_from("<10I", data, shoff + i * 40) for i in range(shnum)]
        names_off, names_size = raw[shstrndx][4], raw[shstrndx][5]
        for s in raw:
            name_at = names_off + s[0]
            end = data.index(b"\0", name_at)
            if end >= names_off + names_size:
                raise Bad("bad section name")
            sections.append((data[name_at:end].decode("ascii", "replace"),) + s[1:])
    return loads, sections


class Table:
    def __init__(self, blob, base):
        self.blob, self.base = blob, base

    def word(self, at):
        return struct.unpack_from(">I", self.blob, at)[0]

    def half(self, at):
        return struct.unpack_from(">H", self.blob, at)[0]

    def records(self, pointer, count, size, what):
        if count == 0:
            return 0
        if pointer < self.base or pointer - self.base + count * size > len(self.blob):
            raise Bad("%s at 0x%08x (%d records) does not lie in the section" %
                      (what, pointer, count))
        return pointer - self.base

    def text(self, pointer, what):
        if pointer < self.base or pointer - self.base >= len(self.blob):
            raise Bad("%s 0x%08x is outside the section" % (what, pointer))
        at = pointer - self.base
        end = self.blob.find(b"\0", at)
        if end < 0:
            raise Bad("%s at 0x%08x does not end in the section" % (what, pointer))
        return '"%s"' % self.blob[at:end].decode("latin-1")


def signed(v):
    return v - (1 << 32) if v & 0x80000000 else v


def listing(t):
    out = []
    if len(t.blob) < HEADER:
        raise Bad("the section is shorter than the table's header")
    w = t.word
    n_spaces, n_tasks, n_libs = w(0x00), w(0x08), w(0x30)
    spaces = t.records(w(0x04), n_spaces, SPACE, "the AddressSpace records")
    tasks = t.records(w(0x0C), n_tasks, TASK, "the task records")
    libs = t.records(w(0x34), n_libs, LIBRARY, "the shared-library records")
    copy = "same" if w(0x24) == w(0x0C) else "0x%08x" % w(0x24)
    out.append("header spaces %d tasks %d libraries %d image 0x%08x 0x%08x prioritybase %d "
               "version %d spare 0x%08x 0x%08x 0x%08x taskscopy %s" %
               (n_spaces, n_tasks, n_libs, w(0x10), w(0x14), signed(w(0x28)), signed(w(0x2C)),
                w(0x18), w(0x1C), w(0x20), copy))
    for i in range(n_spaces):
        r = spaces + i * SPACE
        n_seg, n_obj = w(r + 4), w(r + 0x10)
        out.append("space %d flags %d segments %d table %d objects %d" %
                   (i, w(r), n_seg, w(r + 0x0C), n_obj))
        who = "space %d" % i
        segs = t.records(w(r + 8), n_seg, SEGMENT, who + "'s segment records")
        objs = t.records(w(r + 0x14), n_obj, OBJECT, who + "'s object records")
        for g in range(n_seg):
            s = segs + g * SEGMENT
            out.append("segment %d.%d flags 0x%04x attr 0x%08x address 0x%08x length 0x%08x "
                       "phys %d" % (i, g, t.half(s), w(s + 4), w(s + 8), w(s + 0x0C),
                                    signed(w(s + 0x10))))
        for o in range(n_obj):
            s = objs + o * OBJECT
            kind = w(s)
            a = "0x%08x" % w(s + 4)
            if kind in (CLOCK, DEVICE):
                a = t.text(w(s + 4), "%s object %d's name" % (who, o + 1))
            out.append("object %d.%d kind %d %s 0x%08x 0x%08x" %
                       (i, o + 1, kind, a, w(s + 8), w(s + 0x0C)))
    for i in range(n_tasks):
        r = tasks + i * TASK
        who = "task %d" % i
        name = t.text(w(r + 0x20), who + "'s name")
        exe = t.text(w(r + 0x24), who + "'s executable name") if w(r + 0x24) else "none"
        out.append("%s space %d entry 0x%08x stack %d priority %d weight %d slice %d,%d "
                   "start %d name %s exec %s secondary 0x%08x maxpriority %d maxweight %d "
                   "argument 0x%08x" %
                   (who, w(r), w(r + 4), w(r + 8), w(r + 0x0C), w(r + 0x10), w(r + 0x14),
                    w(r + 0x18), w(r + 0x1C), name, exe, w(r + 0x30), w(r + 0x34),
                    w(r + 0x38), w(r + 0x3C)))
    for i in range(n_libs):
        r = libs + i * LIBRARY
        name = t.text(w(r), "library %d's name" % i)
        out.append("library %d %s version %d phys %d space %d segment %d" %
                   (i, name, w(r + 4), signed(w(r + 8)), w(r + 0x0C), w(r + 0x10)))
    return out


def main():
    ap = Parser(description=__doc__.splitlines()[0])
    ap.add_argument("image", help="system image (i386 ELF), a regular file of at most 1 GiB")
    args = ap.parse_args()
    try:
        data = read_regular(args.image, IMAGE_LIMIT)
        loads, sections = elf_parts(data)
        found = [s for s in sections if s[0] == ".boottable"]
        if not found:
            raise Bad('no ".boottable" section')
        _name, sh_type, sh_flags, sh_addr, sh_offset, sh_size = found[0][:6]
        if sh_type != 1 or not sh_flags & 2:
            raise Bad('".boottable" is not an allocated section with contents')
        blob = data[sh_offset:sh_offset + sh_size]
        if len(blob) != sh_size:
            raise Bad('".boottable" is truncated')
        try:
            lines = listing(Table(blob, sh_addr))
        except Bad as e:
            raise Bad("boot table: %s" % e)
    except (Bad, InputError, OSError, struct.error, ValueError, IndexError, OverflowError) as e:
        print("decode_image: %s: %s" % (args.image, e or type(e).__name__), file=sys.stderr)
        return 1
    try:
        print("section 0x%08x 0x%08x" % (sh_addr, sh_size))
        print("\n".join(lines))
        for paddr, memsz, filesz in sorted(loads):
            print("load 0x%08x 0x%08x 0x%08x" % (paddr, memsz, filesz))
    except OSError as e:
        return output_failed("decode_image", e)
    return finish_output("decode_image")


if __name__ == "__main__":
    sys.exit(main())
