#!/usr/bin/env python3
"""tools/usbhost against the controller test program: `enumerate` prints the descriptors the
program serves and writes a usbmon capture that tshark dissects into the same fields with no
malformed packet; `bulk-loop` round-trips every size byte-exact at high and at full speed; bad
usage is refused with status 2.  Every wait is for the socket or a process; the ctest time-out
is the only clock."""
import argparse
import os
import subprocess
import sys
import tempfile
import time

SIZES = ["0", "1", "63", "64", "65", "511", "512", "513", "4096", "40000", "100000"]


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    for name in ("driver", "probe-sim", "bootinfo", "image", "usbhost", "tshark"):
        ap.add_argument("--" + name, required=True)
    a = ap.parse_args()
    sys.path.insert(0, a.driver)
    import ethtest as et

    c = et.Checks()
    with tempfile.TemporaryDirectory(prefix="usbhost-") as work:
        usb = os.path.join(work, "usb.sock")
        board = et.Board(et.Tools(a.probe_sim, a.bootinfo), work, "usbhost", None, a.image,
                         clock="virtual", extra=["--usb", "unix:" + usb])
        try:
            board.wait_console(r"^usbctl: ready")

            def usbhost(*args):
                # Waits long enough that only the ctest time-out can end them.
                return subprocess.run([a.usbhost, "--socket", usb, "--nak-timeout-ms", "3600000",
                                       "--attach-timeout-ms", "3600000"] + list(args),
                                      capture_output=True, text=True)

            pcap = os.path.join(work, "enumerate.pcap")
            r = usbhost("--pcap", pcap, "enumerate")
            c.check(r.returncode == 0 and "bMaxPacketSize0 64" in r.stdout
                    and "wTotalLength 32" in r.stdout
                    and "bEndpointAddress 0x82 bmAttributes 0x02 wMaxPacketSize 512" in r.stdout
                    and "bEndpointAddress 0x02 bmAttributes 0x02 wMaxPacketSize 512" in r.stdout
                    and all('string %d: "usbctl-%d"' % (i, i) in r.stdout for i in range(1, 6)),
                    "usbhost enumerate prints the descriptors", r.stdout + r.stderr)
            fields = subprocess.run(
                [a.tshark, "-r", pcap, "-T", "fields", "-e", "usb.bMaxPacketSize0",
                 "-e", "usb.wTotalLength", "-e", "usb.bEndpointAddress",
                 "-e", "usb.wMaxPacketSize", "-e", "usb.bString"],
                capture_output=True, text=True).stdout
            c.check("64" in fields and "32" in fields and "0x82" in fields
                    and "512" in fields and "usbctl-5" in fields,
                    "tshark reads the same fields from the capture", fields)
            malformed = subprocess.run([a.tshark, "-r", pcap, "-Y", "_ws.malformed"],
                                       capture_output=True, text=True).stdout.strip()
            c.check(malformed == "", "no malformed packet in the capture", malformed)

            for speed in ("--high-speed", "--full-speed"):
                r = usbhost(speed, "bulk-loop", *SIZES)
                c.check(r.returncode == 0 and r.stdout.count(" bytes: ok") == len(SIZES),
                        "usbhost bulk-loop %s byte-exact" % speed, r.stdout + r.stderr)

            r = usbhost("control")
            c.check(r.returncode == 2 and "usbhost: " in r.stderr, "bad usage is refused", r.stderr)
            r = subprocess.run([a.usbhost, "--help"], capture_output=True, text=True)
            c.check(r.returncode == 0 and "bulk-loop" in r.stdout, "usbhost --help")
        except et.Failed as e:
            c.check(False, "the run", str(e))
        finally:
            board.stop()
    print("PASS usbhost_capture" if c.failures == 0 else "FAIL: %d checks" % c.failures)
    return 1 if c.failures else 0


if __name__ == "__main__":
    sys.exit(main())
