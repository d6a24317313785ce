#!/usr/bin/env python3
"""Checks what a firmware image (or a firmware library built for host tests) links against.

Image mode (--map/--elf): every member that the link took from musl's libc.a must be a pure
function: no Linux system call (int $0x80, sysenter, the vsyscall through %gs:0x10), no access to
musl's thread block through %gs other than the stack-protector canary at %gs:0x14, and none of
the members that own process state (stdio streams, malloc, errno, threads, exit).  The image
must have no undefined symbol other than weak references.  With --weak-allow FILE, every weak
reference the image leaves unresolved must be named in FILE (one demangled symbol a line, as
nm -C prints it, e.g. "BSP_CreateTraceDma()"; "#" starts a comment): a hook that a component
was meant to provide and that never binds fails the build instead of skipping its step in
silence.  Names in FILE that the image resolves are reported, so that the list only shrinks.

Host mode (--host-archive): a firmware library compiled for host tests must not call host
functions that own process state; those are listed in HOST_FORBIDDEN.

Statics mode (--writable-statics --objects ...): every writable symbol (data, bss, common) that
an object defines must be listed for its source with --allow "<source>:<symbol>,<symbol>"; a
source without an --allow owns none.  Per-task state belongs in the task's own block.
"""
import argparse
import os
import re
import subprocess
import sys
import json
import tempfile

STATE_MEMBERS = {
    # streams and their bookkeeping
    "stdin", "stdout", "stderr", "__stdio_exit", "ofl", "ofl_add", "__stdio_write",
    "__stdout_write", "__stdio_read", "__stdio_close", "__stdio_seek", "fopen", "fclose",
    "fflush", "printf", "puts", "putchar", "fputs", "fputc", "fwrite_unlocked",
    # the rest of the stream calls the images' own C library answers (libc/streams.cpp); musl's
    # would take its FILE records for the library's streams
    "fprintf", "vprintf", "fdopen", "fread", "fgets", "fgetc", "getc", "getchar", "putc",
    "fseek", "ftell", "rewind", "fileno", "feof", "ferror", "clearerr", "perror", "assert",
    "getenv",
    # heap
    "malloc", "lite_malloc", "calloc", "free", "realloc", "aligned_alloc", "memalign",
    "posix_memalign", "malloc_usable_size", "donate", "expand_heap", "__malloc_donate",
    # errno, locks and threads
    "__errno_location", "__lockfile", "__lock", "__wait", "pthread_self", "__init_tls",
    "__set_thread_area", "__tls_get_addr", "libc", "__libc_start_main", "__environ",
    # exit
    "exit", "_Exit", "abort", "atexit", "__cxa_atexit", "at_quick_exit", "quick_exit",
}

HOST_FORBIDDEN = {
    "malloc", "calloc", "realloc", "free", "aligned_alloc", "posix_memalign", "memalign",
    "printf", "vprintf", "fprintf", "vfprintf", "puts", "fputs", "fputc", "putc", "putchar",
    "fopen", "fopen64", "fdopen", "fclose", "fflush", "fread", "fwrite", "fseek", "ftell", "perror",
    "stdin", "stdout", "stderr", "exit", "_exit", "_Exit", "abort", "atexit",
    "system", "popen", "getenv", "setenv", "time", "clock", "clock_gettime", "clock_gettime64",
    "gettimeofday", "sleep", "usleep", "nanosleep", "signal", "raise", "sigaction",
    "pthread_create", "pthread_mutex_lock", "pthread_mutex_unlock", "fork", "execve", "rand", "srand",
    "open", "open64", "close", "read", "write", "lseek", "lseek64", "ioctl", "mmap", "mmap64",
}

FORBIDDEN_CODE = [
    (re.compile(r"\bint\s+\$0x80\b"), "makes a Linux system call (int $0x80)"),
    (re.compile(r"\bsysenter\b"), "makes a Linux system call (sysenter)"),
    (re.compile(r"%gs:(?!0x14\b)"), "reads musl's thread block through %gs"),
]


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, **kw).stdout


