#!/usr/bin/env python3
"""The module manager's starts as the probe's own servers see them, asked through the test
bridge (tests/machine/probe_bridge) on an image whose supervisor is the production one:

  - a module with switches ("has_xswitches") is named to the xswitch manager before it
    starts, so the switch it opens is listed under its module name (request 10);
  - a TargetServer that never says it started gives its "Timed out waiting for %s to load"
    dtrap after the module manager's 10 s, and the health server's log holds it as its newest
    record (request 2 at -1), stamped at least 10 s of board time after reset.

Every wait is for a state (a console line, a reply); the ceilings only end a test gone wrong."""
import argparse
import os
import shutil
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "machine", "probe_bridge"))
import probe_client as pc  # noqa: E402

TIME_BASE_HZ = 500_000_000
HEALTH_LISTENER = 11

SYSTEM_INI = b"""[Config]
core = apps/core.app

[apps/core.app]
type = app
name = core
function = Core

[apps/switcher.app]
type = app
name = switcher
function = Daemon
startup = 1
has_xswitches = 1

[apps/ts_runs.app]
type = app
name = ts_runs
function = TargetServer
startup = 1
"""
FILES = {"sys/apps/core.app": "core", "sys/apps/switcher.app": "switcher",
         "sys/apps/ts_runs.app": "ts_runs"}

failures = []


def check(ok, what):
    print(("ok: " if ok else "FAIL: ") + what)
    if not ok:
        failures.append(what)
    return ok


def switches(bridge):
    status, listener = pc.procure(bridge, pc.XSWITCH_NAME, pc.XSWITCH_PASSWORD)
    if not check(status == 0, f"the bridge procures the xswitch manager ({status})"):
        return
    x = pc.Xswitch(bridge, listener)
    r = x.get("switcher.fixture.switch")
    check(r.status == 0 and r.result == 0 and r.value == 0,
          f"the module's instance is had by its module name ({r})")
    # A second owner whose instance holds another value: request 10 lists the switch by its
    # instances, each under its owner's name.
    other = pc.Xswitch(bridge, listener)
    other.owner("bridge_owner")
    other.open("fixture.switch", default=1)
    names = x.listing()
    check(names is not None and "switcher.fixture.switch" in names
          and "bridge_owner.fixture.switch" in names,
          f"request 10 lists the module's switch under its module name ({names})")
    check(names is not None and not any(n.startswith("module_") for n in names),
          "no switch is listed under a default owner name")
    other.close()
    x.close()


def health_log(bridge):
    # The health server's listener is the bridge's object 11 (its boot table); the bridge is
    # no procurer of the health server's name.
    h = pc.Health(bridge, HEALTH_LISTENER)
    r = h.read(-1)
    if check(r.status == 0, f"request 2 at -1 answers 0 ({r})"):
        check(r.message == "Timed out waiting for ts_runs to load",
              f"the newest record is the time-out's dtrap ({r.message!r})")
        check(r.file == "module_mgr.c", f"its file is module_mgr.c ({r.file!r})")
        check(r.program == "supervisor", f"its program is the supervisor ({r.program!r})")
        check(r.time >= 10 * TIME_BASE_HZ,
              f"it was stored at least 10 s after reset ({r.time / TIME_BASE_HZ:.3f} s)")
    h.close()


def main():
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    for option in ("--probe-sim", "--bootinfo", "--flash-disk", "--image", "--fixtures",
                   "--work"):
        p.add_argument(option, required=True)
    a = p.parse_args()
    os.makedirs(a.work, exist_ok=True)
    board = pc.Board(a, a.work)
    ini = os.path.join(board.dir, "system.ini.src")
    with open(ini, "wb") as f:
        f.write(SYSTEM_INI)
    board.put(ini, "sys/system.ini")
    for path, name in FILES.items():
        board.put(os.path.join(a.fixtures, f"supervisor_fixture_{name}.elf"), path)
    try:
        board.start()
        # The fixtures share one program, which names itself by its image's executable path.
        opened = board.wait_line(r"^module fixture .*: (switch open|no switch)$")
        check(opened is not None and board.lines[opened].endswith("switch open"),
              "the module with switches opens its switch")
        dtrap = board.wait_line(r"Timed out waiting for ts_runs to load$")
        check(dtrap is not None, "the running TargetServer's time-out dtrap is printed")
        check(board.wait_line(r"^Finished booting, ") is not None, "the supervisor booted")
        check(not any("Timed out waiting for switcher" in l or "Failed to log dtrap" in l
                      or "CheckSuccess failed" in l for l in board.lines),
              "no other time-out, no lost dtrap, no failed start-up step")
        bridge = pc.Bridge(board.control)
        switches(bridge)
        if dtrap is not None:
            health_log(bridge)
    finally:
        board.stop()
        # The board's directory holds its flash and EEPROM files: none is kept once it ran.
        shutil.rmtree(board.dir, ignore_errors=True)
        for l in board.lines:
            print("console:", l)
    print("PASS" if not failures else "FAILED")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
