#!/usr/bin/env python3
"""The Ethernet test program on datagram wires (no privileges needed):
- two boards on one wire: the second sends the scripted table to the broadcast address once it
  has started, the first echoes every frame, and the second finds each row back byte-exact;
- a python3 peer on a board's wire: its runts (under 14 bytes) and giants (over 1518) are only
  counted by the back-end, never reach the program, and frames between them still echo.
Every wait is for a frame, a line or a status item; the ctest time-out is the only clock."""
import argparse
import os
import struct
import sys
import tempfile


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    for name in ("driver", "probe-sim", "bootinfo", "image", "script-image"):
        ap.add_argument("--" + name, required=True)
    a = ap.parse_args()
    sys.path.insert(0, a.driver)
    import ethtest as et

    tools = et.Tools(a.probe_sim, a.bootinfo)
    c = et.Checks()
    boards = []
    with tempfile.TemporaryDirectory(prefix="eth-dgram-") as work:
        try:
            # ---- two boards ----
            sa, sb = os.path.join(work, "a.sock"), os.path.join(work, "b.sock")
            echo = et.Board(tools, work, "echo", "dgram:%s,%s" % (sb, sa), a.image, serial=0x1501)
            boards.append(echo)
            echo.wait_console(r"^ethtest: started")
            script = et.Board(tools, work, "script", "dgram:%s,%s" % (sa, sb), a.script_image,
                              serial=0x1502)
            boards.append(script)
            sent = script.wait_console(r"^ethtest: script (sent|failed)")
            gathered = sum(1 for _, pieces in et.SCRIPT if pieces > 1)
            c.check(sent == "ethtest: script sent gathered=%d" % gathered,
                    "the second board sends the table", sent)
            back = script.wait_console(r"^ethtest: (all \d+ script rows came back|a frame of)")
            c.check(back == "ethtest: all %d script rows came back byte-exact" % len(et.SCRIPT),
                    "the first board echoes every row byte-exact", back)
            for b in boards:
                b.stop()
            boards.clear()

            # ---- a python3 peer's runts and giants ----
            board_sock, peer_sock = os.path.join(work, "board.sock"), os.path.join(work, "peer.sock")
            wire = et.DgramWire(peer_sock, board_sock)
            board = et.Board(tools, work, "peer", "dgram:%s,%s" % (board_sock, peer_sock), a.image)
            boards.append(board)
            board.wait_console(r"^ethtest: started")
            own = bytes.fromhex("020000000077")
            peer = et.Peer(wire, own, board)
            mac = peer.hello()
            mtu = peer.command("regs").split("mtu=")[1]
            c.check(mtu == "0x800",
                    "the kernel answers the buffer stride, 2048, as its transfer unit", mtu)
            peer.command("zero")
            # The table through the wire the peer sees: each gathered Write one frame, counted
            # once with all its bytes.
            answer = peer.command("script")
            gathered = sum(1 for _, pieces in et.SCRIPT if pieces > 1)
            c.check(answer == "script sent rows=%d gathered=%d completed_once=%d aborted=0" % (
                len(et.SCRIPT), gathered, gathered), "the table goes out", answer)
            seen = [f for f in peer.backlog if f[12:14] == b"\x88\xb7"]
            peer.backlog.clear()
            c.check(seen == [et.script_frame(i, own, mac) for i in range(len(et.SCRIPT))],
                    "the peer receives the table's frames once each, in order",
                    "lengths %s" % [len(f) for f in seen])
            stats = peer.stats()
            rows = sum(length for length, _ in et.SCRIPT)
            c.check((stats["tx_frames"], stats["tx_bytes"]) ==
                    (str(len(et.SCRIPT) + 2), str(rows + 2 * et.ANSWER_BYTES)),
                    "the statistics count each gathered frame once, with all its bytes", str(stats))
            peer.command("zero")
            frames = [mac + own + struct.pack("!H", 0x88B9) + bytes([n]) * (n + 46)
                      for n in range(4)]
            bad = {"runts": [b"", b"\x01", mac + own[:5], mac + own + b"\x08"],
                   "giants": [b"\x02" * 1519, mac + own + b"\x08\x00" + b"\x55" * 1600]}
            wire.send(frames[0])
            for kind in ("runts", "giants"):
                for f in bad[kind]:
                    wire.send(f)
            for f in frames[1:]:
                wire.send(f)
            got = [peer.next_frame("an echo") for _ in frames]
            c.check(got == frames, "frames around the runts and giants echo byte-exact")
            stats = peer.stats()
            c.check(stats["frames"] == str(len(frames)), "the program saw only the good frames",
                    str(stats))
            items = board.status("eth")
            c.check((items["eth.wire_runts"], items["eth.wire_giants"]) == ("4", "2"),
                    "the back-end counts 4 runts and 2 giants",
                    "%s %s" % (items["eth.wire_runts"], items["eth.wire_giants"]))
        except et.Failed as e:
            c.run_failed(e)
        finally:
            et.stop_all(boards)
    return c.verdict("eth_dgram")


if __name__ == "__main__":
    sys.exit(main())
