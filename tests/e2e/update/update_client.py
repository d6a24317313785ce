"""The supervisor server's requests through the test bridge, for the update tests and
tools/probe-update: one call per request on the published connection, the reply's status word
and data parts read back as the framing lays them out (status, then the parts in order)."""
import os
import shutil
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
sys.path.insert(0, os.path.join(ROOT, "tests", "machine", "probe_bridge"))
import probe_client as pc  # noqa: E402

SUPER_NAME, SUPER_PASSWORD = "sys_super_server_connection2", "chalcedony"
CONFIG_NAME, CONFIG_PASSWORD = "sys_config_server_connection", "malachite"
BLOCK = 3900  # the largest block request 11 takes with its header in the 4000-byte buffer

# The tests' verdicts: each check prints its line; finish() gives the exit status.
failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)
    return ok


def system_ini(*modules):
    """A system.ini naming its core module in [Config] and a section for each module, given as
    (path, name, function) or (path, name, function, startup); the first is the core."""
    text = "[Config]\ncore = %s\n" % modules[0][0]
    for path, name, function, *startup in modules:
        text += "\n[%s]\ntype = app\nname = %s\nfunction = %s\n" % (path, name, function)
        if startup:
            text += "startup = %d\n" % startup[0]
    return text.encode()


def fixture(a, name):
    """The bytes of a module fixture of the supervisor tests (tests/e2e/supervisor)."""
    return open(os.path.join(a.fixtures, f"supervisor_fixture_{name}.elf"), "rb").read()


# The core module every fixture image starts, and the Program the tests run by name.
CORE = ("apps/core.app", "core", "Core")
TOOL = ("apps/tool.app", "tool", "Program")


def fresh_work(path):
    """The run's work directory, emptied: every board of a run lies there (its flash and
    EEPROMs), and the boards of earlier runs would pile up."""
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)


def finish(work=None):
    """The exit status; a run that passed leaves no boards behind in `work` (a failed run's
    stay for a look)."""
    if failures:
        print("FAILED: " + "; ".join(failures))
        return 1
    if work:
        shutil.rmtree(work, ignore_errors=True)
    print("PASS")
    return 0


class Reply:
    def __init__(self, error, status, parts, objects, lengths=()):
        self.error, self.status, self.parts, self.objects = error, status, parts, objects
        # The bytes each part carried (the bridge's frame may hold fewer of a long one).
        self.lengths = list(lengths)

    def word(self, n, signed=False):
        if n >= len(self.parts) or len(self.parts[n]) < 4:
            return None
        return struct.unpack_from("<i" if signed else "<I", self.parts[n])[0]

    def text(self, n):
        if n >= len(self.parts):
            return None
        return self.parts[n].split(b"\0", 1)[0].decode(errors="replace")

    def __repr__(self):
        return "Reply(error=%r, status=%r, parts=%r, objects=%r)" % (
            self.error, self.status, [p[:24] for p in self.parts], self.objects)


class SuperServer:
    """The supervisor server as a module reaches it: one connection, no buffer set-up."""

    def __init__(self, bridge, handle):
        self.bridge, self.handle = bridge, handle

    @classmethod
    def procure(cls, bridge, name=SUPER_NAME, password=SUPER_PASSWORD):
        """The supervisor server, or another of the supervisor's servers by its name (the
        request layout is theirs alike)."""
        status, handle = pc.procure(bridge, name, password)
        return status, cls(bridge, handle) if status == 0 else None

    def request(self, code, words=(), data=(), count=20):
        # A block write keeps its list short: the bridge's frame holds its entries and bytes.
        entries, status_at = pc.request_entries(code, words, data, count=count)
        error, out = self.bridge.call(self.handle, entries)
        if error != 0 or len(out) <= status_at:
            return Reply(error, None, [], [])
        parts, objects, lengths = [], [], []
        for e in out[status_at + 1:]:
            if e.type == pc.DATA:
                parts.append(e.data)
                lengths.append(e.transferred)
            elif e.type in (pc.MOVED, pc.HANDLE):
                objects.append(e.first)
            if e.flags & pc.LAST:
                break
        return Reply(0, out[status_at].first, parts, objects, lengths)

    # The requests, by what they do.
    def find_partition(self, device, kind, length):
        return self.request(0, [device, kind], [struct.pack("<I", length)])

    def read(self, device, index, offset, length):
        return self.request(1, [device, index, offset, length], count=5)

    def write(self, device, index, offset, data, length=None):
        return self.request(2, [device, index, offset, len(data) if length is None else length],
                            [data])

    def update_bytes(self, device, index, offset, old, new):
        return self.request(3, [device, index, offset, len(new)], [old, new])

    def monitor(self, command, size=256):
        return self.request(4, [size], [pc.text(command)])

    def run_program(self, name):
        return self.request(8, [], [pc.text(name)])

    def download_buffer(self, size):
        return self.request(10, [size])

    def write_block(self, offset, data, length=None):
        return self.request(11, [offset, len(data) if length is None else length], [data],
                            count=6)

    def start_update(self, crc):
        return self.request(12, [crc])

    def output(self, size=4000):
        return self.request(13, [size])

    def end_update(self):
        return self.request(14)

    def cookie(self, must_be_zero=0):
        return self.request(15, [must_be_zero])

    def reboot(self, cookie):
        return self.request(16, [cookie])

    def manager_state(self, size=256):
        return self.request(17, [size])

    def domains(self, size=64):
        return self.request(18, [size])

    def statistics(self, domain):
        return self.request(19, [], [pc.text(domain)])

    def image_path(self, instance, name, size=256):
        return self.request(20, [instance & 0xFFFFFFFF, size], [pc.text(name)])
