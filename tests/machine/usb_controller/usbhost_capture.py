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

def main():
    ap = argparse.ArgumentParser(description=__doc__)
    for name in ("driver", "wire", "probe-sim", "bootinfo", "image", "usbhost", "tshark"):
        ap.add_argument("--" + name, required=True)
    a = ap.parse_args()
    sys.path.insert(0, a.driver)
    sys.path.insert(0, a.wire)
    import ethtest as et
    import usbcheck as uc

    c = et.Checks()
    with tempfile.TemporaryDirectory(prefix="usbhost-") as work:
        usb = os.path.join(work, "usb.sock")
        board = et.Board(et.Tools(a.probe_sim, a.bootinfo), work, "usbhost", None, a.image,
                         clock="virtual", extra=["--usb", "unix:" + usb])
        try:
            board.wait_console(r"^usbctl: ready")

            usbhost = uc.usbhost(a.usbhost, usb)
            pcap = os.path.join(work, "enumerate.pcap")
            uc.check_enumeration(c, usbhost("--pcap", pcap, "enumerate"),
                                 {i: "usbctl-%d" % i for i in range(1, 6)},
                                 "usbhost enumerate prints the descriptors")
            uc.check_capture(c, a.tshark, pcap, ["usbctl-5"])
            uc.check_bulk_loops(c, usbhost)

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
