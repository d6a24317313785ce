"""The board's network peer for the network-boot rows, run inside the test's namespace (Linux
at 192.0.2.1/24 on tap0, the board behind it): a RARP responder answering as rarpd would,
echo and ARP checks, discovery, address learning from the agent's port and the agent's link
over UDP.  Each check prints "ok: ..." or "FAIL: ..."; the exit status counts the failures.

Waits are for a state (a frame, a console line, a reply); their ceilings only end a test gone
wrong.  A check that something does not come waits for a later frame of the board instead,
so that the board has had the chance.  The peer listens on tap0 before the board starts: with
NETBOOT_READY set it opens its packet socket, then creates that file, and netboot_e2e.sh boots
the board only once the file is there, so that every frame of the board (the first of its
fifteen RARP requests too) waits in the socket however late this process gets to it.
Usage: netboot_peer.py CASE CONSOLE_FILE [MODULE [LINK_PASSWORD_FILE]]
"""

import os
import re
import select
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "debug_agent"))

from udp_transport import UdpTransport  # noqa: E402

from scapy.all import (ARP, ICMP, IP, UDP, Ether, Raw, conf,  # noqa: E402
                       get_if_hwaddr, sendp)

conf.verb = 0
IFACE = "tap0"
LINUX = "192.0.2.1"
BOARD = "192.0.2.2"
CEILING = 60
PASSWORD_FILE = None
failures = 0


def check(what, good):
    global failures
    print(("ok: " if good else "FAIL: ") + what, flush=True)
    if not good:
        failures += 1


def console_match(path, pattern):
    try:
        with open(path, "rb") as f:
            return re.search(pattern.encode(), f.read())
    except OSError:
        return None


def console_has(path, pattern):
    return console_match(path, pattern) is not None


def wait_console(path, pattern, ceiling=CEILING):
    end = time.monotonic() + ceiling
    while time.monotonic() < end:
        if console_has(path, pattern):
            return True
        time.sleep(0.1)
    return False


ETH_P_ALL = 3
PACKET_OUTGOING = 4


