"""A client of the probe's own servers, for tests: the board with its control socket, the test
bridge behind the socket's frame channel, and the requests of the health server, the xswitch
manager and the event connection laid out entry by entry with `struct`.

Everything here waits for a state (a reply line, a frame, a line of the console); the socket's
time-out is a ceiling that only ends a test gone wrong."""
import os
import re
import socket
import struct
import subprocess
import tempfile
import threading

from board_provision import provision_board, put_file

CEILING = 120  # seconds: only a board or a test gone wrong takes this long

# MessageBuffer entry types and flags.
VALUE, DATA, MOVED, HANDLE, RECEIVE_ANY = 0, 1, 2, 3, 4
LAST_INPUT, LAST = 0x40, 0x80
TYPE_MASK = 0x0F

# Statuses the servers answer with.
ILLEGAL_LENGTH, ARGUMENT_ERROR, NOT_IMPLEMENTED, MUST_NOT_BE_NULL = 86, 133, 146, 142
RESOURCE_NOT_AVAILABLE, ALREADY_PERFORMED = 138, 208

# The bridge's operations (tests/machine/probe_bridge/bridge_program.cpp).
(OP_PROCURE, OP_CALL, OP_WAIT, OP_CLOSE, OP_READ, OP_REGION, OP_REGISTER, OP_DELETE,
 OP_SEMAPHORE, OP_RELEASE, OP_PAIR, OP_ACCEPT) = range(1, 13)
NO_ITEM = 0xFFFFFFFF
MORE_PIECES = 0x80000000  # an answer frame with more pieces behind it

# The image's settings for the servers' names (probe/lib/port_firmware/pb_service_passwords.cpp).
HEALTH_NAME, HEALTH_PASSWORD = "health_server_connection", "cinnabar"
XSWITCH_NAME, XSWITCH_PASSWORD = "xswitch_manager_connection", "wolframite"


def text(s):
    """A name item: the text with its NUL."""
    return (s.encode() if isinstance(s, str) else s) + b"\0"


def word(b, at=0):
    return struct.unpack_from("<I", b, at)[0] if len(b) >= at + 4 else None


