#!/usr/bin/env python3
"""Routing dumps for the network settings' parsers, taken from Linux's own stack.

In a network namespace of its own (root) the script makes "et0" (a veth link with a fixed
MAC), gives it a primary and a secondary address and a default route, dumps links, addresses
and routes through an AF_NETLINK socket, and writes each dump in the routing-socket layout of
the TCP/IP server: every header, body and attribute-head field big-endian, the attributes the
server sends kept (link 1-4, address 1-4, route 1, 4, 5), routes of the main table only.  Each
dump is written twice: one message per datagram (NAME.one) and messages packed into datagrams
of at most 1024 bytes (NAME.many).  A file is a row of datagrams, each a 4-byte big-endian
length and its bytes.  expected.txt holds what `ip -j` says of the same namespace.

  rtnl_dump.py --out DIR [--namespace NAME]
  rtnl_dump.py --seeds-from DIR --out DIR   the dumps of DIR as fuzz inputs (2-byte lengths)
"""
import argparse
import json
import os
import socket
import struct
import subprocess
import sys

NLM_F_REQUEST, NLM_F_DUMP = 0x1, 0x300
RTM_GETLINK, RTM_GETADDR, RTM_GETROUTE = 18, 22, 26
NLMSG_ERROR, NLMSG_DONE = 2, 3
MAC = "02:00:5e:10:43:01"
PRIMARY, SECONDARY, GATEWAY = "192.0.2.10/24", "192.0.2.20/24", "192.0.2.1"
KEPT = {16: {1, 2, 3, 4}, 20: {1, 2, 3, 4}, 24: {1, 4, 5}}
NUMBERS = {16: {4}, 20: set(), 24: {4}}  # attributes whose payload is a 32-bit number
BODY = {16: 16, 20: 8, 24: 12}
DATAGRAM = 1024


def ip(ns, *args, capture=False):
    cmd = ["ip", "-n", ns] + list(args)
    r = subprocess.run(cmd, check=True, stdout=subprocess.PIPE if capture else subprocess.DEVNULL)
    return r.stdout.decode() if capture else None


def setup(ns):
    subprocess.run(["ip", "netns", "add", ns], check=True)
    ip(ns, "link", "set", "lo", "up")
    ip(ns, "link", "add", "et0", "address", MAC, "type", "veth", "peer", "name", "et0peer")
    ip(ns, "link", "set", "et0peer", "up")
    ip(ns, "link", "set", "et0", "up")
    ip(ns, "addr", "add", PRIMARY, "dev", "et0")
    ip(ns, "addr", "add", SECONDARY, "dev", "et0")
    ip(ns, "route", "add", "default", "via", GATEWAY, "dev", "et0")


def dump_in(ns, kind):
    """Runs this script's dump step inside the namespace; its output is the raw messages."""
    r = subprocess.run(["ip", "netns", "exec", ns, sys.executable, os.path.abspath(__file__),
                        "--raw", str(kind)], check=True, stdout=subprocess.PIPE)
    return r.stdout


def raw_dump(kind):
    s = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, socket.NETLINK_ROUTE)
    body = {RTM_GETLINK: struct.pack("=BxHiII", socket.AF_INET, 0, 0, 0, 0),
            RTM_GETADDR: struct.pack("=BBBBI", socket.AF_INET, 0, 0, 0, 0),
            RTM_GETROUTE: struct.pack("=BBBBBBBBI", socket.AF_INET, 0, 0, 0, 254, 0, 0, 0, 0)}[kind]
    s.send(struct.pack("=IHHII", 16 + len(body), kind, NLM_F_REQUEST | NLM_F_DUMP, 1, 0) + body)
    out = b""
    while True:
        data = s.recv(65536)
        at, done = 0, False
        while at + 16 <= len(data):
            length, mtype = struct.unpack_from("=IH", data, at)
            if mtype in (NLMSG_DONE, NLMSG_ERROR):
                done = True
            out += data[at:at + length]
            at += (length + 3) & ~3
        if done:
            break
    sys.stdout.buffer.write(out)


def messages(raw):
    at = 0
    while at + 16 <= len(raw):
        length = struct.unpack_from("=I", raw, at)[0]
        yield raw[at:at + length]
        at += (length + 3) & ~3


