#!/usr/bin/python3
"""Bad segments into a live TCP connection: watches the tap until the node has acknowledged the
first HALF bytes of Linux's connection to PORT, then sends, with that connection's addresses,
ports and the sequence and acknowledgement numbers it is at, segments the node must not take.
MODE "bad" (the default): option lengths that do not fit their kind or the header, header
lengths below 20 or beyond the segment, SYN with FIN, a wrong checksum on a bare ACK and on
data.  MODE "hostile": a reset inside the window but not at its left edge and a SYN inside the
window (each to be answered with a challenge ACK, the connection kept), a "land" SYN from the
node's own address and port to that port, and five stray first fragments that would hold every
reassembly record.  Prints what it sent, one line per frame, then "injected N".  Bounded: gives
up (exit 1) when the connection does not reach that point within LIMIT seconds.  Run inside the
test's namespace, started before the connection opens (it learns Linux's initial sequence)."""
import os
import sys
import threading
import time

from scapy.all import IP, TCP, UDP, AsyncSniffer, Ether, Raw, sendp  # noqa: E402
from scapy.config import conf

conf.verb = 0
iface, node, peer, node_mac, peer_mac, port, half, limit = sys.argv[1:9]
mode = sys.argv[9] if len(sys.argv) > 9 else "bad"
port, half, limit = int(port), int(half), float(limit)

state = {"isn": None, "sport": None, "node_seq": None, "node_ack": None, "window": None}
reached = threading.Event()


def watch(f):
    if IP not in f or TCP not in f:
        return
    ip, t = f[IP], f[TCP]
    flags = int(t.flags)
    if ip.src == peer and ip.dst == node and t.dport == port:
        if flags & 0x12 == 0x02:  # Linux's SYN: the start of its sequence space
            state["isn"], state["sport"] = t.seq, t.sport
        elif t.sport == state["sport"]:
            state["window"] = t.window
    elif ip.src == node and ip.dst == peer and t.sport == port:
        if flags & 0x12 == 0x12 and state["isn"] is None:  # our answer names Linux's start too
            state["isn"], state["sport"] = (t.ack - 1) & 0xFFFFFFFF, t.dport
        if t.dport != state["sport"]:
            return
        if flags & 0x10:
            state["node_seq"], state["node_ack"] = t.seq, t.ack
        if state["isn"] is not None and state["node_ack"] == (state["isn"] + 1 + half) & 0xFFFFFFFF:
            reached.set()


# Only what the watch needs: the node's segments, Linux's SYN and its bare ACKs (which carry its
# window).  Linux's data would fill the capture socket during a burst, and the ACK that ends the
# burst would be lost with it.
wanted = (f"tcp and ((src host {node} and src port {port}) or (dst host {node} and dst port {port}"
          f" and (tcp[tcpflags] & tcp-syn != 0 or less 128)))")
listening = threading.Event()
sniffer = AsyncSniffer(iface=iface, filter=wanted, prn=watch, store=False,
                       started_callback=listening.set)
sniffer.start()
# The caller opens the connection only once the capture socket is open.
if not listening.wait(limit):
    print("the capture did not start", flush=True)
    sys.exit(1)
print("sniffing", flush=True)
# The capture may lose segments of a burst, the node's last ACK among them: while the point is
# not reached, a segment from before the window (dropped by the node, and answered with an ACK
# of where the connection stands) asks the node again.
deadline = time.monotonic() + limit
while not reached.is_set() and time.monotonic() < deadline:
    if state["isn"] is not None and state["node_seq"] is not None:
        sendp(Ether(dst=node_mac, src=peer_mac) / IP(src=peer, dst=node)
              / TCP(sport=state["sport"], dport=port, flags="A", seq=(state["isn"] + 1) & 0xFFFFFFFF,
                    ack=state["node_seq"], window=state["window"] or 0), iface=iface)
    reached.wait(0.3)
