#!/usr/bin/python3
"""Sends the fault frames to the node through the tap: runts of 0 to 13 bytes, malformed ARP
and an unsolicited address-mask reply.  Run inside the test's namespace."""
import sys

from scapy.all import ARP, ICMP, IP, Ether, Raw, sendp  # noqa: E402
from scapy.config import conf

conf.verb = 0
iface, node, peer, node_mac, peer_mac = sys.argv[1:6]
frames = [Raw(bytes(range(n))) for n in range(14)]
frames += [
    Ether(dst=node_mac, src=peer_mac) / ARP(op=1, ptype=0x86DD, hwsrc=peer_mac, psrc=peer, pdst=node),
    Ether(dst=node_mac, src=peer_mac) / ARP(op=1, hwlen=8, hwsrc=peer_mac, psrc=peer, pdst=node),
    Ether(dst=node_mac, src=peer_mac) / ARP(op=1, hwtype=6, hwsrc=peer_mac, psrc=peer, pdst=node),
    Ether(dst=node_mac, src=peer_mac, type=0x0806) / Raw(bytes(ARP(op=1, hwsrc=peer_mac, psrc=peer, pdst=node))[:27]),
    Ether(dst=node_mac, src=peer_mac) / IP(src=peer, dst=node) / ICMP(type=18, addr_mask="255.0.0.0"),
]
for f in frames:
    sendp(f, iface=iface)
