#!/usr/bin/env python3
"""An independent packer for firmware packages, and the table of damaged packages.

Written from the format's description, not from the firmware's code:

  chunk        4-character id, 32-bit big-endian length, the data, one pad byte after odd data
  group chunk  "FORM", "LIST", "CAT ", "PROP": a 4-character type, then chunks
  package      FORM "PPKG": "SINI" (system.ini), "CRC " (CRC-32 of the SINI data), an optional
               "PKRN" (kernel) and "PFIL" (file) groups of "NAME", "DATA" and "CRC " chunks

Every CRC is CRC-32/MPEG-2 (polynomial 0x04C11DB7, start 0xFFFFFFFF, no final inversion), taken
from crcmod.  Layout of a packed directory: SINI, its CRC, the kernel file (if any) as PKRN,
then every other regular file as PFIL, in byte order of the paths relative to the directory.

  ppkg_pack.py pack [--kernel NAME] -o PACKAGE SYSTEM_INI DIRECTORY
  ppkg_pack.py fixtures OUTDIR          writes every fixture of the table
  ppkg_pack.py list                     names of the fixtures
  ppkg_pack.py check --checker PKGCHECK --dir OUTDIR --case NAME
"""
import argparse
import os
import re
import struct
import subprocess
import sys

import crcmod.predefined

crc32 = crcmod.predefined.mkCrcFun("crc-32-mpeg")


def be32(value):
    return struct.pack(">I", value & 0xFFFFFFFF)


def chunk(cid, data, length=None, pad=True):
    assert len(cid) == 4
    out = cid + be32(len(data) if length is None else length) + data
    if pad and len(data) % 2:
        out += b"\0"
    return out


def group(gid, gtype, body, length=None):
    return chunk(gid, gtype + body, length)


def crc_chunk(data, value=None):
    return chunk(b"CRC ", be32(crc32(data) if value is None else value))


def file_group(gid, name, data):
    return chunk(gid, chunk(b"NAME", name) + chunk(b"DATA", data) + crc_chunk(data))


def package(ini, files, kernel=None):
    """files: (name, data) pairs in their order; kernel: (name, data) or None."""
    body = chunk(b"SINI", ini) + crc_chunk(ini)
    if kernel is not None:
        body += file_group(b"PKRN", *kernel)
    for name, data in files:
        body += file_group(b"PFIL", name, data)
    return group(b"FORM", b"PPKG", body)


def pack_directory(ini_path, directory, kernel=None):
    with open(ini_path, "rb") as f:
        ini = f.read()
    found = []
    for root, dirs, names in os.walk(directory):
        for n in names:
            path = os.path.join(root, n)
            if os.path.samefile(path, ini_path):
                continue
            rel = os.path.relpath(path, directory).replace(os.sep, "/")
            found.append((os.fsencode(rel), path))
    found.sort()
    files, kernel_entry = [], None
    for name, path in found:
        with open(path, "rb") as f:
            data = f.read()
        if kernel is not None and name == os.fsencode(kernel):
            kernel_entry = (name, data)
        else:
            files.append((name, data))
    if kernel is not None and kernel_entry is None:
        raise SystemExit(f"ppkg_pack: kernel {kernel} not found")
    return package(ini, files, kernel_entry)


# ---- the fixtures ----

INI = b"[System]\ndelayload = 3\n\n[Modules/core.krn]\nfunction = Core\n"
A = (b"sys/a.bin", bytes(range(256)) * 20 + b"tail")  # several 4096-byte blocks, odd length
B = (b"sys/fpga/main/K7LM.bin", b"bits")


def good():
    body = (chunk(b"SINI", INI) + crc_chunk(INI) + file_group(b"PKRN", b"sys/kernel.bin", b"KERNEL!")
            + file_group(b"PFIL", *A) + chunk(b"JUNK", b"x")
            + group(b"FORM", b"PFIL", chunk(b"NAME", B[0]) + chunk(b"DATA", B[1]) + crc_chunk(B[1])))
    return group(b"FORM", b"PPKG", body)


def with_body(*parts):
    return group(b"FORM", b"PPKG", b"".join(parts))


SINI = chunk(b"SINI", INI) + crc_chunk(INI)


def hexcrc(data):
    return f"{crc32(data):08x}"


def odd_name_unpadded():
    # The NAME chunk's pad byte is missing: the next header is read one byte early.
    inner = chunk(b"NAME", b"sys/odd", pad=False) + chunk(b"DATA", b"data") + crc_chunk(b"data")
    return with_body(SINI, chunk(b"PFIL", inner))


def odd_last_chunk():
    body = b"PPKG" + SINI + chunk(b"JUNK", b"x", pad=False)
    return b"FORM" + be32(len(body)) + body


# Offsets of the damage: the FORM header and type take 12 bytes, then SINI and its CRC.
AFTER_SINI = 12 + len(SINI)
NAME_A = chunk(b"NAME", A[0])
ODD_NAME_AT = AFTER_SINI + 8  # the NAME chunk inside the PFIL
# A system.ini that names a kernel module, and a package in which one changed byte turned the
# kernel's "PKRN" into an id the reader does not know, so that the reader skips it.
INI_KRN = INI + b"\n[kernel/main.krn]\ntype = krn\n"
SINI_KRN = chunk(b"SINI", INI_KRN) + crc_chunk(INI_KRN)


