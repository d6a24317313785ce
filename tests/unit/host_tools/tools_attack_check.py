#!/usr/bin/env python3
"""The host tools against arguments that would destroy what they were given.

  outputs  mkimage and pkgbuild: an output that is an input (by name, hard link or symbolic
           link), lies inside the packed directory, is a FIFO, a directory or a device node, or
           whose write fails, is refused or fails in one line with a non-zero exit; every file
           the row names is byte-equal afterwards and no temporary is left beside it

  flashdisk mkflashdisk: a put that runs out of space keeps the old file (and the disk checks
           clean), a put of a directory or a FIFO and a tree with a symbolic link out of or
           back up its root are refused with the disk unchanged, images that are not regular
           files are refused, and format --raw works at its smallest and largest size

  pytools  decode_image.py, trfs_fsck.py and klfs2_dump.py: a FIFO with no writer, a directory,
           /dev/zero, a short file, a sparse file past the stated limit, a bad number and
           standard output on /dev/full each end in one line and a non-zero exit;
           klfs2_dump.py export refuses the image itself as its output; mkimage --verify,
           mkflashdisk cat and ls and pkgcheck report standard output on /dev/full

  numbers  bootinfo and mkflashdisk read numbers strictly: decimal unless "0x", the whole
           argument, within the field's limits, or refused in one line naming the limits with
           the files as they were

  bootinfo bootinfo's board files: one that is a FIFO, a device node or a directory is refused
           (written, removed or read), and a failed write keeps the file that was there

  eeprom   eeprom-tool: board files that are FIFOs, devices or directories are refused, a lost
           standard output is reported, a table whose CRC is good but which the firmware
           refuses is named so, and --baud is read within the rates a serial port runs

  huge     mkimage: an input past the limit its --help states (a sparse file of 1000 MB, or
           past 2 and 4 GB) is refused in one line by its real size, and one at the limit is
           read in pieces without running out of memory

Every row runs the tool with its standard input closed and, where a FIFO is involved, with no
writer on it, so a tool that opened one to read would meet end of file rather than block.
"""
import argparse
import os
import resource
import shutil
import signal
import stat
import subprocess
import sys


class Check:
    def __init__(self, a):
        self.a = a
        self.failures = 0
        shutil.rmtree(a.work, ignore_errors=True)
        os.makedirs(a.work)

    def expect(self, ok, what):
        if not ok:
            print("FAILED: " + what)
            self.failures += 1

    def path(self, *names):
        return os.path.join(self.a.work, *names)


def snapshot(path):
    """What must survive: the kind of file and, for a regular file, its bytes."""
    st = os.lstat(path)
    if stat.S_ISLNK(st.st_mode):
        return ("link", os.readlink(path))
    if stat.S_ISREG(st.st_mode):
        with open(path, "rb") as f:
            return ("file", f.read())
    return ("other", stat.S_IFMT(st.st_mode), st.st_ino)


def small_files():
    # A file-size limit turns the output's write into a failure; SIGXFSZ is ignored so that
    # the failure reaches the tool as an error (the ignored disposition survives exec).
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))


def make_node(path):
    """A character device like /dev/null where the test may make one (as root), else a FIFO,
    which no tool may replace either."""
    try:
        os.mknod(path, stat.S_IFCHR | 0o666, os.makedev(1, 3))
    except PermissionError:
        os.mkfifo(path + ".fifo")
        os.rename(path + ".fifo", path)


def attack(c, name, cmd, keep, why, limit=False):
    """Runs one row: a refusal or failure in one line, non-zero, with every kept file intact."""
    before = {p: snapshot(p) for p in keep}
    dirs = {os.path.dirname(p) or "." for p in keep}
    listing = {d: sorted(os.listdir(d)) for d in dirs}
    try:
        r = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                           errors="replace", timeout=60,
                           preexec_fn=small_files if limit else None)
    except subprocess.TimeoutExpired:
        # Only a tool that already failed by blocking comes here.
        r = subprocess.CompletedProcess(cmd, -1, "", "blocked\n")
    lines = r.stderr.splitlines()
    c.expect(r.returncode != 0 and len(lines) == 1 and why in r.stderr,
             "%s: one line saying %r and a non-zero exit: %d %r" % (name, why, r.returncode,
                                                                    r.stderr))
    for p in keep:
        c.expect(os.path.lexists(p) and snapshot(p) == before[p], "%s: %s is unchanged" % (name, p))
    for d in dirs:
        c.expect(sorted(os.listdir(d)) == listing[d],
                 "%s: nothing is left in %s: %r" % (name, d, sorted(os.listdir(d))))


