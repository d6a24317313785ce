#!/usr/bin/env python3
"""The supervisor's system-configuration server and target-server manager on the firmware
image, asked through the test bridge as a program module asks them: reply sizes, the owner word
held by the kernel, numeric and text rules, the save and what the EEPROM holds after it (read by
tests/e2e/eeprom/eeprom_decode.py, an independent reader), the values after a reboot; the
manager's registry, version chains, bypass bytes, page lending, watch connections, the event
connection, and the names the bridge may procure but neither register nor delete.

Every wait is for a state (a reply, a console line); the ceilings only end a test gone wrong."""
import argparse
import json
import os
import shutil
import struct
import subprocess
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "machine", "probe_bridge"))
sys.path.insert(0, os.path.join(here, "..", "eeprom"))
import probe_client as pc  # noqa: E402
import eeprom_decode as ed  # noqa: E402

CONFIG_NAME, CONFIG_PASSWORD = "sys_config_server_connection", "malachite"
TSERV_NAME, TSERV_PASSWORD = "targetserv_manager_connection", "azurite"
HEALTH_LISTENER = 11
SERIAL = 0x1500  # bootinfo's default serial number

ADDRESS, NETMASK, GATEWAY, MAC, DHCP = 0x0FFF0003, 0x0FFF0103, 0x0FFF0203, 0x0FFF0303, 0x0FFF0403
LEASE, HOST, NAME_SERVER = 0x0FFF0803, 0x0FFF0903, 0x0FFF0A03

failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)
    return ok


class Answer:
    def __init__(self, error, status, parts):
        self.error, self.status, self.parts = error, status, parts

    def data(self, n):
        return self.parts[n][1] if n < len(self.parts) else None

    def word(self, n):
        d = self.data(n)
        return struct.unpack_from("<I", d)[0] if d and len(d) >= 4 else None

    def text(self, n):
        d = self.data(n)
        return d.split(b"\0", 1)[0].decode(errors="replace") if d is not None else None

    def object(self, n):
        return self.parts[n][2] if n < len(self.parts) else None

    def __repr__(self):
        return "Answer(error=%s, status=%s, parts=%r)" % (self.error, self.status,
                                                          [(t, d[:12], o) for t, d, o in self.parts])


def answer_entries(reply):
    """The bridge's answer to a call: its entries, each with the bytes it carried."""
    error, body = reply
    count = pc.word(body) or 0
    out, at = [], 4
    for _ in range(count):
        if at + 20 > len(body):
            break
        flags, address, length, transferred, n = struct.unpack_from("<IIIII", body, at)
        at += 20
        out.append(pc.Entry(flags, address, length, body[at:at + n], transferred))
        at += n + (-n % 4)
    return error, out


def ask(bridge, handle, code, words=(), data=(), moved=(), handles=(), count=20):
    """One request on a server's connection: the status and the parts, each (type, bytes,
    object) in order."""
    entries, at = pc.request_entries(code, words, data, moved, handles, count)
    error, out = answer_entries(bridge.op(pc.OP_CALL, pc.Bridge.call_payload(handle, entries)))
    if error:
        return Answer(error, None, [])
    parts = []
    for e in out[at + 1:]:
        if e.type == pc.RECEIVE_ANY:
            break
        parts.append((e.type, e.data, e.first))
        if e.flags & pc.LAST:
            break
    return Answer(0, out[at].first, parts)


class Session:
    def __init__(self, board):
        self.board = board.start()
        self.bridge = pc.Bridge(board.control)
        status, self.config = pc.procure(self.bridge, CONFIG_NAME, CONFIG_PASSWORD)
        check(status == 0, f"the bridge procures {CONFIG_NAME} ({status})")
        status, self.tserv = pc.procure(self.bridge, TSERV_NAME, TSERV_PASSWORD)
        check(status == 0, f"the bridge procures {TSERV_NAME} ({status})")

    def cfg(self, code, words=(), data=()):
        return ask(self.bridge, self.config, code, words, data)

    def get(self, option, size=4):
        return self.cfg(0, [option, size])

    def set(self, option, value, length=4):
        raw = value if isinstance(value, bytes) else struct.pack("<I", value)
        return self.cfg(1, [option, length], [raw])

    def ts(self, code, words=(), data=(), moved=(), handles=()):
        return ask(self.bridge, self.tserv, code, words, data, moved, handles)

    def stop(self):
        self.board.stop()