def to_server_layout(m):
    """One Linux message in the server's big-endian layout; None for one the server leaves out."""
    length, mtype, flags, seq, pid = struct.unpack_from("=IHHII", m)
    if mtype in (NLMSG_DONE, NLMSG_ERROR):
        rest = struct.pack(">i", struct.unpack_from("=i", m, 16)[0]) if len(m) >= 20 else b""
        return struct.pack(">IHHII", 16 + len(rest), mtype, flags, seq, pid) + rest
    fixed = BODY[mtype]
    b = m[16:16 + fixed]
    if mtype == 16:
        family, ltype, index, lflags, change = struct.unpack("=BxHiII", b)
        body = struct.pack(">BxHiII", family, ltype, index, lflags, change)
    elif mtype == 20:
        family, prefix, aflags, scope, index = struct.unpack("=BBBBI", b)
        body = struct.pack(">BBBBI", family, prefix, aflags, scope, index)
    else:
        if b[4] != 254:
            return None
        body = b[:8] + struct.pack(">I", struct.unpack_from("=I", b, 8)[0])
    attrs = b""
    at = 16 + fixed
    while at + 4 <= len(m):
        alen, atype = struct.unpack_from("=HH", m, at)
        if alen < 4:
            break
        payload = m[at + 4:at + alen]
        atype &= 0x3FFF
        if atype in KEPT[mtype]:
            if atype in NUMBERS[mtype] and len(payload) == 4:
                payload = struct.pack(">I", struct.unpack("=I", payload)[0])
            attrs += struct.pack(">HH", 4 + len(payload), atype) + payload + b"\0" * (-len(payload) % 4)
        at += (alen + 3) & ~3
    total = 16 + fixed + len(attrs)
    return struct.pack(">IHHII", total, mtype, flags, seq, pid) + body + attrs


def write_datagrams(path, datagrams):
    with open(path, "wb") as f:
        for d in datagrams:
            f.write(struct.pack(">I", len(d)) + d)


def pack(msgs):
    out, current = [], b""
    for m in msgs:
        m = m + b"\0" * (-len(m) % 4)
        if current and len(current) + len(m) > DATAGRAM:
            out.append(current)
            current = b""
        current += m
    if current:
        out.append(current)
    return out


def write_seeds(source, out):
    for name in os.listdir(source):
        if name.endswith(".txt"):
            continue
        data, seed, at = open(os.path.join(source, name), "rb").read(), b"", 0
        while at + 4 <= len(data):
            n = struct.unpack_from(">I", data, at)[0]
            seed += struct.pack(">H", n) + data[at + 4:at + 4 + n]
            at += 4 + n
        open(os.path.join(out, name), "wb").write(seed)


def expected(ns):
    link = json.loads(ip(ns, "-j", "link", "show", "et0", capture=True))[0]
    addrs = json.loads(ip(ns, "-j", "-4", "addr", "show", "dev", "et0", capture=True))[0]["addr_info"]
    primary = next(a for a in addrs if not a.get("secondary"))
    route = json.loads(ip(ns, "-j", "-4", "route", "show", "default", capture=True))[0]
    dev = json.loads(ip(ns, "-j", "link", "show", route["dev"], capture=True))[0]

    def word(text):
        return "%08x" % struct.unpack(">I", socket.inet_aton(text))[0]
    return ("index %d\nmac %s\naddress %s\nprefix %d\ngateway %s\noutput %d\n" % (
        link["ifindex"], link["address"].replace(":", ""), word(primary["local"]),
        primary["prefixlen"], word(route["gateway"]), dev["ifindex"]))


def main():
    a = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    a.add_argument("--out", help="directory for the dumps and expected.txt")
    a.add_argument("--namespace", default="cfgrtnl-%d" % os.getpid())
    a.add_argument("--seeds-from", help="write the dumps of this directory as fuzz inputs")
    a.add_argument("--raw", type=int, help=argparse.SUPPRESS)
    args = a.parse_args()
    if args.raw:
        raw_dump(args.raw)
        return 0
    if not args.out:
        a.error("--out is needed")
    os.makedirs(args.out, exist_ok=True)
    if args.seeds_from:
        write_seeds(args.seeds_from, args.out)
        return 0
    ns = args.namespace
    try:
        setup(ns)
        for name, kind in (("link", RTM_GETLINK), ("addr", RTM_GETADDR), ("route", RTM_GETROUTE)):
            msgs = [x for x in (to_server_layout(m) for m in messages(dump_in(ns, kind))) if x]
            write_datagrams(os.path.join(args.out, name + ".one"), msgs)
            write_datagrams(os.path.join(args.out, name + ".many"), pack(msgs))
        with open(os.path.join(args.out, "expected.txt"), "w") as f:
            f.write(expected(ns))
    finally:
        subprocess.run(["ip", "netns", "del", ns], stderr=subprocess.DEVNULL)
    return 0


if __name__ == "__main__":
    sys.exit(main())