def check_outputs(c):
    a = c.a
    inputs = c.path("in")
    kernel, program, desc = (os.path.join(inputs, n) for n in ("kernel.elf", "app.elf", "good.desc"))
    fifo = c.path("in", "fifo")
    old = c.path("old.elf")
    desc_gz = c.path("in", "desc.gz")
    broken = c.path("broken.desc")
    # A device node of the test's own: a tool that replaced the system's /dev/null would break
    # every process on the machine.
    node = c.path("in", "null")

    def fresh():
        """Every row starts from the same files, whatever an earlier row did to them."""
        shutil.rmtree(inputs, ignore_errors=True)
        os.makedirs(inputs)
        make_node(node)
        for src, dst in [(a.kernel, kernel), (a.program, program), (a.description, desc),
                         (a.description, desc_gz)]:
            shutil.copyfile(src, dst)
        os.link(desc, c.path("in", "desc.hardlink"))
        os.symlink(program, c.path("in", "app.symlink"))
        os.mkfifo(fifo)
        with open(old, "wb") as f:
            f.write(b"an earlier image")
        with open(desc) as f:
            text = f.read()
        with open(broken, "w") as f:
            f.write(text.replace("object 8 none", "object 8 nonsense", 1))

    def mkimage(output, description=desc, extra=()):
        return [a.mkimage, "--kernel", kernel, "--description", description,
                "--program", "app=" + program, "--output", output] + list(extra)

    everything = [kernel, program, desc]
    rows = [
        ("mkimage onto its kernel", mkimage(kernel), everything, "is the input"),
        ("mkimage onto its description", mkimage(desc), everything, "is the input"),
        ("mkimage onto a hard link of its description", mkimage(c.path("in", "desc.hardlink")),
         everything, "is the input"),
        ("mkimage onto a symbolic link to its program", mkimage(c.path("in", "app.symlink")),
         everything + [c.path("in", "app.symlink")], "is the input"),
        ("mkimage's gzip form onto its description", mkimage(desc_gz[:-3], desc_gz, ["--gzip"]),
         everything + [desc_gz], "is the input"),
        ("mkimage onto a FIFO", mkimage(fifo), everything + [fifo], "not a regular file"),
        ("mkimage onto a directory", mkimage(inputs), everything, "not a regular file"),
        ("mkimage onto a device node", mkimage(node), everything + [node], "not a regular file"),
        ("a failed mkimage keeps the earlier image", mkimage(old, broken), everything + [old],
         "nonsense"),
        ("a failed write keeps the earlier image", mkimage(old), everything + [old],
         "cannot write"),
    ]
    for name, cmd, keep, why in rows:
        fresh()
        attack(c, name, cmd, keep, why, limit=name.startswith("a failed write"))

    # pkgbuild: the system.ini and the tree it packs.
    tree = c.path("tree")
    ini = c.path("system.ini")
    packed = os.path.join(tree, "sub", "file.bin")
    package = c.path("old.pkg")
    big = os.path.join(tree, "big.bin")

    def fresh_tree():
        fresh()
        shutil.rmtree(tree, ignore_errors=True)
        os.makedirs(os.path.join(tree, "sub"))
        with open(ini, "w") as f:
            f.write("[sys]\nname=test\n")
        with open(packed, "wb") as f:
            f.write(b"packed contents " * 64)
        with open(package, "wb") as f:
            f.write(b"an earlier package")
        with open(big, "wb") as f:
            f.write(bytes(range(256)) * 256)

    keep = [ini, packed, big]
    rows = [
        ("pkgbuild onto its system.ini", [ini], keep, "is the input"),
        ("pkgbuild onto a file it packs", [packed], keep, "inside the input directory"),
        ("pkgbuild onto a new file in its tree", [os.path.join(tree, "sub", "new.pkg")], keep,
         "inside the input directory"),
        ("pkgbuild onto its tree by another path",
         [os.path.join(tree, "sub", "..", "sub", "file.bin")], keep, "inside the input directory"),
        ("pkgbuild onto a FIFO", [fifo], keep + [fifo], "not a regular file"),
        ("pkgbuild onto a device node", [node], keep + [node], "not a regular file"),
        ("a failed pkgbuild write keeps the earlier package", [package], keep + [package],
         "cannot write"),
    ]
    for name, (output,), keep_files, why in rows:
        fresh_tree()
        attack(c, name, [a.pkgbuild, "--output", output, ini, tree], keep_files, why,
               limit=name.startswith("a failed"))

    # The sound runs still replace a regular output, through a symbolic link too.
    fresh()
    r = subprocess.run(mkimage(old), capture_output=True, text=True, timeout=60)
    c.expect(r.returncode == 0 and snapshot(old)[1].startswith(b"\x7fELF"),
             "a good run replaces the earlier image: %r" % r.stderr)
    link = c.path("image.link")
    os.symlink(old, link)
    r = subprocess.run(mkimage(link, extra=["--gzip"]), capture_output=True, text=True,
                       timeout=60)
    c.expect(r.returncode == 0 and os.path.islink(link) and os.path.exists(link + ".gz"),
             "a good run writes through a symbolic link and keeps it: %r" % r.stderr)
    fresh_tree()
    r = subprocess.run([a.pkgbuild, "--output", package, ini, tree], capture_output=True,
                       text=True, timeout=60)
    c.expect(r.returncode == 0 and snapshot(package)[1].startswith(b"FORM"),
             "a good pkgbuild replaces the earlier package: %r" % r.stderr)


