#!/usr/bin/env python3
"""The health server and the xswitch manager of the firmware image, asked through the test
bridge as a client in an AddressSpace of its own would ask them: the service set-up, every
request of both servers with good and malformed input, the mapping of the value area, the
switch file on the board's flash read and written with the board stopped, and the names the
bridge may procure but neither register nor delete.

Every wait is for a state (a reply, a console line); the ceilings only end a test gone wrong."""
import argparse
import configparser
import os
import shutil
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import probe_client as pc  # noqa: E402

failures = []

# The stand-in's switches in byte order of their names, with their defaults.
SUPERVISOR_SWITCHES = [
    ("fpga.lowdrive", 0), ("pb_error.simplify_errors", 1), ("pb_os.no_heap_expansion", 1),
    ("super.check_hw_support", 1), ("super.update_compare", 1), ("sysmon.poll_10Hz", 0),
    ("sysmon.stricter_voltage_check", 0), ("sysmon.voltage_check", 1),
    ("tservmgr.ignore_release_tag", 0)]
SWITCH_FILE = "sys/xswitches.ini"
HEALTH_LISTENER = 11  # the bridge's link to the health server's listener (its boot table)


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)
    return ok


def read_ini(data):
    """The switch file as a reader other than ours takes it."""
    ini = configparser.ConfigParser(strict=False, delimiters=("=",), interpolation=None)
    ini.optionxform = str
    ini.read_string(data.decode())
    return ini


class Session:
    """A booted board with the bridge's clients of both servers."""

    def __init__(self, board):
        self.board = board.start()
        self.bridge = pc.Bridge(board.control)
        status, self.xs_listener = pc.procure(self.bridge, pc.XSWITCH_NAME, pc.XSWITCH_PASSWORD)
        check(status == 0, f"the bridge procures the xswitch manager's name ({status})")
        # The health server's listener is the bridge's object 11: its name is not the bridge's.
        self.health_listener = HEALTH_LISTENER
        # The stand-in registers its switches in order: they are all in once the last is.
        probe = self.xswitch()
        for _ in range(100000):
            if probe.get("supervisor.pb_os.no_heap_expansion").result == 0:
                break
        probe.close()

    def xswitch(self, reply_size=4096):
        return pc.Xswitch(self.bridge, self.xs_listener, reply_size)

    def health(self, reply_size=4096):
        return pc.Health(self.bridge, self.health_listener, reply_size)


def service_setup(s):
    c = s.xswitch()
    check(c.connect_status == 0 and c.handle and c.number and c.service_id == 0x435AA51,
          f"xswitch listener request 0 hands out a client ({c.connect_status}, {c.service_id})")
    check(c.setup_status == 0 and c.setup_words == (c.number, 0x435AA51),
          f"request -1 sets its buffers up ({c.setup_status}, {c.setup_words})")
    again = c.request(-1, [256, 256])
    check(again.status == pc.ALREADY_PERFORMED, f"a second set-up answers 208 ({again})")
    h = s.health()
    check(h.connect_status == 0 and h.setup_status == 0 and h.service_id == 0xF0206,
          f"the health server's set-up ({h.connect_status}, {h.setup_status}, {h.service_id})")


def xswitch_listing(s):
    c = s.xswitch()
    names = c.listing()
    check(names == [n for n, _ in SUPERVISOR_SWITCHES],
          f"request 10 lists the stand-in's nine switches in byte order ({names})")
    ok = True
    for name, default in SUPERVISOR_SWITCHES:
        r = c.get(name)
        ok = ok and r.status == 0 and (r.result, r.value, r.at_default) == (0, default, 1)
    check(ok, "request 21 reads each at its default")
    size = c.size()
    check(size.status == 0 and size.word(0) == 0x4000, f"request 0 gives the area's size ({size})")


