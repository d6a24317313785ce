"""The host debugger's link over a stand-in line that hands over whatever the agent has sent in
one read, as a busy host reads a pty: nothing the agent sent is dropped on the host's side."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from agent_link import Link, PROCESS_EVENT, encode_fields, packet  # noqa: E402


class Line:
    """Answers each request with the bytes queued for it, all in one read."""

    def __init__(self, answers):
        self.answers = list(answers)
        self.sent = []
        self.ready = b""

    def send(self, data):
        self.sent.append(bytes(data))
        if data[0] == 0 and data[1] and self.answers:  # a request, not an acknowledgement
            self.ready += self.answers.pop(0)

    def read(self, ceiling):
        data, self.ready = self.ready, b""
        return data

    def unread(self, data):
        self.ready = data + self.ready


def notification(sequence, task):
    payload = bytes([0x80]) + encode_fields(PROCESS_EVENT[2:], [task, 1, 2, 0xFFFFFFFF, 0, []])
    return packet(1, sequence, payload)


class SameReadTest(unittest.TestCase):
    def test_packets_behind_a_reply_in_one_read_are_kept(self):
        # Behind the reply: a notification, then another (two tasks reported at "in").
        cases = [
            ("one behind", [notification(0, 0x100)], [0x100]),
            ("two behind", [notification(0, 0x100), notification(1, 0x200)], [0x100, 0x200]),
        ]
        for name, behind, tasks in cases:
            with self.subTest(name):
                line = Line([packet(0, 0, b"\x00\x2a") + b"".join(behind)])
                link = Link(line, crc=False, ceiling=1)
                self.assertEqual(link.exchange(b"\x2f\x00", sequence=0), b"\x00\x2a")
                self.assertEqual([n.task for n in link.notifications], tasks)
                acks = [p for p in line.sent if p[0] == 1]
                self.assertEqual([p[2] for p in acks], list(range(len(tasks))))


if __name__ == "__main__":
    unittest.main()
