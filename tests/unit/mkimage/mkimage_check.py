#!/usr/bin/env python3
"""The image builder against its fixtures.

  build      the image: ".boottable" allocated with contents, the table at the section, each
             program segment at its physical segment's address with the program's bytes
  malformed  each malformed description gets one error line naming its line, and the
             file the output named is left as it was
  fixtures   damaged tables for the kernel's fault tests build only with --unchecked, and the
             decoders both refuse a string pointer outside the section
  decoders   --verify and the independent python decoder list the same table, and --verify
             checks the table against its description
  gzip       the gzip form inflates to the image
  image      the image's own boot table (built by the layout scenario): both decoders agree,
             --verify finds the description's table, and its spaces, segments, records, task
             names and priorities are the firmware's
"""
import argparse
import gzip
import os
import re
import shutil
import struct
import subprocess
import sys


def run(cmd):
    return subprocess.run(cmd, capture_output=True, text=True, timeout=60)


class Check:
    def __init__(self, a):
        self.a = a
        self.failures = 0
        shutil.rmtree(a.work, ignore_errors=True)
        os.makedirs(a.work)
        with open(a.description) as f:
            self.good = f.read()

    def expect(self, ok, what):
        if not ok:
            print("FAILED: " + what)
            self.failures += 1

    def path(self, name):
        return os.path.join(self.a.work, name)

    def build(self, text, name="image.elf", extra=()):
        desc = self.path(name + ".desc")
        with open(desc, "w") as f:
            f.write(text)
        out = self.path(name)
        r = run([self.a.mkimage, "--kernel", self.a.kernel, "--description", desc,
                 "--program", "app=" + self.a.program, "--output", out] + list(extra))
        return r, out, desc

    def verify(self, image, desc=None):
        return run([self.a.mkimage, "--verify", image] + (["--description", desc] if desc else []))

    def decode(self, image):
        return run([sys.executable, self.a.decoder, image])


def loads(path):
    data = open(path, "rb").read()
    phoff, = struct.unpack_from("<I", data, 28)
    phnum, = struct.unpack_from("<H", data, 44)
    out = []
    for i in range(phnum):
        t, off, va, pa, fs, ms, fl, al = struct.unpack_from("<8I", data, phoff + 32 * i)
        if t == 1:
            out.append((pa, data[off:off + fs], ms))
    return out


def section(path, name):
    data = open(path, "rb").read()
    shoff, = struct.unpack_from("<I", data, 32)
    shnum, shstrndx = struct.unpack_from("<HH", data, 48)
    hdrs = [struct.unpack_from("<10I", data, shoff + 40 * i) for i in range(shnum)]
    names = hdrs[shstrndx][4]
    for h in hdrs:
        n = data[names + h[0]:data.index(b"\0", names + h[0])].decode()
        if n == name:
            return h[3], data[h[4]:h[4] + h[5]]
    return None, None


def check_build(c):
    r, out, _ = c.build(c.good)
    c.expect(r.returncode == 0 and r.stderr == "", "the good description builds: " + r.stderr)
    rs = run(["readelf", "-S", "-W", out]).stdout
    line = [l for l in rs.splitlines() if ".boottable" in l]
    c.expect(len(line) == 1 and "PROGBITS" in line[0] and re.search(r"\bWA\b", line[0]),
             "readelf shows .boottable as an allocated writable section: %s" % line)
    base, blob = section(out, ".boottable")
    n_spaces, spaces = struct.unpack_from(">II", blob, 0)
    c.expect(n_spaces == 2 and spaces == base + 0x38,
             "the AddressSpace records follow the header, at their link address")
    n_tasks, tasks = struct.unpack_from(">II", blob, 8)
    c.expect(n_tasks == 1 and tasks == base + 0x38 + 2 * 32 + 9 * 32 + 24 * 32,
             "the task records follow the segment and object records")
    name_ptr, = struct.unpack_from(">I", blob, tasks - base + 0x20)
    c.expect(blob[name_ptr - base:].startswith(b"app.Initial\0") and name_ptr > tasks + 64,
             "the task's name pointer is a link address of a string after the records")
    start, size = struct.unpack_from(">II", blob, 0x10)
    c.expect((start, size) == (0x400000, 0x10000), "ImageStart and ImageSize as described")
    placed = {pa: (data, ms) for pa, data, ms in loads(out)}
    c.expect(0x400000 in placed and placed[0x400000][0].startswith(b"TEXT-OF-PROGRAM!"),
             "the program's text lies at its KernelSpace segment's physical address")
    c.expect(0x401000 in placed and placed[0x401000][0].startswith(b"DATA-OF-PROGRAM!"),
             "the program's data lies at its KernelSpace segment's physical address")
    # Without an image line the range is the extent of the placed programs.
    r, out, _ = c.build(c.good.replace("image start 0x00400000 size 0x00010000\n", ""), "auto.elf")
    base, blob = section(out, ".boottable")
    start, size = struct.unpack_from(">II", blob, 0x10)
    c.expect(r.returncode == 0 and (start, size) == (0x400000, 0x4000),
             "ImageStart/ImageSize default to the placed programs' extent: %x %x" % (start, size))


