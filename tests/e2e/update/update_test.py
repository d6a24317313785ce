#!/usr/bin/env python3
"""The firmware update end to end: a board with firmware A installs package B through
tools/probe-update (a changed, a new and a dropped module, a new system.ini and
system_update.bin, packed by tests/unit/probe_lib/ppkg_pack.py), then boots the production
image on the same board directory and starts B's modules; the flash holds B's payloads byte
for byte, the switch file as it was, and an intent with the digest of B's update program.  A
second install verifies and writes nothing.  Damaged packages change nothing at all.

Every wait is for a state (a reply, a console line); the ceilings only end a test gone wrong."""
import argparse
import gzip
import hashlib
import os
import re
import subprocess
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import update_client as uc  # noqa: E402
from update_client import pc  # noqa: E402

sys.path.insert(0, os.path.join(uc.ROOT, "tests", "unit", "probe_lib"))
import ppkg_pack as pp  # noqa: E402

PROBE_UPDATE = os.path.join(uc.ROOT, "tools", "probe-update")
from update_client import check  # noqa: E402

UPDATE_WORDS = "-x"  # the words of the "update" command the rows send
SWITCHES = b"[supervisor]\nfpga.lowdrive = 0\n"

# A and B: a Daemon dropped and another added, the Program kept.
INI_A = uc.system_ini(uc.CORE, ("apps/late.app", "late", "Daemon", 1), uc.TOOL)
INI_B = uc.system_ini(uc.CORE, ("apps/extra2.app", "extra2", "Daemon", 1), uc.TOOL)


def update_programs(a):
    """B's update program (the kernel service's scenario program, which reports its words on
    the test device and ends the run) and A's, which shares all of B's bytes but the last 100:
    B's is an update of A's."""
    program_b = open(a.update_program, "rb").read()
    program_a = program_b[:-100] + bytes(b ^ 0xFF for b in program_b[-100:])
    return program_a, program_b


def firmware(a):
    """A's files and B's, as {path: bytes}."""
    program_a, program_b = update_programs(a)
    files_a = {"system.ini": INI_A, "apps/core.app": uc.fixture(a, "core"),
               "apps/late.app": uc.fixture(a, "late"), "apps/tool.app": uc.fixture(a, "tool"),
               "system_update.bin": program_a}
    files_b = {"system.ini": INI_B, "apps/core.app": uc.fixture(a, "ts_exits"),
               "apps/extra2.app": uc.fixture(a, "extra2"), "apps/tool.app": uc.fixture(a, "tool"),
               "system_update.bin": program_b,
               # A file in a directory A does not have, which system.ini does not list.
               "docs/notes/readme.txt": bytes(range(97)) * 30}
    return files_a, files_b


def pack(files):
    """B as ppkg_pack.py packs a directory: system.ini as SINI, the rest in path order."""
    rest = sorted((k.encode(), v) for k, v in files.items() if k != "system.ini")
    return pp.package(files["system.ini"], rest)


def listing(board):
    r = subprocess.run([board.a.flash_disk, "ls", board.flash, "--otp", board.otp],
                       stdout=subprocess.PIPE, check=True, text=True)
    return sorted(line.split()[1] for line in r.stdout.splitlines() if line.startswith("- "))


def tree(board):
    """Every file of the flash image with its bytes."""
    return {path: board.cat("sys/" + path) for path in listing(board)}


def tree_digest(board):
    h = hashlib.sha256()
    for path, data in sorted(tree(board).items()):
        h.update(path.encode() + b"\0" + hashlib.sha256(data or b"").digest())
    return h.hexdigest()


def identity_image(fpga, size):
    """An identity EEPROM naming an FPGA type: version 3, the string area after a 16-byte
    header, the checksum (the low byte of djb2 over the bytes before it) behind the strings."""
    image = bytearray(b"\xff" * size)
    image[:32] = bytes(32)
    strings, text = 32, fpga.encode() + b"\0"
    image[0], image[2], image[3], image[13] = 3, 16, strings, 0
    image[strings:strings + len(text)] = text
    n = strings + len(text)
    image[1] = n
    h = 5381
    for b in image[:n]:
        h = (h * 33 + b) & 0xFFFFFFFF
    image[n] = h & 0xFF
    return bytes(image)