class Wire:
    """The frames that reach Linux on tap0 from the moment this is made: the packet socket is
    bound before the constructor returns, so a frame the board sends after it is kept until
    it is read, however busy the host.  Linux's own frames (ours) are left out."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
        try:
            self.sock.setsockopt(socket.SOL_SOCKET, 33, 8 << 20)  # SO_RCVBUFFORCE, as root
        except OSError:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
        self.sock.bind((IFACE, ETH_P_ALL))

    def next(self, keep, ceiling=CEILING):
        """The next frame that keep() accepts (those before it are read and dropped), or None
        once the ceiling has passed."""
        end = time.monotonic() + ceiling
        while True:
            left = end - time.monotonic()
            if left <= 0 or not select.select([self.sock], [], [], left)[0]:
                return None
            data, address = self.sock.recvfrom(65535)
            if address[2] == PACKET_OUTGOING:
                continue
            frame = Ether(data)
            if keep(frame):
                return frame

    def drain(self, keep=lambda frame: False):
        """Reads what has come so far (what is read next came after this) and gives the
        frames among it that keep() accepts."""
        kept = []
        while select.select([self.sock], [], [], 0)[0]:
            data, address = self.sock.recvfrom(65535)
            if address[2] != PACKET_OUTGOING and keep(Ether(data)):
                kept.append(Ether(data))
        return kept

    def close(self):
        self.sock.close()


# tap0's frames since before the board started (made by main when this namespace has tap0).
WIRE = None


class Collector:
    """The frames matching a filter from now on."""

    def __init__(self, keep):
        self.keep = keep
        self.got = []
        self.wire = Wire()

    def wait(self, done, ceiling=CEILING):
        """The frames once done(frames) holds (or the ceiling passed); the capture stops."""
        end = time.monotonic() + ceiling
        while not done(self.got):
            left = end - time.monotonic()
            frame = self.wire.next(self.keep, left) if left > 0 else None
            if frame is None:
                break
            self.got.append(frame)
        self.wire.close()
        return list(self.got)


def is_rarp_request(p):
    return p.haslayer(Ether) and p[Ether].type == 0x8035 and bytes(p[Ether].payload)[6:8] == b"\x00\x03"


def next_rarp_request(ceiling=CEILING):
    """The board's next RARP request on the wire, the first of them included when nothing
    has read it yet: the wire was listened to before the board started."""
    return WIRE.next(is_rarp_request, ceiling)


def rarp_reply(board_mac, address):
    mine = get_if_hwaddr(IFACE)
    return Ether(dst=board_mac, src=mine, type=0x8035) / ARP(
        op=4, hwsrc=mine, psrc=LINUX, hwdst=board_mac, pdst=address)


def learn_by_rarp(console):
    request = next_rarp_request()
    check("the board asks for its address by RARP", request is not None)
    if request is None:
        return None
    board_mac = request[Ether].src
    announcements = Collector(lambda p: p.haslayer(ARP) and p[ARP].op == 1
                              and p[ARP].psrc == BOARD and p[ARP].pdst == BOARD)
    sendp(rarp_reply(board_mac, BOARD), iface=IFACE)
    check("the RARP reply gives the IP Address line",
          wait_console(console, r"IP Address\.+192\.0\.2\.2\r?\n"))
    check("the learnt address is announced by ARP", announcements.wait(lambda got: got))
    return board_mac


def run(argv, ceiling=30):
    return subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=ceiling)


def echo_reply_to(request, board_mac):
    """The board's echo reply to a hand-made request, or None once a later ARP reply of the
    board shows that it handled the request and sent nothing."""
    sniffer = Collector(lambda p: p.haslayer(Ether) and p[Ether].src == board_mac
                        and (p.haslayer(ICMP) or p.haslayer(ARP)))
    sendp(request, iface=IFACE)
    # A request for the board's address after it: its answer comes after any echo reply.
    mine = get_if_hwaddr(IFACE)
    sendp(Ether(dst="ff:ff:ff:ff:ff:ff", src=mine) / ARP(op=1, hwsrc=mine, psrc=LINUX, pdst=BOARD),
          iface=IFACE)
    got = sniffer.wait(lambda got: any(p.haslayer(ARP) for p in got))
    replies = [p for p in got if p.haslayer(ICMP) and p[ICMP].type == 0]
    return replies[0] if replies else None


def discovery(payload, port=40000):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((LINUX, port))
    s.settimeout(CEILING)
    s.sendto(payload, (BOARD, 2224))
    try:
        data, source = s.recvfrom(2048)
        return data, source
    except socket.timeout:
        return None, None
    finally:
        s.close()


def discovery_unanswered(payload, board_mac, port=40006):
    """True when a discovery datagram gets no reply: after it, an ARP request for the board's
    address is answered, and by then a reply to the datagram would have come (the board
    handles its frames in order)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((LINUX, port))
    marker = Collector(lambda p: p.haslayer(ARP) and p[ARP].op == 2 and p[Ether].src == board_mac)
    s.sendto(payload, (BOARD, 2224))
    mine = get_if_hwaddr(IFACE)
    sendp(Ether(dst="ff:ff:ff:ff:ff:ff", src=mine) / ARP(op=1, hwsrc=mine, psrc=LINUX, pdst=BOARD),
          iface=IFACE)
    answered = marker.wait(lambda got: got)
    try:
        return bool(answered) and not select.select([s], [], [], 0)[0]
    finally:
        s.close()