# (what to change in the good description, the error's text); each gets its own file.
MALFORMED = [
    ("space app flags virtual table 16 program app", "space app flags virtual program app",
     "gives flags and table"),
    ("object 8 none", "object 8 frobnicate", "unknown object kind 'frobnicate'"),
    ("object 8 none", "object 9 none", "object 8 of KernelSpace is not described"),
    ("object 8 none", "object 7 none", "object 7 of KernelSpace described twice"),
    ("object 8 none", "object 0 none", "object indices start at 1"),
    ("object 6 device \"EtherDev\"", "object 6 device \"EtherDev", "unterminated string"),
    ("object 6 device \"EtherDev\"", "object 6 device EtherDev", "named by a non-empty string"),
    ("object 10 semaphore counting 2", "object 10 semaphore counting two", "bad initial value"),
    ("object 10 semaphore counting 2", "object 10 semaphore rising 2", "counting, binary or ceiling"),
    ("object 4 link app 10", "object 4 link nowhere 10", "no space is named 'nowhere'"),
    ("object 4 link app 10", "object 4 link app 17", "object 17 of app does not exist"),
    ("object 5 connection app 11", "object 5 connection app 10", "is not a connection back"),
    ("object 2 region KernelSpace 3", "object 2 region KernelSpace 4", "segment 4 of KernelSpace does not exist"),
    ("object 7 region KernelSpace 2 1", "object 7 region KernelSpace 2 2", "page 2 is past"),
    ("object 4 task 0", "object 4 task 1", "task 1 does not exist"),
    ("space KernelSpace flags physical table 8", "space KernelSpace flags physical table 7",
     "more than its table of 7"),
    ("phys app_text", "phys app_txt", "no segment of the first space is named 'app_txt'"),
    ("length 0x1000 phys app_text", "length 0x2000 phys app_text", "length differs"),
    ("flags paged attr 3 address 0x18000", "flags none attr 3 address 0x18000", "both be paged"),
    ("address 0x00404000 length 0x8000", "address 0x00404000 length 0x5000", "16 KB boundaries"),
    ("flags paged+zero attr 3", "flags paged+zero+copy attr 3", "both copy and zero"),
    ("stack 3 priority", "stack 9 priority", "stack segment 9 of app does not exist"),
    ("stack 3 priority", "stack 3 priorty", "a task line gives priority"),
    ("slice 0,1", "slice 1", "bad slice"),
    ("header version 5", "header verison 5", "unknown header key 'verison'"),
    ("space app flags", "spaze app flags", "unknown keyword 'spaze'"),
    ("entry 0x10000", "entry 0x1000000000", "bad entry"),
    ("segment address 0x4000 length 0xC000", "segment address 0x4000 length 0", "length 0"),
    ("segment address 0x4000 length 0xC000", "segment address 0xFFFFC000 length 0xC000",
     "past the end of the address space"),
    ("library \"libshared\" version 2", "library \"libshared\" versoin 2", "gives version"),
]


