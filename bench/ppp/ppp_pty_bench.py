#!/usr/bin/env python3
"""UDP payload per second over PPP on the board's "SerialDev1" through a pty.

usage: ppp_pty_bench.py --sim probe-sim --bootinfo bootinfo --image ppp_system_chap_server.elf
                        [--datagrams N] [--size BYTES] [--window W]

Boots the PPP test image with the e2e rows' Board, brings the link up with their python peer
(LCP, CHAP, IPCP), then keeps W datagrams of SIZE bytes in flight to the board's UDP echo on
port 7 until N have come back.  Prints "ppp_udp_payload_per_s <bytes/s>": payload bytes echoed
per second, one way (each datagram crosses the line both ways, as the raw stream beside it
crosses it once).  The peer is python and de-frames a byte at a time, and the echo service
writes a console line per datagram: both are in the figure."""
import argparse
import os
import struct
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "tests", "e2e", "ppp"))
import ppp_rows  # noqa: E402

# A datagram not back in this long is counted lost and its place in the window given to a new
# one; the figure still counts only what came back.
STALL = 10.0


def measure(peer, count, size, window):
    filler = bytes((i * 7 + 1) & 0xFF for i in range(size - 4))
    sent = done = lost = 0
    outstanding = {}  # tag -> time sent
    start = time.monotonic()
    while done < count:
        while len(outstanding) < window and sent < count + lost:
            tag = struct.pack(">I", sent)
            peer.udp_to(7, tag + filler)
            outstanding[tag] = time.monotonic()
            sent += 1
        peer.read(0.05)
        while peer.udp_replies:
            body = peer.udp_replies.pop(0)
            if outstanding.pop(body[:4], None) is not None and len(body) == size:
                done += 1
        now = time.monotonic()
        for tag, at in list(outstanding.items()):
            if now - at > STALL:
                del outstanding[tag]
                lost += 1
        if lost > count:
            raise SystemExit("ppp_pty_bench: the echo stopped answering (%d lost)" % lost)
    return done * size / (time.monotonic() - start), lost


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sim", required=True)
    ap.add_argument("--bootinfo", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--datagrams", type=int, default=256)
    ap.add_argument("--size", type=int, default=1024, help="UDP payload bytes (8..1472)")
    ap.add_argument("--window", type=int, default=4)
    args = ap.parse_args()
    if not 8 <= args.size <= 1472 or args.datagrams < 1 or args.window < 1:
        ap.error("--size must be 8..1472 (one unfragmented datagram), --datagrams and --window >= 1")
    board = None
    try:
        board = ppp_rows.Board(args, prefix="pppbench-")
        peer = board.line_up()
        ppp_rows.up(peer, board)
        rate, lost = measure(peer, args.datagrams, args.size, args.window)
        print("ppp_udp_payload_per_s %.0f bytes/s (%d datagrams of %d bytes, window %d, %d lost)"
              % (rate, args.datagrams, args.size, args.window, lost))
    except AssertionError as e:
        raise SystemExit("ppp_pty_bench: %s" % e)
    finally:
        if board:
            board.close()


if __name__ == "__main__":
    main()
