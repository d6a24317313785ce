#!/usr/bin/env python3
"""The controller test program (program.cpp) on a board whose USB link a python3 host drives
at the packet level: the IODevice's refusals the program tries at start, enumeration with
SET_ADDRESS 5 at the packet level (the status-stage ZLP answered at address 0, address 5 silent
until the program has written it, address 0 silent after), descriptors at high and full speed,
the bulk loopback byte-exact with its zero-length packets, five bulk OUT endpoints sharing the
chip's three endpoints, a SETUP in the middle of an IN data stage, SET_ADDRESS 200, suspend and
resume, the control socket's NAK storm and stuck enable bit, and test mode 4's packet.
Every wait is for a reply, a line or a status item; the ctest time-out is the only clock."""
import argparse
import os
import sys
import tempfile
import time


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    for name in ("driver", "wire", "probe-sim", "bootinfo", "image"):
        ap.add_argument("--" + name, required=True)
    a = ap.parse_args()
    sys.path.insert(0, a.driver)
    sys.path.insert(0, a.wire)
    import ethtest as et
    import usbcheck as uc
    import usbwire as uw

    c = et.Checks()
    tools = et.Tools(a.probe_sim, a.bootinfo)
    S = uw.setup_bytes
    get_device = S(0x80, 6, 0x0100, 0, 64)
    with tempfile.TemporaryDirectory(prefix="usbctl-") as work:
        usb = os.path.join(work, "usb.sock")
        board = et.Board(tools, work, "usbctl", None, a.image, clock="virtual",
                         extra=["--usb", "unix:" + usb])
        try:
            board.wait_console(r"^usbctl: ready")
            outsider = board.wait_console(r"^usbctl: outsider procure error")
            c.check(not outsider.endswith(" 0"),
                    "a program without the access row cannot procure USBDeviceController",
                    outsider)
            rows = [l for l in board.console_text().split("\n") if l.startswith("usbctl: row ")]
            bad = [l for l in rows if not l.endswith(" ok") and " ok " not in l]
            c.check(len(rows) >= 12 and not bad, "the IODevice's refusals (%d rows)" % len(rows),
                    "\n".join(bad or rows))

            h = uw.Host(usb, board.alive)
            c.check(h.request(uw.SETUP, 0, 0, payload=get_device)[0] == uw.NONE,
                    "no answer before the cable is powered")
            h.event(uw.VBUS, 1)
            while not h.state()["attached"]:
                board.check_alive("the pull-up")
                time.sleep(0.02)  # pacing of the polls; the wait ends on the state
            def reset(high):
                n = board.console_text().count("usbctl: bus reset")
                h.event(uw.RESET, 1 if high else 0)
                while board.console_text().count("usbctl: bus reset") <= n:
                    board.check_alive("the bus reset's line")
                    time.sleep(0.02)  # pacing of the polls; the wait ends on the line

            reset(True)
            d, status = h.control_in(0, get_device)
            c.check(len(d) == 18 and d[7] == 64 and status == uw.ACK,
                    "the device descriptor at address 0 (bMaxPacketSize0 64)", d.hex())

            # SET_ADDRESS 5 at the packet level.
            c.check(h.setup(0, S(0, 5, 5, 0, 0)) == uw.ACK, "SET_ADDRESS 5 acknowledged")
            c.check(h.request(uw.IN, 5, 0)[0] == uw.NONE, "address 5 silent before the status stage")
            reply, p = h.token_in(0, 0)
            c.check(reply == uw.DATA and p == b"", "the status-stage ZLP answered at address 0")
            board.wait_console(r"^usbctl: address 5 written, error 0")
            c.check(h.setup(0, get_device) == uw.NONE, "address 0 silent once 5 is written")
            d, status = h.control_in(5, get_device)
            c.check(len(d) == 18 and status == uw.ACK, "the device answers at address 5")

            d, _ = h.control_in(5, S(0x80, 6, 0x0200, 0, 9))
            c.check(len(d) == 9 and d[2] == 32, "wTotalLength 32 in a 9-byte read", d.hex())
            d, _ = h.control_in(5, S(0x80, 6, 0x0200, 0, 255))
            c.check(len(d) == 32 and d[18 + 4] | d[18 + 5] << 8 == 512 and d[18 + 2] == 0x82
                    and d[25 + 2] == 0x02, "the 32-byte tree at high speed: 0x82 and 0x02, 512",
                    d.hex())
            for i in range(1, 6):
                d, _ = h.control_in(5, S(0x80, 6, 0x0300 | i, 0x0409, 255))
                c.check(d[2:].decode("utf-16-le") == "usbctl-%d" % i, "string %d" % i, d.hex())
            d, _ = h.control_in(5, S(0x80, 8, 0, 0, 1))
            c.check(d == b"\x00", "GET_CONFIGURATION 0 before configuration")
            c.check(h.control_nodata(5, S(0, 9, 1, 0, 0)) == uw.DATA, "SET_CONFIGURATION 1")
            board.wait_console(r"^usbctl: configured, bulk packets of 512")
            d, _ = h.control_in(5, S(0x80, 8, 0, 0, 1))
            c.check(d == b"\x01", "GET_CONFIGURATION 1")

            def loop(n, packet=512):
                data = bytes((i * 7 + n) & 0xFF for i in range(n))
                if not h.bulk_out(5, 2, data, packet):
                    return False
                return h.bulk_in(5, 2, packet) == data

            sizes = uc.SIZES
            c.check(all(loop(n) for n in sizes), "bulk loopback byte-exact at high speed: %s" % sizes)

            # Five OUT endpoints with receives queued, three chip endpoints between them.
            before = h.naks
            sums = {}
            for rnd in range(3):
                for ep in (1, 3, 4, 5):
                    p = bytes((ep * 11 + rnd + i) & 0xFF for i in range(512))
                    sums[ep] = sums.get(ep, 0) + sum(p)
                    c.check(h.token_out(5, ep, p) == uw.ACK, "endpoint %d round %d" % (ep, rnd))
                c.check(loop(512 + rnd), "the loopback between the sinks, round %d" % rnd)
            for ep in (1, 3, 4, 5):
                p = bytes(range(10))
                sums[ep] += sum(p)
                h.token_out(5, ep, p)
                board.wait_console(r"^usbctl: endpoint %d got 1546 bytes, sum %d$" % (ep, sums[ep]))
            c.check(h.naks > before, "the five endpoints shared the chip's three (%d NAKs while "
                    "chip endpoints moved)" % (h.naks - before))

            # A SETUP while an IN data stage is half done.
            c.check(h.setup(5, S(0x80, 6, 0x0306, 0x0409, 255)) == uw.ACK, "a 200-byte string")
            reply, p = h.token_in(5, 0)
            c.check(reply == uw.DATA and len(p) == 64, "its first packet")
            d, status = h.control_in(5, get_device)
            board.wait_console(r"^usbctl: endpoint 0 IN ended early after")
            c.check(len(d) == 18 and d[0] == 18 and status == uw.ACK,
                    "a SETUP during an IN data stage ends it and is served", d.hex())

            c.check(h.setup(5, S(0, 5, 200, 0, 0)) == uw.ACK and h.token_in(5, 0)[0] == uw.STALL,
                    "SET_ADDRESS 200 stalls")
            board.wait_console(r"^usbctl: set address 200 stalled")
            d, _ = h.control_in(5, get_device)
            c.check(len(d) == 18, "the pipe serves on after the stall")
            c.check(h.setup(5, S(0xC0, 0x42, 0, 0, 4)) == uw.ACK and h.token_in(5, 0)[0] == uw.STALL,
                    "an unknown request stalls")

            board.ask("usb.nak_storm=300")
            before = h.naks
            c.check(loop(700), "a NAK storm is ridden out byte-exact")
            c.check(board.status("usb")["usb.nak_storm"] == "0" and h.naks - before >= 300,
                    "the storm's 300 NAKs were seen")

            h.event(uw.SUSPEND)
            board.wait_console(r"^usbctl: suspend")
            h.event(uw.RESUME)
            board.wait_console(r"^usbctl: resume")
            d, _ = h.control_in(5, get_device)
            c.check(len(d) == 18, "suspend and resume reported, and the device serves on")

            board.ask("usb.enable_stuck=1")
            c.check(h.control_nodata(5, S(0, 9, 0, 0, 0)) == uw.DATA,
                    "SET_CONFIGURATION 0 with an enable bit that never clears completes")
            board.wait_console(r"^usbctl: unconfigure error 209")
            board.ask("usb.enable_stuck=0")
            c.check(h.control_nodata(5, S(0, 9, 1, 0, 0)) == uw.DATA and loop(100),
                    "once the bit clears again, configuration 1 and the loopback work")

            reset(False)
            d, _ = h.control_in(0, S(0x80, 6, 0x0200, 0, 255))
            c.check(len(d) == 32 and d[18 + 4] | d[18 + 5] << 8 == 64,
                    "after a full-speed reset the tree says 64", d.hex())
            lines = board.console_count()
            h.control_nodata(0, S(0, 5, 5, 0, 0))
            board.wait_console(r"^usbctl: address 5 written, error 0", after=lines)
            lines = board.console_count()
            c.check(h.control_nodata(5, S(0, 9, 1, 0, 0)) == uw.DATA, "SET_CONFIGURATION 1 again")
            board.wait_console(r"^usbctl: configured, bulk packets of 64", after=lines)
            c.check(all(loop(n, 64) for n in sizes),
                    "bulk loopback byte-exact at full speed: %s" % sizes)

            c.check(h.control_nodata(5, S(0, 3, 2, 0x0400, 0)) == uw.DATA,
                    "SET_FEATURE TEST_MODE 4 completes its status stage")
            board.wait_console(r"^usbctl: test mode 4 entered, error 0")
            st = board.status("usb")
            c.check(st["usb.test_mode"] == "4" and st["usb.test_packet"] == uc.TEST_PACKET,
                    "test mode 4 records the 53-byte test packet", str(st))
            h.close()
        except (et.Failed, uw.LinkError) as e:
            c.check(False, "the run", str(e) + "\n" + board.console_text()[-3000:])
        finally:
            board.stop()
    print("PASS usb_controller" if c.failures == 0 else "FAIL: %d checks" % c.failures)
    return 1 if c.failures else 0


if __name__ == "__main__":
    sys.exit(main())