def case_rarp(console):
    board_mac = learn_by_rarp(console)
    if board_mac is None:
        return
    r = run(["ping", "-c", "3", "-W", str(CEILING), BOARD], ceiling=4 * CEILING)
    check("ping -c 3 is answered", b" 3 received" in r.stdout)
    if b" 3 received" not in r.stdout:
        print(r.stdout.decode(errors="replace"))
    r = run(["arping", "-c", "3", "-w", str(CEILING), "-I", IFACE, BOARD], ceiling=2 * CEILING)
    check("arping -c 3 is answered", b"Received 3 response" in r.stdout or b"3 packets received" in r.stdout
          or r.stdout.count(b"reply from") + r.stdout.count(b"bytes from") >= 3)
    mine = get_if_hwaddr(IFACE)
    other = Ether(dst=board_mac, src=mine) / IP(src=LINUX, dst="192.0.2.9") / ICMP(id=7, seq=1)
    check("an echo for another address gets no reply", echo_reply_to(other, board_mac) is None)
    options = Ether(dst=board_mac, src=mine) / IP(src=LINUX, dst=BOARD, options=b"\x07\x07\x04" + bytes(5)) / ICMP(id=7, seq=2)
    check("an echo with IP options (record route) gets no reply",
          echo_reply_to(options, board_mac) is None)
    r = run(["ping", "-c", "1", "-R", "-W", "3", BOARD])
    check("ping -R (record route) gets no reply", b" 1 received" not in r.stdout)
    plain = Ether(dst=board_mac, src=mine) / IP(src=LINUX, dst=BOARD) / ICMP(id=7, seq=3) / Raw(b"x" * 33)
    reply = echo_reply_to(plain, board_mac)
    check("a hand-made echo of odd length is answered with its data", reply is not None
          and bytes(reply[ICMP].payload)[:33] == b"x" * 33)
    data, source = discovery(b"VirU PING Service")
    check("discovery gets exactly the 20 bytes from port 2224",
          data == b"VirU ECHO VANTORIUS\x00" and source == (BOARD, 2224))
    data, _ = discovery(b"VirU PING Service, and then some")
    check("a longer discovery payload gets the reply", data == b"VirU ECHO VANTORIUS\x00")
    check("another prefix gets nothing", discovery_unanswered(b"VirU PONG Service", board_mac))


def case_rarp_limit(console):
    """Nothing answers the board's requests: fifteen come, a second of the board's ticks
    apart, and no sixteenth.  The board's clock says when one would have come: the test
    kernel's watch (rarp_fixture.cpp) says on the console when two seconds of its ticks have
    passed since the fifteenth, and every frame the board sent before that is in our socket
    by then, however loaded the host."""
    requests = 0
    while requests < 15 and next_rarp_request() is not None:
        requests += 1
    check("fifteen RARP requests (%d)" % requests, requests == 15)
    spacing = r"rarp watch: the fifteenth request (\d+) ticks after the first, (\d+) ticks a second"
    past = r"rarp watch: two seconds of ticks past the fifteenth request"
    passed = wait_console(console, past)
    check("the board's clock passes two seconds after the fifteenth request", passed)
    if passed:
        check("and no sixteenth request came before it", WIRE.drain(is_rarp_request) == [])
    found = console_match(console, spacing)
    check("the requests come a second of the board's ticks apart (%s)"
          % (found.group(0).decode() if found else "no watch line"),
          found is not None and abs(int(found.group(1)) - 14 * int(found.group(2))) <= 1)
    check("no address was learnt", not console_has(console, r"IP Address\.+[0-9]"))


def agent_datagram(mac, destination, payload=b"\x00\x00\x00\x00\x00"):
    mine = get_if_hwaddr(IFACE)
    return Ether(dst=mac, src=mine) / IP(src=LINUX, dst=destination) / UDP(sport=40001, dport=2220) / Raw(payload)


def case_learning(console):
    request = next_rarp_request()
    check("the board asks by RARP", request is not None)
    if request is None:
        return
    board_mac = request[Ether].src
    # The five go out together, each with a destination of its own (the line a wrongly learnt
    # address printed would say which one it came from), and two RARP requests after them show
    # that the board has taken them and is still asking.  That costs three of the board's
    # fifteen requests, so a peer slowed by a loaded host still has a dozen seconds in hand.
    wrong = [("ff:ff:ff:ff:ff:ff", BOARD, "a broadcast MAC"),
             (board_mac, "255.255.255.255", "the broadcast address"),
             (board_mac, "0.0.0.0", "address 0"),
             (board_mac, "224.0.0.1", "a multicast address"),
             ("02:11:22:33:44:55", "192.0.2.77", "another station's MAC")]
    WIRE.drain()
    for mac, destination, _ in wrong:
        sendp(agent_datagram(mac, destination), iface=IFACE)
    asked = [next_rarp_request() for _ in range(2)]
    check("the board still asks by RARP after them", None not in asked)
    for _, destination, what in wrong:
        check("2220 with %s leaves the address unset" % what,
              not console_has(console, r"IP Address\.+" + re.escape(destination) + r"\r?\n"))
    check("no address was learnt from them", not console_has(console, r"IP Address\.+[0-9]"))
    sendp(agent_datagram(board_mac, BOARD), iface=IFACE)
    check("a datagram to our MAC and a unicast address sets it",
          wait_console(console, r"IP Address\.+192\.0\.2\.2\r?\n"))


