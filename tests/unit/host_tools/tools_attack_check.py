#!/usr/bin/env python3
"""The host tools against arguments that would destroy what they were given.

  outputs  mkimage and pkgbuild: an output that is an input (by name, hard link or symbolic
           link), lies inside the packed directory, is a FIFO, a directory or a device node, or
           whose write fails, is refused or fails in one line with a non-zero exit; every file
           the row names is byte-equal afterwards and no temporary is left beside it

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
    r = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, text=True, errors="replace",
                       timeout=60, preexec_fn=small_files if limit else None)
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


def main():
    p = argparse.ArgumentParser()
    p.add_argument("check", choices=["outputs"])
    for name in ("mkimage", "pkgbuild", "kernel", "program", "description", "work"):
        p.add_argument("--" + name)
    a = p.parse_args()
    c = Check(a)
    globals()["check_" + a.check](c)
    print("%s: %s" % (a.check, "FAILED" if c.failures else "ok"))
    return 1 if c.failures else 0


if __name__ == "__main__":
    sys.exit(main())