def owner_held_by_kernel(s):
    """The kernel's fixture takes the owner word on the test's word: a change is refused."""
    mark = len(s.board.lines)
    _, claim = s.bridge.semaphore()
    check(s.bridge.register(claim, "config_owner_claim", None) == 0,
          "the test publishes the kernel's go-ahead")
    check(s.board.wait_line(r"^config owner: kernel claim 0", mark) is not None,
          "the kernel holds the owner word")
    before = s.get(NAME_SERVER).data(0)
    r = s.set(NAME_SERVER, 0x0A0B0C0D)
    check(r.status == 1, f"request 1 while the kernel holds the word gives 1 ({r})")
    check(s.get(NAME_SERVER).data(0) == before, "and leaves the setting as it was")
    mark = len(s.board.lines)
    _, free = s.bridge.semaphore()
    s.bridge.register(free, "config_owner_free", None)
    check(s.board.wait_line(r"^config owner: kernel released", mark) is not None,
          "the kernel gives the word back")
    r = s.set(NAME_SERVER, 0x0A0B0C0D)
    check(r.status == 0 and r.word(0) == 0, f"then the change is taken ({r})")


def sizes_and_rules(s):
    r = s.get(HOST, 3997)
    check(r.status == pc.ILLEGAL_LENGTH and not r.parts, f"a read of 3997 bytes gives 86 ({r.status})")
    r = s.cfg(0, [HOST, 3996])
    check(r.status == 0 and len(r.parts) == 2 and len(r.data(0)) == 3996 and r.word(1) == 0,
          f"3996 bytes fit with the result, both whole through the bridge ({r})")
    check(s.set(DHCP, 0).status == 0, "DHCP off")
    r = s.get(ADDRESS, 3)
    check(r.status == 0 and r.word(1) == 14, f"a 3-byte read gives 14 ({r})")
    r = s.set(ADDRESS, struct.pack("<I", 0xC0000263), 3)
    check(r.word(0) == 14, f"a 3-byte write gives 14 ({r})")
    r = s.set(ADDRESS, struct.pack("<I", 0xC0000263), 8)
    check(r.word(0) == 14, f"a length past the value's bytes gives 14 ({r})")
    r = s.get(ADDRESS, 8)
    check(r.word(1) == 0 and r.data(0)[4:8] == b"\0\0\0\0",
          f"an 8-byte read stores 4 and the rest of the part is zero ({r})")
    r = s.set(HOST, b"\0", 1)
    check(r.word(0) == 0 and s.get(HOST, 64).text(0) == "qrvprobe%d" % SERIAL,
          f"an empty host name stores qrvprobe{SERIAL} ({s.get(HOST, 64).text(0)})")
    long_name = b"h" * 300 + b"\0"
    s.set(HOST, long_name, len(long_name))
    r = s.get(HOST, 400)
    check(r.text(0) == "h" * 255, f"300 characters keep 255 ({len(r.text(0) or '')})")
    r = s.cfg(2, [HOST])
    check(r.word(0) == 256 and r.word(1) == 0, f"request 2 sizes the name with its NUL ({r})")
    r = s.cfg(3, [MAC])
    check(r.word(0) == 1, f"request 3 knows the MAC ({r})")
    check(s.set(MAC, 1).word(0) == 6, "a change of the MAC answers 6")
    check(s.cfg(6).status == pc.NOT_IMPLEMENTED and s.cfg(5, [1]).word(0) == 0,
          "request 6 gives 146, request 5 answers 0")