def board_neighbour():
    """The board's MAC, from its first RARP request (on the wire since before the board
    started, so there even when the board's clock ran its requests out before this peer got
    to them), set as the board's neighbour entry: the board answers no ARP before it has an
    address."""
    request = next_rarp_request()
    check("the board asks by RARP", request is not None)
    if request is None:
        return None
    board_mac = request[Ether].src
    run(["ip", "neigh", "replace", BOARD, "lladdr", board_mac, "dev", IFACE, "nud", "permanent"])
    return board_mac


def host_link(address, port, ceiling=30):
    """A host's link to the agent from address:port (an address of tap0)."""
    import agent_link
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((address, port))
    return agent_link.Link(agent_link_transport(s), ceiling=ceiling)


def agent_session(console):
    """The agent's link over UDP from 192.0.2.1:40002, the board's address learnt from it."""
    if board_neighbour() is None:
        return None
    link = host_link(LINUX, 40002)
    reply = link.connect()
    check("the agent answers the reset and \"in\" over UDP", reply.status == 0)
    check("the first agent datagram sets the address",
          wait_console(console, r"IP Address\.+192\.0\.2\.2\r?\n"))
    return link


def unlocked_session(console):
    """The session with the board's link password given: loads are not of the restricted set."""
    link = agent_session(console)
    if link is None:
        return None
    with open(PASSWORD_FILE, "rb") as f:
        password = f.read()
    check("the link password unlocks the agent", link.unlock(password, 0).status == 0)
    # The Dynamic Loader takes requests once the boot is through.
    check("the board boots", wait_console(console, r"Boot Initialization\.+Completed"))
    return link


def agent_link_transport(s):
    return UdpTransport(s, (BOARD, 2220))


def case_agent_udp(console):
    link = agent_session(console)
    if link is None:
        return
    r = link.call("tv", 0)
    check("\"tv\" is answered over UDP", r.status == 0)


SECOND_HOST = "192.0.2.5"


def unanswered(link, payload, sequence):
    """True when the board sends no reply to one request of link's in a few seconds (the
    request is not sent again).  Only the passing side of the check waits out its time."""
    import agent_link
    ceiling, link.ceiling = link.ceiling, 3
    try:
        link.exchange(payload, sequence=sequence, resend_after=link.ceiling * 2)
        return False
    except agent_link.LinkError:
        return True
    finally:
        link.ceiling = ceiling


def case_agent_hosts(console):
    """The agent's session locks to the host whose "in" opened it: a second host is answered
    before it, ignored while the session is held (its reset, sequence 0, too) and heard again
    once the holder has quit."""
    import agent_link
    if board_neighbour() is None:
        return
    run(["ip", "addr", "add", SECOND_HOST + "/24", "dev", IFACE])
    second = host_link(SECOND_HOST, 40005)
    check("a second host is answered before any \"in\"", second.call("tv", 0).status == 0)
    first = host_link(LINUX, 40002)
    check("the first host's \"in\" opens the session", first.connect().status == 0)
    check("the second host's reset (sequence 0) is ignored while the session is held",
          unanswered(second, agent_link.RESET_PACKET[5:], 0))
    tv = bytes([agent_link.ROWS["tv"]]) + agent_link.encode_value("I", 0)
    check("so is its next request", unanswered(second, tv, 1))
    check("the holder is still answered", first.call("tv", 0).status == 0)
    first.call("qu", 0)
    check("after \"qu\" the second host's \"in\" is answered", second.connect().status == 0)


