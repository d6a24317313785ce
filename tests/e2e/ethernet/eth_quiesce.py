#!/usr/bin/env python3
"""The system update's quiesce with the Ethernet port running: the firmware (with its port,
and the kernel-service stub in the supervisor's place) runs the update program of
quiesce_update.cpp, and frames sent on the board's datagram wire after the quiesce reach no
descriptor and no buffer: the MAL counts them dropped, receives none, and the top megabyte of
RAM is as the program found it.
Every wait is for a frame, a line or a status item; the ctest time-out is the only clock."""
import argparse
import gzip
import os
import re
import shutil
import struct
import sys
import time


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    for name in ("driver", "probe-sim", "bootinfo", "image", "update", "work"):
        ap.add_argument("--" + name, required=True)
    a = ap.parse_args()
    sys.path.insert(0, a.driver)
    import ethtest as et

    shutil.rmtree(a.work, ignore_errors=True)
    os.makedirs(os.path.join(a.work, "files", "f", "sys"))
    with open(a.update, "rb") as f, \
            open(os.path.join(a.work, "files", "f", "sys", "system_update.bin"), "wb") as out:
        out.write(gzip.compress(f.read()))
    log = os.path.join(a.work, "test-log.txt")
    c = et.Checks()
    boards = []

    def body():
        own, peer = os.path.join(a.work, "wire.sock"), os.path.join(a.work, "board.sock")
        wire = et.DgramWire(own, peer)
        board = et.Board(et.Tools(a.probe_sim, a.bootinfo), a.work, "board",
                         "dgram:%s,%s" % (peer, own), a.image, clock="virtual",
                         extra=["--host-files", os.path.join(a.work, "files"), "--test-log", log])
        boards.append(board)

        def log_text():
            with open(log, errors="replace") as f:
                return f.read()

        while "quiesce: quiet" not in log_text():
            board.check_alive("the update program")
            time.sleep(0.02)  # pacing of the polls; the wait itself ends on the state
        before = board.status("eth")
        frame = et.BROADCAST + b"\x02\x00\x00\x00\x00\x01" + struct.pack("!H", 0x88B9) + bytes(46)
        for _ in range(5):
            wire.send(frame)
        board.wait_status_above("eth.wire_received", int(before["eth.wire_received"]) + 4)
        after = board.status("eth")
        c.check(after["eth.rx_frames"] == before["eth.rx_frames"],
                "no frame reached a descriptor after the quiesce",
                "%s -> %s" % (before["eth.rx_frames"], after["eth.rx_frames"]))
        board.ask("frame " + b"go".hex())
        status = board.process.wait()
        text = log_text()
        c.check(status == 0 and re.search(r"^PASS quiesce", text, re.M) is not None,
                "the top of RAM is as the update program found it", text[-500:])

    return et.run_checked(c, "eth_quiesce", boards, body)


if __name__ == "__main__":
    sys.exit(main())
