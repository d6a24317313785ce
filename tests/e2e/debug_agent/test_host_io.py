"""The host-I/O server over a stand-in target whose memory is a byte array: the calls a task's
host files make, answered as the board's host-file device answers them, and the sandbox held."""

import os
import struct
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import host_io  # noqa: E402

BASE, SIZE = 0x20000, 0x4000


class Memory:
    """A task's memory from BASE, reached as the link reaches it (with the link's block limit)."""

    def __init__(self):
        self.bytes = bytearray(SIZE)
        self.answers = []
        self.blocks = 0

    def _inside(self, address, length):
        return BASE <= address and address + length <= BASE + SIZE

    def string_length(self, task, address):
        if not self._inside(address, 1):
            return None
        at = address - BASE
        end = self.bytes.find(b"\0", at)
        return None if end < 0 else end - at

    def read_block(self, task, address, length):
        assert length <= host_io.BLOCK
        self.blocks += 1
        if not self._inside(address, length):
            return None
        return bytes(self.bytes[address - BASE:address - BASE + length])

    def write_block(self, task, address, data):
        assert len(data) <= host_io.BLOCK
        self.blocks += 1
        if not self._inside(address, len(data)):
            return False
        self.bytes[address - BASE:address - BASE + len(data)] = data
        return True

    def answer(self, task, err, ret):
        self.answers.append((task, err, ret))

    def put(self, offset, data):
        self.bytes[offset:offset + len(data)] = data
        return BASE + offset


TASK = 0x00c04000


class HostIoTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.sandbox = os.path.join(self.dir.name, "sandbox")
        os.mkdir(self.sandbox)
        self.memory = Memory()
        self.server = host_io.HostIoServer(self.memory, self.sandbox, clock=lambda: 1234567.5)

    def tearDown(self):
        self.server.close()
        self.dir.cleanup()

    def call(self, code, *args):
        words = [code] + list(args)
        return self.server.handle_notification(TASK, code >> 16, words)

    def path(self, text, offset=0):
        return self.memory.put(offset, text.encode() + b"\0")

    def test_a_file_written_and_read_back_through_the_calls(self):
        name = self.path("/notes.txt")
        handle, error = self.call(host_io.OPEN_MODE, name, 0x1 | 0x100 | 0x200, 0o644)
        self.assertEqual(error, 0)
        self.assertGreaterEqual(handle, 3)
        data = bytes(range(256)) * 4 + b"tail"
        buffer = self.memory.put(0x100, data)
        self.assertEqual(self.call(host_io.WRITE, handle, buffer, len(data)), (len(data), 0))
        self.assertEqual(self.call(host_io.CLOSE, handle), (0, 0))
        with open(os.path.join(self.sandbox, "notes.txt"), "rb") as f:
            self.assertEqual(f.read(), data)

        handle, _ = self.call(host_io.OPEN, name, 0)
        self.assertEqual(self.call(host_io.SEEK, handle, 0, 2), (len(data), 0))
        self.assertEqual(self.call(host_io.SEEK, handle, 0xFFFFFFFC, 2), (len(data) - 4, 0))
        self.assertEqual(self.call(host_io.SEEK, handle, 0, 0), (0, 0))
        into = BASE + 0x1000
        self.assertEqual(self.call(host_io.READ, handle, into, 0x2000), (len(data), 0))
        self.assertEqual(bytes(self.memory.bytes[0x1000:0x1000 + len(data)]), data)
        self.assertEqual(self.call(host_io.READ, handle, into, 16), (0, 0), "end of file")
        self.assertEqual(self.memory.answers[-1], (TASK, 0, 0))
        self.assertGreater(self.memory.blocks, len(data) // host_io.BLOCK,
                           "buffers move in blocks the link can carry")

    def test_stat_fills_the_104_byte_record(self):
        with open(os.path.join(self.sandbox, "f"), "wb") as f:
            f.write(b"x" * 300)
        record = BASE + 0x800
        self.memory.put(0x800, b"\xee" * 110)
        self.assertEqual(self.call(host_io.STAT, self.path("f"), record), (0, 0))
        fields = struct.unpack("<26I", bytes(self.memory.bytes[0x800:0x800 + 104]))
        self.assertEqual(fields[2] & 0xF000, 0x8000, "the third word is the mode")
        self.assertEqual(fields[8], 300, "size, low word")
        self.assertEqual(fields[9], 0)
        self.assertEqual(bytes(self.memory.bytes[0x800 + 104:0x800 + 110]), b"\xee" * 6,
                         "nothing past the record")
        self.call(host_io.STAT, self.path("."), record)
        fields = struct.unpack("<26I", bytes(self.memory.bytes[0x800:0x800 + 104]))
        self.assertEqual(fields[2] & 0xF000, 0x4000)

    def test_failures_answer_with_our_errno_numbers(self):
        os.mkdir(os.path.join(self.sandbox, "d"))
        with open(os.path.join(self.sandbox, "d", "x"), "w"):
            pass
        handle, _ = self.call(host_io.OPEN, self.path("d/x"), 0)
        cases = [
            ("a missing file", host_io.OPEN, lambda: (self.path("missing"), 0), 2),
            ("an existing file with create and exclusive", host_io.OPEN,
             lambda: (self.path("d/x"), 0x1 | 0x100 | 0x400), 17),
            ("a handle never given", host_io.READ, lambda: (77, BASE, 4), 9),
            ("a negative length", host_io.READ, lambda: (handle, BASE, 0x80000000), 22),
            ("a buffer that nothing backs", host_io.STAT, lambda: (self.path("d"), 0x10), 14),
            ("a path that nothing backs", host_io.OPEN, lambda: (0x10, 0), 14),
            ("a file renamed onto a non-empty directory: our number for it", host_io.RENAME,
             lambda: (self.path("d/x"), self.path("d", 0x40)), 158),
            ("a directory unlinked", host_io.UNLINK, lambda: (self.path("d"),), 21),
            ("a code it does not serve", 0x40033, lambda: (0, 0, 0), 89),
        ]
        for what, code, args, expected in cases:
            value, error = self.call(code, *args())
            self.assertEqual((value, error), (-1, expected), what)
            self.assertEqual(self.memory.answers[-1], (TASK, 1, expected), what)

    def test_nothing_outside_the_sandbox_is_reached(self):
        outside = os.path.join(self.dir.name, "secret")
        with open(outside, "w") as f:
            f.write("no")
        os.symlink(outside, os.path.join(self.sandbox, "link"))
        os.mkfifo(os.path.join(self.sandbox, "fifo"))
        cases = [("../secret", 0), ("/../secret", 0), ("a/../../secret", 0), ("link", 0),
                 ("link", 0x1 | 0x100 | 0x200), ("fifo", 0)]
        for path, flags in cases:
            self.assertEqual(self.call(host_io.OPEN, self.path(path), flags), (-1, 13), path)
        with open(outside) as f:
            self.assertEqual(f.read(), "no")
        # Absolute paths start at the sandbox's top.
        with open(os.path.join(self.sandbox, "top"), "w"):
            pass
        handle, error = self.call(host_io.OPEN, self.path("//top"), 0)
        self.assertEqual(error, 0)

    def test_names_unlink_rename_and_the_standard_streams(self):
        self.assertEqual(self.call(host_io.CREATE, self.path("a"), 0o600)[1], 0)
        self.assertEqual(self.call(host_io.RENAME, self.path("a"), self.path("b", 0x40)), (0, 0))
        self.assertTrue(os.path.exists(os.path.join(self.sandbox, "b")))
        self.assertEqual(self.call(host_io.UNLINK, self.path("b")), (0, 0))
        self.assertFalse(os.path.exists(os.path.join(self.sandbox, "b")))
        buffer = self.memory.put(0x200, b"hello")
        self.assertEqual(self.call(host_io.WRITE, 1, buffer, 5), (5, 0))
        self.assertEqual(self.call(host_io.CLOSE, 2), (0, 0))

    def test_the_host_clock_answers_seconds(self):
        self.assertEqual(self.call(host_io.HOST_CLOCK), (1234567, 0))
        self.assertEqual(self.memory.answers[-1], (TASK, 0, 1234567))

    def test_only_the_calls_argument_count_is_read(self):
        # A close announces two words: stray words after them are not its arguments.
        handle, _ = self.call(host_io.CREATE, self.path("c"), 0o600)
        self.assertEqual(self.server.handle_notification(TASK, 2, [host_io.CLOSE, handle, 99, 98]),
                         (0, 0))


if __name__ == "__main__":
    unittest.main()
