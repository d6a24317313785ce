#!/usr/bin/env python3
"""The USB server with the loopback program, on a board whose USB link is driven by
tools/usbhost and, for the sequences a host controller never sends, by a python3 host at the
packet level: enumeration with the strings and the OTP serial (and tshark reading the capture),
the loopback byte-exact at high and full speed, the names the loopback has no row for, the
standard requests' edge cases, a bus reset inside a 100000-byte transfer, suspend and resume,
bus power going away, a NAK storm and test mode 4.  Every wait is for a reply, a line or a
process; the ctest time-out is the only clock."""
import argparse
import os
import re
import subprocess
import sys
import tempfile
import time

SERIAL = 4711
STRINGS = {1: "Quorvane Software, Inc.", 2: "Quorvane Probe(tm)", 3: str(SERIAL),
           4: "Default Configuration", 5: "Primary Interface"}


def without_otp(a, et, uc, work, c):
    """A board without an OTP page: the serial string is "-1"."""
    real = os.path.abspath(a.bootinfo)
    wrapper = os.path.join(work, "bootinfo-no-otp")
    with open(wrapper, "w") as f:
        f.write('#!/bin/sh\nexec "%s" "$@" --no-otp\n' % real)
    os.chmod(wrapper, 0o755)
    usb = os.path.join(work, "usb-no-otp.sock")
    board = et.Board(et.Tools(a.probe_sim, wrapper), work, "no-otp", None, a.image,
                     clock="virtual", extra=["--usb", "unix:" + usb])
    try:
        board.wait_console(r"^loopback: ready")
        r = uc.usbhost(a.usbhost, usb)("enumerate")
        c.check(r.returncode == 0 and 'string 3: "-1"' in r.stdout,
                "the serial string of a board without an OTP page", r.stdout + r.stderr)
    except et.Failed as e:
        c.check(False, "the board without an OTP page", str(e))
    finally:
        board.stop()


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    for name in ("driver", "wire", "probe-sim", "bootinfo", "image", "usbhost"):
        ap.add_argument("--" + name, required=True)
    ap.add_argument("--tshark")
    a = ap.parse_args()
    sys.path.insert(0, a.driver)
    sys.path.insert(0, a.wire)
    import ethtest as et
    import usbcheck as uc
    import usbwire as uw

    c = et.Checks()
    S = uw.setup_bytes
    get_device = S(0x80, 6, 0x0100, 0, 64)
    with tempfile.TemporaryDirectory(prefix="usbsrv-") as work:
        usb = os.path.join(work, "usb.sock")
        board = et.Board(et.Tools(a.probe_sim, a.bootinfo), work, "usbsrv", None, a.image,
                         serial=SERIAL, clock="virtual", extra=["--usb", "unix:" + usb])
        try:
            line = board.wait_console(r"^loopback: (ready|.* failed: )")
            if "failed" in line:
                raise et.Failed(line)
            text = board.console_text()
            for line in ("loopback: procure USBDeviceController 138",
                         "loopback: register the service 121"):
                c.check(line in text, "a program without its row: " + line)
            for what in ("receive past the region", "receive below one packet",
                         "receive on no slot", "transmit past the region",
                         "open without receive room"):
                line = "loopback: bad request (%s) 133" % what
                c.check(line in text, "refused at queue time: " + what)

            usbhost = uc.usbhost(a.usbhost, usb)
            pcap = os.path.join(work, "enumerate.pcap")
            uc.check_enumeration(c, usbhost("--pcap", pcap, "enumerate"), STRINGS,
                                 "usbhost enumerate prints the descriptors, the strings and the "
                                 "serial")
            board.wait_console(r"^loopback: link 1")
            if a.tshark:
                uc.check_capture(c, a.tshark, pcap, ["Primary Interface", str(SERIAL)])
            c.check(board.wait_console(r"^loopback: procure the server's own end ")
                    == "loopback: procure the server's own end 138",
                    "a program without its row cannot take the server's own end")

            uc.check_bulk_loops(c, usbhost)

            # The packet level, after a high-speed enumeration (address 5, configuration 1).
            r = usbhost("enumerate")
            c.check(r.returncode == 0, "enumerate again at high speed", r.stderr)
            h = uw.Host(usb, board.alive)

            def loop(n, packet=512):
                data = bytes((i * 13 + n) & 0xFF for i in range(n))
                if not h.bulk_out(5, 2, data, packet):
                    return False
                return h.bulk_in(5, 2, packet) == data

            d, _ = h.control_in(5, S(0x80, 6, 0x0200, 0, 9))
            c.check(len(d) == 9 and d[2] == 32, "wTotalLength 32 in a 9-byte read", d.hex())
            d, _ = h.control_in(5, get_device)
            c.check(len(d) == 18, "the device descriptor with wLength 64: 18 bytes", d.hex())
            d, _ = h.control_in(5, S(0x80, 8, 0, 0, 1))
            c.check(d == b"\x01", "GET_CONFIGURATION 1", d.hex())
            for what, s in (("SET_ADDRESS 200", S(0, 5, 200, 0, 0)),
                            ("GET_STATUS with wLength 1", S(0x80, 0, 0, 0, 1)),
                            ("string 6", S(0x80, 6, 0x0306, 0x0409, 255)),
                            ("a class GET_DESCRIPTOR", S(0xA0, 6, 0x0100, 0, 18)),
                            ("SET_CONFIGURATION 2", S(0, 9, 2, 0, 0))):
                c.check(h.setup(5, s) == uw.ACK and h.token_in(5, 0)[0] == uw.STALL,
                        what + " stalls")
                d, _ = h.control_in(5, get_device)
                c.check(len(d) == 18, "the pipe serves on after " + what)
            c.check(loop(700), "the loopback after the stalls (SET_CONFIGURATION 2 changed nothing)")
            board.wait_console(r"^USB Device: Unhandled descriptor request \(reqType=80, "
                               r"type=03, index=06, len=255\)$")
            c.check(True, "the unhandled string is reported")

            c.check(h.control_nodata(5, S(0, 9, 0, 0, 0)) == uw.DATA, "SET_CONFIGURATION 0")
            c.check(h.control_nodata(5, S(0, 9, 1, 0, 0)) == uw.DATA,
                    "SET_CONFIGURATION 1 without a GET_DESCRIPTOR between")
            c.check(loop(513), "the loopback after configuration 0 then 1")

            board.ask("usb.nak_storm=300")
            c.check(loop(700), "a NAK storm is ridden out byte-exact")

            def reenumerate(lines):
                board.wait_console(r"^USB Device: Bus reset", after=lines)
                c.check(h.setup(5, get_device) == uw.NONE, "the reset device answers at 0 only")
                d, _ = h.control_in(0, get_device)
                c.check(len(d) == 18, "GET_DESCRIPTOR after the reset")
                h.set_address(5)
                c.check(h.control_nodata(5, S(0, 9, 1, 0, 0)) == uw.DATA,
                        "configured after the reset")

            def line_at(pattern, after):
                """The index of the first console line from `after` on that matches."""
                rx = re.compile(pattern)
                while True:
                    lines = board.console_text().split("\n")[:-1]
                    for i in range(after, len(lines)):
                        if rx.search(lines[i]):
                            return i
                    board.check_alive("a console line matching %r" % pattern)
                    time.sleep(0.02)  # pacing of the polls; the wait ends on the line

            # A bus reset halfway into a 100000-byte OUT transfer: its bytes must not show up
            # in the next one.
            stale = bytes([0xEE]) * 512
            for _ in range(50):
                h.token_out(5, 2, stale)
            lines = board.console_count()
            h.event(uw.RESET, 1)
            reenumerate(lines)
            c.check(loop(100000), "100000 bytes byte-exact after a reset inside an OUT transfer")

            # And a quarter into the 100000-byte IN transfer of the echo: after the reset the
            # loopback's transmit starts again from its first byte.
            data = bytes((i * 7 + 3) & 0xFF for i in range(100000))
            c.check(h.bulk_out(5, 2, data, 512), "100000 bytes out before the IN reset")
            read = [h.token_in(5, 2)[0] for _ in range(50)]
            c.check(read == [uw.DATA] * 50, "a quarter of the echo read before the reset")
            lines = board.console_count()
            h.event(uw.RESET, 1)
            reenumerate(lines)
            c.check(h.bulk_in(5, 2, 512) == data,
                    "the echo repeated whole and byte-exact after a reset inside an IN transfer")
            # The loopback's next receive is queued before the bus is suspended under it.
            at = line_at(r"^USB Device: Bus reset", lines)
            at = line_at(r"^loopback: echoed 100000 bytes", at)
            line_at(r"^loopback: receive \d+ queued$", at)

            lines = board.console_count()
            h.event(uw.SUSPEND)
            board.wait_console(r"^USB Device: Suspend", after=lines)
            board.wait_console(r"^loopback: link 0", after=lines)
            board.wait_console(r"^loopback: receive \d+ cancelled", after=lines)
            h.event(uw.RESUME)
            board.wait_console(r"^USB Device: Resume", after=lines)
            lines = board.console_count()
            d, _ = h.control_in(5, get_device)
            board.wait_console(r"^loopback: link 1", after=lines)
            c.check(len(d) == 18 and loop(64), "suspend cancels, resume and GET_DESCRIPTOR go on")

            c.check(h.control_nodata(5, S(0, 3, 2, 0x0400, 0)) == uw.DATA,
                    "SET_FEATURE TEST_MODE 4 completes its status stage")
            # The packet is recorded when the firmware fills the FIFO, after the mode is set.
            while True:
                st = board.status("usb")
                if st.get("usb.test_mode") == "4" and st.get("usb.test_packet"):
                    break
                board.check_alive("the test packet")
                time.sleep(0.02)  # pacing of the polls; the wait ends on the packet
            c.check(st.get("usb.test_packet") == uc.TEST_PACKET,
                    "test mode 4 sends the 53-byte test packet", str(st))

            lines = board.console_count()
            h.event(uw.VBUS, 0)
            board.wait_console(r"^loopback: link 0", after=lines)
            c.check(True, "bus power going away disables the link")
            h.close()
        except (et.Failed, uw.LinkError) as e:
            c.check(False, "the run", str(e) + "\n" + board.console_text()[-3000:])
        finally:
            board.stop()
        without_otp(a, et, uc, work, c)
    print("PASS usb_server" if c.failures == 0 else "FAIL: %d checks" % c.failures)
    return 1 if c.failures else 0


if __name__ == "__main__":
    sys.exit(main())
