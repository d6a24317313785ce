#!/usr/bin/env python3
"""The boot oracle: reads a system.ini with Python's configparser and predicts the order in
which the supervisor's first boot starts its modules ("Module %s used %d pages"): the modules
that start at boot and the core, smaller order first and among equal orders the higher version
first, each after the modules named in its "depends" (those not yet running).  Then boots the
board (the kernel start-up's reader, boot_until.py) and compares.

  boot_oracle.py --ini SYSTEM_INI [--expect REGEX ...] -- BOOT_UNTIL_ARGUMENTS...
"""
import argparse
import configparser
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
BOOT_UNTIL = os.path.join(HERE, "..", "..", "machine", "kstart_common", "boot_until.py")
CONFIG_SECTIONS = {"Config", "FirmwareVersion", "FirmwareFlags"}
LETTERS = {"D": 1, "A": 2, "B": 3, "R": 4, "P": 5}
DEFAULT_ORDER = {"Core": 100, "TargetServer": 50, "Daemon": 75}
TRUE = {"1", "y", "yes", "true", "on"}


def version_word(text):
    """The version text as the manager's 32-bit word: letter, major, minor, patch, build."""
    m = re.match(r"(\d+(?:\.\d+){0,3})(.?)", text or "")
    if not m:
        return 0
    parts = [int(p) for p in m.group(1).split(".")] + [0, 0, 0]
    letter = LETTERS.get(m.group(2), 0) if m.group(2) not in ("", ".") else 0
    return (letter << 28 | (parts[0] & 0xF) << 24 | (parts[1] & 0xFF) << 16 |
            (parts[2] & 0xFF) << 8 | (parts[3] & 0xFF))


def predict(path):
    ini = configparser.ConfigParser(interpolation=None, strict=False)
    ini.optionxform = str.lower
    ini.read(path)
    core = ini.get("Config", "core", fallback=None)
    modules = {}
    for name in ini.sections():
        if name in CONFIG_SECTIONS:
            continue
        s = ini[name]
        if s.get("type", "").lower() != "app":
            continue
        function = s.get("function", "")
        record = {
            "section": name, "name": s.get("name", name), "function": function,
            "version": version_word(s.get("version")),
            "order": int(s.get("order", DEFAULT_ORDER.get(function, 1000))),
            "startup": s.get("startup", "").lower() in TRUE and function != "Core",
            "depends": [w for w in s.get("depends", "").split() if w != "%ramdisk%"],
        }
        modules[name] = record
    by_name = {}
    for r in sorted(modules.values(), key=lambda r: -r["version"]):
        by_name.setdefault(r["name"], r)
    starts = [r for r in modules.values() if r["startup"] or r["section"] == core]
    keys = [(r["order"], -r["version"]) for r in starts]
    if len(set(keys)) != len(keys):
        raise SystemExit("boot_oracle: the fixture has ties the manager may order either way")
    starts.sort(key=lambda r: (r["order"], -r["version"]))
    order, running, loading = [], set(), set()

    def start(r):
        if r["section"] in running or r["section"] in loading:
            return
        loading.add(r["section"])
        for d in r["depends"]:
            dep = by_name.get(d) or modules.get(d)
            if dep:
                start(dep)
        loading.discard(r["section"])
        order.append(r["name"])
        if r["function"] != "Program":
            running.add(r["section"])

    for r in starts:
        start(r)
    return order


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--ini", required=True)
    ap.add_argument("--expect", action="append", default=[])
    ap.add_argument("rest", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    rest = a.rest[1:] if a.rest[:1] == ["--"] else a.rest
    expected = predict(a.ini)
    print("oracle: " + " ".join(expected))
    with tempfile.TemporaryDirectory(prefix="supervisor-oracle-") as tmp:
        kept = os.path.join(tmp, "transcript.txt")
        p = subprocess.run([sys.executable, BOOT_UNTIL, "--keep", kept,
                            "--until", "^Finished booting, "] + rest,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        sys.stdout.write(p.stdout.decode(errors="replace"))
        text = open(kept, "rb").read().decode(errors="replace") if os.path.exists(kept) else ""
    failures = [] if p.returncode == 0 else ["the boot did not pass"]
    seen = re.findall(r"^Module (\S+) used -?\d+ pages\r?$", text, re.M)
    if seen != expected:
        failures.append("modules started as %s, the oracle says %s" % (seen, expected))
    for e in a.expect:
        if not re.search(e, text, re.M):
            failures.append("no match for %r" % e)
    for f in failures:
        print("FAILED:", f)
    print("PASS" if not failures else "FAILED")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
