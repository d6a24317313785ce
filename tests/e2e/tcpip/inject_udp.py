#!/usr/bin/python3
"""Sends malformed UDP datagrams to the node's echo port through the tap (a wrong checksum, a
UDP length of 7 and a UDP length beyond the datagram) and malformed TCP segments (SYN with FIN,
a wrong checksum, option lengths that do not fit).  With a seventh argument "unreachable":
six clients in turn each send one datagram to the echo port from a port of their own and wait
for the reply; after each reply a port unreachable about it comes back to the node, as if that
client had gone.  Prints "replies N of 6": an unconnected server must serve every next client.
Run inside the test's namespace; every wait is bounded."""
import socket
import sys

from scapy.all import ICMP, IP, TCP, UDP, Ether, Raw, sendp  # noqa: E402
from scapy.config import conf

conf.verb = 0
iface, node, peer, node_mac, peer_mac, port = sys.argv[1:7]
port = int(port)
base = Ether(dst=node_mac, src=peer_mac) / IP(src=peer, dst=node)
if len(sys.argv) > 7 and sys.argv[7] == "unreachable":
    replies = 0
    for i in range(6):
        client = 41000 + i
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind((peer, client))
            s.settimeout(5)
            s.sendto(b"client %d" % i, (node, port))
            try:
                if s.recv(100) == b"client %d" % i:
                    replies += 1
            except socket.timeout:
                pass
        # The error quotes the node's reply: its IP header and the first 8 bytes of its UDP.
        quoted = IP(src=node, dst=peer, proto=17, ttl=64) / UDP(sport=port, dport=client, len=16, chksum=0)
        sendp(base / ICMP(type=3, code=3) / Raw(bytes(quoted)[:28]), iface=iface)
    print(f"replies {replies} of 6", flush=True)
    sys.exit(0)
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
