#!/usr/bin/env python3
"""The supervisor server of the production supervisor, asked through the test bridge as a
module asks it: codes without handler, the reply's fit in its 4000-byte buffer, the EEPROM
partition requests (a range that wraps, the boot and network records kept from raw writes),
the download buffer's bounds, the update requests before any update, the reboot cookie, the
manager's state, statistics, image paths, a Program started for the client, and the name that
only the supervisor may register or delete.

Every wait is for a state (a reply, a console line); the ceilings only end a test gone wrong."""
import argparse
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import update_client as uc  # noqa: E402
from update_client import pc  # noqa: E402

from update_client import check  # noqa: E402

sys.path.insert(0, os.path.join(uc.ROOT, "tests", "unit", "probe_lib"))
import ppkg_pack as pp  # noqa: E402

SYSTEM_INI = uc.system_ini(uc.CORE, uc.TOOL)
SCRATCH_TYPE = 9  # a partition type no firmware record uses
HOLD_NAME = "update_hold"  # the name update_hold.cpp waits on while the test holds it




def provision(board, fixtures, work):
    ini = os.path.join(work, "system.ini")
    with open(ini, "wb") as f:
        f.write(SYSTEM_INI)
    board.put(ini, "sys/system.ini")
    board.put(os.path.join(fixtures, "supervisor_fixture_core.elf"), "sys/apps/core.app")
    board.put(os.path.join(fixtures, "supervisor_fixture_tool.elf"), "sys/apps/tool.app")


def unhandled(s):
    for code in (5, 7, 9, 21, 0x7FFFFFFF, 0xFFFFFFF0):
        r = s.request(code, [0])
        check(r.status == pc.NOT_IMPLEMENTED and not r.parts,
              f"code {code:#x} answers 146 with no parts ({r})")


def partitions(s, board):
    r = s.find_partition(0, SCRATCH_TYPE, 4096)
    check(r.status == 0 and r.word(0) == 4096, f"request 0 makes a 4096-byte partition ({r})")
    index = r.parts[1][0] if r.status == 0 else 0
    again = s.find_partition(0, SCRATCH_TYPE, 100)
    check(again.status == 0 and again.word(0) == 4096 and again.parts[1][0] == index,
          f"request 0 for the existing partition gives its own length ({again})")
    r = s.read(0, index, 0, 4000)
    check(r.status == 0 and r.lengths == [4000] and len(r.parts[0]) == 4000,
          f"a read of 4000 bytes is served, every byte through the bridge ({r.status})")
    r = s.read(0, index, 0, 4001)
    check(r.status == pc.ILLEGAL_LENGTH and not r.parts, f"a read of 4001 gives 86 ({r.status})")
    eeprom = os.path.join(board.dir, "eeprom0.bin")
    before = open(eeprom, "rb").read()
    rows = [("wrapping write", lambda: s.write(0, index, 0xFFFFFF00, b"\xA5" * 0x100)),
            ("wrapping update", lambda: s.update_bytes(0, index, 0xFFFFFF00, b"\0" * 0x100,
                                                       b"\xA5" * 0x100)),
            ("write past the end", lambda: s.write(0, index, 4000, b"\xA5" * 0x100)),
            ("length beyond the item", lambda: s.write(0, index, 0, b"\xA5" * 16, length=64))]
    for what, call in rows:
        r = call()
        check(r.status == 1, f"{what} gives status 1 ({r.status})")
    r = s.read(0, index, 0xFFFFFF00, 0x100)
    check(r.status == 1, f"a wrapping read gives status 1 ({r.status})")
    check(open(eeprom, "rb").read() == before, "eeprom0.bin is unchanged by the refused writes")
    r = s.write(0, index, 16, b"probe")
    back = s.read(0, index, 16, 5)
    check(r.status == 0 and back.status == 0 and back.parts[0] == b"probe",
          f"a write inside the partition reads back ({r.status}, {back.status})")
    before = open(eeprom, "rb").read()
    for kind in (1, 2):
        found = s.find_partition(0, kind, 64)
        if not check(found.status == 0, f"the record partition of type {kind} exists"):
            continue
        at = found.parts[1][0]
        old = s.read(0, at, 0, 16)
        w = s.write(0, at, 0, b"\xFF" * 16)
        u = s.update_bytes(0, at, 0, old.parts[0] if old.parts else b"", b"\xFF" * 16)
        check(old.status == 0 and w.status == 1 and u.status == 1,
              f"type {kind} reads but refuses writes ({old.status}, {w.status}, {u.status})")
    check(open(eeprom, "rb").read() == before, "the boot and network records are unchanged")
    r = s.request(3, [0, index, 0, 4], [b"abcd", None])
    check(r.status == pc.MUST_NOT_BE_NULL, f"request 3 without new bytes gives 142 ({r.status})")