def case_agent_idle(console):
    """A held session that falls silent is dropped: a second host's "in", refused while the
    first host holds the session, is answered once the board's idle limit has passed (the
    board runs on its virtual clock here, so the limit passes while it waits)."""
    if board_neighbour() is None:
        return
    run(["ip", "addr", "add", SECOND_HOST + "/24", "dev", IFACE])
    first = host_link(LINUX, 40002)
    check("the first host's \"in\" opens the session", first.connect().status == 0)
    second = host_link(SECOND_HOST, 40005, ceiling=CEILING)
    check("a second host's \"in\" is answered once the silent session was dropped",
          second.connect().status == 0)


def load(link, name, command=b"kernelspace"):
    n = name.encode() + b"\0"
    c = command + b"\0"
    return link.call("sp", 0, len(n), n, len(c), c)


def case_tftp(console):
    """tftpd-hpa (started by netboot_e2e.sh) serves mod.elf: the module loads and runs."""
    link = unlocked_session(console)
    if link is None:
        return
    r = load(link, "mod.elf")
    check("\"sp mod.elf kernelspace\" is accepted", r.status == 0)
    if r.status != 0:
        print("sp answered %r %r" % (r, r.raw))
    check("the console names the download", wait_console(console, r"Download File: mod\.elf"))
    check("the module runs", wait_console(console, r"module: running, first second 6 1"))
    check("the network load did not fall back to host I/O",
          not console_has(console, r"Using HOST I/O for download"))


def case_tftp_oversized(console):
    """tftpd-hpa serves a file one block past the download area: the board stops with the
    message and goes on by host I/O."""
    link = unlocked_session(console)
    if link is None:
        return
    check("\"sp mod.elf kernelspace\" is accepted", load(link, "mod.elf").status == 0)
    # 49153 blocks on the wire: the ceiling only ends a transfer gone wrong.
    check("the board refuses the file past its area",
          wait_console(console, r"File too large for download area", ceiling=500))
    check("and falls back to host I/O", wait_console(console, r"Using HOST I/O for download"))


def case_tftp_space(console):
    """A test AddressSpace asks the loader for one_space.elf over the network with the request
    mode 192.0.2.1: tftpd-hpa serves it, and the image's program runs."""
    check("the test AddressSpace's request succeeds", wait_console(console, r"tftp client\| load: 0\r?\n"))
    check("the console names the download", console_has(console, r"Download File: one_space\.elf"))
    check("the loader reports it", console_has(console, r"Download succeeded\.\r?\n"))
    check("the image's program prints", wait_console(console, r"app \S+ argv:"))
    check("the network load did not fall back to host I/O",
          not console_has(console, r"Using HOST I/O for download"))


FAR_HOST = "198.51.100.2"


def case_tftp_router(console):
    """From the far namespace, behind the router: the board has its address, netmask and
    gateway from its saved settings; the agent's host is the far one, and so is the loader's
    TFTP server, reached through the gateway."""
    check("the board starts with its saved address",
          wait_console(console, r"IP Address\.+192\.0\.2\.2\r?\n"))
    link = host_link(FAR_HOST, 40002)
    check("the agent answers \"in\" from behind the router", link.connect().status == 0)
    with open(PASSWORD_FILE, "rb") as f:
        check("the link password unlocks the agent", link.unlock(f.read(), 0).status == 0)
    check("the board boots", wait_console(console, r"Boot Initialization\.+Completed"))
    check("\"sp mod.elf kernelspace\" is accepted", load(link, "mod.elf").status == 0)
    check("the module runs", wait_console(console, r"module: running, first second 6 1"))
    check("the network load did not fall back to host I/O",
          not console_has(console, r"Using HOST I/O for download"))