def provision(board, files, work, pod=None):
    # The board is a K7LM (its identity EEPROM says so); a pod only when one is given.
    with open(os.path.join(board.dir, "eeprom26.bin"), "wb") as f:
        f.write(identity_image("K7LM", 256))
    if pod:
        with open(os.path.join(board.dir, "eeprom30.bin"), "wb") as f:
            f.write(identity_image(pod, 8192))
    for path, data in list(files.items()) + [("xswitches.ini", SWITCHES)]:
        local = os.path.join(work, "put.bin")
        with open(local, "wb") as f:
            f.write(data)
        board.put(local, "sys/" + path)


def probe_update(board, package_path, *extra):
    # The control socket takes one client at a time: the tool's, while it runs.
    board.control.s.close()
    r = subprocess.run([sys.executable, PROBE_UPDATE, "--control", board.sock, *extra,
                        package_path], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       text=True, timeout=600)
    # A board whose power was cut has no socket to come back to.
    try:
        board.control = pc.Control(board.sock)
    except OSError:
        board.control = None
    return r.returncode, r.stdout


def production_boot(a, board):
    """The production image on the board's directory, up to the end of the first boot: the
    console's lines."""
    p = subprocess.Popen([a.probe_sim, "--image", a.production, "--clock", "virtual",
                          "--console", "stdio", "--test-log", os.devnull, "--board-dir",
                          board.dir, "--timeout", "600"],
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, text=True, errors="replace")
    lines = []
    for line in p.stdout:
        lines.append(line.rstrip("\r\n"))
        if line.startswith("Finished booting, "):
            break
    p.kill()
    p.wait()
    p.stdout.close()
    return lines


def end_to_end(a, work):
    files_a, files_b = firmware(a)
    board = pc.Board(a, work)
    provision(board, files_a, work)
    package_path = os.path.join(work, "b.ppkg")
    with open(package_path, "wb") as f:
        f.write(pack(files_b))
    board.start()
    check(board.wait_line(r"^Finished booting, ") is not None, "firmware A booted")
    code, out = probe_update(board, package_path)
    print(out, end="")
    check(code == 0, f"probe-update installs B (exit {code})")
    check("File apps/extra2.app extracted (wrote %d)." % len(files_b["apps/extra2.app"]) in out,
          "the new module is extracted")
    check(re.search(r"File system_update\.bin updated \(compared %d, wrote 100\)\." %
                    (len(files_b["system_update.bin"]) - 100), out) is not None,
          "the update program is updated from its change")
    check(re.search(r"File apps/tool\.app verified \(compared \d+\)\.", out) is not None,
          "the unchanged module is verified")
    check("File docs/notes/readme.txt extracted (wrote 2910)." in out,
          "a file in a new directory is extracted")
    check("Finished updating firmware." in out and "result 0, progress 10000" in out,
          "the update finished with result 0 and progress 10000")
    board.stop()
    got = tree(board)
    for path, data in files_b.items():
        check(got.get(path) == data, f"{path} holds B's bytes")
    check("apps/late.app" not in got, "the dropped module is gone")
    check(got.get("xswitches.ini") == SWITCHES, "xswitches.ini is intact")
    intent = (got.get("install.intent") or b"").decode()
    check(intent.strip() == "digest " + hashlib.sha256(files_b["system_update.bin"]).hexdigest(),
          f"the intent holds the digest of B's update program ({intent!r})")
    check(not any(p.endswith(".upd~") for p in got), "no temporaries are left")
    lines = production_boot(a, board)
    started = [m.group(1) for m in (re.match(r"^Module (\S+) used \d+ pages", l) for l in lines) if m]
    check("extra2" in started and "late" not in started and any(
        l.startswith("Finished booting, ") for l in lines),
        f"the production image boots B's modules ({started})")
    before = tree_digest(board)
    board.start()
    check(board.wait_line(r"^Finished booting, ") is not None, "firmware B booted")
    code, out = probe_update(board, package_path)
    check(code == 0 and "extracted" not in out and "updated" not in out and
          out.count("verified (compared") == len(files_b) - 1,
          f"a second install verifies every file ({code})")
    board.stop()
    check(tree_digest(board) == before, "the second install wrote nothing")
    update_program_rows(a, board, files_b["system_update.bin"], work)