def kernel_id_changed(sini):
    return with_body(sini, file_group(b"PKRO", b"kernel/main.krn", b"KERNEL!"), file_group(b"PFIL", *B))


def at(cid, offset):
    """The verdict's tail naming where the damage was found."""
    return rf" in chunk {cid} at offset {offset}"


# name: (bytes, exit status, verdict, texts in order, walk expectation or None); a walk
# expectation is (exit status, verdict[, texts in order]) for the checker's --walk.
FIXTURES = {
    "good": (good(), 0, r'ok \(package CRC-32 [0-9a-f]{8}\); skipped "JUNK" in "PPKG" at offset \d+$',
             ["File sys/kernel.bin verified.", "File sys/a.bin verified.",
              "Skipping unknown chunk JUNK", "File sys/fpga/main/K7LM.bin verified."], None),
    "bad_file_crc": (with_body(SINI, chunk(b"PFIL", chunk(b"NAME", A[0]) + chunk(b"DATA", A[1])
                                           + crc_chunk(b"", 0x12345678))),
                     1, r"refused: 1 bad file$",
                     [f"ERROR: File sys/a.bin checksum verify failed (12345678!={hexcrc(A[1])})."], None),
    "bad_ini_crc": (with_body(chunk(b"SINI", INI), crc_chunk(b"", 0xDEADBEEF), file_group(b"PFIL", *B)),
                    1, r"reader code -9 .*" + at('"CRC "', 12 + len(chunk(b"SINI", INI))) + "$",
                    [f"ERROR: INI checksum verify failed ({hexcrc(INI)}!=deadbeef)."],
                    (1, r"reader code -9 .*" + at('"CRC "', 12 + len(chunk(b"SINI", INI))) + "$",
                     [f"ERROR: INI checksum verify failed ({hexcrc(INI)}!=deadbeef)."])),
    "truncated_package": (good()[: len(good()) * 3 // 5], 1, r"reader code -9 .*" + at('"FORM"', 0) + "$",
                          [], None),
    "truncated_chunk": (with_body(SINI, chunk(b"PFIL", chunk(b"NAME", A[0]) + b"DATA" + be32(100000)
                                              + A[1][:50])),
                        1, r"reader code -9 .*" + at('"DATA"', AFTER_SINI + 8 + len(NAME_A)) + "$",
                        ["Error reading file (id=5046494c)."], None),
    # The next header is read one byte early: its id is "ATA" and the first byte of the length.
    "odd_name_unpadded": (odd_name_unpadded(), 1, r"reader code -9 .*" + at("0x41544100", ODD_NAME_AT + 16) + "$",
                          ["Error reading file (id=5046494c)."], None),
    "odd_last_chunk": (odd_last_chunk(), 1,
                       r"reader code -9 .*" + at('"JUNK"', AFTER_SINI) + rf'; skipped "JUNK" in "PPKG" at offset {AFTER_SINI}$',
                       ["Skipping unknown chunk JUNK"], None),
    "data_before_name": (with_body(SINI, chunk(b"PFIL", chunk(b"DATA", b"d") + chunk(b"NAME", b"f")
                                               + crc_chunk(b"d"))),
                         1, r"reader code -9 .*" + at('"DATA"', AFTER_SINI + 8) + "$",
                         ["Error reading file (id=5046494c)."], None),
    "dotdot_name": (with_body(SINI, file_group(b"PFIL", b"../../sys/system.ini", b"x")), 1,
                    r"refused: 1 bad file$", ["ERROR: File ../../sys/system.ini has an unsafe name."],
                    (1, r"refused: 1 bad file$")),
    "absolute_name": (with_body(SINI, file_group(b"PFIL", b"/f/sys/system.ini", b"x")), 1,
                      r"refused: 1 bad file$", ["ERROR: File /f/sys/system.ini has an unsafe name."],
                      None),
    "empty_name": (with_body(SINI, file_group(b"PFIL", b"", b"x"), file_group(b"PFIL", *B)), 1,
                   r"refused: 1 bad file$", ["ERROR: File  has an unsafe name.", "File sys/fpga/main/K7LM.bin verified."],
                   (1, r"refused: 1 bad file$", ["ERROR: File  has an unsafe name."])),
    "kernel_id_changed": (kernel_id_changed(SINI_KRN), 1,
                          r"refused: the system\.ini names the kernel kernel/main\.krn but the package carries no "
                          rf'kernel; skipped "PKRO" in "PPKG" at offset {12 + len(SINI_KRN)}$',
                          ["Skipping unknown chunk PKRO"],
                          (1, r"refused: the system\.ini names the kernel kernel/main\.krn .*"
                              rf'skipped "PKRO" in "PPKG" at offset {12 + len(SINI_KRN)}$')),
    "kernel_id_changed_no_kernel_named": (kernel_id_changed(SINI), 0,
                                          r'ok \(package CRC-32 [0-9a-f]{8}\); skipped "PKRO" in "PPKG" at '
                                          rf"offset {AFTER_SINI}$", ["Skipping unknown chunk PKRO"],
                                          (0, rf'ok .*; skipped "PKRO" in "PPKG" at offset {AFTER_SINI}$')),
    "not_ppkg": (group(b"FORM", b"XPKG", SINI), 1, r"reader code -4 .*" + at('"FORM"', 0) + "$",
                 ["File is not a Probe Package."],
                 (1, r"refused: reader result 0 after 1 error text$",
                  ["File is not a Probe Package."])),
    "not_iff": (b"#!/bin/sh\necho this is no package\n", 1, r"reader code -4 .*" + at('"#!/b"', 0) + "$",
                ["File is not a Probe Package."], (1, r"refused: reader result 0 after 1 error text$")),
    "missing_ini_crc": (with_body(chunk(b"SINI", INI), file_group(b"PFIL", *B)), 1,
                        r"reader code -9 .*" + at('"SINI"', 12) + "$",
                        ["File sys/fpga/main/K7LM.bin verified.", "ERROR: INI checksum missing."],
                        (0, r"ok ", ["File sys/fpga/main/K7LM.bin verified.", "WARNING: INI checksum missing."])),
    "missing_file_crc": (with_body(SINI, chunk(b"PFIL", chunk(b"NAME", B[0]) + chunk(b"DATA", B[1]))),
                         1, r"refused: 1 bad file$", ["ERROR: File sys/fpga/main/K7LM.bin has no checksum."],
                         (1, r"refused: 1 bad file$", ["WARNING: File sys/fpga/main/K7LM.bin has no checksum.",
                                                       "ERROR: File sys/fpga/main/K7LM.bin checksum verify failed "
                                                       f"(00000000!={hexcrc(B[1])})."])),
    "two_sini": (with_body(SINI, SINI), 1, r"reader code -9 .*" + at('"SINI"', AFTER_SINI) + "$",
                 ["More than one SINI section in package."], None),
    "short_group": (with_body(SINI, b"FORM" + be32(2) + b"PF"), 1, r"reader code -9 .*" + at('"FORM"', AFTER_SINI) + "$",
                    [], None),
    "file_before_sini": (with_body(file_group(b"PFIL", *B), SINI), 1, r"reader code -9 .*" + at('"PFIL"', 12) + "$",
                         ["INI file not found before file data."], None),
}


def write_fixtures(outdir):
    os.makedirs(outdir, exist_ok=True)
    for name, (data, *_rest) in FIXTURES.items():
        with open(os.path.join(outdir, name + ".ppkg"), "wb") as f:
            f.write(data)


def run_checker(checker, path, walk):
    cmd = [checker] + (["--walk"] if walk else []) + [path]
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=60)
    return p.returncode, p.stdout, p.stderr


