"""The host side of the debug agent's link, written from the protocol and not from the agent.

Link(transport) speaks the packet protocol: two stop-and-wait channels (0: our requests and
the agent's replies, 1: the agent's notifications and our acknowledgements), the 16-bit check
(the additive check on the first packet, the CRC-16 from sequence 1 on when asked for), the
reset packet, control packets, and acknowledgements of notifications (which can be withheld).
Link.call(row, task, *fields) encodes a request from the row's template and decodes the reply.

Transports: PtyTransport(fd) for the agent's serial line (console text passes by), and
UdpTransport(send, receive) for datagrams.  Every wait is for bytes or a state; the ceilings
only end a test gone wrong.
"""

import binascii
import hashlib
import hmac
import os
import select
import struct
import time

MAX_PAYLOAD = 220

# The monitor's rows: template text as the agent stores it, by row number.
TEMPLATES = {
    0: "rr %ID|=%4X", 1: "wr %ID=%4X| OK", 2: "rm %1D %AX|=%4X", 3: "wm %1D %AX=%4X| OK",
    4: "ss type=%1D| OK", 5: "go fInStep=%1D type=%1D| OK",
    6: "rb %AX Length=%1D | Count=%1D Data=%S1X", 7: "wb %AX Length=%1D =%S1X| OK",
    8: "sb adr=%AX type=%1D action=%1D cnt=%4D| OK", 9: "cb adr=%AX type=%1D| OK",
    10: "sh type=%4D start=%AX size=%AX mask=%AX count=%4D |id=%4D", 11: "ch %4D| OK",
    12: "qu| OK", 13: "te| OK", 14: "ha type=%1D | Halted at %AX changed=%1D regs=%SID",
    15: "de fRes=%1D| OK", 16: "at fHalt=%1D| OK", 17: "re| OK",
    18: "in| tid=%4D Flags=%4X Id=%4X VER=%4D cnt=%1D name=%SC size=%4D",
    19: "pi| Big=%1D Type=%1D Flags=%4X GId=%4X Id=%4X PC=%ID SP=%ID PIC=%ID PID=%ID "
        "cnt=%4D name=%SC execLen=%4D execName=%SC",
    20: "cp|=%4D", 21: "he|", 22: "sc return err=%1X ret=%4X | OK",
    23: "fm %1D %AX=%4X count=%4D| OK", 24: "cm %1D %AX=%AX count=%4D| OK", 25: "lg %ID|=%ID",
    26: "sl(%AX)|=%4D", 27: "pr hz=%4D| hz=%4D", 28: "fp| count=%4D PCs=%SAX",
    29: "gb %1D bufbits=%1X | bufbits=%1X cnt=%2D data=%S1X",
    30: "gr %ID Length=%1D | Count=%1D Regs=%S4X", 31: "sp %1D %SC %1D %SC| OK",
    32: "am adr=%AX align=%4D size=%4D|=%AX", 33: "fm adr=%AX| OK", 34: "cm adr=%AX size=%4D|=%AX",
    35: "sa type=%1D att=%1D adrVal=%AX uintVal=%4D| OK",
    37: "st addr=%AX type=%4D time=%4D count=%4D len=%4D cmd=%S1X| OK",
    38: "gt restart=%4D | status=%4D addr=%4X type=%4D time=%4D count=%4D len=%4D cmd=%S1X",
    39: "tc addr=%4X ctl=%4X | OK", 40: "gf offset=%4D bytes=%4D | cnt=%4D data=%S1X",
    41: "cf ctl=%4X flags=%4X arg1=%4X arg2=%4X | size=%4D",
    42: "cs type=%4X flags=%4X len1=%1D pswd1=%S1X len2=%1D pswd2=%S1X | mode=%4X",
    43: "tv | version=%4X flags=%4X", 44: "gp bytes=%4D | cnt=%4D data=%S1X",
    45: "gm operation=%1D grp=%4D ntasks=%1D tids=%S4X | OK",
    46: "ga operation=%1D grp=%4D haltgrp=%4D bpaddr=%AX | OK",
}
ROWS = {t[:2]: r for r, t in sorted(TEMPLATES.items(), reverse=True)}  # first row of a name wins
ROWS.update({"fm": 23, "cm": 24})

