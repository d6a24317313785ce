#!/usr/bin/env python3
"""Checks of the package tools against the independent packer.

  pkgtool_test.py --pkgbuild PATH --pkgcheck PATH --workdir DIR CASE

CASE is one of: matches_packer, cli_errors.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ppkg_pack  # noqa: E402


def run(cmd):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          timeout=60)


def make_tree(root):
    files = {
        "kernel.bin": b"K" * 4097,
        "sys/a.bin": bytes(range(256)) * 33,
        "sys/empty": b"",
        "sys/odd.txt": b"odd",
        "sys/fpga/main/K7LM.bin": b"\x00\x01\x02",
        "Z_upper": b"sorted before lower case",
        "sys/system.ini": b"[System]\nname = inside the tree\n",
    }
    for name, data in files.items():
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    return files


def matches_packer(args, work):
    problems = []
    tree = os.path.join(work, "tree")
    files = make_tree(tree)
    outer_ini = os.path.join(work, "system.ini")
    with open(outer_ini, "wb") as f:
        f.write(b"[System]\ndelayload = 3\n")
    inner_ini = os.path.join(tree, "sys", "system.ini")
    krn_ini = os.path.join(work, "krn.ini")
    with open(krn_ini, "wb") as f:
        f.write(b"[kernel.bin]\ntype = krn\n")
    for ini, kernel in ((outer_ini, "kernel.bin"), (outer_ini, None), (inner_ini, "sys/odd.txt"),
                        (krn_ini, "kernel.bin")):
        ours = os.path.join(work, "built.ppkg")
        cmd = [args.pkgbuild, "-o", ours] + (["--kernel", kernel] if kernel else []) + [ini, tree]
        p = run(cmd)
        if p.returncode != 0:
            problems.append(f"{cmd}: exit {p.returncode}: {p.stderr}")
            continue
        with open(ours, "rb") as f:
            built = f.read()
        expected = ppkg_pack.pack_directory(ini, tree, kernel)
        if built != expected:
            problems.append(f"{cmd}: the package differs from the independent packer's "
                            f"({len(built)} and {len(expected)} bytes)")
        p = run([args.pkgcheck, "--list", ours])
        if p.returncode != 0:
            problems.append(f"pkgcheck --list: exit {p.returncode}: {p.stdout}")
            continue
        listed = [line.split(None, 2) for line in p.stdout.splitlines() if re.match(r"^\s*\d+ [0-9a-f]{8} ", line)]
        names = [n for _l, _c, n in listed]
        want = sorted(n for n in files if os.path.join(tree, n) != ini)
        if kernel:
            want.remove(kernel)
            want.insert(0, kernel)
        if names != want:
            problems.append(f"listed files {names}, expected {want}")
        for length, crc, name in listed:
            data = files[name]
            if int(length) != len(data) or int(crc, 16) != ppkg_pack.crc32(data):
                problems.append(f"{name}: listed {length} {crc}")
    return problems


def cli_errors(args, work):
    problems = []
    tree = os.path.join(work, "tree")
    make_tree(tree)
    ini = os.path.join(tree, "sys", "system.ini")
    fifo_tree = os.path.join(work, "fifo_tree")
    os.makedirs(fifo_tree, exist_ok=True)
    os.mkfifo(os.path.join(fifo_tree, "pipe"))
    out = os.path.join(work, "x.ppkg")
    # What is no package file is refused before it is read: devices never end, a FIFO would wait
    # for a writer, and a file larger than any package is not read into memory.  The large file
    # is sparse, so it costs no disk space.
    check_fifo = os.path.join(work, "package.fifo")
    os.mkfifo(check_fifo)
    huge = os.path.join(work, "huge.ppkg")
    with open(huge, "wb") as f:
        f.truncate((256 << 20) + 1)
    beyond_32_bits = os.path.join(work, "beyond.ppkg")  # sized, though past a 32-bit offset
    with open(beyond_32_bits, "wb") as f:
        f.truncate(3 << 30)
    special = [
        ("/dev/zero", r"/dev/zero: is a character device, not a package file$"),
        ("/dev/urandom", r"/dev/urandom: is a character device, not a package file$"),
        (fifo_tree, r"fifo_tree: is a directory$"),
        (check_fifo, r"package\.fifo: is a FIFO, not a package file$"),
        (huge, r"huge\.ppkg: 268435457 bytes, larger than a package can be \(at most 268435456\)$"),
        (beyond_32_bits, r"beyond\.ppkg: 3221225472 bytes, larger than a package can be"),
    ]
    krn_ini = os.path.join(work, "krn.ini")
    with open(krn_ini, "w") as f:
        f.write("[Config]\ncore = kernel.bin\n\n[kernel.bin]\ntype = KRN\n")
    cases = [
        ([args.pkgbuild, "--help"], 0, r"^usage: pkgbuild", "stdout"),
        ([args.pkgbuild, "-o", out, krn_ini, tree], 1,
         r"^pkgbuild: .*krn\.ini: names the kernel kernel\.bin; give its file with --kernel$", "stderr"),
        ([args.pkgcheck, "--help"], 0, r"^usage: pkgcheck", "stdout"),
        ([args.pkgbuild, ini, tree], 1, r"^pkgbuild: no --output given", "stderr"),
        ([args.pkgbuild, "-o", out, ini], 1, r"^pkgbuild: expected SYSTEM_INI and DIRECTORY", "stderr"),
        ([args.pkgbuild, "--frobnicate", "-o", out, ini, tree], 1, r"^pkgbuild: unknown option", "stderr"),
        ([args.pkgbuild, "-o", out, os.path.join(work, "missing.ini"), tree], 1,
         r"^pkgbuild: .*missing\.ini: cannot read the system\.ini", "stderr"),
        ([args.pkgbuild, "-o", out, ini, ini], 1, r"^pkgbuild: .*: not a directory$", "stderr"),
        ([args.pkgbuild, "-o", out, "--kernel", "nope.bin", ini, tree], 1,
         r"^pkgbuild: kernel nope\.bin is not a file below", "stderr"),
        ([args.pkgbuild, "-o", out, ini, fifo_tree], 1, r"^pkgbuild: .*pipe: not a regular file", "stderr"),
        ([args.pkgbuild, "-o", os.path.join(work, "no", "such", "dir.ppkg"), ini, tree], 1,
         r"^pkgbuild: .*dir\.ppkg: No such file", "stderr"),
        ([args.pkgcheck], 2, r"^pkgcheck: expected one PACKAGE", "stderr"),
        ([args.pkgcheck, os.path.join(work, "missing.ppkg")], 2, r"^pkgcheck: .*missing\.ppkg: No such file",
         "stderr"),
        ([args.pkgcheck, "--bogus", ini], 2, r"^pkgcheck: unknown option", "stderr"),
    ] + [([args.pkgcheck, path], 2, r"^pkgcheck: .*" + pattern, "stderr") for path, pattern in special] + [
        ([args.pkgcheck, "--walk", path], 2, r"^pkgcheck: .*" + pattern, "stderr") for path, pattern in special]
    for cmd, status, pattern, stream in cases:
        p = run(cmd)
        text = p.stdout if stream == "stdout" else p.stderr
        if p.returncode != status:
            problems.append(f"{cmd}: exit {p.returncode}, expected {status}")
        if not re.search(pattern, text, re.M):
            problems.append(f"{cmd}: {stream} {text!r} does not match {pattern!r}")
        if stream == "stderr" and len(text.splitlines()) != 1:
            problems.append(f"{cmd}: expected one error line, got {text!r}")
    if os.path.exists(out):
        problems.append("a failed build left its output behind")
    for path in (huge, beyond_32_bits):  # nothing that looks 3 GiB large stays behind
        os.remove(path)
    return problems


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--pkgbuild", required=True)
    ap.add_argument("--pkgcheck", required=True)
    ap.add_argument("--workdir", required=True)
    ap.add_argument("case", choices=["matches_packer", "cli_errors"])
    args = ap.parse_args()
    work = os.path.join(args.workdir, args.case)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    problems = globals()[args.case](args, work)
    for line in problems:
        print(line)
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
