#!/usr/bin/env python3
"""The Ethernet port's figures, measured with packet sockets (run inside a namespace):
  measure IFACE DST N WINDOW LENGTH  frames of LENGTH bytes to DST (a MAC) with at most WINDOW
                                     on their way, each waited for back; prints frames/s,
                                     Mbit/s (one way) and the mean round trip in microseconds
  echo IFACE                         sends every frame it receives back unchanged, for ever
  hello IFACE                        asks the test program for its MAC address, prints it
A benchmark, not a test: nothing here passes or fails."""
import os
import select
import socket
import struct
import sys
import time

ETH_P_ALL = 3


def packet_socket(iface):
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    s.bind((iface, 0))
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
    return s


def incoming(s):
    while True:
        frame, address = s.recvfrom(65536)
        if address[2] != socket.PACKET_OUTGOING:
            return frame


def own_mac(iface):
    return bytes(int(x, 16) for x in open("/sys/class/net/%s/address" % iface).read().split(":"))


def main():
    mode, iface = sys.argv[1], sys.argv[2]
    s = packet_socket(iface)
    if mode == "echo":
        while True:
            s.send(incoming(s))
    if mode == "hello":
        s.send((b"\xff" * 6 + own_mac(iface) + struct.pack("!H", 0x88B5) + b"hello").ljust(60, b"\0"))
        while True:
            f = incoming(s)
            if f[12:14] == b"\x88\xb5" and f[14:20] == b"hello ":
                print(f[20:37].decode())
                return 0
    dst = bytes(int(x, 16) for x in sys.argv[3].split(":"))
    n, window, length = int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])
    src = own_mac(iface)
    payload = os.urandom(length - 18)
    frames = [dst + src + struct.pack("!HH", 0x88B9, i) + payload for i in range(256)]
    sent = back = 0
    start = time.perf_counter()
    rtt_total = 0.0
    stamps = {}
    while back < n:
        while sent < n and sent - back < window:
            stamps[sent & 0xFF] = time.perf_counter()
            s.send(frames[sent & 0xFF])
            sent += 1
        f = incoming(s)
        if f[12:14] != b"\x88\xb9":
            continue
        seq = struct.unpack("!H", f[14:16])[0]
        rtt_total += time.perf_counter() - stamps.pop(seq, time.perf_counter())
        back += 1
    seconds = time.perf_counter() - start
    print("%.0f frames/s %.1f Mbit/s %.1f us" % (n / seconds, n * length * 8 / seconds / 1e6,
                                                 rtt_total / n * 1e6))
    return 0


if __name__ == "__main__":
    sys.exit(main())
