#!/usr/bin/env python3
"""A PPP peer on a serial line (a pty in raw mode), written from RFC 1661 (LCP and its option
automaton), RFC 1662 (HDLC-like framing: flags, 0x7D escapes, the ACCM, FCS-16), RFC 1334
(PAP), RFC 1994 (CHAP with MD5) and RFC 1332 (IPCP), with an IPv4 datagram or two for the
network phase.  It takes either role in authentication: it demands CHAP or PAP of the far
end, or answers the far end's demands.  Every frame either way goes, FCS kept, into a pcap of
link type 50.  Behaviour a row wants to script (wrong secrets, odd option values, reflected
challenges) is set on the Peer before or while it runs; the peer reports its phase, and every
wait is for a state, its ceiling only ending a run gone wrong."""

import hashlib
import os
import select
import struct
import time

LCP, PAP, CHAP, IPCP, IP = 0xC021, 0xC023, 0xC223, 0x8021, 0x0021
CONF_REQ, CONF_ACK, CONF_NAK, CONF_REJ, TERM_REQ, TERM_ACK, CODE_REJ, PROTO_REJ = range(1, 9)
ECHO_REQ, ECHO_REP, DISCARD_REQ = 9, 10, 11
CEILING = 120.0  # ends a run gone wrong; no row passes or fails by time
RESTART = 1.0    # the peer's own restart timer (RFC 1661's, made shorter)


def fcs16_table():
    table = []
    for b in range(256):
        v = b
        for _ in range(8):
            v = (v >> 1) ^ 0x8408 if v & 1 else v >> 1
        table.append(v)
    return table


FCS_TABLE = fcs16_table()


def fcs16(data, fcs=0xFFFF):
    for b in data:
        fcs = (fcs >> 8) ^ FCS_TABLE[(fcs ^ b) & 0xFF]
    return fcs


def escape(raw, accm):
    out = bytearray([0x7E])
    for b in raw:
        if b in (0x7D, 0x7E) or (b < 0x20 and accm >> b & 1):
            out += bytes([0x7D, b ^ 0x20])
        else:
            out.append(b)
    out.append(0x7E)
    return bytes(out)


def hdlc(protocol, info):
    """The frame's bytes before escaping: address, control, protocol, information, FCS."""
    raw = b"\xff\x03" + struct.pack(">H", protocol) + info
    fcs = fcs16(raw) ^ 0xFFFF
    return raw + struct.pack("<H", fcs)


def control(code, ident, data=b""):
    return struct.pack(">BBH", code, ident, 4 + len(data)) + data


def options(data):
    out, i = [], 0
    while i + 2 <= len(data):
        t, n = data[i], data[i + 1]
        if n < 2 or i + n > len(data):
            break
        out.append((t, data[i + 2:i + n]))
        i += n
    return out


def option(t, value):
    return bytes([t, 2 + len(value)]) + value


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack(">%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def ipv4(src, dst, protocol, payload, ident=1):
    h = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(payload), ident, 0, 64, protocol, 0,
                    bytes(src), bytes(dst))
    return h[:10] + struct.pack(">H", checksum(h)) + h[12:] + payload


def icmp_echo(ident, seq, data):
    body = struct.pack(">BBHHH", 8, 0, 0, ident, seq) + data
    return body[:2] + struct.pack(">H", checksum(body)) + body[4:]


def udp(src, dst, sport, dport, data):
    length = 8 + len(data)
    pseudo = bytes(src) + bytes(dst) + struct.pack(">BBH", 0, 17, length)
    head = struct.pack(">HHHH", sport, dport, length, 0)
    c = checksum(pseudo + head + data) or 0xFFFF
    return struct.pack(">HHHH", sport, dport, length, c) + data


class Pcap:
    def __init__(self, path):
        self.f = open(path, "wb") if path else None
        if self.f:
            self.f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 50))

    def write(self, raw):
        if self.f:
            t = time.time()
            self.f.write(struct.pack("<IIII", int(t), int(t % 1 * 1e6), len(raw), len(raw)) + raw)
            self.f.flush()


