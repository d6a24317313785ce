#!/usr/bin/env python3
"""Runs a loader scenario whose test kernel prints a relocated module's blocks (address and
words, before the module first runs), then links the module again with the same ld command at
those addresses and checks that each block is byte for byte what the linker makes there
(objcopy -O binary -j, cmp): the read-only sections against the text block, ".data" against
the start of the data block, whose ".bss" must be zero.  The module's own relocations must
hold absolute and PC-relative ones (readelf -r: R_386_32, R_386_PC32).

The command after -- is the scenario's run; @TRANSCRIPT@ in it becomes the file its console
transcript is kept in.  Prints PASS when everything holds, else FAILED with the reason."""
import argparse
import os
import re
import struct
import subprocess
import sys
import tempfile

BLOCK = re.compile(r"^block (text|data) ([0-9a-f]{8}) (\d+)\r?$")
WORDS = re.compile(r"^block (text|data) \+([0-9a-f]{8}):((?: [0-9a-f]{8}){8})\r?$")


def fail(why):
    print("FAILED: " + why)
    sys.exit(1)


def blocks(transcript):
    """{kind: (address, bytes)} from the transcript's block lines."""
    found, words = {}, {}
    for line in transcript.split("\n"):
        m = BLOCK.match(line)
        if m:
            found[m.group(1)] = (int(m.group(2), 16), int(m.group(3)))
            words[m.group(1)] = bytearray()
            continue
        m = WORDS.match(line)
        if m and m.group(1) in words:
            if int(m.group(2), 16) != len(words[m.group(1)]):
                fail("block %s: words out of order at +%s" % (m.group(1), m.group(2)))
            for w in m.group(3).split():
                words[m.group(1)] += struct.pack("<I", int(w, 16))
    return {k: (a, bytes(words[k][:n])) for k, (a, n) in found.items()}


def sections(path):
    """{name: (address, size, type)} of an ELF32 little-endian file."""
    data = open(path, "rb").read()
    shoff, = struct.unpack_from("<I", data, 32)
    count, names = struct.unpack_from("<HH", data, 48)
    headers = [struct.unpack_from("<10I", data, shoff + 40 * i) for i in range(count)]
    table = headers[names]
    out = {}
    for h in headers:
        start = table[4] + h[0]
        name = data[start:data.index(b"\0", start)].decode()
        out[name] = (h[3], h[5], h[1])
    return out


def main():
    p = argparse.ArgumentParser(description=__doc__)
    for tool in ("ld", "objcopy", "readelf"):
        p.add_argument("--" + tool, required=True)
    p.add_argument("--script", required=True, help="the module's link script")
    p.add_argument("--kernel", required=True, help="the kernel ELF the module links against")
    p.add_argument("--module", required=True, help="the module as the build linked it")
    p.add_argument("--object", action="append", required=True, help="the module's inputs, in order")
    p.add_argument("command", nargs=argparse.REMAINDER)
    a = p.parse_args()
    command = a.command[1:] if a.command[:1] == ["--"] else a.command
    with tempfile.TemporaryDirectory(prefix="module-blocks-") as top:
        transcript_path = os.path.join(top, "transcript")
        run = subprocess.run([c.replace("@TRANSCRIPT@", transcript_path) for c in command],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        sys.stdout.write(run.stdout)
        if run.returncode != 0 or "\nPASS\n" not in "\n" + run.stdout:
            fail("the scenario did not pass")
        got = blocks(open(transcript_path, errors="replace").read())
        if "text" not in got or "data" not in got:
            fail("the transcript has no text and data blocks")
        relinked = os.path.join(top, "relinked.elf")
        subprocess.run([a.ld, "-m", "elf_i386", "-q", "-z", "noexecstack", "-T", a.script,
                        "--defsym", "TEXT_BASE=%#x" % got["text"][0],
                        "--defsym", "DATA_BASE=%#x" % got["data"][0]] + a.object +
                       ["-R", a.kernel, "-o", relinked], check=True)
        layout = sections(relinked)
        for kind, picks in (("text", [".text", ".rodata"]), ("data", [".data"])):
            linked = os.path.join(top, kind + ".linked")
            dumped = os.path.join(top, kind + ".dumped")
            args = [a.objcopy, "-O", "binary"]
            for s in picks:
                args += ["-j", s]
            subprocess.run(args + [relinked, linked], check=True)
            size = os.path.getsize(linked)
            address, block = got[kind]
            if size > len(block):
                fail("%s block of %d bytes, the linker's %d" % (kind, len(block), size))
            open(dumped, "wb").write(block[:size])
            if subprocess.run(["cmp", linked, dumped]).returncode != 0:
                fail("%s block at %#x differs from the linker's output there" % (kind, address))
            print("module %s block at %#x: %d bytes as linked" % (kind, address, size))
        bss = layout.get(".bss")
        if bss and bss[1]:
            at = bss[0] - got["data"][0]
            if got["data"][1][at:at + bss[1]] != bytes(bss[1]):
                fail(".bss is not zero in the data block")
        relocations = subprocess.run([a.readelf, "-rW", a.module], stdout=subprocess.PIPE,
                                     text=True, check=True).stdout
        for kind in ("R_386_32", "R_386_PC32"):
            if not re.search(r"\s%s\s" % kind, relocations):
                fail("the module has no %s relocation" % kind)
        print("PASS")


if __name__ == "__main__":
    main()
