#!/usr/bin/env python3
"""Boots a boot-table scenario image and checks every AddressSpace's object table.

The scenario kernel installs the image's boot table, each program prints its task's name and
its checks, and the kernel dumps every used index of every AddressSpace ("slot <space>
<index> <class> [details] [-> <space> <index> <class> [details]]").  The table itself comes
from `mkimage --verify`.  Each record must have made what its kind says:

  0 none, 1 reserved    the index is empty (index 1 of a virtual space: a Link to the space
                        itself; index 5 of the standard set: the AddressSpace's own Resource
                        Manager connection, or a Semaphore left closing without the server)
  2 space A             that space's AddressSpace object, or a Link to it
  3 region A S [P]      a MemoryRegion (index 2 naming a KernelSpace segment: empty, its pages
                        are the space's free pages)
  4 task T, 6 activity  a Task / an Activity
  5 connection A B      a Connection whose peer is object B of space A
  7 clock               a Clock (empty for "HighResTimer" on a board without it)
  8 device              a Link to an IODevice
  9 link A B            a Link to object B of space A (to the AddressSpace A names when that
                        record is of kind 2)
  10 semaphore          a Semaphore

every task's Activity lies at an index that the records leave free, every program wrote its
zero-filled data more than 4 KB past the first 16 KB of its data segment, and every program ran
to its own halt.
"""
import argparse
import re
import subprocess
import sys