def included_members(map_text, archive):
    """Archive members named in the map's 'Archive member included' section."""
    base = os.path.realpath(archive)
    members = set()
    in_section = False
    for line in map_text.splitlines():
        if line.startswith("Archive member included"):
            in_section = True
            continue
        if in_section:
            if line.startswith(("Discarded input sections", "Memory Configuration",
                                "Allocating common symbols")):
                break
            m = re.match(r"^(\S+)\((\S+)\)\s*$", line.strip()) if not line.startswith(" ") else None
            if m and os.path.realpath(m.group(1)) == base:
                members.add(m.group(2))
    return members


def member_verdicts(archive, members, cache_dir):
    st = os.stat(archive)
    key = f"{os.path.realpath(archive)}:{st.st_size}:{int(st.st_mtime)}"
    cache_file = os.path.join(cache_dir, "musl-members.json") if cache_dir else None
    cache = {}
    if cache_file and os.path.exists(cache_file):
        try:
            with open(cache_file) as f:
                data = json.load(f)
            if data.get("key") == key:
                cache = data["verdicts"]
        except (OSError, ValueError, KeyError):
            cache = {}
    todo = [m for m in members if m not in cache]
    if todo:
        with tempfile.TemporaryDirectory() as tmp:
            run(["ar", "x", os.path.realpath(archive)] + todo, cwd=tmp)
            for m in todo:
                dis = run(["objdump", "-d", os.path.join(tmp, m)])
                reasons = sorted({why for pat, why in FORBIDDEN_CODE if pat.search(dis)})
                cache[m] = reasons
        if cache_file:
            os.makedirs(cache_dir, exist_ok=True)
            tmpname = cache_file + f".{os.getpid()}"
            with open(tmpname, "w") as f:
                json.dump({"key": key, "verdicts": cache}, f)
            os.replace(tmpname, cache_file)
    return {m: cache[m] for m in members}


def check_image(args):
    problems = []
    with open(args.map) as f:
        map_text = f.read()
    members = included_members(map_text, args.musl)
    for m, reasons in sorted(member_verdicts(args.musl, members, args.cache).items()):
        stem = re.sub(r"\.(lo|o)$", "", m)
        if stem in STATE_MEMBERS:
            reasons = reasons + ["owns process state"]
        for r in reasons:
            problems.append(f"musl member {m} {r}")
    for line in run(["nm", "-u", args.elf]).splitlines():
        parts = line.split()
        if len(parts) == 2 and parts[0] == "U":
            problems.append(f"undefined symbol {parts[1]}")
    return problems


def read_weak_allow(path):
    """The symbols an allow-list names (its comments and blank lines left out)."""
    names = set()
    with open(path) as f:
        for line in f:
            name = line.split("#", 1)[0].strip()
            if name:
                names.add(name)
    return names


def linked_objects(map_path):
    """The firmware objects a link map names (its LOAD lines, archives left out: their weak
    references are their own business).  Relative paths are the link's, made in one of the
    map's parent folders (the build's top)."""
    objects = []
    with open(map_path) as f:
        loads = [line.split(None, 1)[1].strip() for line in f if line.startswith("LOAD ")]
    bases = []
    d = os.path.dirname(os.path.abspath(map_path))
    while True:
        bases.append(d)
        parent = os.path.dirname(d)
        if parent == d:
            break
        d = parent
    for path in loads:
        if not path.endswith((".o", ".obj")):
            continue
        if os.path.isabs(path):
            objects.append(path)
            continue
        for base in bases:
            candidate = os.path.join(base, path)
            if os.path.exists(candidate):
                objects.append(candidate)
                break
        else:
            raise SystemExit(f"linkcheck: {map_path}: cannot find the linked object {path}")
    return objects


def symbols(cmd):
    names = set()
    for line in run(cmd).splitlines():
        parts = line.split(None, 1)
        if len(parts) == 2 and len(parts[0]) == 1:
            names.add((parts[0], parts[1].strip()))
        else:
            parts = line.split(None, 2)
            if len(parts) == 3 and len(parts[1]) == 1:
                names.add((parts[1], parts[2].strip()))
    return names