def download(s):
    r = s.write_block(0, b"x" * 4)
    check(r.status == 0 and r.word(0) == 14, f"a block before any buffer gives 14 ({r})")
    r = s.write_block(0, b"", length=0)
    check(r.status == 0 and r.word(0) == 1, f"an empty block before any buffer gives 1 ({r})")
    r = s.start_update(0)
    check(r.status == 0 and r.word(0) == 1 and not r.objects,
          f"an update before any buffer gives 1 ({r})")
    r = s.output(256)
    check(r.status == 1, f"the output with no update gives status 1 ({r.status})")
    r = s.output(3993)
    check(r.status == pc.ILLEGAL_LENGTH, f"the output's parts past 4000 bytes give 86 ({r.status})")
    size = 0x10000
    r = s.download_buffer(size)
    check(r.status == 0 and r.word(0) == 0 and r.word(1) == 0x1800000 and r.objects,
          f"request 10 maps the download area ({r})")
    rows = [("at the exact end", size - 8, b"12345678", None, 0),
            ("one byte past the end", size - 7, b"12345678", None, 14),
            ("wrapping", 0xFFFFFFF8, b"12345678", None, 14),
            ("longer than its bytes", 0, b"1234", 8, 14),
            ("a full block", 0, b"b" * uc.BLOCK, None, 0)]
    for what, offset, data, length, code in rows:
        r = s.write_block(offset, data, length)
        check(r.status == 0 and r.word(0) == code, f"a block {what} gives {code} ({r})")
    again = s.download_buffer(size)
    check(again.status == 0 and again.word(0) == 0, f"request 10 maps afresh ({again})")
    too_big = s.download_buffer(0x1800001)
    check(too_big.status == 0 and too_big.word(0) != 0,
          f"more than the area is refused with a result code ({too_big})")
    r = s.end_update()
    check(r.status == 0 and r.word(0) == 0, f"request 14 releases the buffer ({r})")
    r = s.write_block(0, b"x" * 4)
    check(r.word(0) == 14, f"a block after the release gives 14 ({r})")


def during_install(s, board):
    """Requests 10-12 and 14 while an install runs answer 138 and leave it alone; 13 reads it.
    The test holds the install open itself (update_hold.cpp) and lets it go."""
    # A fresh board's blank identity EEPROM makes it a K7QTW, which the package must list.
    ini = SYSTEM_INI + b"\n[FirmwareFlags]\nfpga_support = K7QTW\n"
    package = pp.package(ini, [(b"apps/core.app", uc.fixture(board.a, "core"))])
    r = s.download_buffer(len(package))
    for at in range(0, len(package), uc.BLOCK):
        s.write_block(at, package[at:at + uc.BLOCK])
    # The name takes the bridge's handle; the bridge procures its own link back to release.
    status, hold = s.bridge.semaphore()
    published = status == 0 and s.bridge.register(hold, HOLD_NAME, None) == 0
    status, hold = s.bridge.procure(HOLD_NAME, None)
    if not check(published and status == 0, "the test publishes its hold on the install"):
        return
    r = s.start_update(pp.crc32(package))
    if not check(r.status == 0 and r.word(0) == 0 and r.objects, f"request 12 starts ({r})"):
        return
    done = r.objects[0]
    rows = [("request 10", lambda: s.download_buffer(len(package))),
            ("request 11", lambda: s.write_block(0, b"x" * 16)),
            ("request 12", lambda: s.start_update(0)),
            ("request 14", lambda: s.end_update())]
    for what, call in rows:
        r = call()
        check(r.status == pc.RESOURCE_NOT_AVAILABLE and not r.objects,
              f"{what} during the install gives 138 ({r})")
    r = s.output(64)
    check(r.status == 0 and r.word(0) == 0 and r.word(1) == 0,
          f"request 13 reads the running install ({r})")
    if not check(s.bridge.release(hold) == 0, "the test lets the install go"):
        return
    while s.bridge.wait(done, 1000) != 0:
        pass
    texts = ""
    while True:
        r = s.output(3000)
        if not r.text(2):
            break
        texts += r.text(2)
    check(r.word(0) == 0 and r.word(1) == 10000 and texts.endswith("Finished updating firmware.\n"),
          f"the install the requests met finished whole ({r.word(0)}, {r.word(1)}, {texts!r})")
    r = s.end_update()
    check(r.status == 0 and r.word(0) == 0, f"request 14 after the install ({r})")
    s.bridge.delete(HOLD_NAME, None)
    s.bridge.close(hold)


