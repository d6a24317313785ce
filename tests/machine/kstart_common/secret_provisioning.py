#!/usr/bin/env python3
"""The board secret's provisioning: bootinfo writes it once (owner-only, 24 letters and
digits), never overwrites it, never prints it; --secret-only adds a missing one and leaves the
other boot files alone; two boards get different secrets."""
import os
import re
import stat
import subprocess
import sys
import tempfile


def run(tool, *args):
    r = subprocess.run([tool, *args], capture_output=True, check=True)
    return r.stdout + r.stderr


def main():
    tool = sys.argv[1]
    failures = []
    with tempfile.TemporaryDirectory() as a, tempfile.TemporaryDirectory() as b:
        said = run(tool, "--board-dir", a)
        path = os.path.join(a, "system-secret.bin")
        secret = open(path, "rb").read()
        if not re.fullmatch(rb"[A-Za-z0-9]{24}", secret):
            failures.append("the secret is not 24 letters and digits")
        if stat.S_IMODE(os.stat(path).st_mode) != 0o600:
            failures.append("the secret is readable by others")
        said += run(tool, "--board-dir", a, "--ram-mb", "64")
        if open(path, "rb").read() != secret:
            failures.append("a second provisioning overwrote the secret")
        if secret in said:
            failures.append("bootinfo printed the secret")
        run(tool, "--board-dir", b)
        if open(os.path.join(b, "system-secret.bin"), "rb").read() == secret:
            failures.append("two boards got the same secret")
        os.remove(path)
        boot_info = open(os.path.join(a, "boot-info.bin"), "rb").read()
        run(tool, "--board-dir", a, "--secret-only")
        if not os.path.exists(path):
            failures.append("--secret-only did not add the missing secret")
        if open(os.path.join(a, "boot-info.bin"), "rb").read() != boot_info:
            failures.append("--secret-only changed the boot-info block")
    for f in failures:
        print("FAIL:", f)
    print("PASS" if not failures else "FAILED")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
