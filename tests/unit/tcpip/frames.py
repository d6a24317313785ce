#!/usr/bin/python3
"""Writes the fault frames of the core's tests and the seeds of its fuzzers as small pcaps.

The node under test is 192.0.2.10 (02:00:00:00:00:0a); its peer is 192.0.2.11
(02:00:00:00:00:0b).  Run by the distribution's python3, where apt's scapy loads."""
import os
import sys

from scapy.all import ARP, ICMP, IP, IPOption_RR, Ether, Raw, fragment, wrpcap  # noqa: E402
from scapy.config import conf

conf.verb = 0
NODE, PEER = "192.0.2.10", "192.0.2.11"
NODE_MAC, PEER_MAC = "02:00:00:00:00:0a", "02:00:00:00:00:0b"


def eth(dst=NODE_MAC, typ=0x0800):
    return Ether(dst=dst, src=PEER_MAC, type=typ)


def main(out):
    os.makedirs(out, exist_ok=True)
    # Frames shorter than an Ethernet header: 0 to 13 bytes.
    wrpcap(f"{out}/runts.pcap", [Raw(bytes(range(n))) for n in range(14)], linktype=1)
    # ARP that is not Ethernet/IPv4, or too short to hold its addresses.
    bad = [
        eth(typ=0x0806) / ARP(op=1, ptype=0x86DD, hwsrc=PEER_MAC, psrc=PEER, pdst=NODE),
        eth(typ=0x0806) / ARP(op=1, hwlen=8, hwsrc=PEER_MAC, psrc=PEER, pdst=NODE),
        eth(typ=0x0806) / ARP(op=1, plen=16, hwsrc=PEER_MAC, psrc=PEER, pdst=NODE),
        eth(typ=0x0806) / ARP(op=1, hwtype=6, hwsrc=PEER_MAC, psrc=PEER, pdst=NODE),
        eth(typ=0x0806) / Raw(bytes(ARP(op=1, hwsrc=PEER_MAC, psrc=PEER, pdst=NODE))[:27]),
    ]
    wrpcap(f"{out}/bad_arp.pcap", bad)
    # An address-mask reply that nobody asked for.
    mask = eth() / IP(src=PEER, dst=NODE) / ICMP(type=18, code=0, id=0, seq=0, addr_mask="255.0.0.0")
    wrpcap(f"{out}/mask_reply.pcap", [mask])
    # A destination-unreachable report that carries options in its outer header; the quoted
    # UDP datagram's ports lie 20 bytes into the quote, not 24.
    quoted = IP(src=NODE, dst="198.51.100.7", proto=17) / Raw(bytes.fromhex("c0010035") + b"\x00" * 4)
    outer = eth() / IP(src=PEER, dst=NODE, options=[IPOption_RR(routers=["0.0.0.0"])]) / \
        ICMP(type=3, code=3) / Raw(bytes(quoted)[:28])
    wrpcap(f"{out}/unreach_options.pcap", [outer])
    # Fuzz seeds: echo with record route, a fragmented echo, and ARP.
    wrpcap(f"{out}/seed_echo_rr.pcap",
           [eth() / IP(src=PEER, dst=NODE, options=[IPOption_RR(routers=["0.0.0.0"] * 9)]) /
            ICMP(type=8, id=7, seq=1) / Raw(b"x" * 16)])
    big = IP(src=PEER, dst=NODE, id=77) / ICMP(type=8, id=9, seq=1) / Raw(b"y" * 4000)
    wrpcap(f"{out}/seed_frag.pcap", [eth() / f for f in fragment(big, fragsize=1480)])
    wrpcap(f"{out}/seed_arp.pcap",
           [Ether(dst="ff:ff:ff:ff:ff:ff", src=PEER_MAC) / ARP(op=1, hwsrc=PEER_MAC, psrc=PEER, pdst=NODE),
            eth(typ=0x0806) / ARP(op=2, hwsrc=PEER_MAC, psrc=PEER, hwdst=NODE_MAC, pdst=NODE)])
    quoted_tcp = IP(src=NODE, dst=PEER, proto=6) / Raw(bytes.fromhex("c0020050") + b"\x00" * 4)
    wrpcap(f"{out}/seed_icmp_errors.pcap",
           [eth() / IP(src=PEER, dst=NODE) / ICMP(type=3, code=4, nexthopmtu=1400) / Raw(bytes(quoted_tcp)),
            eth() / IP(src=PEER, dst=NODE) / ICMP(type=11, code=0) / Raw(bytes(quoted_tcp)),
            eth() / IP(src=PEER, dst=NODE) / ICMP(type=5, code=1, gw="192.0.2.1") / Raw(bytes(quoted_tcp))])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