def owners(s):
    alpha, beta = s.xswitch(), s.xswitch()
    check(alpha.owner("alpha").status == 0 and beta.owner("beta").status == 0,
          "owners alpha and beta take their names")
    taken = s.xswitch()
    r = taken.owner("alpha")
    check(r.status == 1, f"a name another owner holds is refused with 1 ({r})")
    a = alpha.open("sysmon.poll_10Hz", 0)
    b = beta.open("sysmon.poll_10Hz", 1)
    check(a.status == 0 and b.status == 0 and a.result == 0 and b.result == 0 and
          a.index != b.index, f"two owners get two indices ({a.items}, {b.items})")
    r = alpha.get("sysmon.poll_10Hz")
    check(r.status == 0 and r.result == 6, f"the switch name answers 6 while they differ ({r})")
    r = alpha.get("alpha.sysmon.poll_10Hz")
    check(r.status == 0 and (r.result, r.value, r.at_default) == (0, 0, 1),
          f"alpha's instance reads 0 at its default ({r})")
    # An import before any owner: a placeholder at byte 0, whose later owner takes its index.
    importer = s.xswitch()
    imp = importer.open("bridge.fresh", 1, 1)
    check(imp.status == 0 and imp.result == 0 and imp.imported == 2,
          f"an import of a fresh switch gives import status 2 ({imp.items})")
    region_status, region, first = s.bridge.region(0x8000)
    # The bridge's pool hands out only what its executor can map (nothing below 64 KB).
    check(region_status == 0 and 0x10000 <= first < 0xBFFF4000,
          f"the pool's first free range is one the bridge can reach ({first:#x})")
    mapped = importer.map(region)
    base = mapped.word(0)
    check(region_status == 0 and mapped.status == 0 and base,
          f"request 1 maps the value area into the bridge ({mapped})")
    if base:
        check(s.bridge.read(base + imp.index, 1) == b"\0", "the import's byte reads 0")
    later = s.xswitch()
    later.owner("later")
    own = later.open("bridge.fresh", 1)
    check(own.status == 0 and own.index == imp.index,
          f"its later owner takes that index ({own.items}, {imp.items})")
    if base:
        check(s.bridge.read(base + imp.index, 1) == b"\1", "and its default shows in the byte")
        # The byte follows each set, seen through the bridge's read-only mapping.
        ok = True
        for value in (0, 1, 0):
            r = later.set("later.bridge.fresh", value, 2)
            ok = ok and r.status == 0 and r.word(0) == 0 and \
                s.bridge.read(base + own.index, 1) == bytes([value])
        check(ok, "the mapped byte follows each set")
        again = importer.map()
        check(again.status == 0 and again.word(0) == base,
              f"request 1 without a region answers the same address ({again})")


def bad_input(s):
    """Each malformed request gets its one status and leaves the registry as it was."""
    c = s.xswitch()
    c.owner("badinput")
    before = c.listing()
    rows = [
        ("an open without a name", c.request(2, [0, 0], [None]), 133, None),
        ("a name without its NUL", c.request(21, [], [b"sysmon.poll_10Hz"]), 133, None),
        ("an open of a name with two dots", c.open("a.b.c", 1), 0, lambda r: r.result == 5),
        ("an open of a name without a dot", c.open("nodot", 1), 0, lambda r: r.result == 5),
        ("an owner name with a line break", c.request(3, [0], [pc.text("x\n_ = off")]), 133, None),
        ("an owner name with a dot", s.xswitch().owner("a.b"), 133, None),
        ("an owner name with '='", s.xswitch().owner("a=b"), 133, None),
        ("an unknown code", c.request(99), 146, None),
        ("a read of a switch nobody opened", c.get("nobody.opened"), 0, lambda r: r.result == 1),
        ("request 21 with a 9-byte reply buffer", s.xswitch(9).get("fpga.lowdrive"), 86, None),
    ]
    for what, r, status, more in rows:
        check(r.error == 0 and r.status == status and (more is None or more(r)),
              f"{what}: status {status} ({r})")
    check(c.listing() == before, "the registry is unchanged")
    h = s.health()
    rows = [
        ("a health read with sizes that wrap in 32 bits",
         h.request(2, [0x40000000] * 4, [struct.pack("<i", -1)]), 86),
        ("a health read without its index", h.request(2, [32, 64, 128, 32], [None]), 133),
        ("an unknown health request", h.request(77), 146),
    ]
    for what, r, status in rows:
        check(r.error == 0 and r.status == status, f"{what}: status {status} ({r})")


def health_log(s):
    h = s.health()
    start = h.count().word(0)
    check(start is not None, f"request 0 counts the records ({start})")
    # The first records: up to 130 in all, the last one known by its line.
    for n in range(start, 130):
        r = h.log(1000 + n, "bridge", "bridge_test.py", f"record {n}", 4 if n % 2 else None)
        if r.status != 0:
            check(False, f"log {n} ({r})")
            return
    total = h.count()
    check(total.word(0) == 130, f"request 0 after 130 records gives 130 ({total})")
    r = h.read(1)
    check(r.status == 133, f"index 1 is no longer kept: 133 ({r})")
    r = h.read(2)
    check(r.status == 0 and r.index == 2, f"index 2 gives the third record ({r})")
    r = h.read(-1)
    check(r.status == 0 and r.index == 129 and r.line == 1129 and r.message == "record 129"
          and r.task == "bridge.Initial" and r.program == "bridge",
          f"index -1 gives record 129 with 129 in the index item ({r})")
    r = h.read(-2)
    check(r.status == 0 and r.task == "?", f"a log without a task stores '?' ({r})")
    h.log(7, "bridgeclient", "f" * 100, "m" * 200, 4)
    r = h.read(-1)
    check(r.status == 0 and r.file == "f" * 63 and r.message == "m" * 127,
          f"a 100-character file keeps 63, a message 127 ({r})")
    r = h.read(-1, (8, 64, 128, 32))
    check(r.status == 0 and r.program == "bridgec" and len(r.items[1]) == 8,
          f"a name size of 8 gives 7 characters in an item of 8 ({r})")