def save_and_reboot(a, board, s):
    s.set(DHCP, 0)
    s.set(ADDRESS, 0xC000024D)
    s.set(NETMASK, 0xFFFFFF00)
    s.set(LEASE, 2)
    name = b"cfg-row-host\0"
    s.set(HOST, name, len(name))
    r = s.cfg(4)
    check(r.status == 0 and r.word(0) == 0, f"request 4 saves ({r})")
    s.stop()
    with open(os.path.join(board.dir, "eeprom0.bin"), "rb") as f:
        data = f.read()
    best = ed.loaded(ed.slots(data, ed.NET))
    fields = ed.net_fields(best[1]) if best else {}
    lease = struct.unpack_from(">I", best[1], 28)[0] if best else None
    check(fields.get("host") == "cfg-row-host" and fields.get("address") == 0xC000024D and
          not fields.get("flags", 1) & 1 and lease == 2 * 86400,
          f"the EEPROM's newest network record holds the saved values ({fields}, lease {lease})")
    # One second more than a day, stored by hand in that record, reads as two days.
    rec = bytearray(best[1])
    struct.pack_into(">I", rec, 28, 86401)
    struct.pack_into(">I", rec, len(rec) - 4, ed.crc32(bytes(rec[:-4])))
    at = data.find(best[1])
    with open(os.path.join(board.dir, "eeprom0.bin"), "r+b") as f:
        f.seek(at)
        f.write(rec)
    s = Session(board)
    check(s.get(ADDRESS).word(0) == 0xC000024D and s.get(HOST, 64).text(0) == "cfg-row-host",
          "after the reboot the values read back")
    r = s.get(LEASE)
    check(r.word(0) == 2, f"a stored lease of 1 day + 1 s reads 2 ({r})")
    return s


def names_kept(s):
    for name, password in ((CONFIG_NAME, CONFIG_PASSWORD), (TSERV_NAME, TSERV_PASSWORD)):
        status = s.bridge.delete(name, password)
        check(status != 0, f"the bridge cannot delete {name} ({status})")
        _, offered = s.bridge.semaphore()
        status = s.bridge.register(offered, name, password)
        check(status != 0, f"nor register it ({status})")
        again, _ = s.bridge.procure(name, password)
        check(again == 0, f"{name} still stands ({again})")


def register(s, name):
    """A registration with a watch connection: the bridge keeps the other end."""
    status, kept, given = s.bridge.pair()
    _, obj = s.bridge.semaphore()  # any object serves as the server's object
    r = s.ts(0, [], [pc.text(name)], moved=[given], handles=[obj])
    return r, kept