PROCESS_EVENT = "Process %ID xtra1=%AX xtra2=%AX pc=%4X changed=%1D regs=%SID"
SYSTEM_CALL = "Process %ID count=%1D args=%SAX"


class LinkError(Exception):
    pass


def crc16(data):
    """CRC-16 with polynomial 0x1021, start 0xFFFF, no reflection, no final XOR."""
    return binascii.crc_hqx(bytes(data), 0xFFFF)


def additive(data):
    """Channel + Length + Sequence minus the payload bytes, modulo 65536."""
    return (data[0] + data[1] + data[2] - sum(data[3:])) & 0xFFFF


def packet(channel, sequence, payload=b"", crc=False):
    covered = bytes([channel, len(payload), sequence]) + bytes(payload)
    check = crc16(covered) if crc else additive(covered)
    return bytes([channel, len(payload), sequence, check >> 8, check & 0xFF]) + bytes(payload)


RESET_PACKET = bytes([0x00, 0x02, 0x00, 0xFF, 0xF0, 0x12, 0x00])


def fields(template):
    """The (array, kind) of each '%' field of a template part."""
    out, i = [], 0
    while i < len(template):
        if template[i] != "%":
            i += 1
            continue
        i += 1
        array = template[i] == "S"
        if array:
            i += 1
        kind = template[i]
        i += 1
        if kind != "C" and i < len(template) and template[i] in "DX":
            i += 1
        out.append((array, kind))
    return out


def encode_value(kind, value):
    if kind in "1C":
        return bytes([value & 0xFF])
    if kind == "2":
        return struct.pack(">H", value & 0xFFFF)
    if kind == "4":
        return struct.pack(">I", value & 0xFFFFFFFF)
    value &= 0xFFFFFFFF
    if value < 0x80:
        return bytes([value])
    raw = value.to_bytes(4, "big").lstrip(b"\0")
    return bytes([0x80 + len(raw)]) + raw


def decode_value(kind, data, at):
    """(value, next offset); raises LinkError when the data ends first."""
    def need(n):
        if at + n > len(data):
            raise LinkError("reply ends inside a field")
    if kind in "1C":
        need(1)
        return data[at], at + 1
    if kind == "2":
        need(2)
        return struct.unpack_from(">H", data, at)[0], at + 2
    if kind == "4":
        need(4)
        return struct.unpack_from(">I", data, at)[0], at + 4
    need(1)
    first = data[at]
    if first < 0x80:
        return first, at + 1
    n = first - 0x80
    need(1 + n)
    return int.from_bytes(data[at + 1:at + 1 + n], "big"), at + 1 + n


def encode_fields(template, values):
    out, last, values = b"", 0, list(values)
    for array, kind in fields(template):
        if not values:
            raise LinkError("too few values for " + template)
        v = values.pop(0)
        if array:
            items = list(v)
            for item in items[:last]:
                out += encode_value(kind, item)
        else:
            out += encode_value(kind, v)
            last = v
    return out


def decode_fields(template, data, at=0):
    values, last = [], 0
    for array, kind in fields(template):
        if array:
            items = []
            for _ in range(last):
                item, at = decode_value(kind, data, at)
                items.append(item)
            values.append(bytes(items) if kind in "1C" else items)
        else:
            v, at = decode_value(kind, data, at)
            values.append(v)
            last = v
    return values, at


class Reply:
    def __init__(self, status, values, raw):
        self.status, self.values, self.raw = status, values, raw

    @property
    def ok(self):
        return self.status == 0

    def __repr__(self):
        return "Reply(%d, %r)" % (self.status, self.values)