def names_kept(s):
    """The servers keep their names: the bridge, a listed procurer of the xswitch manager's
    name and outside the health server's rows, procures the one and not the other, and
    registers neither; a wrong password procures nothing."""
    # The health server has served a request, so its name is registered (it registers the name
    # before it starts its service): a refusal is the rows', not the name's absence.
    h = s.health()
    check(h.count().status == 0, "the health server serves the bridge through its link")
    status, handle = s.bridge.procure(pc.HEALTH_NAME, pc.HEALTH_PASSWORD)
    check(status == pc.RESOURCE_NOT_AVAILABLE and not handle,
          f"an AddressSpace outside the rows cannot procure {pc.HEALTH_NAME} ({status})")
    status = s.bridge.delete(pc.HEALTH_NAME, pc.HEALTH_PASSWORD)
    check(status != 0, f"nor delete it ({status})")
    for name, password in [(pc.XSWITCH_NAME, pc.XSWITCH_PASSWORD),
                           (pc.HEALTH_NAME, pc.HEALTH_PASSWORD)]:
        # The registration moves the object it offers, taken or not: one made for it.
        _, _, offered = s.bridge.pair()
        status = s.bridge.register(offered, name, password)
        check(status != 0, f"the bridge cannot register {name} ({status})")
    c = s.health()
    check(c.count().status == 0, "the health server still serves")
    status, handle = s.bridge.procure(pc.XSWITCH_NAME, pc.XSWITCH_PASSWORD)
    check(status == 0 and handle, f"{pc.XSWITCH_NAME} is still the server's ({status})")
    s.bridge.close(handle)
    status, _ = s.bridge.procure(pc.XSWITCH_NAME, "not the password")
    check(status != 0, f"a wrong password procures nothing ({status})")


def stand_in_steps(s):
    """The stand-in's dtrap in the log; its identities on the xswitch manager's channel naming
    the next client; its button event and trace line on an event connection the bridge
    serves.  Each step waits for the test's go-ahead: the answer to its call on a connection
    the bridge publishes."""
    h = s.health()
    # The stand-in's dtrap, read back whole: the log's record of "supervisor" at line 44.
    found = None
    total = h.count().word(0) or 0
    for index in range(total - 1, -1, -1):
        r = h.read(index)
        if r.status == 0 and r.line == 44 and r.program == "supervisor":
            found = r
            break
    check(found is not None and found.file == "stand_in.c" and
          found.message == "a dtrap for the bridge 9" and found.task == "SystemSupervisor.Initial",
          f"the stand-in's dtrap is in the log whole ({found})")
    check(s.board.wait_line(r"^supervisor:Task[0-9]+ stand_in\.c#44 a dtrap for the bridge 9")
          is not None, "and on the console as client:Task<n> file#line message")

    status, step, given = s.bridge.pair()
    check(status == 0 and s.bridge.register(given, "bridge_step", "bridge") == 0,
          "the bridge publishes the connection of its go-ahead")
    seen = len(s.board.lines)
    s.bridge.accept(step)
    sent = s.board.wait_line(r"^stand-in: identity 2 sent: 0", seen)
    check(sent is not None, "the stand-in sends two identities in a row")
    named = s.xswitch()
    other = s.xswitch()
    check(other.owner("second").status == 1, "the next client is named by the second identity")
    check(other.owner("first").status == 0, "the first identity named nobody")
    seen = len(s.board.lines)
    s.bridge.accept(step)
    sent = s.board.wait_line(r"^stand-in: identity 3 sent: ", seen)
    long_named = s.xswitch()
    probe = s.xswitch()
    taken = probe.owner("n" * 127)  # held by the client the identity named
    check(sent is not None and taken.status == 1,
          f"a name that fills the channel's 128 bytes keeps 127 characters "
          f"({s.board.lines[sent] if sent else None}, {taken})")

    status, kept, given = s.bridge.pair()
    check(status == 0 and s.bridge.register(given, "bridge_events", "bridge") == 0,
          "the bridge publishes an event connection it serves")
    seen = len(s.board.lines)
    s.bridge.accept(step)
    error, button = s.bridge.accept(kept, 0)
    check(error == 0 and len(button) >= 2 and (button[0].first, button[0].second) == (6, 1) and
          button[1].first == 1, f"the button event arrives as request 6 {{1}} ({button})")
    error, trace = s.bridge.accept(kept, 0, 0)
    texts = [e.data for e in trace if e.type == pc.DATA]
    ok = (error == 0 and len(trace) >= 4 and (trace[0].first, trace[0].second) == (5, 3) and
          trace[1].first == 0x10 and texts and texts[0] == b"a trace line 5\0")
    check(ok, f"the trace line arrives as request 5 {{class, ms, text}} ({trace})")
    done = s.board.wait_line(r"^stand-in: events sent: 0", seen)
    check(done is not None, "the stand-in's event client saw both answered")
    for c in (named, other, long_named, probe, h):
        c.close()