def check_flashdisk(c):
    a = c.a
    tool = a.mkflashdisk
    disk = c.path("disk.img")

    def run(*args):
        # The time-out only ends a tool that already failed by blocking; a sound tool never
        # waits on anything, so a loaded machine cannot make a row fail.
        try:
            return subprocess.run([tool] + list(args), stdin=subprocess.DEVNULL,
                                  capture_output=True, timeout=60)
        except subprocess.TimeoutExpired:
            return subprocess.CompletedProcess(args, -1, b"", b"blocked\n")

    def listing():
        r = run("ls", disk)
        return r.returncode, r.stdout

    def fsck():
        r = subprocess.run([sys.executable, a.fsck, "--quiet", disk], capture_output=True,
                           text=True, timeout=60)
        return r.returncode == 0, r.stdout + r.stderr

    old = c.path("old.txt")
    with open(old, "wb") as f:
        f.write(b"the file that was there\n")
    huge = c.path("huge.bin")
    with open(huge, "wb") as f:
        f.write(bytes(range(256)) * (4 << 10))  # 1 MiB: more than a 256 KiB disk holds
    tree = c.path("tree")
    os.makedirs(os.path.join(tree, "sub"))
    with open(os.path.join(tree, "sub", "file"), "wb") as f:
        f.write(b"inside the tree")
    outside = c.path("outside")
    os.makedirs(outside)
    with open(os.path.join(outside, "secret"), "wb") as f:
        f.write(b"outside the tree")
    fifo = c.path("fifo")
    os.mkfifo(fifo)

    def fresh_disk():
        for n in os.listdir(tree):
            if n != "sub":
                os.unlink(os.path.join(tree, n))
        if os.path.exists(disk):
            os.unlink(disk)
        r = run("format", "--raw", disk, "--size", "262144", "--spares", "16")
        c.expect(r.returncode == 0, "a 256 KiB disk formats: %r" % r.stderr)
        r = run("put", disk, old, "sys/dir/f")
        c.expect(r.returncode == 0, "the first put: %r" % r.stderr)

    # Each row: (what, how the tree is set up, arguments, what the line says).
    def link(target, name):
        return lambda: os.symlink(target, os.path.join(tree, name))

    rows = [
        ("a put that runs out of space", None, ["put", disk, huge, "sys/dir/f"], "no space"),
        ("a put of a directory", None, ["put", disk, tree, "sys/dir/f"], "a directory"),
        ("a put of a directory to a new name", None, ["put", disk, tree, "sys/new/d"],
         "a directory"),
        ("a put of a FIFO with no writer", None, ["put", disk, fifo, "sys/dir/f"],
         "not a regular file"),
        ("a tree with a link out of it", link(outside, "out"), ["tree", disk, tree, "sys/t"],
         "leads out of the tree"),
        ("a tree with a link to a file out of it", link(os.path.join(outside, "secret"), "s"),
         ["tree", disk, tree, "sys/t"], "leads out of the tree"),
        ("a tree with a link to its root", link(".", "loop"), ["tree", disk, tree, "sys/t"],
         "above it"),
        ("a tree with a link above its root", link("..", "up"), ["tree", disk, tree, "sys/t"],
         "leads out of the tree"),
        ("a tree with a link back up it", lambda: os.symlink("..", os.path.join(tree, "sub", "back")),
         ["tree", disk, tree, "sys/t"], "above it"),
        ("a tree with a FIFO", lambda: os.mkfifo(os.path.join(tree, "pipe")),
         ["tree", disk, tree, "sys/t"], "not a regular file or directory"),
    ]
    for name, setup, args, why in rows:
        fresh_disk()
        if setup:
            setup()
        before = listing()
        r = run(*args)
        lines = r.stderr.decode(errors="replace").splitlines()
        c.expect(r.returncode != 0 and len(lines) == 1 and why in lines[0],
                 "%s: one line saying %r and a non-zero exit: %d %r" % (name, why, r.returncode,
                                                                        lines[:3]))
        c.expect(listing() == before, "%s: the disk lists as before: %r" % (name, listing()))
        r = run("cat", disk, "sys/dir/f")
        c.expect(r.returncode == 0 and r.stdout == open(old, "rb").read(),
                 "%s: the old file is kept: %r" % (name, r.stdout[:40]))
        ok, report = fsck()
        c.expect(ok, "%s: the disk checks clean: %s" % (name, report))
    if os.path.lexists(os.path.join(tree, "sub", "back")):
        os.unlink(os.path.join(tree, "sub", "back"))

    # Images that are not disks at all.
    huge = c.path("huge.img")
    with open(huge, "wb") as f:
        f.truncate(3 << 30)  # sparse: no disk space, and past the 2 GiB a disk may have
    for name, image, why in [("a FIFO image with no writer", fifo, "not a regular file"),
                             ("a directory image", tree, "not a regular file"),
                             ("/dev/zero as the image", "/dev/zero", "not a regular file"),
                             ("a 3 GB sparse image", huge, "larger than the 2 GiB")]:
        for cmd in (["ls", image], ["put", image, old, "sys/x"], ["cat", image, "sys/x"]):
            r = run(*cmd)
            lines = r.stderr.decode(errors="replace").splitlines()
            c.expect(r.returncode != 0 and len(lines) == 1 and why in lines[0],
                     "%s (%s): one line saying %r: %r" % (name, cmd[0], why, lines))

    os.unlink(huge)

    # A tree whose links stay inside it is copied, the linked file too.
    fresh_disk()
    os.symlink(os.path.join("sub", "file"), os.path.join(tree, "alias"))
    r = run("tree", disk, tree, "sys/t")
    c.expect(r.returncode == 0, "a tree with a link inside it: %r" % r.stderr)
    r = run("cat", disk, "sys/t/alias")
    c.expect(r.stdout == b"inside the tree", "the linked file is copied: %r" % r.stdout)
    os.unlink(os.path.join(tree, "alias"))

    # format --raw at the smallest and the largest size it names, and just past them.
    for size, good in [(128 << 10, True), (2 << 30, True), ((128 << 10) - 2048, False),
                       ((2 << 30) + 2048, False)]:
        if os.path.exists(disk):
            os.unlink(disk)
        r = run("format", "--raw", disk, "--size", str(size))
        if good:
            c.expect(r.returncode == 0 and os.path.getsize(disk) == size,
                     "format --raw --size %d: %r" % (size, r.stderr))
            r = run("put", disk, old, "sys/f")
            c.expect(r.returncode == 0 and run("cat", disk, "sys/f").stdout == open(old, "rb").read(),
                     "a disk of %d bytes takes a file: %r" % (size, r.stderr))
        else:
            c.expect(r.returncode != 0 and len(r.stderr.splitlines()) == 1 and
                     not os.path.exists(disk), "format --raw --size %d is refused" % size)
    if os.path.exists(disk):
        os.unlink(disk)


