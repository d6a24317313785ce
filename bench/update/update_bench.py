#!/usr/bin/env python3
"""The firmware update's figures, one run each (wall time; the board on the virtual clock):

  update_install_first     a 4 MB package (four 1 MB files) installed on a board holding a
                           small firmware: MB/s from request 12 to the completion semaphore
  update_install_second    the same package again (every file compared, nothing written)
  linux_cp_sync            cp of the same four files into a Linux temporary directory, then sync
  request11_write          the package written through request 11 in 3900-byte blocks: bytes/s
  linux_pipe_blocks        3900-byte blocks through a pipe to a second process, each answered
                           with 4 bytes: bytes/s
  super_round_trip         a supervisor-server request (18) through the test bridge: microseconds
  config_read_round_trip   a configuration read (request 0, the host name) the same way
  linux_pipe_round_trip    one 4-byte message and its answer between two processes: microseconds

The board's figures include the test bridge's frames through the control socket; the pipe
references are measured by the same Python, so both sides carry the interpreter alike."""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e", "update"))
import update_client as uc  # noqa: E402
from update_client import pc  # noqa: E402

sys.path.insert(0, os.path.join(ROOT, "tests", "unit", "probe_lib"))
import ppkg_pack as pp  # noqa: E402

MB = 1 << 20
FILES = 4
ROUND_TRIPS = 200
HOST_OPTION = 0x0FFF0903  # the network settings' host name
INI_A = b"[Config]\ncore = apps/core.app\n\n[apps/core.app]\ntype = app\nname = core\nfunction = Core\n"


def ini_b():
    # The bench's fresh board has a blank identity EEPROM (a K7QTW), which B must list.
    text = INI_A + b"\n[FirmwareFlags]\nfpga_support = K7QTW\n"
    for i in range(FILES):
        text += b"\n[data/blob%d.bin]\ntype = bin\n" % i
    return text


def big_board(a, work):
    """A board whose block store takes the flash from 0xFF000000, room for A, B and B's
    replacements."""
    board = pc.Board(a, work)
    subprocess.run([a.bootinfo, "--board-dir", board.dir, "--flash-start", "0xFF000000"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run([a.flash_disk, "format", "--flash", board.flash, "--otp", board.otp],
                   check=True, stdout=subprocess.DEVNULL)
    for local, path in ((None, "sys/system.ini"),
                        (os.path.join(a.fixtures, "supervisor_fixture_core.elf"),
                         "sys/apps/core.app")):
        if local is None:
            local = os.path.join(work, "ini_a")
            with open(local, "wb") as f:
                f.write(INI_A)
        board.put(local, path)
    return board


def round_trip(request):
    """Seconds per request, over ROUND_TRIPS of them."""
    t0 = time.perf_counter()
    for _ in range(ROUND_TRIPS):
        request()
    return (time.perf_counter() - t0) / ROUND_TRIPS


def install(s, bridge, package):
    t0 = time.perf_counter()
    s.download_buffer(len(package))
    for at in range(0, len(package), uc.BLOCK):
        s.write_block(at, package[at:at + uc.BLOCK])
    t1 = time.perf_counter()
    r = s.start_update(pp.crc32(package))
    while bridge.wait(r.objects[0], 1000) != 0:
        pass
    t2 = time.perf_counter()
    while s.output(3000).text(2):
        pass
    result = s.output(16).word(0)
    s.end_update()
    return result, t1 - t0, t2 - t1


def pipe_figures(block):
    r1, w1 = os.pipe()
    r2, w2 = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(w1)
        os.close(r2)
        while True:
            want = int.from_bytes(os.read(r1, 4) or b"\0\0\0\0", "little")
            if want == 0:
                os._exit(0)
            got = 0
            while got < want:
                got += len(os.read(r1, want - got))
            os.write(w2, b"ack!")
    os.close(r1)
    os.close(w2)

    def exchange(data):
        os.write(w1, len(data).to_bytes(4, "little"))
        os.write(w1, data)
        os.read(r2, 4)

    t0 = time.perf_counter()
    for _ in range(ROUND_TRIPS):
        exchange(b"ping")
    trip = (time.perf_counter() - t0) / ROUND_TRIPS
    payload = os.urandom(block)
    total = FILES * MB
    t0 = time.perf_counter()
    for _ in range(0, total, block):
        exchange(payload)
    rate = total / (time.perf_counter() - t0)
    os.write(w1, (0).to_bytes(4, "little"))
    os.waitpid(pid, 0)
    return trip, rate


def main():
    p = argparse.ArgumentParser(description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    for option in ("--probe-sim", "--bootinfo", "--flash-disk", "--image", "--fixtures"):
        p.add_argument(option, required=True)
    a = p.parse_args()
    work = tempfile.mkdtemp(prefix="update-bench-")
    try:
        blobs = [os.urandom(MB) for _ in range(FILES)]
        package = pp.package(ini_b(), [(b"data/blob%d.bin" % i, b) for i, b in enumerate(blobs)])
        board = big_board(a, work)
        board.start()
        board.wait_line(r"^Finished booting, ")
        bridge = pc.Bridge(board.control)
        status, s = uc.SuperServer.procure(bridge)
        if status != 0:
            sys.exit(f"update_bench: the server's name could not be procured ({status})")
        status, config = uc.SuperServer.procure(bridge, uc.CONFIG_NAME, uc.CONFIG_PASSWORD)
        if status != 0:
            sys.exit(f"update_bench: the configuration server could not be procured ({status})")
        trip = round_trip(s.domains)
        config_trip = round_trip(lambda: config.request(0, [HOST_OPTION, 64]))
        result1, write1, first = install(s, bridge, package)
        result2, _, second = install(s, bridge, package)
        board.stop()
        copy_dir = os.path.join(work, "copy")
        os.makedirs(copy_dir)
        sources = []
        for i, b in enumerate(blobs):
            path = os.path.join(work, "blob%d.bin" % i)
            with open(path, "wb") as f:
                f.write(b)
            sources.append(path)
        t0 = time.perf_counter()
        subprocess.run(["cp"] + sources + [copy_dir], check=True)
        subprocess.run(["sync"], check=True)
        cp_sync = time.perf_counter() - t0
        pipe_trip, pipe_rate = pipe_figures(uc.BLOCK)
        size = FILES * MB
        if result1 != 0 or result2 != 0:
            sys.exit(f"update_bench: the installs gave results {result1} and {result2}")
        print(f"update_install_first   {size / first / MB:10.2f} MB/s")
        print(f"update_install_second  {size / second / MB:10.2f} MB/s")
        print(f"linux_cp_sync          {size / cp_sync / MB:10.2f} MB/s")
        print(f"request11_write        {len(package) / write1:10.0f} bytes/s")
        print(f"linux_pipe_blocks      {pipe_rate:10.0f} bytes/s")
        print(f"super_round_trip       {trip * 1e6:10.1f} us")
        print(f"config_read_round_trip {config_trip * 1e6:10.1f} us")
        print(f"linux_pipe_round_trip  {pipe_trip * 1e6:10.1f} us")
        print(f"load average           {os.getloadavg()[0]:.2f}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
