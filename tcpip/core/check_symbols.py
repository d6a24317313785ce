#!/usr/bin/env python3
"""Fails when an object of the protocol core refers to a symbol it must not use.

Allowed: symbols defined by the core's own objects, the functions declared in the given headers
(the port and the layers above), musl's pure functions listed below, and libgcc helpers."""
import argparse
import re
import subprocess
import sys

PURE = {"memcpy", "memmove", "memset", "memcmp", "strlen", "strnlen", "strcmp", "strncmp",
        "strncpy", "snprintf", "vsnprintf"}

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--nm", required=True)
    ap.add_argument("--header", action="append", default=[])
    ap.add_argument("--stamp", required=True)
    ap.add_argument("objects", nargs="+")
    a = ap.parse_args()
    declared = set()
    for h in a.header:
        declared |= set(re.findall(r"\b(tf[A-Za-z0-9_]+)\s*\(", open(h).read()))
    defined, undefined = set(), {}
    for obj in a.objects:
        out = subprocess.run([a.nm, "-P", obj], check=True, capture_output=True, text=True).stdout
        for line in out.splitlines():
            parts = line.split()
            if len(parts) < 2:
                continue
            name, kind = parts[0], parts[1]
            if kind == "U":
                undefined.setdefault(name, obj)
            elif kind not in ("w", "v"):
                defined.add(name)
    bad = []
    for name, obj in sorted(undefined.items()):
        if name in defined or name in PURE or name.startswith("__") and name.endswith(("di3", "si3")):
            continue
        plain = name
        demangled = subprocess.run(["c++filt", name], capture_output=True, text=True).stdout.strip()
        base = re.sub(r"\(.*", "", demangled)
        if base in declared or plain in declared:
            continue
        bad.append(f"{obj}: {demangled}")
    if bad:
        print("tcpip core objects refer to symbols outside their port:", file=sys.stderr)
        for b in bad:
            print("  " + b, file=sys.stderr)
        return 1
    open(a.stamp, "w").write("ok\n")
    return 0

if __name__ == "__main__":
    sys.exit(main())