def check_pytools(c):
    a = c.a
    fifo = c.path("fifo")
    os.mkfifo(fifo)
    short = c.path("short")
    with open(short, "wb") as f:
        f.write(b"\x7fELF\x01")
    # Good inputs, for the rows where only the output fails.
    image = c.path("image.elf")
    r = subprocess.run([a.mkimage, "--kernel", a.kernel, "--description", a.description,
                        "--program", "app=" + a.program, "--output", image], capture_output=True)
    c.expect(r.returncode == 0, "the fixture image builds: %r" % r.stderr)
    disk = c.path("disk.img")
    r = subprocess.run([a.mkflashdisk, "format", "--raw", disk, "--size", "262144", "--spares",
                        "16"], capture_output=True)
    c.expect(r.returncode == 0, "the fixture disk formats: %r" % r.stderr)
    content = c.path("content")
    with open(content, "wb") as f:
        f.write(b"a file on the disk\n")
    r = subprocess.run([a.mkflashdisk, "put", disk, content, "sys/f"], capture_output=True)
    c.expect(r.returncode == 0, "the fixture file is put: %r" % r.stderr)
    package, tree = c.path("fixture.pkg"), c.path("pkgtree")
    os.makedirs(tree)
    with open(os.path.join(tree, "file"), "wb") as f:
        f.write(b"packed")
    with open(c.path("system.ini"), "w") as f:
        f.write("[sys]\nname=test\n")
    r = subprocess.run([a.pkgbuild, "--output", package, c.path("system.ini"), tree],
                       capture_output=True)
    c.expect(r.returncode == 0, "the fixture package builds: %r" % r.stderr)
    flash = c.path("flash.bin")
    with open(flash, "wb") as f:
        f.write(b"\xff" * (8192 * 150))

    def sparse(name, size):
        path = c.path(name)
        with open(path, "wb") as f:
            f.truncate(size)
        return path

    py = sys.executable
    decoder, fsck = [py, a.decoder], [py, a.fsck]
    klfs = [py, a.klfs2]
    geometry = ["--geometry", "8192x150"]
    tools = [("decode_image", decoder, [], (1 << 30) + 1),
             ("trfs_fsck", fsck, [], (2 << 30) + 1),
             ("klfs2_dump dump", klfs + ["dump"], geometry, (256 << 20) + 1),
             ("klfs2_dump map", klfs + ["map"], geometry, (256 << 20) + 1),
             ("klfs2_dump export", klfs + ["export"], geometry + [c.path("out.bin")],
              (256 << 20) + 1)]
    rows = []
    for n, (name, cmd, extra, too_big) in enumerate(tools):
        # A file of its own for each tool, one byte past that tool's limit.
        for what, path in [("a FIFO with no writer", fifo), ("a directory", c.a.work),
                           ("/dev/zero", "/dev/zero"), ("a short file", short),
                           ("a file past the limit", sparse("big%d" % n, too_big))]:
            rows.append(("%s on %s" % (name, what), cmd + [path] + extra, None, []))
    # Past the limit the refusal is for the size, before anything is read: a tool without the
    # limit would read it all and only then refuse its contents.
    by_size = {name for name, _, _, _ in rows if name.endswith("a file past the limit")}
    with open(flash, "rb") as f:
        flash_bytes = f.read()
    # A flash image with a real store on it, so that an export would write if it were let.
    store = c.path("store.bin")
    sectors = ["--sectors", "224", "231"]
    r = subprocess.run([a.mkflashdisk, "format", "--flash", store] + sectors, capture_output=True)
    c.expect(r.returncode == 0, "the fixture store formats: %r" % r.stderr)
    words = subprocess.run([a.mkflashdisk, "geometry"] + sectors, capture_output=True,
                           text=True).stdout.split()
    store_at = ["--geometry", words[words.index("geometry") + 1], "--offset",
                words[words.index("offset") + 1]]
    r = subprocess.run(klfs + ["export", store] + store_at + [c.path("volume.img")],
                       capture_output=True)
    c.expect(r.returncode == 0 and os.path.getsize(c.path("volume.img")) > 0,
             "the fixture store exports to another file: %r" % r.stderr)
    rows += [
        ("klfs2_dump with a bad offset", klfs + ["dump", flash] + geometry + ["--offset", "010x"],
         None, []),
        ("klfs2_dump with a bad geometry", klfs + ["dump", flash, "--geometry", "8192xq"], None,
         []),
        ("klfs2_dump export onto its image", klfs + ["export", store] + store_at + [store], None,
         [store]),
        ("decode_image onto /dev/full", decoder + [image], "/dev/full", []),
        ("trfs_fsck onto /dev/full", fsck + [disk], "/dev/full", []),
        ("klfs2_dump selftest onto /dev/full", klfs + ["selftest"], "/dev/full", []),
        ("mkimage --verify onto /dev/full", [a.mkimage, "--verify", image], "/dev/full", []),
        ("mkflashdisk cat onto /dev/full", [a.mkflashdisk, "cat", disk, "sys/f"], "/dev/full", []),
        ("mkflashdisk ls onto /dev/full", [a.mkflashdisk, "ls", disk], "/dev/full", []),
        ("pkgcheck onto /dev/full", [a.pkgcheck, package], "/dev/full", []),
    ]
    link = c.path("store.link")
    os.symlink(store, link)
    rows.append(("klfs2_dump export onto a link to its image",
                 klfs + ["export", store] + store_at + [link], None, [store]))
    for name, cmd, stdout, keep in rows:
        before = [open(p, "rb").read() for p in keep]
        out = open(stdout, "w") if stdout else subprocess.PIPE
        try:
            r = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.PIPE,
                               timeout=120)
        except subprocess.TimeoutExpired:
            r = subprocess.CompletedProcess(cmd, -1, b"", b"blocked\n")
        finally:
            if stdout:
                out.close()
        said = ((r.stdout or b"") + r.stderr).decode(errors="replace").splitlines()
        c.expect(r.returncode not in (0, -1) and len(said) == 1 and
                 (name not in by_size or "more than the" in said[0]),
                 "%s: one line and a non-zero exit: %d %r" % (name, r.returncode, said[-3:]))
        for p, b in zip(keep, before):
            c.expect(open(p, "rb").read() == b, "%s: %s is unchanged" % (name, p))
    c.expect(open(flash, "rb").read() == flash_bytes, "the flash image is unchanged")


