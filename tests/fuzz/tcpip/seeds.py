#!/usr/bin/python3
"""Turns the scapy pcaps of the core's tests into seeds of the tcpip fuzz targets: each target
gets the layer its wrapper expects (IPv4 datagram, ICMP message or ARP payload), one frame per
record, with a few clock passes between frames."""
import os
import sys

from scapy.all import ARP, ICMP, IP, TCP, UDP, rdpcap  # noqa: E402


def record(body):
    n = len(body)
    head = bytes([0, n]) if n < 0x80 else bytes([0, 0x80 | (n >> 8), n & 0xFF])
    return head + body + bytes([0x83])


def main(frames_dir, out):
    targets = {"ipv4": [], "icmp": [], "arp": [], "udp": [], "tcp": [], "dhcp": [], "routemsg": []}
    # Replies to the DHCP client (xid, hardware address and cookie put in by the target), and
    # requests to the routing socket.
    for kind in (2, 5, 6):
        opts = bytes([53, 1, kind, 54, 4, 192, 0, 2, 1, 51, 4, 0, 0, 0, 60, 1, 4, 255, 255, 255, 0,
                      3, 4, 192, 0, 2, 1, 52, 1, 3, 255])
        bootp = bytes([2, 1, 6, 0]) + bytes(12) + bytes([192, 0, 2, 50]) + bytes(220) + bytes(4) + opts
        targets["dhcp"].append(bytes([7]) + bootp.ljust(300, b"\0"))
    def rtm(kind, flags, fixed, attrs=b""):
        body = fixed + attrs
        return (16 + len(body)).to_bytes(4, "big") + kind.to_bytes(2, "big") + flags.to_bytes(2, "big") + bytes(8) + body
    targets["routemsg"] += [rtm(18, 0x0101, bytes(16)), rtm(22, 0x0101, bytes([2]) + bytes(7)),
                            rtm(26, 0x0001, bytes([2]) + bytes(11)),
                            rtm(24, 0x0405, bytes([2, 24, 0, 0, 254, 4, 0, 1]) + bytes(4),
                                bytes([0, 8, 0, 1, 198, 51, 100, 0, 0, 8, 0, 5, 192, 0, 2, 1])),
                            rtm(20, 0x0405, bytes([2, 24, 0, 0, 0, 0, 0, 1]), bytes([0, 8, 0, 2, 192, 0, 2, 20]))]
    for name in sorted(os.listdir(frames_dir)):
        if not name.endswith(".pcap"):
            continue
        for p in rdpcap(os.path.join(frames_dir, name)):
            if p.haslayer(ARP):
                targets["arp"].append(bytes(p[ARP]))
            elif p.haslayer(IP):
                targets["ipv4"].append(bytes(p[IP]))
                if p.haslayer(ICMP):
                    targets["icmp"].append(bytes(p[ICMP]))
                if p.haslayer(UDP):
                    targets["udp"].append(bytes([6]) + bytes(p[UDP]))
    # Datagrams to each socket of the UDP target, unicast and broadcast, sums made right.
    for port in (7, 9, 11, 4000):
        for control in (6, 7, 0):
            udp = port.to_bytes(2, "big") * 2 + bytes([0, 12, 0, 0]) + b"seed"
            targets["udp"].append(bytes([control]) + udp)
    # Segments to the closed ports of the TCP target: a SYN with every option, data, a FIN.
    for flags, options in (("S", [("MSS", 1460), ("WScale", 7), ("SAckOK", b""), ("Timestamp", (1, 0))]),
                           ("A", []), ("PA", []), ("FA", []), ("R", [])):
        seg = TCP(sport=40000, dport=80, flags=flags, seq=1000, ack=1, options=options)
        targets["tcp"].append(bytes([0]) + bytes(seg) + (b"data" if "P" in flags else b""))
    # Stateful seeds: a passive handshake, data, SACK and FIN; the active open's answer.
    syn_opts = [("MSS", 1460), ("WScale", 7), ("SAckOK", b""), ("Timestamp", (1, 0))]
    passive = [
        (0, TCP(sport=40001, dport=80, flags="S", seq=1000, options=syn_opts)),
        (4, TCP(sport=40001, dport=80, flags="A", seq=1001, ack=1, options=[("Timestamp", (2, 1))])),
        (4, TCP(sport=40001, dport=80, flags="PA", seq=1101, ack=1) / (b"y" * 100)),
        (4, TCP(sport=40001, dport=80, flags="PA", seq=1001, ack=1) / (b"x" * 100)),
        (4, TCP(sport=40001, dport=80, flags="FA", seq=1201, ack=1)),
    ]
    active = [
        (6, TCP(sport=7000, dport=1, flags="SA", seq=5000, ack=1, options=syn_opts)),
        (6, TCP(sport=7000, dport=1, flags="A", seq=5001, ack=20, window=0)),
        (6, TCP(sport=7000, dport=1, flags="A", seq=5001, ack=1, options=[("SAck", (10, 15))])),
        (6, TCP(sport=7000, dport=1, flags="FPA", seq=5001, ack=20) / b"bye"),
    ]
    stateful = []
    for script in (passive, active):
        stateful.append(b"".join(record(bytes([control]) + bytes(seg)) for control, seg in script))
    for target, bodies in targets.items():
        d = os.path.join(out, target)
        os.makedirs(d, exist_ok=True)
        for i, b in enumerate(bodies):
            open(os.path.join(d, f"seed{i:03d}"), "wb").write(record(b[:0x7FFF]))
        if target == "tcp":
            for i, seed in enumerate(stateful):
                open(os.path.join(d, f"stateful{i}"), "wb").write(seed)
        # One input holding every body, as a datagram's fragments arrive together.
        open(os.path.join(d, "all"), "wb").write(b"".join(record(b[:0x7FFF]) for b in bodies))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