class Peer:
    """One end of the link.  `demand` is None, "chap" or "pap" (what this end asks of the far
    end); `name`, `secret` and `password` are what it answers with; `address` is its own IPv4
    address."""

    def __init__(self, fd, pcap=None, demand=None, name=b"peer", secret=b"s3cret",
                 password=b"opensesame", address=(198, 51, 100, 2)):
        self.fd = fd
        self.pcap = Pcap(pcap)
        self.demand, self.name, self.secret, self.password = demand, name, secret, password
        self.address = bytes(address)
        self.far_address = None
        self.magic = struct.unpack(">I", os.urandom(4))[0] | 1
        self.rx = bytearray()
        self.send_accm = 0xFFFFFFFF   # until LCP is open every control character is escaped
        self.frames = []              # (protocol, information) of every good frame received
        self.bad_frames = 0
        self.log = []                 # what happened, in order, for the rows and their failures
        self.lcp_options = None       # what our next LCP request carries (None: the default)
        self.ipcp_address = self.address
        self.chap_value_size = 16     # the Response's value size (16 for MD5)
        self.on_challenge = None      # a row's hook: answer(challenge id, value) -> True to skip
        self.auth_messages = []       # (protocol, code, message) of Success/Failure, Ack/Nak
        self.challenges = []          # (id, value, name) of the far end's Challenges
        self.responses = []           # (id, value, name) of the far end's Responses
        self.udp_replies = []
        self.icmp_replies = []
        self.reset()

    # ---- state --------------------------------------------------------------------------------
    def reset(self):
        self.ident = 0
        self.lcp = {"sent": None, "acked": False, "ack_sent": False, "open": False, "at": 0}
        self.ipcp = {"sent": None, "acked": False, "ack_sent": False, "open": False, "at": 0}
        self.auth_far_done = self.demand is None    # the far end proved itself to us
        self.auth_our_done = True                   # we proved ourselves (when asked)
        self.far_demand = None
        self.terminated = False
        self.our_challenge = None
        self.send_accm = 0xFFFFFFFF
        self.pap_answered = False
        self.pap_at = 0
        self.terminating = False

    @property
    def phase(self):
        if self.terminated:
            return "terminated"
        if not self.lcp["open"]:
            return "establish"
        if not (self.auth_far_done and self.auth_our_done):
            return "authenticate"
        return "network" if self.ipcp["open"] else "ipcp"

    def note(self, text):
        self.log.append(text)

    # ---- the line -----------------------------------------------------------------------------
    def send_raw(self, data):
        os.write(self.fd, data)

    def send(self, protocol, info, accm=None):
        raw = hdlc(protocol, info)
        self.pcap.write(raw)
        self.send_raw(escape(raw, self.send_accm if accm is None else accm))

    def next_id(self):
        self.ident = (self.ident + 1) & 0xFF
        return self.ident

    def read(self, wait):
        r, _, _ = select.select([self.fd], [], [], wait)
        if not r:
            return
        try:
            data = os.read(self.fd, 4096)
        except OSError:
            return
        for b in data:
            self.byte(b)

    def byte(self, b):
        if b != 0x7E:
            self.rx.append(b)
            return
        if not self.rx:
            return
        frame, self.rx = bytes(self.rx), bytearray()
        raw, i = bytearray(), 0
        while i < len(frame):
            if frame[i] == 0x7D and i + 1 < len(frame):
                raw.append(frame[i + 1] ^ 0x20)
                i += 2
            else:
                raw.append(frame[i])
                i += 1
        self.pcap.write(bytes(raw))
        if len(raw) < 4 or fcs16(raw) != 0xF0B8:
            self.bad_frames += 1
            return
        body = bytes(raw[:-2])
        if body[:2] == b"\xff\x03":
            body = body[2:]
        if body and body[0] & 1:
            protocol, info = body[0], body[1:]
        elif len(body) >= 2:
            protocol, info = struct.unpack(">H", body[:2])[0], body[2:]
        else:
            self.bad_frames += 1
            return
        self.frames.append((protocol, info))
        self.dispatch(protocol, info)

    def run_until(self, done, ceiling=CEILING):
        end = time.monotonic() + ceiling
        while not done():
            if time.monotonic() > end:
                raise AssertionError("peer: never reached the state; phase %s, log %s"
                                     % (self.phase, self.log[-12:]))
            self.read(0.2)
            self.retransmit()

    # ---- requests and their restart timer ----------------------------------------------------
    def default_lcp_options(self):
        opts = option(5, struct.pack(">I", self.magic))
        if self.demand == "chap":
            opts += option(3, struct.pack(">HB", CHAP, 5))
        elif self.demand == "pap":
            opts += option(3, struct.pack(">H", PAP))
        return opts

    def send_request(self, state, protocol, opts):
        ident = self.next_id()
        state["sent"] = (ident, opts)
        state["acked"] = False
        state["at"] = time.monotonic()
        self.send(protocol, control(CONF_REQ, ident, opts))

    def start(self):
        """Opens LCP from our side (RFC 1661: the Open event in Stopped or Closed)."""
        self.reset()
        opts = self.lcp_options if self.lcp_options is not None else self.default_lcp_options()
        self.send_request(self.lcp, LCP, opts)

    def send_pap_request(self):
        self.pap_at = time.monotonic()
        self.pap_id = getattr(self, "pap_id", 0) + 1 & 0xFF
        self.send(PAP, control(1, self.pap_id, bytes([len(self.name)]) + self.name
                               + bytes([len(self.password)]) + self.password))

    def retransmit(self):
        now = time.monotonic()
        # RFC 1334: the peer repeats its Authenticate-Request until it is answered.
        if self.lcp["open"] and self.far_demand == "pap" and not self.auth_our_done and \
                not self.terminated and not self.pap_answered and now - self.pap_at > RESTART:
            self.send_pap_request()
        for state, protocol in ((self.lcp, LCP), (self.ipcp, IPCP)):
            if state["sent"] and not state["acked"] and not self.terminated and \
                    now - state["at"] > RESTART:
                ident, opts = state["sent"]
                state["at"] = now
                self.send(protocol, control(CONF_REQ, ident, opts))

    # ---- input --------------------------------------------------------------------------------
    def dispatch(self, protocol, info):
        if protocol == LCP:
            self.lcp_input(info)
        elif protocol == IPCP:
            self.ipcp_input(info)
        elif protocol == PAP:
            self.pap_input(info)
        elif protocol == CHAP:
            self.chap_input(info)
        elif protocol == IP:
            self.ip_input(info)
        else:
            self.note("protocol %#06x" % protocol)
            if self.lcp["open"]:
                self.send(LCP, control(PROTO_REJ, self.next_id(), struct.pack(">H", protocol) + info))

    @staticmethod
    def packet(info):
        if len(info) < 4:
            return None
        code, ident, length = struct.unpack(">BBH", info[:4])
        if length < 4 or length > len(info):
            return None
        return code, ident, info[4:length]

    def lcp_input(self, info):
        p = self.packet(info)
        if not p:
            return
        code, ident, data = p
        if code == CONF_REQ:
            self.note("lcp request %s" % options(data))
            reject = b""
            nak = b""
            for t, v in options(data):
                if t == 2 and len(v) == 4:
                    self.pending_accm = struct.unpack(">I", v)[0]
                elif t == 3:
                    self.far_demand = ("chap" if v[:2] == struct.pack(">H", CHAP) else
                                       "pap" if v[:2] == struct.pack(">H", PAP) else None)
                elif t == 5 and v == struct.pack(">I", self.magic):
                    nak += option(5, struct.pack(">I", self.magic ^ 0x5A5A5A5A))
                elif t in (1, 5, 7, 8):
                    pass
                else:
                    reject += option(t, v)
            if reject:
                self.send(LCP, control(CONF_REJ, ident, reject))
            elif nak:
                self.send(LCP, control(CONF_NAK, ident, nak))
            else:
                self.send(LCP, control(CONF_ACK, ident, data))
                self.lcp["ack_sent"] = True
                self.auth_our_done = self.far_demand is None
                self.maybe_open_lcp()
        elif code == CONF_ACK and self.lcp["sent"] and ident == self.lcp["sent"][0] \
                and data == self.lcp["sent"][1]:
            self.lcp["acked"] = True
            self.maybe_open_lcp()
        elif code in (CONF_NAK, CONF_REJ) and self.lcp["sent"] and ident == self.lcp["sent"][0]:
            self.note("lcp %s %s" % ("nak" if code == CONF_NAK else "reject", options(data)))
            self.lcp_naks = getattr(self, "lcp_naks", []) + [(code, options(data))]
            opts = options(self.lcp["sent"][1])
            given = dict(options(data))
            if code == CONF_NAK:
                opts = [(t, given.get(t, v)) for t, v in opts]
            else:
                opts = [(t, v) for t, v in opts if t not in given]
            self.send_request(self.lcp, LCP, b"".join(option(t, v) for t, v in opts))
        elif code == TERM_REQ:
            self.note("lcp terminate request")
            self.send(LCP, control(TERM_ACK, ident, b""))
            self.terminated = True
        elif code == TERM_ACK:
            # An answer to our Terminate-Request ends the link; one to a Configure-Request
            # (a far end that is Closed) does not, and our restart timer asks again.
            self.note("lcp terminate ack")
            if self.terminating:
                self.terminated = True
        elif code == ECHO_REQ and self.lcp["open"]:
            self.send(LCP, control(ECHO_REP, ident, struct.pack(">I", self.magic) + data[4:]))
        elif code == ECHO_REP:
            self.note("lcp echo reply")
            self.echo_replies = getattr(self, "echo_replies", 0) + 1
        elif code == PROTO_REJ:
            self.note("lcp protocol reject %#06x" % struct.unpack(">H", data[:2])[0])
            self.protocol_rejects = getattr(self, "protocol_rejects", []) + \
                [struct.unpack(">H", data[:2])[0]]
        elif code == CODE_REJ:
            self.note("lcp code reject")

    def maybe_open_lcp(self):
        if self.lcp["acked"] and self.lcp["ack_sent"] and not self.lcp["open"]:
            self.lcp["open"] = True
            self.send_accm = getattr(self, "pending_accm", 0xFFFFFFFF)
            self.note("lcp open")
            self.pap_answered = False
            if self.far_demand == "pap":
                self.send_pap_request()
            if self.demand == "chap":
                value = os.urandom(16)
                self.our_challenge = (self.next_id(), value)
                self.send(CHAP, control(1, self.our_challenge[0],
                                        bytes([len(value)]) + value + b"peer-authenticator"))
            self.maybe_ipcp()

    def maybe_ipcp(self):
        if self.lcp["open"] and self.auth_far_done and self.auth_our_done and not self.ipcp["sent"]:
            self.send_request(self.ipcp, IPCP, option(3, self.ipcp_address))

    def pap_input(self, info):
        p = self.packet(info)
        if not p:
            return
        code, ident, data = p
        if code == 1 and self.demand == "pap":
            n = data[0]
            user, m = data[1:1 + n], data[1 + n]
            password = data[2 + n:2 + n + m]
            self.note("pap request %r %r" % (user, password))
            good = user == self.name and password == self.password
            message = b"welcome" if good else b"no"
            self.send(PAP, control(2 if good else 3, ident, bytes([len(message)]) + message))
            self.auth_far_done = good
            self.maybe_ipcp()
        elif code in (2, 3):
            message = data[1:1 + data[0]] if data else b""
            self.auth_messages.append((PAP, code, message))
            self.pap_answered = True
            self.note("pap %s %r" % ("ack" if code == 2 else "nak", message))
            self.auth_our_done = code == 2
            self.maybe_ipcp()

    def chap_response(self, ident, challenge, secret=None, size=None):
        value = hashlib.md5(bytes([ident]) + (self.secret if secret is None else secret)
                            + challenge).digest()
        size = self.chap_value_size if size is None else size
        value = (value * (size // 16 + 1))[:size]
        return control(2, ident, bytes([len(value)]) + value + self.name)

    def chap_input(self, info):
        p = self.packet(info)
        if not p:
            return
        code, ident, data = p
        if code == 1:
            value = data[1:1 + data[0]]
            self.challenges.append((ident, value, data[1 + data[0]:]))
            self.note("chap challenge %d" % ident)
            if self.on_challenge and self.on_challenge(ident, value):
                return
            self.send(CHAP, self.chap_response(ident, value))
        elif code == 2:
            value = data[1:1 + data[0]]
            name = data[1 + data[0]:]
            self.responses.append((ident, value, name))
            expected = self.our_challenge and hashlib.md5(
                bytes([ident]) + self.secret + self.our_challenge[1]).digest()
            good = bool(self.our_challenge) and ident == self.our_challenge[0] and \
                value == expected and name == self.name
            self.note("chap response from %r %s" % (name, "good" if good else "bad"))
            message = b"welcome" if good else b"no"
            self.send(CHAP, control(3 if good else 4, ident, message))
            self.auth_far_done = good
            self.maybe_ipcp()
        elif code in (3, 4):
            self.auth_messages.append((CHAP, code, data))
            self.note("chap %s %r" % ("success" if code == 3 else "failure", data))
            self.auth_our_done = code == 3
            self.maybe_ipcp()

    def ipcp_input(self, info):
        p = self.packet(info)
        if not p:
            return
        code, ident, data = p
        if code == CONF_REQ:
            opts = options(data)
            self.note("ipcp request %s" % opts)
            for t, v in opts:
                if t == 3:
                    self.far_address = v
            unknown = b"".join(option(t, v) for t, v in opts if t != 3)
            if unknown:
                self.send(IPCP, control(CONF_REJ, ident, unknown))
                return
            self.send(IPCP, control(CONF_ACK, ident, data))
            self.ipcp["ack_sent"] = True
        elif code == CONF_ACK and self.ipcp["sent"] and ident == self.ipcp["sent"][0]:
            self.ipcp["acked"] = True
        elif code in (CONF_NAK, CONF_REJ) and self.ipcp["sent"] and ident == self.ipcp["sent"][0]:
            self.ipcp_answers = getattr(self, "ipcp_answers", []) + [(code, options(data))]
            self.note("ipcp %s %s" % ("nak" if code == CONF_NAK else "reject", options(data)))
            self.ipcp["sent"] = None  # a row decides what to ask next
            return
        elif code == TERM_REQ:
            self.send(IPCP, control(TERM_ACK, ident, b""))
        if self.ipcp["acked"] and self.ipcp["ack_sent"] and not self.ipcp["open"]:
            self.ipcp["open"] = True
            self.note("ipcp open, far end %s" % ".".join(map(str, self.far_address or b"")))

    def ip_input(self, info):
        if len(info) < 20:
            return
        protocol = info[9]
        body = info[(info[0] & 15) * 4:]
        if protocol == 1 and body[:1] == b"\x00":
            self.icmp_replies.append(body)
        elif protocol == 17:
            self.udp_replies.append(body[8:])

    # ---- network phase -------------------------------------------------------------------------
    def ping(self, seq, data=b"ppp-ping"):
        self.send(IP, ipv4(self.address, self.far_address, 1, icmp_echo(0x77, seq, data)))

    def udp_to(self, port, data):
        self.send(IP, ipv4(self.address, self.far_address, 17,
                           udp(self.address, self.far_address, 4000, port, data)))

    def terminate(self):
        self.terminating = True
        self.send(LCP, control(TERM_REQ, self.next_id(), b""))
