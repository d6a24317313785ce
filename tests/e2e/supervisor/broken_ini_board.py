#!/usr/bin/env python3
"""The broken system.ini fixtures of the module manager's host tests
(tests/unit/supervisor_modules/fixtures) on the production image's flash disk: each prints its
line once, the boot goes on to start the good module and to "Finished booting", and no module
is started from a path the fixture names unsafely.  One case of the table per run (--case).

Every fixture's files are on the disk: the good module at apps/good.app, and a module at each
place below the image root that an unchecked path could reach (evil.app, apps/evil.app).
"""
import argparse
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
BOOT_UNTIL = os.path.join(HERE, "..", "..", "machine", "kstart_common", "boot_until.py")
FIXTURES = os.path.join(HERE, "..", "..", "unit", "supervisor_modules", "fixtures")

# fixture: the text printed once (None: none is promised, the boot alone is checked).
CASES = {
    "unterminated_section": "Found [ without ]",
    "long_line": "ini_file_parse: Bad Line (#2): Found [ without ]",
    "bad_version": None,
    "unknown_type": "ERROR starting up odd",
    "missing_dependency": "ERROR: Failed to load absent: not found",
    "unsafe_absolute": "WARNING: Module path [/evil.app] is not a safe image path",
    "unsafe_parent": "WARNING: Module path [../evil.app] is not a safe image path",
    "unsafe_empty_component": "WARNING: Module path [apps//evil.app] is not a safe image path",
    "unsafe_dot": "WARNING: Module path [./evil.app] is not a safe image path",
    "unsafe_backslash": "WARNING: Module path [apps\\evil.app] is not a safe image path",
    "unsafe_control": "is not a safe image path",
}
PLACES = ["sys/apps/good.app", "sys/evil.app", "sys/apps/evil.app", "sys/apps/odd.app"]


def main():
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--case", required=True, choices=sorted(CASES))
    p.add_argument("--module", required=True, help="a resident module fixture's image")
    p.add_argument("rest", nargs=argparse.REMAINDER, help="-- and boot_until.py's arguments")
    a = p.parse_args()
    rest = a.rest[1:] if a.rest[:1] == ["--"] else a.rest
    cmd = [sys.executable, BOOT_UNTIL] + rest + [
        "--flash-file", os.path.join(FIXTURES, a.case + ".ini") + ":sys/system.ini",
        "--until", "^Finished booting, ",
        "--expect", r"^Module good used [0-9]+ pages\r?$",
        "--absent", "Module evil used", "--absent", "CheckSuccess failed"]
    for place in PLACES:
        cmd += ["--flash-file", a.module + ":" + place]
    line = CASES[a.case]
    if line is not None:
        cmd += ["--once", re.escape(line)]
    return subprocess.run(cmd).returncode


if __name__ == "__main__":
    sys.exit(main())
