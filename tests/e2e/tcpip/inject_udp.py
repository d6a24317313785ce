#!/usr/bin/python3
"""Sends malformed UDP datagrams to the node's echo port through the tap (a wrong checksum, a
UDP length of 7 and a UDP length beyond the datagram) and malformed TCP segments (SYN with FIN,
a wrong checksum, option lengths that do not fit).  Run inside the test's namespace."""
import sys

from scapy.all import IP, TCP, UDP, Ether, Raw, sendp  # noqa: E402
from scapy.config import conf

conf.verb = 0
iface, node, peer, node_mac, peer_mac, port = sys.argv[1:7]
port = int(port)
base = Ether(dst=node_mac, src=peer_mac) / IP(src=peer, dst=node)
frames = [
    base / UDP(sport=40000, dport=port, chksum=0x1234) / Raw(b"bad sum"),
    base / UDP(sport=40000, dport=port, len=7, chksum=0) / Raw(b"short"),
    base / UDP(sport=40000, dport=port, len=200, chksum=0) / Raw(b"long"),
    base / TCP(sport=40001, dport=80, flags="SF", seq=1000),
    base / TCP(sport=40001, dport=80, flags="S", seq=1000, chksum=0x1234),
    base / TCP(sport=40001, dport=80, flags="S", seq=1000, options=[(2, b"\x05")]),
    base / TCP(sport=40001, dport=80, flags="S", seq=1000, dataofs=6) / Raw(b"\x03\x09\x07\x00"),
]
for f in frames:
    sendp(f, iface=iface)