def check_numbers(c):
    a = c.a
    board = c.path("board")
    os.makedirs(board)
    files = [os.path.join(board, n) for n in ("boot-info.bin", "otp.bin")]

    def bootinfo(*args):
        return subprocess.run([a.bootinfo, "--board-dir", board, "--no-secret"] + list(args),
                              stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=60)

    def be(path, at, size):
        with open(path, "rb") as f:
            return int.from_bytes(f.read()[at:at + size], "big", signed=size == 4 and at == 8)

    # Refused: (option, value, a piece of the line).
    refused = [("--serial", "4294967297", "out of range"), ("--serial", "2147483648", "out of range"),
               ("--version", "70000", "0 to 65535"), ("--boot-flags", "0x123456", "0 to 65535"),
               ("--ram-mb", " 64", "not a number"), ("--ram-mb", "64 ", "not a number"),
               ("--ram-mb", "+64", "not a number"), ("--ram-mb", "12abc", "not a number"),
               ("--ram-mb", "0x", "not a number"), ("--ram-mb", "", "not a number"),
               ("--ram-mb", "-0", "not a number"), ("--flash-start", "-2", "-1 to 4294967295"),
               ("--baud", "4294967296", "out of range"), ("--truncate", "4097", "0 to 4096")]
    for option, value, why in refused:
        r = bootinfo()
        c.expect(r.returncode == 0, "bootinfo's defaults: %r" % r.stderr)
        before = [open(p, "rb").read() for p in files]
        r = bootinfo(option, value)
        lines = r.stderr.splitlines()
        c.expect(r.returncode != 0 and len(lines) == 1 and why in lines[0] and option in lines[0],
                 "bootinfo %s %r: one line saying %r: %r" % (option, value, why, lines))
        c.expect([open(p, "rb").read() for p in files] == before,
                 "bootinfo %s %r: the files are as they were" % (option, value))
    # Taken: (option, value, file, offset, size, the value written).
    taken = [("--serial", "010", 1, 8, 4, 10), ("--serial", "0x1500", 1, 8, 4, 0x1500),
             ("--serial", "2147483647", 1, 8, 4, 2147483647),
             ("--version", "65535", 0, 0, 2, 65535), ("--boot-flags", "0XfFfF", 0, 0x218, 2, 0xFFFF),
             ("--flash-start", "-1", 1, 0x14, 4, 0xFFFFFFFF),
             ("--flash-start", "0xFFC00000", 1, 0x14, 4, 0xFFC00000)]
    for option, value, n, at, size, want in taken:
        r = bootinfo(option, value)
        got = be(files[n], at, size) & ((1 << (8 * size)) - 1)
        c.expect(r.returncode == 0 and got == (want & ((1 << (8 * size)) - 1)),
                 "bootinfo %s %r writes %#x: %#x %r" % (option, value, want, got, r.stderr))

    # mkflashdisk's sizes and counts.
    disk = c.path("disk.img")
    for args, why in [(["--size", " 131072"], "not a number"), (["--size", "0x"], "not a number"),
                      (["--size", "99999999999999999999"], "out of range"),
                      (["--spares", "1e3"], "not a number"), (["--spares", "-8"], "not a number")]:
        r = subprocess.run([a.mkflashdisk, "format", "--raw", disk] + args, capture_output=True,
                           text=True, timeout=60)
        lines = r.stderr.splitlines()
        c.expect(r.returncode != 0 and len(lines) == 1 and why in lines[0] and
                 not os.path.exists(disk), "mkflashdisk %r: one line saying %r: %r" % (args, why, lines))
    r = subprocess.run([a.mkflashdisk, "format", "--raw", disk, "--size", "0x40000", "--spares",
                        "010"], capture_output=True, text=True, timeout=60)
    c.expect(r.returncode == 0 and "10 spares" in r.stderr and os.path.getsize(disk) == 0x40000,
             "mkflashdisk reads 0x40000 as hexadecimal and 010 as ten: %r" % r.stderr)


