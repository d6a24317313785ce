#!/usr/bin/python3
"""A peer with a 300-byte window: connects from ADDRESS (an address of the tap whose own
replies the test drops) to the node's source service on PORT, which sends TOTAL bytes and
closes.  The handshake offers 65535 bytes and then one segment's room, so the first segment
fills it; every later acknowledgement offers 300 bytes only, below a segment and below a quarter
of the largest window seen, where the node may send only what its persist timer allows.  The
peer takes the bytes in order, acknowledges each segment and the FIN, and prints
"received N bytes in S segments, largest after the window closed: L, FIN F".  Bounded: gives
up after LIMIT seconds.  Run inside the test's namespace."""
import queue
import sys
import time

from scapy.all import IP, TCP, AsyncSniffer, Ether, sendp  # noqa: E402
from scapy.config import conf

conf.verb = 0
iface, node, address, node_mac, own_mac, port, total, limit = sys.argv[1:9]
port, total, limit = int(port), int(total), float(limit)
sport, isn, small = 45000, 100000, 300

arrived = queue.Queue()
listening = __import__("threading").Event()
sniffer = AsyncSniffer(iface=iface, filter=f"tcp and src host {node} and src port {port} and dst host {address}",
                       prn=arrived.put, store=False, started_callback=listening.set)
sniffer.start()
if not listening.wait(limit):
    print("the capture did not start", flush=True)
    sys.exit(1)
base = Ether(dst=node_mac, src=own_mac) / IP(src=address, dst=node)
deadline = time.monotonic() + limit


def segment(flags, seq, ack, window, options=()):
    sendp(base / TCP(sport=sport, dport=port, flags=flags, seq=seq, ack=ack, window=window,
                     options=list(options)), iface=iface)


def next_from_node():
    left = deadline - time.monotonic()
    if left <= 0:
        return None
    try:
        return arrived.get(timeout=left)
    except queue.Empty:
        return None


mss = 1460
segment("S", isn, 0, 65535, [("MSS", mss)])
synack = None
while synack is None:
    f = next_from_node()
    if f is None:
        print("no SYN+ACK from the node", flush=True)
        sys.exit(1)
    if int(f[TCP].flags) & 0x12 == 0x12:
        synack = f[TCP]
rcv_nxt = (synack.seq + 1) & 0xFFFFFFFF
segment("A", isn + 1, rcv_nxt, mss)  # room for exactly one segment
received = segments = largest_small = 0
fin = False
while not fin:
    f = next_from_node()
    if f is None:
        break
    t = f[TCP]
    data = bytes(t.payload)
    if t.seq == rcv_nxt and data:
        rcv_nxt = (rcv_nxt + len(data)) & 0xFFFFFFFF
        received += len(data)
        segments += 1
        if segments > 1:
            largest_small = max(largest_small, len(data))
    if int(t.flags) & 0x01 and ((t.seq + len(data)) & 0xFFFFFFFF) == rcv_nxt:
        rcv_nxt = (rcv_nxt + 1) & 0xFFFFFFFF
        fin = True
    segment("A", isn + 1, rcv_nxt, small)
if fin:
    segment("FA", isn + 1, rcv_nxt, small)  # our own FIN: the node's close completes
sniffer.stop()
print(f"received {received} bytes in {segments} segments, largest after the window closed: "
      f"{largest_small}, FIN {1 if fin else 0}", flush=True)
sys.exit(0 if fin else 1)