def target_server_rows(s):
    regs = []
    for i in range(50):
        r, kept = register(s, "server%d" % i)
        if r.status != 0:
            break
        regs.append((r.word(0), kept))
    check(len(regs) == 50, f"fifty registrations ({len(regs)})")
    r, kept = register(s, "fifty-first")
    check(r.status == 210, f"the 51st registration gives 210 ({r.status})")
    last_id = regs[-1][0]
    gone_id, gone_end = regs.pop(3)
    s.bridge.close(gone_end)
    for _ in range(10000):  # the manager sees the close on its own task
        if s.ts(15, [gone_id, 16]).status == 1:
            break
    r, kept = register(s, "returned")
    check(r.status == 0 and r.word(0) == last_id + 1,
          f"a freed record returns with a new id ({r.word(0)} after {last_id})")
    regs.append((r.word(0), kept))
    # Versions 2.0.0 and 3.0.0 in either order: 3.0.0 is looked up.
    (two, _), (three, _), (a2, _), (a3, _) = regs[0], regs[1], regs[2], regs[4]
    s.ts(3, [two, 2, 0, 0, 0, 0], [pc.text("r2")])
    s.ts(3, [three, 3, 0, 0, 0, 0], [pc.text("r3")])
    s.ts(3, [a2, 2, 0, 0, 0, 0], [pc.text("r2")])
    s.ts(3, [a3, 3, 0, 0, 0, 0], [pc.text("r3")])
    for name, order in (("chain-a", (two, three)), ("chain-b", (a3, a2))):
        for sid in order:
            s.ts(2, [sid, 1, 2, 0, 3, 4], [pc.text(name), pc.text(""), pc.text("")])
        r = s.ts(4, [8], [pc.text(name)])
        want = three if name == "chain-a" else a3
        check(r.status == 0 and r.word(1) == want, f"{name}: lookup answers the 3.0.0 server ({r})")
    # An equal version dtraps into the health log and stays out of the chain.
    health = pc.Health(s.bridge, HEALTH_LISTENER)
    before = health.count().word(0)
    s.ts(2, [a2, 1, 2, 0, 3, 4], [pc.text("chain-c"), pc.text(""), pc.text("")])
    s.ts(2, [two, 1, 2, 0, 3, 4], [pc.text("chain-c"), pc.text(""), pc.text("")])
    after = health.count().word(0)
    logged = health.read(after - 1) if after else None
    check(after == before + 1 and logged and
          logged.message == "Target chain-c supported by two servers with version 2.0.0",
          f"an equal version dtraps into the health log ({before} -> {after}, "
          f"{getattr(logged, 'message', None)})")
    check(s.ts(4, [8], [pc.text("chain-c")]).word(1) == a2, "the first server keeps the name")
    # Bypass 40 stores 32.
    bypass = bytes(range(1, 41))
    s.ts(2, [three, 1, 2, 40, 3, 4], [pc.text("bypass"), pc.text(""), pc.text(""), bypass])
    r = s.ts(4, [40], [pc.text("bypass")])
    check(r.status == 0 and r.data(3) == bypass[:32] + b"\0" * 8, f"bypass 40 stores 32 ({r})")
    # A server that added a name twice: its watch closing takes both entries out.
    s.bridge.close(regs.pop(10)[1])
    for _ in range(10000):
        twice, twice_end = register(s, "twice")
        if twice.status != 210:
            break
    check(twice.status == 0, f"a registration once a record is free again ({twice.status})")
    tid = twice.word(0)
    s.ts(3, [tid, 1, 0, 0, 0, 0], [pc.text("r1")])
    for _ in range(2):
        s.ts(2, [tid, 1, 2, 0, 3, 4], [pc.text("chain-a"), pc.text(""), pc.text("")])
    s.bridge.close(twice_end)
    for _ in range(10000):
        if s.ts(15, [tid, 16]).status == 1:
            break
    s.ts(5, [0])
    names = []
    while True:
        r = s.ts(6, [32, 8, 8, 4])
        if r.status != 0:
            break
        names.append((r.text(0), r.word(4)))
    check(("chain-a", three) in names and all(i != tid for _, i in names),
          f"the closed server left every chain ({names})")
    check(s.ts(4, [8], [pc.text("chain-a")]).word(1) == three, "chain-a still answers 3.0.0")
    # Pages: the supervisor's table leaves it few free pages of its own (its pages segment), so
    # no fresh page is lent: 32 or fewer free make request 13 give 1.  (The host tests lend.)
    r = s.ts(13, [three])
    check(r.status == 1 and not r.parts, f"request 13 with 32 or fewer free pages gives 1 ({r})")
    check(s.ts(14, [three, 0]).status == 0 and s.ts(13, [99999]).status == 1,
          "request 14 takes back, an unknown id gives 1")
    check(s.ts(16, [99999]).status == 1 and s.ts(7, [0]).status == 1 and
          s.ts(17).status == pc.NOT_IMPLEMENTED, "unknown id 1, request 7 1, request 17 146")
    # Request 11: the supervisor's event connection.
    status, kept, given = s.bridge.pair()
    r = s.ts(11, [], [], handles=[given])
    check(r.status == 0, f"request 11 hands over the event connection ({r.status})")


def leased(path):
    """The board's lease in dnsmasq's lease file: (address, MAC), once dnsmasq has bound it
    (None, None when it never does: the ceiling only ends a test gone wrong)."""
    end = time.monotonic() + pc.CEILING
    while time.monotonic() < end:
        try:
            for line in open(path):
                fields = line.split()
                if len(fields) >= 3:
                    return fields[2], fields[1]
        except FileNotFoundError:
            pass
        time.sleep(0.05)
    return None, None