def one_line_failure(c, name, r, why):
    """A refusal: one line saying why on standard error, a non-zero exit, nothing on stdout."""
    err = r.stderr.decode(errors="replace") if isinstance(r.stderr, bytes) else r.stderr
    out = r.stdout.decode(errors="replace") if isinstance(r.stdout, bytes) else (r.stdout or "")
    lines = err.splitlines()
    c.expect(r.returncode not in (0, -1) and len(lines) == 1 and why in lines[0] and not out,
             "%s: one line saying %r and a non-zero exit: %d %r %r" % (name, why, r.returncode,
                                                                     lines[:3], out[:80]))


def bounded(cmd, stdout=None, preexec=None):
    """Runs a tool that must never wait on anything; the time-out only ends one that already
    failed by blocking, so a loaded machine cannot make a row fail."""
    out = open(stdout, "w") if stdout else subprocess.PIPE
    try:
        return subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.PIPE,
                              timeout=120, preexec_fn=preexec)
    except subprocess.TimeoutExpired:
        return subprocess.CompletedProcess(cmd, -1, b"", b"blocked\n")
    finally:
        if stdout:
            out.close()


def check_bootinfo(c):
    a = c.a
    board = c.path("board")
    names = ("boot-info.bin", "otp.bin")

    def fresh(kind=None, name=None):
        shutil.rmtree(board, ignore_errors=True)
        os.makedirs(board)
        for n in names:
            with open(os.path.join(board, n), "wb") as f:
                f.write(b"the earlier " + n.encode())
        if kind:
            path = os.path.join(board, name)
            os.unlink(path)
            {"fifo": os.mkfifo, "node": make_node, "dir": os.makedirs}[kind](path)

    def tiny_files():
        # Below one page: the write fails part-way, as on a full disk.
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (1024, 1024))

    base = [a.bootinfo, "--board-dir", board, "--no-secret"]
    rows = [
        ("the block as a FIFO", "fifo", "boot-info.bin", [], "not a regular file"),
        ("the OTP page as a FIFO", "fifo", "otp.bin", [], "not a regular file"),
        ("the block as a device node", "node", "boot-info.bin", [], "not a regular file"),
        ("the OTP page as a directory", "dir", "otp.bin", [], "not a regular file"),
        ("--check on a FIFO block", "fifo", "boot-info.bin", ["--check"], "not a regular file"),
        ("--check on a directory", "dir", "boot-info.bin", ["--check"], "a directory"),
        ("--no-boot-info on a FIFO", "fifo", "boot-info.bin", ["--no-boot-info"],
         "refusing to remove it"),
        ("--no-otp on a directory", "dir", "otp.bin", ["--no-otp"], "refusing to remove it"),
        ("a failed write", None, None, [], "cannot write"),
    ]
    for what, kind, name, extra, why in rows:
        fresh(kind, name)
        keep = [os.path.join(board, n) for n in names]
        if kind:
            attack(c, "bootinfo, " + what, base + extra, keep, why)
            continue
        before = {p: snapshot(p) for p in keep}
        r = bounded(base + extra, preexec=tiny_files)
        one_line_failure(c, "bootinfo, " + what, r, why)
        c.expect(all(snapshot(p) == before[p] for p in keep) and
                 sorted(os.listdir(board)) == sorted(names),
                 "bootinfo, %s: the files are as they were, with nothing beside them" % what)
    # A sound run still replaces the files, and one whose block is absent reads as erased.
    fresh()
    r = bounded(base)
    c.expect(r.returncode == 0 and all(os.path.getsize(os.path.join(board, n)) == 4096
                                       for n in names), "bootinfo replaces both pages: %r" % r.stderr)
    os.unlink(os.path.join(board, "boot-info.bin"))
    r = bounded(base + ["--check"])
    c.expect(r.returncode == 0 and b"default RAM size" in r.stderr,
             "bootinfo --check without a block: %r" % r.stderr)


