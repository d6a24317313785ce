#!/usr/bin/env python3
"""boot_until.py's --text search: a server's long warning reaches the console in pieces (a
write of at most 128 bytes per console call, cut again where a page ends or a reschedule is
due), and the text another task writes meanwhile falls between them."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "kstart_common"))
from boot_until import text_end  # noqa: E402

WARNING = (b"QRVNET: Warning in Function InitializeClientManager: Multiple stacks detected "
           b"with the same TCPIPServerConnection: Either the stack was reloaded or multiple "
           b"stacks were incorrectly started. If multiple stacks are desired, refer to "
           b"documentation regarding configuration directive MULTIPLE_TCPIP_STACKS, which adds "
           b"support for multiple stacks provided that unique names are assigned for each stack.")
OTHER = b"tcpip second stack: PASS\r\n"
BOOT = b"Starting ip4server2 ............................. OK\r\n"


def cut(text, *at, between=OTHER):
    """text with between put in at each offset."""
    out, last = b"", 0
    for a in at:
        out += text[last:a] + between
        last = a
    return out + text[last:]


class TextEnd(unittest.TestCase):
    def test_found(self):
        cases = [
            ("whole", BOOT + WARNING + b"\r\n"),
            ("cut by another task's line", BOOT + cut(WARNING, 128) + b"\r\n"),
            ("cut at every piece", cut(WARNING, 128, 256, 384) + b"\r\n"),
            ("cut at a page end too", cut(WARNING, 5, 128, 133, 256)),
            ("cut by an unended piece", cut(WARNING, 200, between=b"Module x used 3")),
        ]
        for name, out in cases:
            with self.subTest(name):
                end = text_end(WARNING, out)
                self.assertIsNotNone(end)
                self.assertTrue(out[:end].endswith(b"each stack."))

    def test_not_found(self):
        cases = [
            ("absent", BOOT + OTHER),
            ("not yet whole", BOOT + WARNING[:300]),
            ("a piece lost", WARNING[:128] + OTHER + WARNING[256:]),
            ("pieces out of order", WARNING[128:] + OTHER + WARNING[:128]),
            ("scattered letters", b"".join(bytes([c]) + b"|" for c in WARNING)),
        ]
        for name, out in cases:
            with self.subTest(name):
                self.assertIsNone(text_end(WARNING, out))


if __name__ == "__main__":
    unittest.main()
