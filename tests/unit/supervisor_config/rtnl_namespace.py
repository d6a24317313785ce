#!/usr/bin/env python3
"""Takes fresh routing dumps in a namespace of its own (rtnl_dump.py) and runs the parsers'
host tests on them (RTNL_FIXTURES), so the parsers are checked against the stack as it is
today and not only against the recorded dumps."""
import argparse
import os
import shutil
import subprocess
import sys


def main():
    a = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    a.add_argument("--dump", required=True)
    a.add_argument("--test", required=True)
    a.add_argument("--work", required=True)
    args = a.parse_args()
    if os.geteuid() != 0 or not shutil.which("ip"):
        print("SKIPPED: the namespace needs root and ip")
        return 77
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    subprocess.run([sys.executable, args.dump, "--out", args.work], check=True)
    env = dict(os.environ, RTNL_FIXTURES=args.work)
    r = subprocess.run([args.test, "--gtest_filter=Datagrams/RtnlTest.*:SettingsTest.Live*"],
                       env=env)
    print("PASS" if r.returncode == 0 else "FAILED")
    return r.returncode


if __name__ == "__main__":
    sys.exit(main())