def crc32_mpeg(data):
    crc = 0xFFFFFFFF
    for b in data:
        crc ^= b << 24
        for _ in range(8):
            crc = ((crc << 1) ^ 0x04C11DB7 if crc & 0x80000000 else crc << 1) & 0xFFFFFFFF
    return crc


def check_eeprom(c):
    a = c.a
    board = c.path("board")

    def tool(*args, stdout=None):
        return bounded([a.eeprom_tool, "--board-dir", board] + list(args), stdout=stdout)

    def fresh():
        shutil.rmtree(board, ignore_errors=True)
        os.makedirs(board)
        r = bounded([a.bootinfo, "--board-dir", board, "--no-secret"])
        c.expect(r.returncode == 0, "the board's pages: %r" % r.stderr)
        r = tool("boot", "--baud", "9600")
        c.expect(r.returncode == 0 and b"saved" in r.stdout, "a first boot record: %r" % r.stderr)

    config = os.path.join(board, "eeprom0.bin")

    # Board files that are not regular files: refused in one line, never waited on, kept.
    for what, name, make, why in [
        ("the OTP page as a FIFO", "otp.bin", os.mkfifo, "not a regular file"),
        ("the configuration EEPROM as a FIFO", "eeprom0.bin", os.mkfifo, "not a regular file"),
        ("an identity EEPROM as a directory", "eeprom26.bin", os.makedirs, "directory"),
        ("the configuration EEPROM on /dev/zero", "eeprom0.bin",
         lambda p: os.symlink("/dev/zero", p), "not a regular file"),
        ("the configuration EEPROM as a device node", "eeprom0.bin", make_node,
         "not a regular file"),
    ]:
        for cmd in (["table"], ["records"], ["boot", "--baud", "19200"]):
            fresh()
            path = os.path.join(board, name)
            os.unlink(path)
            make(path)
            before = snapshot(path)
            r = tool(*cmd)
            one_line_failure(c, "eeprom-tool %s, %s" % (cmd[0], what), r, why)
            c.expect(snapshot(path) == before and b"saved" not in r.stdout,
                     "eeprom-tool %s, %s: it is as it was, and nothing says saved" % (cmd[0], what))

    # An identity EEPROM that does not read is a failure on standard error, as every other.
    fresh()
    one_line_failure(c, "eeprom-tool identity on a blank part", tool("identity"),
                     "identity EEPROM 26")

    # A lost standard output is an error, in one line.
    for cmd in (["table"], ["records"], ["boot", "--baud", "19200"]):
        fresh()
        r = tool(*cmd, stdout="/dev/full")
        one_line_failure(c, "eeprom-tool %s onto /dev/full" % cmd[0], r, "standard output")

    # What the tool calls "CRC good" and the firmware would still refuse is named so.
    fresh()
    good = open(config, "rb").read()

    def table_with(edit):
        """The stored table changed by edit, with the CRC the tool and the firmware both take
        for good: over the header length it gives, up to the whole table."""
        t = bytearray(good[:108])
        edit(t)
        covered = min(int.from_bytes(t[6:8], "big"), 108)
        t[104:108] = crc32_mpeg(bytes(t[:covered - 4])).to_bytes(4, "big")
        with open(config, "wb") as f:
            f.write(bytes(t) + good[108:])

    def entry_past(t):
        t[8 + 8:8 + 12] = (1 << 20).to_bytes(4, "big")  # the first entry's length: 1 MB

    for what, edit, says in [
        ("a sound table", None, None),
        ("a count of 200", lambda t: t.__setitem__(4, 200), "its count 200 is more than 8"),
        ("a header length of 64", lambda t: t.__setitem__(slice(6, 8), (64).to_bytes(2, "big")),
         "its header length 64 is less than 108"),
        ("a partition past the part", entry_past, "runs past the part's 32768 bytes"),
    ]:
        if edit:
            table_with(edit)
        for cmd in ("table", "records"):
            r = tool(cmd)
            out = r.stdout.decode(errors="replace")
            warned = [l for l in out.splitlines() if "firmware would reject" in l]
            c.expect(r.returncode == 0 and "(good)" in out.splitlines()[0] if cmd == "table"
                     else r.returncode == 0,
                     "eeprom-tool %s, %s: the CRC is good: %r" % (cmd, what, out[:200]))
            c.expect(len(warned) == 1 and says in warned[0] and "a boot writes a new" in warned[0]
                     if says else not warned,
                     "eeprom-tool %s, %s: %s (%r)" % (cmd, what,
                                                      "warned" if says else "no warning", out[:400]))
        with open(config, "wb") as f:
            f.write(good)

    # --baud: the rates a serial port runs, decimal unless 0x, the sign for a console that is off.
    for value in ("1", "0", "299", "230401", "-299", "-230401", " 9600", "9600 ", "010", "+9600",
                  "0x", "96k", "4000000"):
        fresh()
        before = open(config, "rb").read()
        r = tool("boot", "--baud", value)
        one_line_failure(c, "eeprom-tool boot --baud %r" % value, r, "300 to 230400")
        c.expect(open(config, "rb").read() == before,
                 "eeprom-tool boot --baud %r: the EEPROM is as it was" % value)
    for value, rate, state in [("300", 300, "on"), ("230400", 230400, "on"),
                               ("-230400", 230400, "off"), ("0x1C200", 115200, "on")]:
        fresh()
        r = tool("boot", "--baud", value)
        shown = tool("records").stdout.decode(errors="replace")
        c.expect(r.returncode == 0 and "console %d baud (%s)" % (rate, state) in shown,
                 "eeprom-tool boot --baud %r stores %d, %s: %r" % (value, rate, state, shown[-300:]))


