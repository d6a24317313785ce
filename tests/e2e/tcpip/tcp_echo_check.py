#!/usr/bin/env python3
"""Sends BYTES random bytes to a TCP echo service while reading what comes back, then half-closes
and reads to the end: prints "echo ok N" when the same N bytes came back in order, else
"echo mismatch SENT GOT".  Every socket operation is bounded by a time-out of its own.

usage: tcp_echo_check.py HOST PORT BYTES"""
import hashlib
import os
import selectors
import socket
import sys


def main(host, port, total):
    data = os.urandom(total)
    s = socket.create_connection((host, port), timeout=60)
    s.setblocking(False)
    sel = selectors.DefaultSelector()
    sel.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE)
    sent, got, closed = 0, hashlib.sha256(), False
    received = 0
    while True:
        events = sel.select(timeout=60)
        if not events:
            break
        for _, mask in events:
            if mask & selectors.EVENT_WRITE and sent < total:
                sent += s.send(data[sent:sent + 65536])
                if sent == total:
                    s.shutdown(socket.SHUT_WR)
                    sel.modify(s, selectors.EVENT_READ)
            if mask & selectors.EVENT_READ:
                chunk = s.recv(65536)
                if not chunk:
                    closed = True
                    break
                got.update(chunk)
                received += len(chunk)
        if closed:
            break
    same = closed and received == total and got.digest() == hashlib.sha256(data).digest()
    print(f"echo ok {total}" if same else f"echo mismatch {sent} {received}")


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]), int(sys.argv[3]))
