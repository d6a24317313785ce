"""The debug agent's link over UDP, for agent_link.Link: one datagram a packet, to the board's
port 2220.  The network-boot rows and the network-boot benchmark both talk to the agent
through it."""

import socket


class UdpTransport:
    def __init__(self, sock, address):
        self.sock = sock
        self.address = address
        self.pending = b""

    def send(self, data):
        self.sock.sendto(data, self.address)

    def read(self, ceiling):
        if self.pending:
            data, self.pending = self.pending, b""
            return data
        self.sock.settimeout(ceiling)
        try:
            data, _ = self.sock.recvfrom(4096)
            return data
        except socket.timeout:
            return b""

    def unread(self, data):
        self.pending = data + self.pending