def cookies(s):
    r = s.cookie(1)
    check(r.status == pc.ARGUMENT_ERROR, f"request 15 with w0 = 1 gives 133 ({r.status})")
    first = s.cookie()
    second = s.cookie()
    check(first.status == 0 and second.status == 0, "request 15 gives cookies")
    r = s.reboot(first.word(0))
    check(r.status == 1, f"the previous cookie does not reboot ({r.status})")


def queries(s):
    r = s.domains()
    check(r.status == 0 and r.text(0) == "super,kernel", f"request 18 ({r})")
    r = s.domains(5)
    check(r.status == 0 and r.parts[0] == b"supe\0", f"request 18 cut to 5 bytes ({r})")
    r = s.domains(0)
    check(r.status == 0 and r.parts == [b""], f"request 18 with size 0 ({r})")
    # A part the operation leaves unwritten goes out cleared, not with the last reply's bytes.
    s.domains()
    r = s.request(6, [8], [pc.text("nosuch")])
    check(r.status == 1 and r.parts == [b"\0" * 8], f"an unwritten part is zeroed ({r})")
    r = s.statistics("kernel")
    check(r.status == 0 and [r.word(i) for i in range(4)] == [0xFFFFFFFF] * 4 and
          r.word(4) > 0, f"request 19 for the kernel ({r})")
    r = s.statistics("super")
    check(r.status == 0 and len(r.parts) == 6 and r.word(1) == 0xFFFFFFFF and r.word(0) > 0,
          f"request 19 for the supervisor ({r})")
    r = s.statistics("other")
    check(r.status == pc.ARGUMENT_ERROR, f"request 19 for another domain gives 133 ({r.status})")
    r = s.manager_state()
    check(r.status == 0 and r.word(1) == 2 and r.text(0).startswith("Finished booting, "),
          f"request 17: booted, with the last boot line ({r})")
    r = s.manager_state(0)
    check(r.status == 0 and r.parts[0] == b"" and r.word(1) == 2,
          f"request 17 with size 0 writes no text ({r})")
    r = s.output(0)
    check(r.status == 1, "request 13 with size 0 and no update gives 1")
    r = s.image_path(-1, "tool")
    check(r.status == 0 and r.text(0) == "//f/sys/apps/tool.app", f"request 20 by name ({r})")
    r = s.image_path(-1, "apps/none.app")
    check(r.status == 0 and r.text(0) == "//f/sys/apps/none.app", f"request 20 by path ({r})")
    r = s.image_path(7, "tool")
    check(r.status == 1, f"request 20 for no instance gives 1 ({r.status})")


def programs(s, board):
    r = s.run_program("nosuch")
    check(r.status == 1 and r.objects == [0], f"request 8 for no module gives 1 ({r})")
    r = s.run_program("core")
    check(r.status == 1, f"request 8 for a module that is no Program gives 1 ({r.status})")
    at = len(board.lines)
    r = s.run_program("tool")
    check(r.status == 0 and len(r.objects) == 1 and r.objects[0] != 0,
          f"request 8 starts the Program and moves its task to the client ({r})")
    check(board.wait_line(r"^Module tool used [0-9]+ pages", at) is not None,
          "the Program was loaded")
    if r.objects and r.objects[0]:
        check(s.bridge.close(r.objects[0]) == 0, "the bridge holds the Program's task")


def the_name(s):
    status, pair_kept, pair_given = s.bridge.pair()
    check(status == 0, "the bridge makes a connection pair")
    status = s.bridge.register(pair_given, uc.SUPER_NAME, uc.SUPER_PASSWORD)
    check(status != 0, f"the bridge cannot register the server's name ({status})")
    status = s.bridge.delete(uc.SUPER_NAME, uc.SUPER_PASSWORD)
    check(status != 0, f"the bridge cannot delete the server's name ({status})")
    r = s.domains()
    check(r.status == 0, "the server still answers on its name")


def main():
    p = argparse.ArgumentParser(description=__doc__)
    for option in ("--probe-sim", "--bootinfo", "--flash-disk", "--image", "--fixtures", "--work"):
        p.add_argument(option, required=True)
    a = p.parse_args()
    uc.fresh_work(a.work)
    board = pc.Board(a, a.work)
    provision(board, a.fixtures, a.work)
    try:
        board.start()
        check(board.wait_line(r"^Finished booting, ") is not None, "the supervisor booted")
        bridge = pc.Bridge(board.control)
        status, s = uc.SuperServer.procure(bridge)
        if check(status == 0, f"the bridge procures the server's name ({status})"):
            unhandled(s)
            partitions(s, board)
            download(s)
            during_install(s, board)
            cookies(s)
            queries(s)
            programs(s, board)
            the_name(s)
    finally:
        board.stop()
    return uc.finish(a.work)


if __name__ == "__main__":
    sys.exit(main())
