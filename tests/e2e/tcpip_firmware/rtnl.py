#!/usr/bin/python3
"""Routing messages of the TCP/IP server, built and read with struct from their layout (every
field wider than a byte big-endian): a 16-byte header {length, type, flags, sequence, port},
the fixed part of the kind, attributes {u16 length with their 4-byte head, u16 type, value} at
4-byte steps.

usage: rtnl.py build NAME [ARG...]   the request's bytes as hex, for the command service's "rtm"
         links [noroot]                get links (root flag unless noroot)
         addresses | routes            get addresses, get routes (root flag)
         route DEST/PREFIX [GATEWAY] [TYPE] [noack]
                                       new route (create, acknowledge), attributes 1 and 5
         delroute DEST/PREFIX          delete route
         address A/PREFIX INDEX        new address on the interface of that index (create,
                                       acknowledge), attributes 1 and 2
         attribute LENGTH              new route whose one attribute says LENGTH (0, 3, or
                                       past the message)
       rtnl.py decode OUTPUT K         the answers of the service's exchange K in OUTPUT (its
                                       console lines), one line a record:
         link INDEX NAME HW MTU DRIVER | address INDEX PREFIX ADDRESS LOCAL BROADCAST NAME SIZE
         | route DEST/PREFIX GATEWAY INTERFACE TYPE SCOPE | error CODE SIZE SEQUENCE
         | done SEQUENCE | datagram J LENGTH READ (read: the bytes the reader took)
         Records cut by a short read are left out ("cut" J)."""
import re
import struct
import sys

HEADER = struct.Struct(">IHHII")
REQUEST, MULTI, ACK, ROOT, CREATE = 0x0001, 0x0002, 0x0004, 0x0100, 0x0400
SEQUENCE = 0x5100


def ip(text):
    return bytes(int(part) for part in text.split("."))


def dotted(raw):
    return ".".join(str(b) for b in raw)


def attribute(kind, value):
    head = struct.pack(">HH", 4 + len(value), kind)
    return head + value + bytes(-len(value) % 4)


def message(kind, flags, body):
    return HEADER.pack(16 + len(body), kind, flags, SEQUENCE, 0) + body


def build(name, args):
    if name == "links":
        flags = REQUEST | (0 if args[:1] == ["noroot"] else ROOT)
        return message(18, flags, struct.pack(">BBHIII", 0, 0, 0, 0, 0, 0))
    if name == "addresses":
        return message(22, REQUEST | ROOT, struct.pack(">BBBBI", 2, 0, 0, 0, 0))
    if name == "routes":
        return message(26, REQUEST | ROOT, struct.pack(">BBBBBBBBI", 2, 0, 0, 0, 254, 0, 0, 0, 0))
    if name in ("route", "delroute"):
        dest, prefix = args[0].split("/")
        gateway = args[1] if len(args) > 1 and args[1] not in ("noack",) and "." in args[1] else None
        kind = next((int(a) for a in args[1:] if a.isdigit()), 1)
        body = struct.pack(">BBBBBBBBI", 2, int(prefix), 0, 0, 254, 4, 0, kind, 0)
        if dest != "0.0.0.0":
            body += attribute(1, ip(dest))
        if gateway:
            body += attribute(5, ip(gateway))
        if name == "delroute":
            return message(25, REQUEST | ACK, body)
        return message(24, REQUEST | ACK | CREATE, body)
    if name == "address":
        address, prefix = args[0].split("/")
        body = struct.pack(">BBBBI", 2, int(prefix), 0, 0, int(args[1]))
        body += attribute(1, ip(address)) + attribute(2, ip(address))
        return message(20, REQUEST | ACK | CREATE, body)
    if name == "attribute":
        length = int(args[0])
        body = struct.pack(">BBBBBBBBI", 2, 24, 0, 0, 254, 4, 0, 1, 0)
        # The attribute's head says `length`; its value (a destination) follows in full.
        body += struct.pack(">HH", length, 1) + ip("198.51.100.0")
        return message(24, REQUEST | ACK | CREATE, body)
    sys.exit(f"rtnl.py: unknown request {name}")