def check_malformed(c):
    # A failed build leaves what its output named as it was, and no temporary beside it.
    for i, (old, new, why) in enumerate(MALFORMED):
        c.expect(old in c.good, "case %d: the fixture holds %r" % (i, old))
        text = c.good.replace(old, new, 1)
        line = next(n for n, l in enumerate(text.splitlines(), 1) if new in l)
        name = "bad%d.elf" % i
        with open(c.path(name), "w") as f:
            f.write("stale")
        r, out, desc = c.build(text, name)
        lines = r.stderr.splitlines()
        c.expect(r.returncode == 1 and len(lines) == 1 and why in r.stderr,
                 "case %d (%s): one error line naming the fault: %r" % (i, why, r.stderr))
        if why.startswith("object 8 of") or why.startswith("more than"):
            where = desc + ":"
        else:
            where = "%s:%d:" % (desc, line)
        c.expect(where in r.stderr, "case %d: the error names %s: %r" % (i, where, r.stderr))
        c.expect(open(out).read() == "stale" and
                 not any(n.startswith("." + name) for n in os.listdir(c.a.work)),
                 "case %d: the earlier file is kept and no temporary is left" % i)
    # Inputs that are not descriptions at all.
    r, out, _ = c.build(c.good)
    for args, why in [(["--kernel", c.a.program], "no \".boottable\" section"),
                      (["--kernel", c.a.description], "not an ELF file"),
                      (["--program", "other=" + c.a.program], "no space names it")]:
        cmd = [c.a.mkimage, "--kernel", c.a.kernel, "--description", c.a.description,
               "--program", "app=" + c.a.program, "--output", c.path("x.elf")]
        if args[0] == "--kernel":
            cmd[2] = args[1]
        else:
            cmd += args
        r = run(cmd)
        c.expect(r.returncode == 1 and len(r.stderr.splitlines()) == 1 and why in r.stderr,
                 "bad input (%s): %r" % (why, r.stderr))
        c.expect(not os.path.exists(c.path("x.elf")), "bad input (%s): no output file" % why)
    big = c.good.replace("object 8 none", "object 8-600 none")
    big = big.replace("table 8", "table 600")
    r, out, _ = c.build(big, "big.elf")
    c.expect(r.returncode == 1 and "holds 16384" in r.stderr, "a table larger than the section: %r" % r.stderr)
    onto = c.good.replace("address 0x00400000 length 0x1000", "address 0x00100000 length 0x1000")
    r, out, _ = c.build(onto, "onto.elf")
    c.expect(r.returncode == 1 and "overlaps the kernel" in r.stderr,
             "a program placed onto the kernel: %r" % r.stderr)
    # A program linked for another layout: its data lands in a segment it cannot write.
    readonly = c.good.replace("segment attr 7 address 0x11000 length 0x3000 phys app_data",
                              "segment attr 5 address 0x11000 length 0x3000 phys app_data")
    c.expect(readonly != c.good, "the fixture maps the program's data at 0x11000")
    r, out, _ = c.build(readonly, "readonly.elf")
    c.expect(r.returncode == 1 and "segment at 0x00011000 is writable" in r.stderr and
             "mapped without write rights" in r.stderr and not os.path.exists(out),
             "writable contents in a segment without write rights: %r" % r.stderr)
    r = run([c.a.mkimage, "--help"])
    c.expect(r.returncode == 0 and "--verify" in r.stdout, "--help lists the options")
    r = run([c.a.mkimage, "--bogus"])
    c.expect(r.returncode == 1 and "unknown argument" in r.stderr, "an unknown option")


