#!/usr/bin/env python3
"""Seeds of the PPP fuzz target (fuzz_ppp.cpp's input format): negotiations that open LCP and
IPCP in the target's forms and carry PAP, CHAP, IPv4 and compressed TCP after them, and raw
line bytes with flags and escapes.  Usage: ppp_seeds.py <output directory>."""
import os
import struct
import sys


def framed(protocol, info):
    body = struct.pack(">H", protocol) + info
    return bytes([0x40, len(body)]) + body


def control(code, ident, data):
    return bytes([code, ident]) + struct.pack(">H", 4 + len(data)) + data


def ipv4(protocol, payload, src=0xC6336402, dst=0xC6336401):
    header = struct.pack(">BBHHHBBHII", 0x45, 0, 20 + len(payload), 1, 0, 64, protocol, 0, src, dst)
    s = sum(struct.unpack(">10H", header))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    header = header[:10] + struct.pack(">H", ~s & 0xFFFF) + header[12:]
    return header + payload


LCP, PAP, CHAP, IPCP = 0xC021, 0xC023, 0xC223, 0x8021
ACK_LCP, ACK_IPCP, TICK = b"\x7e", b"\x7f", b"\x85"
lcp_request = framed(LCP, control(1, 1, b""))
ipcp_request = framed(IPCP, control(1, 1, bytes([3, 6, 198, 51, 100, 2])))
udp = ipv4(17, struct.pack(">HHHH", 4000, 7, 12, 0) + b"ping")
tcp = ipv4(6, struct.pack(">HHIIBBHHH", 4000, 23, 1000, 0, 0x50, 0x18, 512, 0, 0) + b"data")

seeds = {
    "pap": bytes([0x02]) + lcp_request + ACK_LCP
    + framed(PAP, control(1, 2, b"\x04peer\x0aopensesame")) + ipcp_request + ACK_IPCP
    + framed(0x0021, udp) + TICK,
    "chap": bytes([0x04]) + lcp_request + ACK_LCP
    + framed(CHAP, control(2, 1, b"\x10" + bytes(16) + b"peer")) + TICK,
    "vj": bytes([0x08]) + lcp_request + ACK_LCP
    + framed(IPCP, control(1, 1, bytes([3, 6, 198, 51, 100, 2, 2, 6, 0, 0x2D, 15, 1])))
    + ACK_IPCP + framed(0x002F, tcp[:9] + b"\x00" + tcp[10:])
    + framed(0x002D, bytes([0x0B, 0, 0, 0, 4]) + b"more") + TICK,
    "server": bytes([0x11]) + bytes([0x00, 6]) + b"CLIENT"
    + framed(LCP, control(1, 1, bytes([3, 5, 0xC2, 0x23, 5]))) + ACK_LCP
    + framed(CHAP, control(1, 9, b"\x10" + bytes(range(16)) + b"peer")) + TICK,
    "line": bytes([0x00]) + bytes([0x00, 12]) + b"\x7e\xff\x7d\x23\xc0\x21\x7d\x7e\x01\x7e\x7e\x7d"
    + bytes([0x00, 3]) + b"\x7e\x7e\x7e" + b"\xff",
    "echo": bytes([0x00]) + lcp_request + ACK_LCP
    + framed(LCP, control(9, 3, b"\x00\x00\x00\x00hello"))
    + framed(LCP, control(8, 4, struct.pack(">H", 0x8057) + b"x"))
    + framed(LCP, control(5, 5, b"")) + b"\xa0",
}

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