class Notification:
    """A notification: its code and, decoded, the task and the template's fields."""

    def __init__(self, payload):
        self.raw = payload
        self.code = payload[0]
        template = SYSTEM_CALL if self.code == 13 else PROCESS_EVENT
        self.values, _ = decode_fields(template, payload, 1)
        self.task = self.values[0]


class PtyTransport:
    """The agent's serial line through a pseudo-terminal (raw mode)."""

    def __init__(self, fd):
        self.fd = fd
        self.pending = b""

    def send(self, data):
        os.write(self.fd, data)

    def read(self, ceiling):
        """Whatever bytes arrive within the ceiling (b"" when none)."""
        if self.pending:
            data, self.pending = self.pending, b""
            return data
        r, _, _ = select.select([self.fd], [], [], ceiling)
        if not r:
            return b""
        try:
            return os.read(self.fd, 4096)
        except OSError:
            return b""

    def unread(self, data):
        self.pending = data + self.pending


class Link:
    """One host session with the agent.  crc=True asks for the CRC from sequence 1 on."""

    def __init__(self, transport, crc=True, ceiling=60.0):
        self.t = transport
        self.crc_wanted = crc
        self.crc = False
        self.sequence = 0xFF        # of our last request
        self.ack_sequence = None    # of the last notification acknowledged
        self.ceiling = ceiling
        self.withhold = False       # leave notifications unacknowledged
        self.notifications = []
        self.controls = []          # control packets the agent sent, by sequence
        self.text = b""             # console text seen between packets
        self.buffer = b""

    # --- packets ---------------------------------------------------------------------------
    def _read_packets(self, ceiling):
        data = self.t.read(ceiling)
        self.buffer += data
        packets = []
        while self.buffer:
            if self.buffer[0] > 1:
                self.text += self.buffer[:1]
                self.buffer = self.buffer[1:]
                continue
            if len(self.buffer) < 5 or len(self.buffer) < 5 + self.buffer[1]:
                break
            n = 5 + self.buffer[1]
            if not self.check_ok(self.buffer[:n]):
                self.buffer = self.buffer[1:]  # not a packet's start: look further on
                continue
            packets.append(self.buffer[:n])
            self.buffer = self.buffer[n:]
        return packets, bool(data)

    def check_ok(self, p):
        # Either check: a notification sent before the switch to the CRC may still be on
        # its way when the first CRC request leaves.
        covered = p[:3] + p[5:]
        return (p[3] << 8 | p[4]) in (crc16(covered), additive(covered))

    def _take(self, p):
        """Files one packet; answers the reply payload when it is ours."""
        if not self.check_ok(p):
            raise LinkError("bad check on %s" % p.hex())
        channel, length, seq = p[0], p[1], p[2]
        if channel == 1 and length:
            if not self.withhold:
                self.acknowledge(seq)
            if seq != self.ack_sequence or self.withhold:
                n = Notification(p[5:])
                n.sequence = seq
                self.notifications.append(n)
            if not self.withhold:
                self.ack_sequence = seq
            return None
        if length == 0:
            self.controls.append((channel, seq))
            # The agent's nudge on the notification channel: our acknowledgement again, or,
            # for a notification we never got whole, a control packet asking for it.
            if channel == 1 and not self.withhold:
                if self.ack_sequence == seq:
                    self.acknowledge(seq)
                else:
                    self.t.send(packet(1, seq, b"", self.crc))
            return None
        if channel == 0 and seq == self.sequence:
            return p[5:]
        return None

    def _take_all(self, packets):
        """Files every packet of one read and answers the first reply among them: what came
        behind the reply in the same read (a notification) is not dropped with the rest."""
        reply = None
        for p in packets:
            payload = self._take(p)
            if reply is None:
                reply = payload
        return reply

    def acknowledge(self, seq):
        self.t.send(packet(1, seq, b"\0", self.crc))

    def send_raw(self, data):
        self.t.send(data)

    def exchange(self, payload, sequence=None, resend_after=5.0):
        """Sends a request and answers its reply's payload (status first)."""
        if sequence is None:
            sequence = (self.sequence + 1) & 0xFF
        use_crc = self.crc or (self.crc_wanted and sequence == 1)
        self.sequence = sequence
        data = packet(0, sequence, payload, use_crc)
        if use_crc:
            self.crc = True
        self.t.send(data)
        end = time.monotonic() + self.ceiling
        last = time.monotonic()
        while time.monotonic() < end:
            packets, moved = self._read_packets(0.5)
            reply = self._take_all(packets)
            if reply is not None:
                return reply
            if moved:
                last = time.monotonic()
            elif time.monotonic() - last > resend_after:
                self.t.send(data)  # nothing for a while: the same request again
                last = time.monotonic()
        raise LinkError("no reply to %s" % payload.hex())

    def pump(self, until, ceiling=None):
        """Reads packets until until() holds."""
        end = time.monotonic() + (ceiling or self.ceiling)
        while not until():
            if time.monotonic() > end:
                raise LinkError("gave up waiting")
            packets, _ = self._read_packets(0.5)
            for p in packets:
                self._take(p)

    # --- rows ------------------------------------------------------------------------------
    def call(self, row, task=0, *values):
        """Row by number or by name; the request's fields in template order (an array as a
        sequence after its count)."""
        if isinstance(row, str):
            row = ROWS[row]
        if row not in TEMPLATES:  # no template: the row number and the task alone
            answer = self.exchange(bytes([row]) + encode_value("I", task))
            return Reply(answer[0], [], answer)
        template = TEMPLATES[row]
        request, _, reply = template[2:].partition("|")
        payload = bytes([row]) + encode_value("I", task) + encode_fields(request, values)
        answer = self.exchange(payload)
        if answer[0] != 0:
            return Reply(answer[0], [], answer)
        decoded, _ = decode_fields(reply, answer, 1)
        return Reply(0, decoded, answer)

    def connect(self):
        """The reset packet (information request for task 0, additive check), then "in"."""
        self.crc = False
        answer = self.exchange(RESET_PACKET[5:], sequence=0)  # its bytes are the reset packet's
        values, _ = decode_fields(TEMPLATES[18].partition("|")[2], answer, 1)
        self.system = values[0]
        return Reply(answer[0], values, answer)

    def _wait_reply(self):
        end = time.monotonic() + self.ceiling
        while time.monotonic() < end:
            packets, _ = self._read_packets(0.5)
            reply = self._take_all(packets)
            if reply is not None:
                return reply
        raise LinkError("no reply")

    # --- access ----------------------------------------------------------------------------
    @staticmethod
    def key(password):
        return hmac.new(bytes(password), b"link", hashlib.sha256).digest()

    def challenge(self):
        r = self.call("cs", 0, 3, 0, 0, b"", 0, b"")
        if not r.ok:
            raise LinkError("no challenge")
        return r.values[0]

    @staticmethod
    def response(password, challenge, type_, flags):
        message = struct.pack(">III", challenge, type_, flags)
        return hmac.new(Link.key(password), message, hashlib.sha256).digest()[:16]

    def unlock(self, password, flags=0):
        """Access mode = flags (checking stays on) by the response to a fresh challenge."""
        c = self.challenge()
        resp = self.response(password, c, 1, flags)
        return self.call("cs", 0, 1, flags, 16, resp, 0, b"")

    def change_password(self, old, new):
        c = self.challenge()
        mask = hmac.new(Link.key(old), struct.pack(">I", c) + b"new", hashlib.sha256).digest()
        masked = bytes(a ^ b for a, b in zip(new, mask))
        return self.call("cs", 0, 2, 0, 16, self.response(old, c, 2, 0), len(new), masked)