def run_update_command(a, board):
    """Request 4 "update -x" on the stopped board started afresh: (the reply, or None when the
    board ended before it answered; whether it still answers after; the test device's lines)."""
    log = os.path.join(board.dir, "test.log")
    if os.path.exists(log):
        os.unlink(log)
    board.a = argparse.Namespace(**{**vars(a), "sim_args": ["--test-log", log]})
    board.start()
    board.wait_line(r"^Finished booting, ")
    status, s = uc.SuperServer.procure(pc.Bridge(board.control))
    try:
        reply = s.monitor("update " + UPDATE_WORDS)
        answers = s.domains().status == 0
    except (EOFError, RuntimeError, OSError):
        reply, answers = None, False
    board.stop()
    board.a = a
    with open(log, errors="replace") as f:
        return reply, answers, f.read().splitlines()


def update_program_rows(a, board, program_b, work):
    """"update -x" runs the update program the last install left, and nothing else: with
    another file in its place, or on a board with no intent, it is 1 and the kernel service is
    not asked (the program would have ended the run)."""
    ran = "update program: 1 words: [%s]" % UPDATE_WORDS
    # Another program, as sound as B's, put in place with the board stopped.
    other = gzip.compress(gzip.decompress(program_b), 1, mtime=0)
    local = os.path.join(work, "other.bin")
    with open(local, "wb") as f:
        f.write(other)
    board.put(local, "sys/system_update.bin")
    reply, answers, lines = run_update_command(a, board)
    check(reply is not None and reply.status == 1 and answers and ran not in lines,
          f"a system_update.bin the install did not leave gives 1 and runs nothing ({reply})")
    with open(local, "wb") as f:
        f.write(program_b)
    board.put(local, "sys/system_update.bin")
    reply, answers, lines = run_update_command(a, board)
    check(reply is None and ran in lines,
          f"with B's program back, \"update {UPDATE_WORDS}\" runs it ({lines[:1]})")
    fresh = pc.Board(a, work)
    for path, data in (("system.ini", INI_B), ("system_update.bin", program_b)):
        with open(local, "wb") as f:
            f.write(data)
        fresh.put(local, "sys/" + path)
    reply, answers, lines = run_update_command(a, fresh)
    check(reply is not None and reply.status == 1 and answers and ran not in lines,
          f"a fresh board with no intent gives 1 and runs nothing ({reply})")


def bad_packages(a, work):
    files_a, files_b = firmware(a)
    board = pc.Board(a, work)
    provision(board, files_a, work)
    board.start()
    check(board.wait_line(r"^Finished booting, ") is not None, "firmware A booted")
    bridge = pc.Bridge(board.control)
    status, s = uc.SuperServer.procure(bridge)
    check(status == 0, "the bridge procures the server's name")
    ini = files_b["system.ini"]
    sini = pp.chunk(b"SINI", ini) + pp.crc_chunk(ini)
    good = pp.file_group(b"PFIL", b"apps/core.app", files_b["apps/core.app"])
    cases = [
        ("a bad file CRC", pp.with_body(sini, good, pp.chunk(b"PFIL", pp.chunk(b"NAME", b"apps/x")
                                                              + pp.chunk(b"DATA", b"x")
                                                              + pp.crc_chunk(b"", 1)))),
        ("no CRC after SINI", pp.with_body(pp.chunk(b"SINI", ini), good)),
        ("no SINI", pp.with_body(good)),
        ("not a PPKG", pp.group(b"FORM", b"PPKX", sini + good)),
        ("a ../x name", pp.with_body(sini, good, pp.file_group(b"PFIL", b"../x", b"x"))),
        ("an a//b name", pp.with_body(sini, good, pp.file_group(b"PFIL", b"a//b", b"x"))),
        ("a ./x name", pp.with_body(sini, good, pp.file_group(b"PFIL", b"./x", b"x"))),
        ("an install.intent name", pp.with_body(sini, good, pp.file_group(
            b"PFIL", b"install.intent", b"digest none\n"))),
        ("a temporary's name", pp.with_body(sini, good, pp.file_group(
            b"PFIL", b"apps/core.app.upd~", b"x"))),
        ("a truncation", pp.package(ini, [(b"apps/core.app", files_b["apps/core.app"])])[:5000]),
    ]
    board.stop()
    before = tree_digest(board)
    board.start()
    board.wait_line(r"^Finished booting, ")
    bridge = pc.Bridge(board.control)
    status, s = uc.SuperServer.procure(bridge)
    for what, data in cases:
        result, texts = run_update(bridge, s, data, pp.crc32(data))
        check(result == 1 and "Failed to extract package" in texts and
              texts.endswith("Finished updating firmware.\n"), f"{what} gives 1 ({result})")
    data = pack(files_b)
    result, texts = run_update(bridge, s, data, pp.crc32(data) ^ 1)
    expected = "CRC Mismatch; %08x != %08x\nFinished updating firmware.\n" % (
        pp.crc32(data), pp.crc32(data) ^ 1)
    check(result == 27 and texts == expected, f"a bad package CRC gives only its text, 27 ({texts!r})")
    board.stop()
    check(tree_digest(board) == before, "the flash image is unchanged by the bad packages")