class FakeTftp:
    """A TFTP server on 192.0.2.1:69 that answers a read request by a script."""

    def __init__(self):
        self.listen = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.listen.bind((LINUX, 69))
        self.listen.settimeout(CEILING)

    def request(self):
        data, peer = self.listen.recvfrom(2048)
        return data, peer

    @staticmethod
    def port():
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((LINUX, 0))
        s.settimeout(CEILING)
        return s

    @staticmethod
    def data(block, payload):
        return b"\0\3" + block.to_bytes(2, "big") + payload

    @staticmethod
    def ack_of(s, ceiling=CEILING):
        s.settimeout(ceiling)
        try:
            data, _ = s.recvfrom(64)
        except socket.timeout:
            return None
        return int.from_bytes(data[2:4], "big") if data[:2] == b"\0\4" else None


def case_fake_tftp(console, how, module):
    link = unlocked_session(console)
    if link is None:
        return
    server = FakeTftp()
    r = load(link, "mod.elf")
    check("\"sp mod.elf kernelspace\" is accepted", r.status == 0)
    if r.status != 0:
        print("sp answered %r %r" % (r, r.raw))
    rrq, board = server.request()
    check("the RRQ asks for mod.elf in octet mode from port 2221",
          rrq == b"\0\1mod.elf\0octet\0" and board[1] == 2221)
    a = server.port()
    image = open(module, "rb").read()
    if how == "error":
        a.sendto(b"\0\5\0\1File not found\0", board)
    elif how == "wrong_block":
        a.sendto(server.data(2, image[:512]), board)
    elif how == "short":
        for short in (b"", b"\0", b"\0\3", b"\0\3\0"):
            a.sendto(short, board)
        check("no datagram of under four bytes is acknowledged", server.ack_of(a, 3) is None)
    elif how == "silence_after_block":
        a.sendto(server.data(1, image[:512]), board)
        check("the first block is acknowledged", server.ack_of(a) == 1)
    elif how == "third_port":
        a.sendto(server.data(1, image[:512]), board)
        check("the first block is acknowledged", server.ack_of(a) == 1)
        b = server.port()
        b.sendto(server.data(2, image[512:1024]), board)
        check("DATA from a third port gets no ACK", server.ack_of(b, 3) is None)
        block, at = 2, 512
        while True:
            piece = image[at:at + 512]
            a.sendto(server.data(block, piece), board)
            if server.ack_of(a) != block:
                check("block %d is acknowledged" % block, False)
                break
            if len(piece) < 512:
                break
            block, at = block + 1, at + 512
        check("the transfer port's blocks complete the load",
              wait_console(console, r"module: running, first second 6 1"))
        return
    check("the failed transfer falls back to host I/O",
          wait_console(console, r"Using HOST I/O for download"))


# The agent's event-log tags (the records the tracepoint hits write).
LOG_CREATED, LOG_DELETED, LOG_HIT = 0x02, 0x03, 0x06
LOG_TASK, LOG_ADDRESS, LOG_TIME_LONG, LOG_TIME_SHORT = 0x46, 0x47, 0x45, 0x44
LOG_REGISTER, LOG_MEMORY, LOG_LABEL = 0x48, 0x42, 0x4A
LOG_EVENTS = (0x01, LOG_CREATED, LOG_DELETED, 0x04, 0x05, LOG_HIT, 0x08)


def log_records(log):
    """The event log's bytes as (tag, value): events carry none, a label its text, a memory
    block its bytes, a long time its 8 bytes, the others a 4-byte number."""
    out, at = [], 0
    while at < len(log):
        tag = log[at]
        at += 1
        if tag in LOG_EVENTS:
            out.append((tag, None))
        elif tag == LOG_LABEL:
            end = log.index(0, at)
            out.append((tag, log[at:end]))
            at = end + 1
        elif tag == LOG_MEMORY:
            n = int.from_bytes(log[at:at + 4], "big")
            out.append((tag, log[at + 4:at + 4 + n]))
            at += 4 + n
        elif tag == LOG_TIME_LONG:
            out.append((tag, log[at:at + 8]))
            at += 8
        else:
            out.append((tag, int.from_bytes(log[at:at + 4], "big")))
            at += 4
    return out


def read_log(link):
    """The committed log, read by "gf" from its start (not consumed)."""
    size = link.call("cf", 0, 0, 0, 0, 0).values[0]
    log = b""
    while len(log) < size:
        r = link.call("gf", 0, len(log), 200)
        if not r.ok or r.values[0] == 0:
            break
        log += r.values[1][:r.values[0]]
    return log_records(log)