def attributes(data, at, end):
    found = {}
    while at + 4 <= end:
        length, kind = struct.unpack_from(">HH", data, at)
        if length < 4 or at + length > end:
            break
        found[kind] = data[at + 4:at + length]
        at += (length + 3) & ~3
    return found


def name_of(raw):
    return raw.split(b"\0")[0].decode(errors="replace") or "-"


def record(data, at, length):
    kind = HEADER.unpack_from(data, at)[1]
    sequence = HEADER.unpack_from(data, at)[3]
    end = at + length
    if kind == 16:
        family, _, device, index, flags, change = struct.unpack_from(">BBHIII", data, at + 16)
        a = attributes(data, at + 32, end)
        hw = ":".join("%02x" % b for b in a.get(1, b""))
        mtu = struct.unpack(">I", a[4])[0] if 4 in a else 0
        driver = name_of(a[100][12:44]) if 100 in a else "-"
        return f"link {index} {name_of(a.get(3, b''))} {hw} {mtu} {driver}"
    if kind == 20:
        family, prefix, flags, scope, index = struct.unpack_from(">BBBBI", data, at + 16)
        a = attributes(data, at + 24, end)
        return (f"address {index} {prefix} {dotted(a.get(1, b''))} {dotted(a.get(2, b''))} "
                f"{dotted(a.get(4, b'')) or '-'} {name_of(a.get(3, b''))} {length}")
    if kind == 24:
        family, prefix, _, _, table, protocol, scope, rtype, _ = struct.unpack_from(">BBBBBBBBI", data, at + 16)
        a = attributes(data, at + 28, end)
        dest = dotted(a[1]) if 1 in a else "0.0.0.0"
        gateway = dotted(a[5]) if 5 in a else "-"
        oif = struct.unpack(">I", a[4])[0] if 4 in a else 0
        return f"route {dest}/{prefix} {gateway} {oif} {rtype} {scope}"
    if kind == 2:
        error = struct.unpack_from(">i", data, at + 16)[0]
        return f"error {error} {length} {sequence}"
    if kind == 3:
        return f"done {sequence}"
    return f"type {kind} {length}"


def decode(output, exchange):
    datagrams = {}
    lengths = {}
    pattern = re.compile(rf"^rtm {exchange} (datagram (\d+) length (\d+)|hex (\d+) (\d+) ([0-9a-f]+))$")
    for line in open(output, errors="replace"):
        m = pattern.match(line.strip())
        if not m:
            continue
        if m.group(2) is not None:
            lengths[int(m.group(2))] = int(m.group(3))
            datagrams[int(m.group(2))] = bytearray()
        else:
            j, offset, text = int(m.group(4)), int(m.group(5)), m.group(6)
            chunk = bytes.fromhex(text)
            buf = datagrams.setdefault(j, bytearray())
            if len(buf) == offset:
                buf += chunk
    for j in sorted(datagrams):
        data = bytes(datagrams[j])
        print(f"datagram {j} {lengths.get(j, 0)} {len(data)}")
        at = 0
        while at + 16 <= len(data):
            length = HEADER.unpack_from(data, at)[0]
            if length < 16:
                break
            if at + length > len(data):
                print(f"cut {j}")
                break
            print(record(data, at, length))
            at += (length + 3) & ~3


def main():
    if len(sys.argv) < 2 or sys.argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        sys.exit(0 if len(sys.argv) > 1 else 2)
    if sys.argv[1] == "build":
        print(build(sys.argv[2], sys.argv[3:]).hex())
    elif sys.argv[1] == "decode":
        decode(sys.argv[2], int(sys.argv[3]))
    else:
        sys.exit(f"rtnl.py: unknown command {sys.argv[1]}")


if __name__ == "__main__":
    main()