if not reached.is_set() or state["window"] is None:
    print(f"the connection did not reach {half} bytes acknowledged: {state}", flush=True)
    sniffer.stop()
    sys.exit(1)
sniffer.stop()

seq, ack, win, sport = state["node_ack"], state["node_seq"], state["window"], state["sport"]
base = Ether(dst=node_mac, src=peer_mac) / IP(src=peer, dst=node)


def with_options(raw):
    """A bare ACK in sequence whose option bytes are `raw` (a multiple of four)."""
    return base / TCP(sport=sport, dport=port, flags="A", seq=seq, ack=ack, window=win,
                      dataofs=5 + len(raw) // 4) / Raw(raw)


def bad_sum(frame):
    """The frame with a TCP checksum one off the right one (never an equivalent of it)."""
    right = Ether(bytes(frame))[TCP].chksum
    frame[TCP].chksum = right % 0xFFFF + 1
    return frame


# Hostile frames: in the window (the node's receive buffer is far wider than these offsets)
# but not where the stream stands, and from the node's own address.
hostile = [
    ("reset in the window, 100 bytes past its left edge",
     base / TCP(sport=sport, dport=port, flags="R", seq=(seq + 100) & 0xFFFFFFFF, window=0)),
    ("SYN in the window", base / TCP(sport=sport, dport=port, flags="S", seq=(seq + 200) & 0xFFFFFFFF,
                                     window=win)),
    ("land SYN from the node's own address and port",
     Ether(dst=node_mac, src=peer_mac) / IP(src=node, dst=node)
     / TCP(sport=port, dport=port, flags="S", seq=0x1234567, window=8192)),
] + [
    # A UDP datagram of 1008 bytes of which only the first 72 come: its record waits in vain.
    (f"stray first fragment {i + 1}",
     Ether(dst=node_mac, src=peer_mac) / IP(src=peer, dst=node, id=0x7100 + i, flags="MF", frag=0, proto=17)
     / UDP(sport=40000 + i, dport=7, len=1008, chksum=0) / Raw(bytes(64)))
    for i in range(5)
]

segments = hostile if mode == "hostile" else [
    ("option length 0", with_options(b"\x02\x00\x00\x00")),
    ("option running past the header", with_options(b"\x1e\x28\x00\x00")),
    ("MSS of length 6", with_options(b"\x02\x06\x05\xb4\x00\x00\x00\x00")),
    ("window scale of length 4", with_options(b"\x03\x04\x07\x00")),
    ("SACK-permitted of length 3", with_options(b"\x04\x03\x00\x00")),
    ("timestamp of length 8", with_options(b"\x08\x08" + bytes(6))),
    ("SACK of length 12", with_options(b"\x05\x0c" + bytes(10))),
    ("header length 16", base / TCP(sport=sport, dport=port, flags="A", seq=seq, ack=ack, window=win, dataofs=4)),
    ("header length 60 in a 20-byte segment",
     base / TCP(sport=sport, dport=port, flags="A", seq=seq, ack=ack, window=win, dataofs=15)),
    ("SYN with FIN", base / TCP(sport=sport, dport=port, flags="SF", seq=seq, window=win)),
    ("SYN with FIN and ACK", base / TCP(sport=sport, dport=port, flags="SFA", seq=seq, ack=ack, window=win)),
    ("bare ACK with a wrong checksum",
     bad_sum(base / TCP(sport=sport, dport=port, flags="A", seq=seq, ack=ack, window=win))),
    # Bytes the node would take for the stream's next ones: taken, they would change its digest.
    ("data with a wrong checksum",
     bad_sum(base / TCP(sport=sport, dport=port, flags="PA", seq=seq, ack=ack, window=win)
             / Raw(os.urandom(1000)))),
]
for what, frame in segments:
    sendp(frame, iface=iface)
    print(f"sent: {what}", flush=True)
    time.sleep(0.02)
print(f"injected {len(segments)}", flush=True)
