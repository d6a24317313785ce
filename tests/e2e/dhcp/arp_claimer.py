#!/usr/bin/python3
"""Claims the addresses another host probes for, for the DHCP end-to-end tests.

usage: arp_claimer.py IFACE PREFIX COUNT SECONDS

For SECONDS, answers the first COUNT ARP probes (requests from sender 0.0.0.0) whose target
starts with PREFIX (for example "169.254.") with a reply from IFACE's hardware address that
claims the target, as a host already using it would.  Prints "ready" once it listens and
"claimed A.B.C.D" for each claim.
"""
import sys
import time

from scapy.all import ARP, AsyncSniffer, Ether, get_if_hwaddr, sendp


def main():
    if len(sys.argv) != 5 or sys.argv[1] in ("-h", "--help"):
        print(__doc__)
        return 0 if len(sys.argv) > 1 and sys.argv[1] in ("-h", "--help") else 2
    iface, prefix, count, seconds = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
    mac = get_if_hwaddr(iface)
    claimed = set()

    def handle(frame):
        if ARP not in frame:
            return
        a = frame[ARP]
        if a.op != 1 or a.psrc != "0.0.0.0" or not a.pdst.startswith(prefix):
            return
        if a.pdst not in claimed and len(claimed) >= count:
            return
        claimed.add(a.pdst)
        # Said before it is sent, so that whoever sees the claim's effect finds the line.
        print("claimed %s" % a.pdst, flush=True)
        reply = Ether(src=mac, dst=a.hwsrc) / ARP(op=2, hwsrc=mac, psrc=a.pdst, hwdst=a.hwsrc, pdst=a.pdst)
        sendp(reply, iface=iface, verbose=False)

    sniffer = AsyncSniffer(iface=iface, filter="arp", prn=handle, store=False,
                           started_callback=lambda: print("ready", flush=True))
    sniffer.start()
    start = time.monotonic()
    while time.monotonic() - start < seconds:
        time.sleep(0.2)
    sniffer.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