def persistence(a, board):
    """A persisting set writes the file; a restart reads it back; a file written by another
    writer sets the owners it names."""
    s = Session(board)
    c = s.xswitch()
    r = c.set("sysmon.poll_10Hz", 1)
    check(r.status == 0 and r.word(0) == 0, f"a persisting set by switch name ({r})")
    board.stop()
    data = board.cat(SWITCH_FILE)
    check(data is not None, "the switch file is on the flash")
    if data is None:
        return
    ini = read_ini(data)
    check(ini.has_section("sysmon.poll_10Hz") and ini.get("sysmon.poll_10Hz", "_") == "on",
          f"configparser reads [sysmon.poll_10Hz] _ = on ({data!r})")
    check(not ini.has_section("sysmon"), "no section of a bare owner or group")
    s = Session(board)
    c = s.xswitch()
    c.owner("newcomer")
    r = c.open("sysmon.poll_10Hz", 0)
    g = c.get("newcomer.sysmon.poll_10Hz")
    check(r.status == 0 and g.status == 0 and g.value == 1,
          f"after a restart a new owner starts at 1 ({g})")
    board.stop()
    # A file another writer made: "_" off, the supervisor's own on.
    ini = configparser.ConfigParser(strict=False, delimiters=("=",), interpolation=None)
    ini.optionxform = str
    ini["sysmon.poll_10Hz"] = {"_": "off", "supervisor": "on"}
    local = os.path.join(board.dir, "xswitches.ini")
    with open(local, "w") as f:
        ini.write(f)
    board.put(local, SWITCH_FILE)
    s = Session(board)
    c = s.xswitch()
    sup = c.get("supervisor.sysmon.poll_10Hz")
    check(sup.status == 0 and sup.value == 1, f"the file starts the supervisor at 1 ({sup})")
    c.owner("other")
    c.open("sysmon.poll_10Hz", 1)
    other = c.get("other.sysmon.poll_10Hz")
    check(other.status == 0 and other.value == 0, f"and every other owner at 0 ({other})")
    board.stop()
    before = board.cat(SWITCH_FILE)

    # A save cut between its new file and the rename leaves the old file whole.
    marker = os.path.join(board.dir, "hook")
    with open(marker, "w") as f:
        f.write("stop\n")
    board.put(marker, "sys/xswitch_hook")
    s = Session(board)
    seen = len(board.lines)
    s.xswitch().set("fpga.lowdrive", 1, answered=False)
    stopped = board.wait_line(r"^xswitch hook: stopped before replacing", seen)
    check(stopped is not None, "the manager stops between the new file and the rename")
    board.stop()
    check(board.cat(SWITCH_FILE) == before, "the old file is as it was")
    check(board.cat(SWITCH_FILE + ".new") is not None, "beside the new one")
    with open(marker, "w") as f:
        f.write("go\n")
    board.put(marker, "sys/xswitch_hook")
    s = Session(board)
    c = s.xswitch()
    low = c.get("supervisor.fpga.lowdrive")
    poll = c.get("supervisor.sysmon.poll_10Hz")
    check(low.status == 0 and low.value == 0 and poll.status == 0 and poll.value == 1,
          f"the restart reads the old values ({low}, {poll})")
    board.stop()


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--probe-sim", required=True)
    p.add_argument("--bootinfo", required=True)
    p.add_argument("--flash-disk", required=True)
    p.add_argument("--image", required=True)
    p.add_argument("--work", required=True)
    a = p.parse_args()
    shutil.rmtree(a.work, ignore_errors=True)
    os.makedirs(a.work)
    board = pc.Board(a, a.work)
    try:
        s = Session(board)
        for scenario in (service_setup, xswitch_listing, owners, bad_input, stand_in_steps,
                         health_log, names_kept):
            print(f"-- {scenario.__name__}", flush=True)
            scenario(s)
        board.stop()
        print("-- persistence", flush=True)
        persistence(a, board)
    finally:
        if board.p:
            for line in board.lines[-40:]:
                print("     console: " + line)
        board.stop()
    if failures:
        print("FAILED: " + "; ".join(failures))
        return 1
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
