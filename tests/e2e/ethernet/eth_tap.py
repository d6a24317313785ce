#!/usr/bin/env python3
"""The Ethernet test program against Linux on a TAP interface (run inside the test's namespace,
where tap0 exists, is up and carries nothing of Linux's own):
- the registers a user reads at start, the link as the board's PHY reports it;
- scapy's frames of 14 to 1514 bytes to the broadcast, a multicast, the board's own and another
  address come back byte-exact (padded to 60 where shorter), the other address's only while the
  program has set promiscuous mode;
- the scripted table, gathered Writes of 2 to 8 pieces among it, matches a tshark capture, each
  gathered Write one frame and one completion;
- 10,000 paced frames through the wrapping rings all come back, and the device's statistics
  registers agree with Linux's counters of the interface (ip -s link);
- on the kernel with the mini-stack hook, before the program starts, frames of the hook's type
  reach the hook and its etherDevSendRaw answers reach Linux; after the start they still do.
Every wait is for a frame, a line or a process; the ctest time-out is the only clock."""
import argparse
import json
import os
import random
import struct
import subprocess
import sys


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    for name in ("driver", "probe-sim", "bootinfo", "image", "hook-image", "tap",
                 "work"):
        ap.add_argument("--" + name, required=True)
    a = ap.parse_args()
    sys.path.insert(0, a.driver)
    import ethtest as et
    from scapy.all import Ether, Raw, rdpcap  # noqa: E402 (scapy is only needed here)

    tools = et.Tools(a.probe_sim, a.bootinfo)
    c = et.Checks()
    tap_mac = et.mac_bytes(open("/sys/class/net/%s/address" % a.tap).read().strip())
    boards = []
    try:
        # ---- the firmware's kernel with the test program ----
        board = et.Board(tools, a.work, "echo", "tap:" + a.tap, a.image)
        boards.append(board)
        started = board.wait_console(r"^ethtest: started")
        regs = et.registers(board.wait_console(r"^ethtest: regs"))
        want = {0x16: 16, 0x17: 15, 0x39: 0xE, 0x3F: 8, 0x52: 2048, 0x99: "error151"}
        c.check(all(regs.get(k) == v for k, v in want.items()),
                "registers at start: 0x16=16 0x17=15 0x39=0xe 0x3f=8 0x52=2048, 0x99 refused",
                str(regs))
        mtu = board.wait_console(r"^ethtest: regs").split("mtu=")[1]
        c.check(mtu == "0x800", "the kernel answers the buffer stride, 2048, as its transfer unit",
                mtu)
        peer = et.Peer(et.PacketWire(a.tap), tap_mac, board)
        mac = peer.hello()
        c.check(et.mac_text(mac) in started, "the program's address answers hello", started)
        link = et.registers(peer.command("regs"))
        c.check((link[0x18], link[0x19], link[0x36]) == (1, 1000, 1),
                "the link reads up, 1000 Mbit/s, full duplex", str(link))

        # Echo: each frame is followed by a marker to the board's own address, so that a frame
        # that must not come back is seen not to have come back before the marker did.
        rng = random.Random(33)
        marker_seq = [0]

        def marker():
            marker_seq[0] += 1
            return bytes(Ether(dst=et.mac_text(mac), src=et.mac_text(tap_mac), type=0x88B8) /
                         Raw(struct.pack("!I", marker_seq[0]) + b"marker".ljust(50, b".")))

        def echo_round(frame, expected):
            m = marker()
            peer.send(frame)
            peer.send(m)
            got = []
            while True:
                f = peer.next_frame("the marker's echo")
                if f == m:
                    break
                got.append(f)
            return got == ([et.padded(frame)] if expected else [])

        others = {"broadcast": "ff:ff:ff:ff:ff:ff", "multicast": "01:00:5e:00:00:fb",
                  "own": et.mac_text(mac), "other": "02:00:00:00:00:99"}
        lengths = (14, 15, 59, 60, 61, 64, 127, 512, 1000, 1499, 1513, 1514)

        def frame_of(dst, length):
            f = bytes(Ether(dst=dst, src=et.mac_text(tap_mac), type=0x88B9))
            return f + rng.randbytes(length - 14)

        for promiscuous in (0, 1, 0):
            if promiscuous or marker_seq[0]:
                answer = peer.command("promisc %d" % promiscuous)
                c.check(answer == "promisc %d 0" % promiscuous, "register 0x55 := %d" % promiscuous,
                        answer)
            for name, dst in others.items():
                expected = name != "other" or promiscuous == 1
                bad = [n for n in lengths if not echo_round(frame_of(dst, n), expected)]
                c.check(not bad, "%s-address frames of 14-1514 bytes %s (promiscuous %d)" % (
                    name, "come back byte-exact" if expected else "are not taken in", promiscuous),
                    "lengths %s" % bad)

        # The scripted table in a capture of tshark's, started before the command and ended by
        # its packet count.
        cap = os.path.join(a.work, "script.pcap")
        tshark = subprocess.Popen(
            ["timeout", "600", "tshark", "-n", "-i", a.tap, "-f", "ether proto 0x88b7",
             "-c", str(len(et.SCRIPT)), "-w", cap], stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE, text=True)
        for line in tshark.stderr:  # its capture runs once it says so
            if "Capture started" in line:
                break
        peer.command("zero")
        answer = peer.command("script")
        gathered = sum(1 for _, pieces in et.SCRIPT if pieces > 1)
        c.check(answer == "script sent rows=%d gathered=%d completed_once=%d aborted=0" % (
            len(et.SCRIPT), gathered, gathered),
            "the table goes out, each gathered Write completed once", answer)
        want_frames = [et.script_frame(i, tap_mac, mac) for i in range(len(et.SCRIPT))]
        seen = [f for f in peer.backlog if f[12:14] == b"\x88\xb7"]
        peer.backlog = [f for f in peer.backlog if f[12:14] != b"\x88\xb7"]
        c.check(seen == want_frames, "the wire carried the table's frames once each, in order",
                "%d frames, lengths %s" % (len(seen), [len(f) for f in seen]))
        stats = peer.stats()
        rows = sum(length for length, _ in et.SCRIPT)
        c.check((stats["tx_frames"], stats["tx_bytes"]) ==
                (str(len(et.SCRIPT) + 2), str(rows + 2 * et.ANSWER_BYTES)),
                "registers 0x1b and 0x1d count each gathered frame once, with all its bytes",
                str(stats))
        tshark.wait()
        captured = [bytes(p) for p in rdpcap(cap)] if os.path.exists(cap) else []
        c.check(captured == want_frames, "tshark's capture matches the table",
                "%d frames" % len(captured))

        # 10,000 paced frames: at most eight on their way at once, every one back in order, and
        # the device's counters beside Linux's.
        def linux_counters():
            out = subprocess.run(["ip", "-j", "-s", "link", "show", "dev", a.tap],
                                 capture_output=True, text=True, check=True).stdout
            s = json.loads(out)[0]["stats64"]
            return s["rx"]["packets"], s["rx"]["bytes"], s["tx"]["packets"], s["tx"]["bytes"]

        c.check(peer.command("zero") == "zero", "the statistics registers are cleared")
        before = linux_counters()
        total, window, sent, lost = 10000, 8, [], 0
        i = 0
        while i < total or sent:
            while i < total and len(sent) < window:
                length = 60 + (i * 37) % 1455
                f = frame_of(et.mac_text(mac), length)
                f = f[:14] + struct.pack("!I", i) + f[18:]
                peer.send(f)
                sent.append(f)
                i += 1
            back = peer.next_frame("echo of paced frame")
            if back != sent.pop(0):
                lost += 1
        c.check(lost == 0, "10,000 paced frames all come back byte-exact, in order",
                "%d differ" % lost)
        stats = peer.stats()
        after = linux_counters()
        rx_p, rx_b, tx_p, tx_b = (x - y for x, y in zip(after, before))
        board_counts = tuple(int(stats[k]) for k in ("rx_frames", "rx_bytes", "tx_frames",
                                                      "tx_bytes"))
        c.check(board_counts == (tx_p, tx_b, rx_p, rx_b),
                "registers 0x1a-0x1d agree with ip -s link",
                "board rx %s/%s tx %s/%s, Linux sent %s/%s received %s/%s" % (
                    board_counts + (tx_p, tx_b, rx_p, rx_b)))
        items = board.status("eth")
        c.check(items["eth.rx_dropped"] == "0" and items["eth.queue_overflows"] == "0",
                "no frame was dropped on the way in", str(items))
        board.stop()

        # ---- the kernel with the mini-stack hook: the program starts late ----
        hook_board = et.Board(tools, a.work, "hook", "tap:" + a.tap, a.hook_image)
        boards.append(hook_board)
        hook_board.wait_console(r"^ethtest: regs")
        hook = et.Peer(et.PacketWire(a.tap), tap_mac, hook_board)
        answers = []
        for n in range(3):
            hook.send(et.BROADCAST + tap_mac + struct.pack("!H", et.HOOK_TYPE) + b"\0" * 46)
            f = hook.wait_frame(lambda f: f[12:14] == b"\x88\xb6", "the hook's answer")
            answers.append(f[14:].split(b"\0")[0].decode())
            if n < 2:
                c.check("ethtest: started" not in hook_board.console_text(),
                        "the program has not started after %d hook frames" % (n + 1))
        c.check(answers == ["hook 1", "hook 2", "hook 3"],
                "before the start the hook takes the frames, etherDevSendRaw answers reach Linux",
                str(answers))
        hook_board.wait_console(r"^ethtest: started")
        hook.hello()
        f = frame_of(et.mac_text(hook.board_mac), 100)
        hook.send(f)
        c.check(hook.wait_frame(lambda x: x[12:14] == b"\x88\xb9", "an echo") == f,
                "after the start the program echoes")
        hook.send(et.BROADCAST + tap_mac + struct.pack("!H", et.HOOK_TYPE) + b"\0" * 46)
        f = hook.wait_frame(lambda f: f[12:14] == b"\x88\xb6", "the hook's answer")
        stats = hook.stats()
        c.check(f[14:20] == b"hook 4" and stats["frames"] == "1",
                "after the start the hook still takes its frames, the program never sees them",
                "%r, program frames %s" % (f[14:24], stats["frames"]))
    except et.Failed as e:
        c.run_failed(e)
    finally:
        et.stop_all(boards)
    return c.verdict("eth_tap")


if __name__ == "__main__":
    sys.exit(main())
