#!/usr/bin/env python3
"""Writes CHAP-MD5 responses computed by hashlib (RFC 1994: MD5 over the identifier, the
secret and the challenge) as a C++ table, for the link's responder to be checked against."""
import hashlib
import sys

CASES = [
    (0x01, b"secret", bytes(range(16))),
    (0x7F, b"s3cr3t with spaces", bytes((i * 37 + 11) & 0xFF for i in range(48))),
    (0xFF, b"x", b"\x7e\x7d\x11\x13\x00\xff" * 4),
    (0x00, b"a much longer shared secret than most people would choose", b"C" * 1),
]


def c_bytes(data):
    return "{" + ", ".join("0x%02x" % b for b in data) + "}"


def main():
    out = sys.argv[1]
    lines = ["// Written by chap_vectors.py from hashlib's MD5: do not edit."]
    for identifier, secret, challenge in CASES:
        digest = hashlib.md5(bytes([identifier]) + secret + challenge).digest()
        lines.append("{0x%02x, \"%s\", %s, %s}," % (identifier, secret.decode(), c_bytes(challenge), c_bytes(digest)))
    with open(out, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