def check_fixtures(c):
    for old, new in [("object 8 none", "object 8 raw 11 0 0 0"),
                     ("object 5 connection app 11", "object 5 connection app 10"),
                     ("length 0x8000 phys app_stack", "length 0x8000 phys 9")]:
        text = c.good.replace(old, new)
        r, _, _ = c.build(text, "checked.elf")
        c.expect(r.returncode == 1, "%r is refused when checked" % new)
        r, out, _ = c.build(text, "unchecked.elf", ["--unchecked"])
        c.expect(r.returncode == 0, "%r builds with --unchecked: %r" % (new, r.stderr))
        v, p = c.verify(out), c.decode(out)
        c.expect(v.returncode == 0 and v.stdout == p.stdout, "%r decodes the same both ways" % new)
    # A patched word: refused unless unchecked, then decoded as it stands.
    text = c.good + "patch 0x08 1000\n"
    r, _, _ = c.build(text, "patched.elf")
    c.expect(r.returncode == 1 and "only accepted with --unchecked" in r.stderr,
             "a patch line needs --unchecked: %r" % r.stderr)
    r, out, _ = c.build(text, "patched.elf", ["--unchecked"])
    for r2, who in [(c.verify(out), "mkimage"), (c.decode(out), "decode_image")]:
        c.expect(r2.returncode == 1 and "the task records" in r2.stderr and
                 "(1000 records) does not lie in the section" in r2.stderr,
                 "%s refuses the patched task count: %r" % (who, r2.stderr))
    r, _, _ = c.build(c.good + "patch 0x100000 1\n", "far.elf", ["--unchecked"])
    c.expect(r.returncode == 1 and "past the table's end" in r.stderr,
             "a patch past the table: %r" % r.stderr)
    # A clock name that points outside the table's section.
    text = c.good.replace("object 8 none", "object 8 raw 7 0xDEAD0000 5 0")
    r, out, _ = c.build(text, "outside.elf", ["--unchecked"])
    c.expect(r.returncode == 0, "a string pointer outside the section builds unchecked")
    for r, who in [(c.verify(out), "mkimage"), (c.decode(out), "decode_image")]:
        c.expect(r.returncode == 1 and r.stdout == "" and
                 "object 8's name 0xdead0000 is outside the section" in r.stderr and
                 len(r.stderr.splitlines()) == 1,
                 "%s refuses the string pointer outside the section: %r" % (who, r.stderr))
    # Records past the section's end.
    r, out, _ = c.build(c.good, "cut.elf")
    data = bytearray(open(out, "rb").read())
    base, blob = section(out, ".boottable")
    at = data.find(blob)
    struct.pack_into(">I", data, at + 8, 1000)  # 1000 task records
    open(out, "wb").write(data)
    for r, who in [(c.verify(out), "mkimage"), (c.decode(out), "decode_image")]:
        c.expect(r.returncode == 1 and "the task records" in r.stderr and
                 "does not lie in the section" in r.stderr,
                 "%s refuses records past the section: %r" % (who, r.stderr))


def check_decoders(c):
    r, out, desc = c.build(c.good)
    v, p = c.verify(out, desc), c.decode(out)
    c.expect(v.returncode == 0 and p.returncode == 0, "both decoders accept the image")
    c.expect(v.stdout == p.stdout and v.stdout.count("\n") > 40,
             "--verify and the python decoder list the same table")
    for want in ['object 0.6 kind 8 "EtherDev"', 'object 1.3 kind 7 "StandardTick" 0x00000005',
                 'name "app.Initial" exec "/sys/app" secondary 0x000100f4 maxpriority 200',
                 "segment 1.4 flags 0x0003", "object 1.14 kind 6 0x00000000 0x00001234 0x80000010",
                 'library 0 "libshared" version 2 phys -1 space 1 segment 4',
                 "version 5", "load 0x00400000"]:
        c.expect(want in v.stdout, "the listing holds %r" % want)
    other = c.good.replace("priority 200", "priority 201")
    with open(c.path("other.desc"), "w") as f:
        f.write(other)
    r = c.verify(out, c.path("other.desc"))
    c.expect(r.returncode == 1 and "differs" in r.stderr, "--verify against another description")


def check_gzip(c):
    r, out, _ = c.build(c.good, "image.elf", ["--gzip"])
    c.expect(r.returncode == 0, "the gzip form is written")
    with gzip.open(out + ".gz", "rb") as f:
        c.expect(f.read() == open(out, "rb").read(), "the gzip form inflates to the image")


# The firmware's AddressSpaces: (table size, records, segments, task name, priority).
IMAGE_SPACES = [
    (53, 53, 32, None, None, None),
    (45, 25, 8, "SystemSupervisor.Initial", 255, "supervisor"),
    (38, 18, 8, "xswitch_manager.Initial", 255, "xswitch_manager"),
    (38, 18, 7, "health_server.Initial", 255, "health_server"),
    (32, 12, 7, "ip4server_module.Initial", 255, "ip4server"),
    (37, 17, 8, "TRFSserver.Initial", 250, "trfs_server"),
    (33, 13, 7, "usb_server.Initial", 255, "usb_server"),
]
# Every virtual space's text, data, stack and heap, at the same addresses in each.
IMAGE_VIRTUAL = {1: 0x00010000, 2: 0x00400000, 3: 0x00800000, 4: 0x00900000}


