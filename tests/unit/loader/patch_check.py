#!/usr/bin/env python3
"""The patch generator (tests/machine/loader/make_patch.py) against the applier: for a table of
image pairs A and B (changed bytes, runs, growth, shrinking, a moved tail, an empty patch),
the generated patch applied to A gives B byte for byte; each fault patch is refused, and the
one with a wrong initial checksum leaves A as it was."""
import os
import random
import subprocess
import sys
import tempfile

tool, generator = sys.argv[1], sys.argv[2]
failures = []
rng = random.Random(20261227)


def pairs():
    base = bytes(rng.randrange(256) for _ in range(5000))
    yield "same", base, base
    yield "one byte", base, base[:10] + b"\xAA" + base[11:]
    changed = bytearray(base)
    for i in range(0, 5000, 97):
        changed[i] ^= 0x55
    yield "scattered bytes", base, bytes(changed)
    yield "a long run", base, base[:100] + bytes(3000) + base[3100:]
    yield "grown in the middle", base, base[:2000] + b"inserted" * 40 + base[2000:]
    yield "shrunk", base, base[:1000] + base[1800:]
    yield "grown at the end", base, base + b"tail" * 100
    yield "from empty", b"", base[:300]


def run(*args):
    return subprocess.run(list(args), capture_output=True)


with tempfile.TemporaryDirectory() as d:
    a, b, p, out = (os.path.join(d, n) for n in ("a", "b", "p", "out"))
    region = str(1 << 16)
    for what, old, new in pairs():
        open(a, "wb").write(old)
        open(b, "wb").write(new)
        r = run(sys.executable, generator, a, b, p)
        if r.returncode:
            failures.append("%s: the generator failed: %s" % (what, r.stderr.decode()))
            continue
        r = run(tool, a, p, out, region)
        if r.returncode != 0 or open(out, "rb").read() != new:
            failures.append("%s: the patch does not make B (status %d, %s)" %
                            (what, r.returncode, r.stderr.decode().strip()))
    old, new = next(x for x in pairs() if x[0] == "grown in the middle")[1:]
    open(a, "wb").write(old)
    open(b, "wb").write(new)
    for fault in ("wrong-initial", "wrong-final", "truncated", "opcode-zero", "offset-above",
                  "old-length-above"):
        r = run(sys.executable, generator, a, b, p, "--fault", fault, "--region", region)
        if r.returncode:
            failures.append("%s: the generator failed" % fault)
            continue
        r = run(tool, a, p, out, region)
        if r.returncode != 1:
            failures.append("%s: applied with status %d" % (fault, r.returncode))
        if fault == "wrong-initial" and open(out, "rb").read() != old:
            failures.append("wrong-initial: A changed")

for f in failures:
    print("FAIL:", f)
print("PASS" if not failures else "FAILED")
sys.exit(1 if failures else 0)