def live_rows(a, board):
    """DHCP on in the stored record (a fresh board's default): the address, netmask and gateway
    come from the TCP/IP server's routing socket, as does the MAC; the interface's settings
    (or, with --lease-file, the lease dnsmasq handed out) and Linux's neighbour entry for the
    board are the answer."""
    s = Session(board)
    try:
        check(s.get(DHCP).word(0) == 1, "a fresh board has DHCP on")
        address, mac = (leased(a.lease_file) if a.lease_file else (a.expect_address, None))
        if not check(address is not None, f"dnsmasq leases the board an address ({address})"):
            return
        want = struct.unpack(">I", bytes(int(x) for x in address.split(".")))[0]
        # The board takes its lease a little after dnsmasq records it (it probes the address
        # first): read until the stack holds it.
        r = s.get(ADDRESS)
        end = time.monotonic() + pc.CEILING
        while a.lease_file and r.status == 0 and r.word(0) != want and time.monotonic() < end:
            time.sleep(0.05)
            r = s.get(ADDRESS)
        check(r.word(0) == want, f"request 0 gives et0's address ({r.word(0):#x}, {address})")
        r = s.get(NETMASK)
        check(r.word(0) == 0xFFFFFF00, f"its netmask from the prefix length ({r.word(0):#x})")
        r = s.get(GATEWAY)
        check(r.word(0) == 0xC0000201, f"the default route's gateway ({r.word(0):#x})")
        r = s.get(MAC, 6)
        got_mac = ":".join("%02x" % b for b in (r.data(0) or b""))
        check(r.word(1) == 0 and len(r.data(0) or b"") == 6, f"the MAC of et0 ({got_mac})")
        if mac:
            check(got_mac == mac, f"the lease's MAC agrees ({mac})")
        subprocess.run(["ping", "-c", "1", "-W", "5", address], stdout=subprocess.DEVNULL)
        neigh = json.loads(subprocess.run(["ip", "-j", "neigh", "show", address],
                                          stdout=subprocess.PIPE).stdout or b"[]")
        linux = neigh[0].get("lladdr") if neigh else None
        check(got_mac == linux, f"Linux's neighbour entry agrees ({linux})")
        check(s.set(DHCP, 0).word(0) == 0 and s.get(ADDRESS).word(0) == 0,
              "with DHCP off the record's (cleared) address stands")
    finally:
        if failures:
            print("\n".join(board.lines[-40:]))
        s.stop()


def verdict(work):
    """The exit status; a run that passed leaves no boards behind (a failed run's stay)."""
    if failures:
        print("FAILED")
        return 1
    shutil.rmtree(work, ignore_errors=True)
    print("PASS")
    return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--probe-sim", required=True)
    ap.add_argument("--bootinfo", required=True)
    ap.add_argument("--flash-disk", required=True)
    ap.add_argument("--eeprom-tool", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--eth", help="the live rows: the board's Ethernet on this tap")
    ap.add_argument("--expect-address", help="et0's address (the live rows)")
    ap.add_argument("--lease-file", help="the live rows on a lease: dnsmasq's lease file")
    a = ap.parse_args()
    # Every board of the run lies here: those of earlier runs go first.
    shutil.rmtree(a.work, ignore_errors=True)
    os.makedirs(a.work)
    if a.eth:
        a.sim_args = ["--eth", "tap:" + a.eth]
    board = pc.Board(a, a.work)
    if a.eth:
        live_rows(a, board)
        return verdict(a.work)
    s = Session(board)
    try:
        owner_held_by_kernel(s)
        sizes_and_rules(s)
        names_kept(s)
        target_server_rows(s)
        s = save_and_reboot(a, board, s)
    finally:
        s.stop()
    return verdict(a.work)


if __name__ == "__main__":
    sys.exit(main())
