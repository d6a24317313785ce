#!/usr/bin/python3
"""A DHCP server of rare and malformed replies, for the DHCP end-to-end tests.

usage: scapy_server.py IFACE ROW SECONDS

Answers the client's DISCOVERs and REQUESTs on IFACE for SECONDS as ROW says, and prints one
line per message it sees ("seen TYPE at T") and sends ("sent ROW TYPE"), "ready" once it
listens.  Rows:
  plain         OFFER and ACK as a server should
  yiaddr0       OFFERs without an address
  nak           a good OFFER, then a NAK for every REQUEST
  foreign_ack   a good OFFER, then an ACK that names another server
  wrong_chaddr  OFFERs for another client's hardware address
  short         OFFERs of 243 bytes
  no_type       OFFERs without a message type
  overload      OFFER and ACK whose options lie in the file and sname fields (overload 3)
  past_field    OFFER and ACK with an option running past the end of its field
"""
import struct
import sys
import time

from scapy.all import AsyncSniffer, Ether, IP, UDP, Raw, get_if_hwaddr, sendp  # noqa: E402

SERVER = "192.0.2.1"
OFFERED = "192.0.2.50"
OTHER_SERVER = "192.0.2.2"


def ip4(text):
    return bytes(int(x) for x in text.split("."))


def option(code, value):
    return bytes([code, len(value)]) + value


def message(xid, chaddr, type_, row, yiaddr=OFFERED):
    """The BOOTP reply of `row` for message type `type_` (2 OFFER, 5 ACK, 6 NAK)."""
    server = OTHER_SERVER if (row == "foreign_ack" and type_ == 5) else SERVER
    if row == "wrong_chaddr":
        chaddr = b"\x02\x00\x00\x00\x00\x99"
    if row == "yiaddr0":
        yiaddr = "0.0.0.0"
    lease = (option(51, struct.pack(">I", 120)) + option(1, ip4("255.255.255.0")) +
             option(3, ip4(SERVER)))
    essential = option(53, bytes([type_])) + option(54, ip4(server))
    if row == "no_type":
        essential = option(54, ip4(server))
    sname = bytearray(64)
    file_ = bytearray(128)
    if row == "overload":
        options = option(52, b"\x03") + b"\xff"
        carried = essential + lease + b"\xff"
        file_[:len(carried)] = carried
        sname[:4] = b"\x00\x00\x00\xff"
    elif row == "past_field":
        # A host name whose length runs past the end of the options field: the message ends
        # two bytes into it.
        options = essential + lease + bytes([12, 20]) + b"ab"
    else:
        options = essential + (lease if type_ != 6 else b"") + b"\xff"
    head = struct.pack(">BBBBIHH4s4s4s4s16s", 2, 1, 6, 0, xid, 0, 0, b"\0" * 4,
                       ip4(yiaddr), b"\0" * 4, b"\0" * 4, chaddr.ljust(16, b"\0"))
    body = head + bytes(sname) + bytes(file_) + struct.pack(">I", 0x63825363) + options
    if row != "past_field":
        body = body.ljust(300, b"\0")
    if row == "short":
        body = body[:243]
    return body


def main():
    if len(sys.argv) != 4 or sys.argv[1] in ("-h", "--help"):
        print(__doc__)
        return 0 if len(sys.argv) > 1 and sys.argv[1] in ("-h", "--help") else 2
    iface, row, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
    start = time.monotonic()
    # Our own hardware address as source: a bridge drops frames from an invalid one.
    mac = get_if_hwaddr(iface)

    def handle(frame):
        if UDP not in frame or frame[UDP].dport != 67:
            return
        data = bytes(frame[UDP].payload)
        if len(data) < 240 or data[0] != 1:
            return
        xid = struct.unpack(">I", data[4:8])[0]
        chaddr = data[28:34]
        type_ = 0
        at = 240
        while at + 1 < len(data) and data[at] != 255:
            if data[at] == 0:
                at += 1
                continue
            if data[at] == 53:
                type_ = data[at + 2]
            at += 2 + data[at + 1]
        print("seen %d at %.3f" % (type_, time.monotonic() - start), flush=True)
        reply = {1: 2, 3: 6 if row == "nak" else 5}.get(type_)
        if reply is None:
            return
        payload = message(xid, chaddr, reply, row)
        frame_out = (Ether(src=mac, dst="ff:ff:ff:ff:ff:ff") / IP(src=SERVER, dst="255.255.255.255") /
                     UDP(sport=67, dport=68) / Raw(payload))
        sendp(frame_out, iface=iface, verbose=False)
        print("sent %s %d" % (row, reply), flush=True)

    sniffer = AsyncSniffer(iface=iface, filter="udp and dst port 67", prn=handle, store=False,
                           started_callback=lambda: print("ready", flush=True))
    sniffer.start()
    while time.monotonic() - start < seconds:
        time.sleep(0.2)
    sniffer.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