def check_case(checker, outdir, name):
    _data, status, verdict, texts, walk = FIXTURES[name]
    path = os.path.join(outdir, name + ".ppkg")
    problems = []
    runs = [(False, status, verdict, texts)]
    if walk is not None:
        runs.append((True, walk[0], walk[1], walk[2] if len(walk) > 2 else []))
    for use_walk, want_status, want_verdict, want_texts in runs:
        mode = "--walk" if use_walk else "verify"
        rc, out, err = run_checker(checker, path, use_walk)
        lines = out.splitlines()
        if rc != want_status:
            problems.append(f"{mode}: exit status {rc}, expected {want_status}")
        if not lines or not re.search(want_verdict, lines[-1]):
            problems.append(f"{mode}: verdict line {lines[-1] if lines else '<none>'!r} does not match "
                            f"{want_verdict!r}")
        at = 0
        for t in want_texts:
            try:
                at = lines.index(t, at) + 1
            except ValueError:
                problems.append(f"{mode}: text {t!r} missing (or out of order)")
        if err:
            problems.append(f"{mode}: unexpected error output {err!r}")
        if problems:
            problems.append(f"{mode}: output was:\n{out}")
    return problems


def main():
    ap = argparse.ArgumentParser(description="independent firmware package packer and fixtures")
    sub = ap.add_subparsers(dest="command", required=True)
    p = sub.add_parser("pack")
    p.add_argument("--kernel")
    p.add_argument("-o", "--output", required=True)
    p.add_argument("ini")
    p.add_argument("directory")
    p = sub.add_parser("fixtures")
    p.add_argument("outdir")
    sub.add_parser("list")
    p = sub.add_parser("check")
    p.add_argument("--checker", required=True)
    p.add_argument("--dir", required=True)
    p.add_argument("--case", required=True)
    args = ap.parse_args()

    if args.command == "pack":
        data = pack_directory(args.ini, args.directory, args.kernel)
        with open(args.output, "wb") as f:
            f.write(data)
    elif args.command == "fixtures":
        write_fixtures(args.outdir)
    elif args.command == "list":
        print(";".join(FIXTURES))
    elif args.command == "check":
        problems = check_case(args.checker, args.dir, args.case)
        for line in problems:
            print(line)
        sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