def fail(msg):
    print("FAILED: " + msg)
    return 1


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sim", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--mkimage", required=True)
    ap.add_argument("--console", required=True)
    ap.add_argument("--resource-manager", action="store_true",
                    help="the kernel runs the Resource Manager: index 5 is each space's pair "
                         "and every program has its answer")
    a = ap.parse_args()

    listing = subprocess.run([a.mkimage, "--verify", a.image], capture_output=True, text=True,
                             timeout=60)
    if listing.returncode:
        return fail("mkimage --verify: " + listing.stderr)
    spaces, objects, tasks = {}, {}, []
    for line in listing.stdout.splitlines():
        w = line.split()
        if w[0] == "space":
            spaces[int(w[1])] = {"flags": int(w[3]), "objects": int(w[9])}
        elif w[0] == "object":
            s, i = map(int, w[1].split("."))
            args = [w[4]] + [int(x, 16) for x in w[5:7]]
            if not args[0].startswith('"'):
                args[0] = int(args[0], 16)
            objects[(s, i)] = (int(w[3]), args)
        elif w[0] == "task":
            m = re.search(r'space (\d+) .* name "([^"]*)"', line)
            tasks.append((int(m.group(1)), m.group(2)))

    # The task lines of the dump: every program ran and halted itself.
    run = subprocess.run([a.sim, "--image", a.image, "--clock", "virtual", "--console",
                          "file:" + a.console, "--timeout", "60"], capture_output=True,
                         text=True, timeout=110)
    out = run.stdout
    print(out)
    if "PASS boottable" not in out or "dump end" not in out:
        return fail("the scenario did not install the table and dump it")
    high_res = "board clocks StandardTick HighResTimer" in out
    slots = {}
    for line in out.splitlines():
        if line.startswith("slot "):
            w = line.split()
            slots[(int(w[1]), int(w[2]))] = line.split(" ", 3)[3]

    errors = []

    def expect(key, ok, what):
        if not ok:
            errors.append("space %d index %d: %s, found %r" % (key[0], key[1], what,
                                                               slots.get(key)))

    def is_space(text, n):
        return re.fullmatch(r"(Link -> \d+ \d+ )?AddressSpace space %d" % n, text or "")

    for (s, i), (kind, args) in sorted(objects.items()):
        key = (s, i)
        got = slots.get(key)
        virtual = spaces[s]["flags"] != 0
        standard = virtual and [objects.get((s, k), (None,))[0] for k in (2, 3, 4, 5)] == [3, 7, 4, 1]
        if kind == 1:
            if s == 0:
                continue  # start-up's own objects
            if i == 1:
                expect(key, got and re.fullmatch(r"Link -> -?\d+ \d+ AddressSpace space %d" % s, got),
                       "a Link to the space itself")
            elif i == 5 and standard:
                rm = a.resource_manager
                expect(key, got and (re.fullmatch(r"Connection peer 0 \d+", got) if rm else
                                     got == "Semaphore closing"),
                       "the Resource Manager connection" if rm else "the closed stand-in")
            else:
                expect(key, got is None, "an untouched, empty index")
        elif kind == 0:
            expect(key, got is None, "an emptied index")
        elif kind == 2:
            expect(key, is_space(got, args[0]), "AddressSpace %d" % args[0])
        elif kind == 3:
            if virtual and i == 2 and args[0] == 0:
                # Its pages are the free pages; the index is the first one free for the
                # task's Activity.
                expect(key, got in (None, "Activity"), "empty, or the task's Activity")
            else:
                expect(key, got and re.fullmatch(r"(Link -> \d+ \d+ )?MemoryRegion", got),
                       "a MemoryRegion")
        elif kind == 4:
            expect(key, got and got.endswith("Task"), "a Task")
        elif kind == 5:
            expect(key, got and re.fullmatch(r"Connection peer %d %d" % (args[0], args[1]), got),
                   "a Connection to object %d of space %d" % (args[1], args[0]))
        elif kind == 6:
            expect(key, got and got.endswith("Activity"), "an Activity")
        elif kind == 7:
            if args[0] == '"HighResTimer"' and not high_res:
                expect(key, got is None, "empty on a board without HighResTimer")
            else:
                expect(key, got and got.endswith("Clock"), "a Clock")
        elif kind == 8:
            expect(key, got and got.startswith("Link -> 0 ") and got.endswith("IODevice"),
                   "a Link to an IODevice")
        elif kind == 9:
            target_kind, target_args = objects[(args[0], args[1])]
            if target_kind == 2:
                expect(key, got and re.fullmatch(r"Link -> -?\d+ \d+ AddressSpace space %d" %
                                                 target_args[0], got),
                       "a Link to AddressSpace %d" % target_args[0])
            else:
                expect(key, got and got.startswith("Link -> %d %d " % (args[0], args[1])),
                       "a Link to object %d of space %d" % (args[1], args[0]))
        elif kind == 10:
            expect(key, got == "Semaphore", "a Semaphore")

    # Each task's Activity at an index its records leave free, and nothing else there.
    for n, name in tasks:
        free = [k for k in slots if k[0] == n and
                (k[1] > spaces[n]["objects"] or
                 (objects[k][0] == 3 and k[1] == 2 and objects[k][1][0] == 0))]
        if n != 0 and [slots[k] for k in free] != ["Activity"]:
            errors.append("space %d: one Activity at a free index, found %s" %
                          (n, [(k, slots[k]) for k in free]))
        if out.count(name + "\n") != 1:
            errors.append("task %r printed its name %d times" % (name, out.count(name + "\n")))
        # Its zero-filled data reaches past the first 16 KB of its data segment and is memory.
        room = re.search(r"^%s: data (.*)$" % re.escape(name), out, re.M)
        reached = re.fullmatch(r"written up to offset (\d+)", room.group(1)) if room else None
        if n != 0 and not (reached and int(reached.group(1)) >= 0x4000 + 0x1000):
            errors.append("task %r did not write its data past 16 KB: %r" %
                          (name, room.group(0) if room else None))
    answers = len(re.findall(r": the Resource Manager answered -?\d+\n", out))
    if a.resource_manager and answers != len([t for t in tasks if t[0] != 0]):
        errors.append("every program has the Resource Manager's answer, found %d" % answers)
    for line in out.splitlines():
        if line.startswith("task ") and " status 4 " not in line:
            errors.append("a program did not halt itself: " + line)
    for e in errors:
        print("FAILED: " + e)
    if errors:
        return 1
    print("layout ok: %d records in %d spaces" % (len(objects), len(spaces)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