def hardware(a, work):
    """The package's hardware check on boards of other serials, FPGA lists and pods: a refusal
    changes nothing."""
    files_a, files_b = firmware(a)
    rows = [  # serial, FirmwareFlags lines, the pod's FPGA type, result, text
        (15200, b"", None, 1, "This probe requires a newer firmware. (Flash Update)"),
        (15200, b"FlashUnlockFix = 1\n", None, 0, None),
        (15400, b"", None, 0, None),
        (None, b"", None, 0, None),  # the board is a K7LM: no fpga_support needed
        (None, b"fpga_support = K7XX K7YY\n", None, 1,
         "This firmware does not support the current hardware."),
        (None, b"fpga_support = K7XX K7LM\n", None, 0, None),
        (None, b"fpga_support = K7LM\npod_support = K7LM/P2\n", "P1", 1,
         "This firmware does not support the current hardware."),
        (None, b"fpga_support = K7LM\npod_support = K7LM/P2 K7LM/P1\n", "P1", 0, None),
    ]
    for serial, flags, pod, expected, text in rows:
        board = pc.Board(a, work)
        if serial is not None:
            subprocess.run([a.bootinfo, "--board-dir", board.dir, "--serial", str(serial)],
                           check=True, stdout=subprocess.DEVNULL)
        provision(board, files_a, work, pod)
        before = tree_digest(board)
        files = dict(files_b)
        files["system.ini"] = INI_B + b"\n[FirmwareFlags]\n" + flags
        data = pack(files)
        board.start()
        board.wait_line(r"^Finished booting, ")
        status, s = uc.SuperServer.procure(pc.Bridge(board.control))
        result, texts = run_update(s.bridge, s, data, pp.crc32(data))
        board.stop()
        what = f"serial {serial or 'default'}, flags {flags!r}, pod {pod}"
        check(result == expected and (text is None or text in texts),
              f"{what}: result {result} ({texts.splitlines()[-2:]})")
        if expected != 0:
            check(tree_digest(board) == before, f"{what}: the refusal changed nothing")


def run_update(bridge, s, data, crc):
    """One update through the requests themselves: (result word, every text)."""
    s.download_buffer(len(data))
    for at in range(0, len(data), uc.BLOCK):
        s.write_block(at, data[at:at + uc.BLOCK])
    r = s.start_update(crc)
    if r.status != 0 or r.word(0) != 0 or not r.objects:
        return None, ""
    while bridge.wait(r.objects[0], 1000) != 0:
        pass
    # Texts of 1 and 0 bytes take nothing of the output: what follows still reads it whole.
    for size, part in ((1, b"\0"), (0, b"")):
        out = s.output(size)
        if out.status != 0 or out.parts[2:] != [part]:
            check(False, f"request 13 with size {size} gives an empty text ({out})")
    texts = ""
    while True:
        out = s.output(3000)
        texts += out.text(2) or ""
        if not out.text(2):
            break
    result = out.word(0, signed=True)
    s.end_update()
    return result, texts


def main():
    p = argparse.ArgumentParser(description=__doc__)
    for option in ("--probe-sim", "--bootinfo", "--flash-disk", "--image", "--production",
                   "--fixtures", "--update-program", "--work"):
        p.add_argument(option, required=True)
    a = p.parse_args()
    uc.fresh_work(a.work)
    end_to_end(a, a.work)
    bad_packages(a, a.work)
    hardware(a, a.work)
    return uc.finish(a.work)


if __name__ == "__main__":
    sys.exit(main())