def check_huge(c):
    a = c.a
    limit = 256 << 20
    inputs = c.path("in")
    os.makedirs(inputs)
    kernel, program, desc = (os.path.join(inputs, n) for n in ("kernel.elf", "app.elf", "good.desc"))
    for src, dst in [(a.kernel, kernel), (a.program, program), (a.description, desc)]:
        shutil.copyfile(src, dst)

    def sparse(name, size):
        path = c.path(name)
        with open(path, "wb") as f:
            f.truncate(size)
        return path

    out = c.path("image.elf")

    def mkimage(kernel=kernel, program=program, description=desc):
        return [a.mkimage, "--kernel", kernel, "--description", description,
                "--program", "app=" + program, "--output", out]

    r = bounded([a.mkimage, "--help"])
    c.expect(r.returncode == 0 and b"at most 256 MB (268435456 bytes" in r.stdout,
             "mkimage --help states the inputs' limit")
    # Each row: (what, the size of the sparse file made for it, how it is given, the refusal).
    rows = []
    for size in (1000 << 20, (2 << 30) + 4096, (4 << 30) + 4096):
        said = "%d bytes, more than the %d" % (size, limit)
        rows += [("a kernel of %d bytes" % size, size, lambda f: mkimage(kernel=f), said),
                 ("a program of %d bytes" % size, size, lambda f: mkimage(program=f), said),
                 ("a description of %d bytes" % size, size, lambda f: mkimage(description=f),
                  said),
                 ("--verify of %d bytes" % size, size, lambda f: [a.mkimage, "--verify", f], said)]
    # At the limit the file is read, in pieces, and refused for what it holds.
    rows += [("a kernel at the limit", limit, lambda f: mkimage(kernel=f), "not an ELF file"),
             ("--verify at the limit", limit, lambda f: [a.mkimage, "--verify", f],
              "not an ELF file")]
    for name, size, cmd, why in rows:
        big = sparse("big", size)
        r = bounded(cmd(big))
        os.unlink(big)
        one_line_failure(c, "mkimage, " + name, r, why)
        c.expect(sorted(os.listdir(c.a.work)) == ["in"],
                 "mkimage, %s: nothing is written or left: %r" % (name, os.listdir(c.a.work)))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("check", choices=["outputs", "flashdisk", "pytools", "numbers", "bootinfo",
                                     "eeprom", "huge"])
    for name in ("mkimage", "pkgbuild", "kernel", "program", "description", "mkflashdisk", "fsck",
                 "decoder", "klfs2", "bootinfo", "pkgcheck", "eeprom-tool", "work"):
        p.add_argument("--" + name)
    a = p.parse_args()
    c = Check(a)
    globals()["check_" + a.check](c)
    print("%s: %s" % (a.check, "FAILED" if c.failures else "ok"))
    return 1 if c.failures else 0


if __name__ == "__main__":
    sys.exit(main())