def fixture_symbols(elf):
    out = subprocess.run(["nm", elf], check=True, stdout=subprocess.PIPE, text=True).stdout
    return {p[2]: int(p[0], 16) for p in (l.split() for l in out.splitlines()) if len(p) == 3}


def shell_line(link, line):
    """Sends a kernel shell line as a text datagram in the session and answers the text that
    came back for it (its reply, and what the worker printed by the time it came)."""
    link.text = b""
    link.t.send(line)
    link.pump(lambda: link.text.endswith(b"\r\n") or link.text.endswith(b"\n"))
    return link.text


def waited(link, until):
    """True once until() holds, False when the link's ceiling passed first."""
    import agent_link
    try:
        link.pump(until)
        return True
    except agent_link.LinkError:
        return False


def case_shell_tracepoints(console, fixture_elf):
    """"tps" and "tpc" sent in the peer's session as shell lines: they print nothing, the
    hits of the fixture's task at FixtureInner are in the agent's event log ("gf": the hit,
    the task, the address, the shell's collection label and what it names: four bytes of
    the fixture's round count, or register 1), and after "tpc" the tracepoint is gone and
    the task runs on with no hit."""
    symbols = fixture_symbols(fixture_elf)
    link = unlocked_session(console)
    if link is None:
        return
    # The fixture's task: the USB server's, among the tasks the session was told of.
    task, asked = None, set()

    def found():
        nonlocal task
        for t in {n.task for n in link.notifications} - asked:
            asked.add(t)
            r = link.call("pi", t)
            if r.ok and r.values[10].startswith(b"usb_server"):
                task = t
                return True
        return False
    link.pump(found)
    at = symbols["FixtureInner"]
    rounds = symbols["FixtureRounds"]
    for what, kind, value, label, collected in [
            ("memory", 2, rounds, b"var",
             lambda r: r[0] == LOG_MEMORY and len(r[1]) == 4),
            ("register", 1, 1, b"reg",
             lambda r: r[0] == LOG_REGISTER and r[1] != 0)]:
        link.call("cf", 0, 1, 0, 0, 0)
        said = shell_line(link, b"tps usb_server Initial 0x%x %d 0x%x" % (at, kind, value))
        hits = waited(link, lambda: any(r[0] == LOG_HIT for r in read_log(link)))
        check("%s: tps prints nothing" % what, said.strip(b"\r\n") == b"")
        check("%s: the task reaches the tracepoint" % what, hits)
        if not hits:
            return
        log = read_log(link)
        made = [i for i, r in enumerate(log) if r[0] == LOG_CREATED]
        check("%s: the log has the tracepoint made for the task at FixtureInner" % what,
              made and log[made[0] + 1:made[0] + 3] == [(LOG_TASK, task), (LOG_ADDRESS, at)])
        hit = next(i for i, r in enumerate(log) if r[0] == LOG_HIT)
        check("%s: gf shows the hit of the task at that address" % what,
              log[hit + 1:hit + 3] == [(LOG_TASK, task), (LOG_ADDRESS, at)])
        after = [r for r in log[hit + 3:] if r[0] not in (LOG_TIME_LONG, LOG_TIME_SHORT)][:2]
        check("%s: the hit collected %r under its label" % (what, label),
              len(after) == 2 and after[0] == (LOG_LABEL, label) and collected(after[1]))
        said = shell_line(link, b"tpc usb_server Initial 0x%x" % at)
        gone = waited(link, lambda: not link.call("gt", task, 1).ok)
        check("%s: after tpc the agent holds no tracepoint of the task" % what, gone)
        check("%s: tpc prints nothing" % what, (said + link.text).strip(b"\r\n") == b"")
        if not gone:
            return
        link.call("cf", 0, 1, 0, 0, 0)
        start = link.call("rm", task, 4, rounds).values[0]
        link.pump(lambda: link.call("rm", task, 4, rounds).values[0] - start >= 5)
        check("%s: after tpc the task runs on with no hit" % what,
              not [r for r in read_log(link) if r[0] == LOG_HIT])
    link.call("qu", 0)