class Board:
    """probe-sim on a board directory of its own (boot info and, with a flash-disk tool, a
    formatted flash), booting the image with its console read into lines and a control
    socket (and the options of a.sim_args, when given, such as an Ethernet back-end).  Runs again on the same directory after stop(), as a board restarts."""

    def __init__(self, a, work):
        self.a = a
        self.dir = tempfile.mkdtemp(prefix="board-", dir=work)
        self.sock = os.path.join(self.dir, "control")
        self.flash, self.otp = provision_board(self.dir, a.bootinfo, a.flash_disk)
        self.p = None

    def put(self, local, path):
        put_file(self.a.flash_disk, self.flash, self.otp, local, path)

    def cat(self, path):
        r = subprocess.run([self.a.flash_disk, "cat", self.flash, path, "--otp", self.otp],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        return r.stdout if r.returncode == 0 else None

    def start(self):
        # Each run reads its own console: the reader of a run before may still be draining its
        # pipe, and must not touch this run's lines.
        self.lines = []
        self.cond = threading.Condition()
        self.run = {"ended": False}
        self.p = subprocess.Popen(
            [self.a.probe_sim, "--image", self.a.image, "--clock", "virtual",
             "--console", "stdio", "--test-log", os.devnull, "--board-dir", self.dir,
             "--timeout", "600", "--control", "unix:" + self.sock] +
            list(getattr(self.a, "sim_args", None) or []),
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.reader = threading.Thread(target=self._read,
                                       args=(self.p.stdout, self.lines, self.cond, self.run),
                                       daemon=True)
        self.reader.start()
        if self.wait_line(r"^bridge: ready") is None:
            raise RuntimeError("the board ended before the bridge was ready")
        self.control = Control(self.sock)
        return self

    @staticmethod
    def _read(stream, lines, cond, run):
        partial = b""
        while True:
            chunk = os.read(stream.fileno(), 65536)
            if not chunk:
                break
            partial += chunk
            *whole, partial = partial.split(b"\n")
            with cond:
                lines += [l.decode(errors="replace").rstrip("\r") for l in whole]
                cond.notify_all()
        with cond:
            run["ended"] = True
            cond.notify_all()

    def wait_line(self, pattern, start=0):
        """The index of the first console line from `start` on that matches; None when the
        board ended first."""
        r = re.compile(pattern)
        with self.cond:
            while True:
                for i in range(start, len(self.lines)):
                    if r.search(self.lines[i]):
                        return i
                if self.run["ended"]:
                    return None
                self.cond.wait(CEILING)

    def stop(self):
        if self.p and self.p.poll() is None:
            self.p.kill()
        if self.p:
            self.p.wait()
            self.reader.join(CEILING)
            self.p.stdout.close()
            self.p.stderr.close()
            if getattr(self, "control", None):
                self.control.s.close()
                self.control = None
        self.p = None


class Control:
    """The control socket: one reply line per line sent."""

    def __init__(self, path):
        self.s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.s.settimeout(CEILING)
        self.s.connect(path)
        self.buffer = b""

    def ask(self, line):
        self.s.sendall(line.encode() + b"\n")
        while b"\n" not in self.buffer:
            chunk = self.s.recv(65536)
            if not chunk:
                raise EOFError("the board closed its control socket")
            self.buffer += chunk
        reply, self.buffer = self.buffer.split(b"\n", 1)
        return reply.decode()


class Entry:
    """One MessageBuffer entry as the bridge sends it or reports it back."""

    def __init__(self, flags, first=0, second=0, data=b"", transferred=0):
        self.flags, self.first, self.second = flags, first, second
        self.data, self.transferred = data, transferred

    type = property(lambda self: self.flags & TYPE_MASK)

    def __repr__(self):
        return "Entry(%#x, %#x, %#x, %r, %d)" % (self.flags, self.first, self.second,
                                                 self.data[:16], self.transferred)


class Bridge:
    """The test bridge's operations; each answers (status, what the operation gives)."""

    def __init__(self, control):
        self.control = control

    def send(self, op, payload=b""):
        """Hands the bridge an operation without waiting for its answer (for a call that is
        never to be answered)."""
        frame = struct.pack("<I", op) + payload
        got = self.control.ask("frame " + frame.hex())
        if got != "ok":
            raise RuntimeError("the frame was refused: " + got)

    def op(self, op, payload=b""):
        self.send(op, payload)
        # A long answer comes in pieces, each behind the op word; bit 31 says more follow.
        answer = b""
        while True:
            got = self.control.ask("recv")
            if not got.startswith("ok "):
                raise RuntimeError("no answer frame: " + got)
            frame = bytes.fromhex(got[3:])
            head = struct.unpack_from("<I", frame)[0]
            if head & 0x7FFFFFFF != op:
                raise RuntimeError("an answer to operation %d for %d" % (head & 0x7FFFFFFF, op))
            answer += frame[4:]
            if not head & MORE_PIECES:
                break
        status = struct.unpack_from("<i", answer)[0]
        return status, answer[4:]

    def procure(self, name, password):
        status, body = self.op(OP_PROCURE, text(name) + text(password or ""))
        return status, word(body)

    def call(self, handle, entries, answered=True):
        payload = self.call_payload(handle, entries)
        if not answered:
            return self.send(OP_CALL, payload)
        return self.answer(self.op(OP_CALL, payload))

    @staticmethod
    def call_payload(handle, entries):
        payload = struct.pack("<II", handle, len(entries))
        for e in entries:
            data = e.data or b""
            payload += struct.pack("<IIII", e.flags, e.first, e.second if not data else len(data),
                                   len(data))
            payload += data + b"\0" * (-len(data) % 4)
        return payload

    @staticmethod
    def answer(reply):
        error, body = reply
        count = word(body)
        out, at = [], 4
        for _ in range(count or 0):
            flags, address, length, transferred, n = struct.unpack_from("<IIIII", body, at)
            at += 20
            out.append(Entry(flags, address, length, body[at:at + n], transferred))
            at += n + (-n % 4)
        return error, out

    def wait(self, handle, ms):
        return self.op(OP_WAIT, struct.pack("<II", handle, ms))[0]

    def close(self, handle):
        return self.op(OP_CLOSE, struct.pack("<I", handle))[0]

    def read(self, address, length):
        status, body = self.op(OP_READ, struct.pack("<II", address, length))
        return body[:length] if status == 0 else None

    def region(self, size):
        status, body = self.op(OP_REGION, struct.pack("<I", size))
        return status, word(body), word(body, 4)

    def register(self, handle, name, password):
        return self.op(OP_REGISTER, struct.pack("<I", handle) + text(name) + text(password or ""))[0]

    def delete(self, name, password):
        return self.op(OP_DELETE, text(name) + text(password or ""))[0]

    def semaphore(self):
        status, body = self.op(OP_SEMAPHORE)
        return status, word(body)

    def release(self, handle):
        return self.op(OP_RELEASE, struct.pack("<I", handle))[0]

    def pair(self):
        """A Connection pair of the bridge: the end it keeps and serves, and the one to hand
        out."""
        status, body = self.op(OP_PAIR)
        return status, word(body), word(body, 4)

    def accept(self, kept, status=0, item=NO_ITEM):
        """The next call on a kept end, answered with the status (and one 4-byte item)."""
        return self.answer(self.op(OP_ACCEPT, struct.pack("<III", kept, status, item)))


class Reply:
    """A request's outcome: the call's Error, the status word and the reply data items."""

    def __init__(self, error, status, items, entries):
        self.error, self.status, self.items, self.entries = error, status, items, entries
        # What the typed requests fill in on success; None when the reply did not carry it.
        self.result = self.value = self.at_default = self.index = self.imported = None

    def word(self, n):
        return word(self.items[n]) if n < len(self.items) else None

    def text(self, n):
        return self.items[n].split(b"\0", 1)[0].decode(errors="replace") if n < len(self.items) else None

    def __repr__(self):
        return "Reply(error=%d, status=%d, items=%r)" % (self.error, self.status, self.items)


def request_entries(code, words=(), data=(), moved=(), handles=(), count=16):
    """The probe servers' request layout: entry 0 {code, number of value words}, the words two
    an entry, the data items, the moved objects and the objects by handle, the last request
    entry flagged; then the status slot and receive-any entries up to `count`, the last flagged
    as the list's end."""
    entries = [Entry(VALUE, code & 0xFFFFFFFF, len(words))]
    words = list(words)
    for i in range(0, len(words), 2):
        pair = words[i:i + 2] + [0]
        entries.append(Entry(VALUE, pair[0] & 0xFFFFFFFF, pair[1] & 0xFFFFFFFF))
    for d in data:
        if d is None:  # a data entry that carries nothing
            entries.append(Entry(DATA, 0, 0))
        else:
            entries.append(Entry(DATA, 0, len(d), d))
    for m in moved:
        entries.append(Entry(MOVED, m, 0))
    for h in handles:
        entries.append(Entry(HANDLE, h, 1))
    entries[-1].flags |= LAST_INPUT
    status_at = len(entries)
    entries.append(Entry(VALUE, 0xEEEEEEEE, 0))
    while len(entries) < count:
        entries.append(Entry(RECEIVE_ANY))
    entries[-1].flags |= LAST
    return entries, status_at


class ServiceClient:
    """A private client connection of a probe server: listener request 0 hands the connection
    out, request -1 sets its buffers up."""

    def __init__(self, bridge, listener, reply_size=4096, request_size=4096):
        self.bridge = bridge
        entries = [Entry(VALUE, 0, 2), Entry(VALUE | LAST_INPUT, 0, 0), Entry(VALUE, 0xEEEEEEEE, 0)]
        entries += [Entry(RECEIVE_ANY) for _ in range(4)]
        entries[-1].flags |= LAST
        error, out = bridge.call(listener, entries)
        self.connect_status = out[2].first if error == 0 else error
        self.handle = next((e.first for e in out[3:] if e.type == MOVED), 0)
        numbers = [word(e.data) for e in out[3:] if e.type == DATA]
        self.number, self.service_id = (numbers + [None, None])[:2]
        # The buffer set-up, as OpenServiceConnection makes it.
        setup = [Entry(VALUE, 0xFFFFFFFF, 0), Entry(VALUE | LAST_INPUT, reply_size, request_size),
                 Entry(VALUE, 0, 0), Entry(VALUE | LAST, 0, 0)]
        error, out = bridge.call(self.handle, setup) if self.handle else (-1, [])
        self.setup_status = out[2].first if error == 0 else error
        self.setup_words = (out[3].first, out[3].second) if error == 0 else (None, None)

    def request(self, code, words=(), data=(), moved=(), handles=(), count=16, answered=True):
        entries, status_at = request_entries(code, words, data, moved, handles, count)
        if not answered:
            return self.bridge.call(self.handle, entries, answered=False)
        error, out = self.bridge.call(self.handle, entries)
        if error != 0:
            return Reply(error, None, [], out)
        items = [e.data for e in out[status_at + 1:] if e.type == DATA]
        return Reply(0, out[status_at].first, items, out)

    def close(self):
        return self.bridge.close(self.handle)


class Health(ServiceClient):
    """The health server's requests."""

    def count(self):
        return self.request(0)

    def log(self, line, program, file, message, task=None):
        return self.request(1, [line], [text(program), text(file), text(message)],
                            handles=[task] if task else ())

    def read(self, index, sizes=(32, 64, 128, 32)):
        r = self.request(2, list(sizes), [struct.pack("<i", index)])
        if r.status == 0 and len(r.items) >= 7:
            r.index = struct.unpack("<i", r.items[0][:4])[0]
            r.program, r.file, r.message, r.task = (
                r.items[i].split(b"\0", 1)[0].decode(errors="replace") for i in (1, 2, 4, 5))
            r.line = word(r.items[3])
            r.time = struct.unpack("<Q", r.items[6][:8])[0]
        return r


class Xswitch(ServiceClient):
    """The xswitch manager's requests."""

    def size(self):
        return self.request(0)

    def map(self, region=None):
        return self.request(1, moved=[region] if region else ())

    def open(self, name, default=0, flags=0):
        r = self.request(2, [default, flags], [text(name)])
        if r.status == 0 and len(r.items) == 3:
            r.index, r.result, r.imported = (word(i) for i in r.items)
        return r

    def owner(self, name, identity=0):
        return self.request(3, [identity], [text(name)])

    def next_name(self, previous=None, length=128, single=0, changed=False):
        if changed:
            return self.request(11, [length], [text(previous)] if previous else ())
        return self.request(10, [length, single], [text(previous)] if previous else ())

    def listing(self, single=0, changed=False):
        names, previous = [], None
        while True:
            r = self.next_name(previous, single=single, changed=changed)
            if r.status != 0:
                return None
            name = r.text(0)
            if not name:
                return names
            names.append(name)
            previous = name
            if len(names) > 20000:
                return None

    def set(self, name, value, flags=0, answered=True):
        return self.request(20, [value, flags], [text(name)], answered=answered)

    def get(self, name):
        r = self.request(21, [], [text(name)] if name is not None else [None])
        if r.status == 0 and len(r.items) == 3:
            r.result, r.value, r.at_default = word(r.items[0]), r.items[1][0], word(r.items[2])
        return r

    def reset(self, name, flags=0):
        return self.request(30, [flags], [text(name)])

    def reset_all(self, flags=0):
        return self.request(31, [flags])


def procure(bridge, name, password, attempts=100000):
    """Procures a name that its server publishes during the boot: asked again while nobody has
    registered it, as the file-system client does."""
    for _ in range(attempts):
        status, handle = bridge.procure(name, password)
        if status != RESOURCE_NOT_AVAILABLE:
            return status, handle
    return status, handle
