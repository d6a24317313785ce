"""The board's USB link at the packet level (machine/devices/net2272/README.md): one host on
the --usb socket, every request answered by exactly one reply.  For rows that need sequences a
host controller never sends; tools/usbhost is the host for everything else.

Nothing here waits on host time: a NAKed token is repeated until it gets another answer, with
the board's liveness checked between tries; the test's ctest time-out is the only clock."""
import socket
import struct

VBUS, RESET, SUSPEND, RESUME, SOF, STATE = 0x01, 0x02, 0x03, 0x04, 0x05, 0x06
SETUP, IN, OUT = 0x10, 0x11, 0x12
ACK, NAK, STALL, DATA, NONE, DONE, STATE_REPLY, ERROR = range(0x80, 0x88)
NAMES = {ACK: "ACK", NAK: "NAK", STALL: "STALL", DATA: "DATA", NONE: "no answer",
         DONE: "done", STATE_REPLY: "state", ERROR: "error"}


class LinkError(Exception):
    pass


def setup_bytes(request_type, request, value, index, length):
    return struct.pack("<BBHHH", request_type, request, value, index, length)


class Host:
    def __init__(self, path, alive=None):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.alive = alive or (lambda: True)
        self.naks = 0

    def close(self):
        self.sock.close()

    def _read(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise LinkError("the board closed the link")
            data += chunk
        return data

    def request(self, kind, address=0, endpoint=0, argument=0, payload=b""):
        self.sock.sendall(struct.pack("!BBBBH", kind, address, endpoint, argument, len(payload))
                          + payload)
        reply_kind, _, _, _, length = struct.unpack("!BBBBH", self._read(6))
        return reply_kind, self._read(length) if length else b""

    def event(self, kind, argument=0, payload=b""):
        reply, _ = self.request(kind, argument=argument, payload=payload)
        if reply != DONE:
            raise LinkError("bus event %d answered %s" % (kind, NAMES.get(reply, reply)))

    def state(self):
        reply, data = self.request(STATE)
        if reply != STATE_REPLY:
            raise LinkError("state answered %s" % NAMES.get(reply, reply))
        return {"attached": data[0], "vbus": data[1], "high_speed": data[2],
                "suspended": data[3]}

    def until_not_nak(self, send):
        while True:
            reply, data = send()
            if reply != NAK:
                return reply, data
            self.naks += 1
            if not self.alive():
                raise LinkError("the board ended while a token was NAKed")

    def setup(self, address, s):
        return self.request(SETUP, address, 0, payload=s)[0]

    def token_in(self, address, endpoint):
        return self.until_not_nak(lambda: self.request(IN, address, endpoint))

    def token_out(self, address, endpoint, data):
        return self.until_not_nak(lambda: self.request(OUT, address, endpoint, payload=data))[0]

    def set_address(self, address):
        """SET_ADDRESS at address 0 and its status stage, then SETUPs at the new address until
        one is answered: the firmware writes the address only after the status stage."""
        reply = self.control_nodata(0, setup_bytes(0, 5, address, 0, 0))
        if reply != DATA:
            raise LinkError("SET_ADDRESS %d: status stage answered %s" % (
                address, NAMES.get(reply, reply)))
        get_status = setup_bytes(0x80, 0, 0, 0, 2)
        while True:
            reply = self.setup(address, get_status)
            if reply != NONE:
                break
            if not self.alive():
                raise LinkError("the board ended before answering at address %d" % address)
        # The GET_STATUS just begun is finished, so that the pipe is idle again.
        if reply == ACK:
            reply, _ = self.token_in(address, 0)
            if reply == DATA:
                self.token_out(address, 0, b"")

    def control_in(self, address, s, packet=64):
        """SETUP, IN packets until a short one or wLength, OUT status: (data, status reply)."""
        if self.setup(address, s) != ACK:
            raise LinkError("SETUP not acknowledged")
        length = struct.unpack("<H", s[6:8])[0]
        data = b""
        while True:
            reply, p = self.token_in(address, 0)
            if reply != DATA:
                return data, reply
            data += p
            if len(p) < packet or len(data) >= length:
                break
        return data, self.token_out(address, 0, b"")

    def control_nodata(self, address, s):
        """SETUP and the IN status stage: the status reply (DATA for a zero-length packet)."""
        if self.setup(address, s) != ACK:
            raise LinkError("SETUP not acknowledged")
        reply, p = self.token_in(address, 0)
        if reply == DATA and p:
            raise LinkError("the status stage carried data")
        return reply

    def bulk_out(self, address, endpoint, data, packet):
        for i in range(0, len(data), packet):
            if self.token_out(address, endpoint, data[i:i + packet]) != ACK:
                return False
        if len(data) % packet == 0:
            return self.token_out(address, endpoint, b"") == ACK
        return True

    def bulk_in(self, address, endpoint, packet):
        data = b""
        while True:
            reply, p = self.token_in(address, endpoint)
            if reply != DATA:
                raise LinkError("bulk IN answered %s" % NAMES.get(reply, reply))
            data += p
            if len(p) < packet:
                return data
