#!/usr/bin/env python3
"""The Ethernet port's link and fault rows, steered through the control socket while a python3
peer on a datagram wire talks to the test program (boards on the virtual clock, so the PHY
poll's seconds and its back-off take no wall time):
- the link down, then up at 100 half: the port is reset into that mode (MR1, ZMII) and frames
  flow again;
- a user reset while the link is down completes only once the link is up, with DeviceReset,
  after which the program hands its buffers over again and frames flow;
- a MAL system error between frames is recovered without a reset; one inside a frame resets the
  port, and the frame it cut is never handed to the program;
- a failed transmit descriptor is an aborted write; a bad received frame is posted again unseen;
- a silent STACR: the port keeps running, a link change is not applied while the MDIO cannot
  answer, and is applied once it can again (after the poll's back-off);
- each PHY part reports the link, speed and duplex its status routine decodes.
Every wait is for a frame, a line or a status item; the ctest time-out is the only clock."""
import argparse
import os
import struct
import sys
import tempfile

MR1_1000_FULL, MR1_100_HALF, MR1_100_FULL = "0x919a00d0", "0x15a00d0", "0x815a00d0"
RUNNING = "0x18000000"  # MR0: transmit and receive enabled


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    for name in ("driver", "probe-sim", "bootinfo", "image"):
        ap.add_argument("--" + name, required=True)
    ap.add_argument("--only", help="run only the rows whose name contains this")
    a = ap.parse_args()
    sys.path.insert(0, a.driver)
    import ethtest as et

    tools = et.Tools(a.probe_sim, a.bootinfo)
    c = et.Checks()
    own = bytes.fromhex("020000000042")

    with tempfile.TemporaryDirectory(prefix="eth-faults-") as work:
        counter = [0]

        def board_with_peer(name, settings=()):
            counter[0] += 1
            bs = os.path.join(work, "%s-board.sock" % name)
            ps = os.path.join(work, "%s-peer.sock" % name)
            wire = et.DgramWire(ps, bs)
            extra = []
            for s in settings:
                extra += ["--eth-setting", s]
            b = et.Board(tools, work, name, "dgram:%s,%s" % (bs, ps), a.image, clock="virtual",
                         extra=extra)
            b.wait_console(r"^ethtest: started")
            p = et.Peer(wire, own, b)
            p.hello()
            return b, p

        seq = [0]

        def frame(p):
            seq[0] += 1
            return p.board_mac + own + struct.pack("!HI", 0x88B9, seq[0]) + b"x" * 60

        def echoes(p, n=3):
            """n frames out, each back byte-exact, with nothing between."""
            for _ in range(n):
                f = frame(p)
                p.send(f)
                if p.next_frame("an echo") != f:
                    return False
            return True

        def echoes_across_resets(p, b, n=3):
            """As echoes, where a port that may reset itself meanwhile drops frames at the MAL
            (counted in eth.rx_dropped): a frame seen dropped is sent again, a fresh one."""
            for _ in range(n):
                while True:
                    dropped = int(b.status("eth")["eth.rx_dropped"])
                    f = frame(p)
                    p.send(f)
                    back = None
                    while back is None:
                        back = p.wire.recv(0.05)
                        if back is None and int(b.status("eth")["eth.rx_dropped"]) > dropped:
                            break
                        b.check_alive("an echo")
                    if back is None:
                        continue
                    if back != f:
                        return False
                    break
            return True

        def only_marker_back(p, f):
            """f and then a marker go out: only the marker comes back."""
            m = frame(p)
            p.send(f)
            p.send(m)
            return p.next_frame("the marker's echo") == m

        def row(name):
            return not a.only or a.only in name

        board = None
        try:
            if row("link"):
                board, peer = board_with_peer("link")
                items = board.wait_status({"eth.mr1": MR1_1000_FULL, "eth.mr0": RUNNING})
                resets = int(items["eth.soft_resets"])
                board.ask("phy.link=down")
                board.ask("phy.speed=100")
                board.ask("phy.duplex=half")
                board.ask("phy.link=up")
                items = board.wait_status({"eth.mr1": MR1_100_HALF, "eth.mr0": RUNNING})
                zmii = int(items["eth.zmii_ssr"], 16)
                c.check(int(items["eth.soft_resets"]) > resets and zmii & 0x00100000,
                        "link down, then up at 100 half: the port is reset into MR1 %s and ZMII's "
                        "100 Mbit/s bit" % MR1_100_HALF, str(items))
                c.check(echoes(peer), "frames flow at 100 half")
                board.stop()

            if row("user reset"):
                board, peer = board_with_peer("user-reset")
                board.wait_status({"eth.mr0": RUNNING})
                # The program has the command before the link goes down (a frame that meets the
                # link down never reaches the MAC).
                c.check(peer.command("reset-on-down") == "reset-on-down armed",
                        "the program waits for the link to go down")
                board.ask("phy.link=down")
                line = board.wait_console(r"^ethtest: user reset")
                c.check(line == "ethtest: user reset, error 0", "the user reset is made", line)
                # The port has gone through its reset and runs again with the link down, every
                # receive buffer taken back (transmit enabled only) until the user hands them over.
                items = board.wait_status({"eth.mr0": "0x10000000"})
                c.check("ethtest: device reset" not in board.console_text(),
                        "while the link is down the user reset does not complete", str(items))
                board.ask("phy.link=up")
                board.wait_console(r"^ethtest: started again after reset 1")
                c.check(echoes(peer, 20), "at link up DeviceReset comes, the program hands its "
                        "buffers over again and frames flow")
                board.stop()

            if row("system error"):
                # (The receive watchdog resets a port that receives nothing for 60 ticks after a
                # recovery; on the virtual clock an idle board passes those at once, so frames
                # may meet that reset, and the reset count does not tell the cases apart.)
                board, peer = board_with_peer("serr")
                board.wait_status({"eth.mr0": RUNNING})
                board.ask("mal.serr=between")
                board.wait_status({"eth.system_errors": "1"})
                c.check(echoes_across_resets(peer, board, 20),
                        "after a system error between frames, frames flow")
                board.wait_status({"eth.mr0": RUNNING})
                resets = int(board.status("eth")["eth.soft_resets"])
                board.ask("mal.serr=mid")
                peer.send(frame(peer))
                # The error inside that frame resets the port; once it runs again, the first
                # frame back is the one sent next: the cut frame was never handed over.
                board.wait_status_above("eth.soft_resets", resets)
                items = board.wait_status({"eth.mr0": RUNNING})
                c.check(items["eth.system_errors"] == "2",
                        "a system error inside a frame resets the port", str(items))
                m = frame(peer)
                peer.send(m)
                c.check(peer.next_frame("an echo") == m,
                        "the frame a system error cut short is never handed to the program")
                c.check(echoes(peer, 20), "after that reset, frames flow")
                board.stop()

            if row("descriptor"):
                board, peer = board_with_peer("descriptors")
                peer.command("zero")
                board.ask("mal.tx_fail=1")
                c.check(only_marker_back(peer, frame(peer)),
                        "a frame whose transmit descriptor fails does not go out")
                stats = peer.stats()
                c.check(stats["aborts"] == "1", "the failed transmit is an aborted write",
                        str(stats))
                board.ask("mal.rx_bad=1")
                c.check(only_marker_back(peer, frame(peer)), "a bad received frame is not echoed")
                stats = peer.stats()
                c.check(stats["frames"] == "3" and stats["read_aborts"] == "0",
                        "the program never sees the bad frame (nothing reported)", str(stats))
                c.check(echoes(peer, 40), "the bad frame's buffer was posted again: 40 frames "
                        "through 16 buffers all echo")
                items = board.status("eth")
                c.check((items["eth.tx_failed"], items["eth.rx_bad"]) == ("1", "1"),
                        "the MAL counted one failed and one bad frame", str(items))
                board.stop()

            if row("stacr"):
                board, peer = board_with_peer("stacr")
                items = board.wait_status({"eth.mr1": MR1_1000_FULL, "eth.mr0": RUNNING})
                before = int(items["eth.mdio_operations"])
                board.ask("emac.stacr=silent")
                board.ask("phy.speed=100")
                # The poll's next MDIO command goes out and is never answered; its wait times out.
                board.wait_status_above("eth.mdio_operations", before)
                c.check(echoes(peer), "with STACR silent the port keeps running")
                c.check(board.status("eth")["eth.mr1"] == MR1_1000_FULL,
                        "a link change is not applied while the MDIO cannot answer")
                board.ask("emac.stacr=normal")
                board.wait_status({"eth.mr1": MR1_100_FULL, "eth.mr0": RUNNING})
                c.check(echoes(peer), "once STACR answers again the change is applied")
                board.stop()

            if row("profile"):
                expect = {p: ("0x1", "0x64", "0x1") for p in "ABCDEFGHKL"}
                expect.update({p: ("0x1", "0x3e8", "0x1") for p in "IJM"})
                expect["generic"] = ("0x1", "0x1", "0x2")
                for profile, want in expect.items():
                    board, peer = board_with_peer("phy-" + profile, ["phy.profile=" + profile])
                    seen = []
                    while True:  # the poll settles the report once the part has negotiated
                        regs = et.registers(peer.command("regs"))
                        got = tuple(hex(regs[n]) for n in (0x18, 0x19, 0x36))
                        if got not in seen:
                            seen.append(got)
                        if got == want:
                            break
                    c.check(True, "PHY part %s reports link/speed/duplex %s" % (profile, want))
                    board.stop()
        except et.Failed as e:
            c.run_failed(e)
        finally:
            et.stop_all([board])
    return c.verdict("eth_faults")


if __name__ == "__main__":
    sys.exit(main())