SERVER = "192.0.2.3"


def relay_link(port):
    import agent_link
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((LINUX, port))
    return agent_link.Link(UdpTransport(s, (SERVER, 2220)), ceiling=CEILING)


def give_mini_stack_its_own(kernel_elf):
    """The mini-stack shares interface 0 with the server, and its settings record with it:
    both start at 192.0.2.3, where the mini-stack takes the agent's datagrams itself.  A
    first session, straight to the mini-stack, writes 192.0.2.2 into its record (the server
    read its address when it started and keeps it)."""
    import agent_link
    symbols = fixture_symbols(kernel_elf)
    record = symbols["NetInterfaceConfigs"] + 8  # interface 0's IpAddress
    system = symbols["AgentSystemTask"]
    link = relay_link(40004)
    try:
        check("the mini-stack answers \"in\" at 192.0.2.3 before it has its own address",
              link.connect().status == 0)
        with open(PASSWORD_FILE, "rb") as f:
            check("the link password unlocks the agent", link.unlock(f.read(), 0).status == 0)
        link.call("wm", system, 4, record, 0xC0000202)
        # From here on the mini-stack answers at its own address, and 192.0.2.3 is the
        # server's alone: the rest of this session goes to 192.0.2.2.
        link.t.address = (BOARD, 2220)
        check("the mini-stack's address is now 192.0.2.2",
              link.call("rm", system, 4, record).values[:1] == [0xC0000202])
        link.call("qu", 0)
    except agent_link.LinkError as e:
        check("the first session with the mini-stack: %s" % e, False)


def case_relay(console, kernel_elf=None):
    """The server at 192.0.2.3 relays the agent's port and the TFTP client's through the device
    (relay_shared: while the mini-stack keeps 192.0.2.2 on the same interface)."""
    import agent_link
    check("the board boots", wait_console(console, r"Boot Initialization\.+Completed"))
    if kernel_elf:
        give_mini_stack_its_own(kernel_elf)
    link = relay_link(40003)
    try:
        reply = link.connect()
    except agent_link.LinkError:
        check("the agent answers \"in\" through the server", False)
        return
    check("the agent answers \"in\" through the server", reply.status == 0)
    with open(PASSWORD_FILE, "rb") as f:
        check("the link password unlocks the agent", link.unlock(f.read(), 0).status == 0)
    r = load(link, "mod.elf")
    check("\"sp mod.elf kernelspace\" is accepted", r.status == 0)
    check("the module loads through the ring and runs",
          wait_console(console, r"module: running, first second 6 1"))
    check("the load did not fall back to host I/O",
          not console_has(console, r"Using HOST I/O for download"))


def main():
    global PASSWORD_FILE, WIRE
    case, console = sys.argv[1], sys.argv[2]
    PASSWORD_FILE = sys.argv[4] if len(sys.argv) > 4 else None
    if os.path.exists("/sys/class/net/" + IFACE):
        WIRE = Wire()
    ready = os.environ.get("NETBOOT_READY")
    if ready:
        open(ready, "w").close()
    cases = {"rarp": case_rarp, "rarp_limit": case_rarp_limit, "learning": case_learning,
             "agent_udp": case_agent_udp, "agent_hosts": case_agent_hosts,
             "agent_idle": case_agent_idle, "tftp": case_tftp, "relay": case_relay,
             "tftp_drop_ack": case_tftp, "tftp_512": case_tftp,
             "tftp_oversized": case_tftp_oversized, "tftp_space": case_tftp_space, "tftp_router": case_tftp_router}
    if case == "relay_shared":
        case_relay(console, sys.argv[5])
    elif case == "shell_tracepoints":
        case_shell_tracepoints(console, sys.argv[3])
    elif case.startswith("fake_"):
        case_fake_tftp(console, case[len("fake_"):], sys.argv[3])
    else:
        cases[case](console)
    print("PASS netboot %s" % case if failures == 0 else "FAIL netboot %s: %d" % (case, failures),
          flush=True)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