def check_image(c):
    image, desc = c.a.image, c.a.description
    v, p = c.verify(image, desc), c.decode(image)
    c.expect(v.returncode == 0, "--verify finds the description's table: " + v.stderr)
    c.expect(v.stdout == p.stdout, "--verify and the python decoder list the same table")
    lines = v.stdout.splitlines()
    c.expect(any(l.startswith("header spaces 7 tasks 6 ") and " version 5 " in l
                 for l in lines), "seven spaces, six tasks, header word 0x2C = 5")
    segments_of = {}
    for l in lines:
        m = re.match(r"segment (\d+)\.(\d+) flags (\S+) attr (\S+) address (\S+) length (\S+) "
                     r"phys (\S+)", l)
        if m:
            segments_of[(int(m.group(1)), int(m.group(2)))] = (
                int(m.group(5), 16), int(m.group(6), 16), int(m.group(7)))
    loads = [tuple(int(x, 16) for x in l.split()[1:4]) for l in lines if l.startswith("load ")]
    for n, (table, records, segments, name, priority, program) in enumerate(IMAGE_SPACES):
        want = "space %d flags %d segments %d table %d objects %d" % (
            n, 0 if n == 0 else 1, segments, table, records)
        c.expect(want in lines, "the listing holds %r" % want)
        if name:
            task = [l for l in lines if l.startswith("task %d " % (n - 1))]
            c.expect(len(task) == 1 and ('space %d ' % n) in task[0] and
                     ('name "%s"' % name) in task[0] and (" priority %d " % priority) in task[0] and
                     " entry 0x00010000 stack 3 " in task[0] and " weight 255 " in task[0] and
                     " maxpriority %d maxweight 255 " % priority in task[0] and
                     " slice 0,1 start 1 " in task[0] and
                     (' exec "/sys/%s.elf" ' % program) in task[0],
                     "task %d is %s at %d with its program's name: %s" % (n - 1, name, priority, task))
            for seg, address in IMAGE_VIRTUAL.items():
                c.expect(segments_of.get((n, seg), (None,))[0] == address,
                         "segment %d.%d at 0x%x: %s" % (n, seg, address, segments_of.get((n, seg))))
            # The program's data and bss: placed at its data segment's physical memory with
            # more memory than file contents (the bss is not in the file).
            data = segments_of.get((n, 2))
            physical = segments_of.get((0, data[2]))[0] if data else None
            placed = [l for l in loads if l[0] == physical]
            c.expect(len(placed) == 1 and placed[0][1] > placed[0][2] and
                     placed[0][1] <= data[1],
                     "space %d's data is placed with its bss as zero-filled memory: %s" %
                     (n, placed))
    kernel = [l for l in lines if l.startswith("object 0.")]
    c.expect(all(" kind 1 " in l for l in kernel[:50]) and
             kernel[50].startswith("object 0.51 kind 9 0x00000001 0x0000000b") and
             kernel[51].startswith("object 0.52 kind 5 0x00000001 0x0000000d") and
             kernel[52].startswith("object 0.53 kind 3 0x00000000 0x00000000"),
             "KernelSpace: 1-50 reserved, 51 a Link to supervisor 11, 52 the connection to "
             "supervisor 13, 53 the region of its segment 0")
    paged = [l for l in lines if l.startswith("segment 0.") and " flags 0x0001 " in l]
    c.expect(len(paged) == 6, "six paged KernelSpace segments (the stacks)")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("check")
    for o in ("mkimage", "decoder", "description", "work"):
        ap.add_argument("--" + o, required=True)
    for o in ("kernel", "program", "image"):
        ap.add_argument("--" + o)
    a = ap.parse_args()
    c = Check(a)
    {"build": check_build, "malformed": check_malformed, "fixtures": check_fixtures,
     "decoders": check_decoders, "gzip": check_gzip, "image": check_image}[a.check](c)
    if c.failures:
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