def unresolved_weak(map_path, elf):
    """Demangled names of the weak references of the linked objects that the image leaves
    undefined.  A static link drops such references from the image's own symbol table, so
    they are read from the objects and checked against what the image defines."""
    objects = linked_objects(map_path)
    weak = set()
    for i in range(0, len(objects), 200):
        weak |= {n for t, n in symbols(["nm", "-u", "-C"] + objects[i:i + 200]) if t in "wv"}
    defined = {n for _, n in symbols(["nm", "-C", "--defined-only", elf])}
    return weak - defined


def check_weak(args):
    problems = []
    allowed = read_weak_allow(args.weak_allow)
    unresolved = unresolved_weak(args.map, args.elf)
    for name in sorted(unresolved - allowed):
        problems.append(f"weak reference {name} is unresolved and not in {args.weak_allow}")
    for name in sorted(allowed - unresolved):
        print(f"linkcheck: {os.path.basename(args.elf)}: {name} is resolved now: "
              f"take it out of {args.weak_allow}", file=sys.stderr)
    return problems


def check_host_archive(args):
    problems = []
    out = run(["nm", "-u", "--no-demangle", args.host_archive])
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 2 and parts[0] in ("U", "w"):
            sym = re.sub(r"@.*", "", parts[1])
            if sym in HOST_FORBIDDEN:
                problems.append(f"calls the host function {sym}")
    return sorted(set(problems))


WRITABLE_TYPES = set("bBdDgGsSC")


def writable_symbols(obj):
    """(name, type) of every writable symbol that an object defines."""
    out = run(["nm", "--defined-only", "--no-demangle", obj])
    found = []
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[1] in WRITABLE_TYPES:
            found.append(parts[2])
        elif len(parts) == 2 and parts[0] in WRITABLE_TYPES:
            found.append(parts[1])
    return found


def check_writable_statics(args):
    allowed = {}
    for spec in args.allow or []:
        source, _, symbols = spec.partition(":")
        allowed[source] = {s for s in symbols.split(",") if s}
    problems = []
    objects = [o for o in " ".join(args.objects or []).replace(";", " ").split() if o]
    for obj in objects:
        own = set()
        for source, symbols in allowed.items():
            if obj.endswith("/" + source + ".o") or obj.endswith("/" + source + ".obj"):
                own |= symbols
        for sym in writable_symbols(obj):
            if sym not in own:
                problems.append(f"{os.path.basename(obj)} owns the writable static {sym}")
    return problems


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0],
                                 epilog="\n".join(__doc__.splitlines()[1:]),
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--map")
    ap.add_argument("--elf")
    ap.add_argument("--musl")
    ap.add_argument("--cache")
    ap.add_argument("--host-archive")
    ap.add_argument("--delete-on-failure", action="store_true")
    ap.add_argument("--writable-statics", action="store_true")
    ap.add_argument("--allow", action="append")
    ap.add_argument("--objects", nargs="*")
    ap.add_argument("--stamp")
    ap.add_argument("--weak-allow", help="allow-list of the weak references the image may "
                    "leave unresolved (image mode)")
    ap.add_argument("--weak-only", action="store_true",
                    help="image mode: only the weak-reference check (needs --map, --elf, --weak-allow)")
    args = ap.parse_args()
    if args.writable_statics:
        problems = check_writable_statics(args)
        for p in problems:
            print(f"linkcheck: {p}", file=sys.stderr)
        if problems:
            if args.stamp and os.path.exists(args.stamp):
                os.remove(args.stamp)
            return 1
        if args.stamp:
            with open(args.stamp, "w") as f:
                f.write("ok\n")
        return 0
    if args.host_archive:
        target = args.host_archive
        problems = check_host_archive(args)
    elif args.weak_only:
        if not (args.map and args.elf and args.weak_allow):
            ap.error("--weak-only needs --map, --elf and --weak-allow")
        target = args.elf
        problems = check_weak(args)
    else:
        if not (args.map and args.elf and args.musl):
            ap.error("image mode needs --map, --elf and --musl")
        target = args.elf
        problems = check_image(args)
        if args.weak_allow:
            problems += check_weak(args)
    if problems:
        for p in problems:
            print(f"linkcheck: {os.path.basename(target)}: {p}", file=sys.stderr)
        if args.delete_on_failure and os.path.exists(target):
            os.remove(target)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
