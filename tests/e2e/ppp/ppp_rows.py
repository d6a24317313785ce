#!/usr/bin/env python3
"""PPP on the board's "SerialDev1" against the python peer (ppp_peer.py) over probe-sim's
--serial1 pty:LINK, one row per run.

usage: ppp_rows.py --sim probe-sim --bootinfo bootinfo --image system.elf [--pcap out] ROW
Each row boots the image for its scenario (tests/e2e/ppp/ppp_items.h), waits for the server's
PPP line to be up, plays its part and checks what the peer saw and what the console said.
Every wait is for a state of the peer or a console line; the ceilings only end a run gone
wrong.  Prints "PASS e2e.ppp ROW" or raises."""

import argparse
import hashlib
import os
import select
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time
import tty
import termios

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ppp_peer  # noqa: E402
from ppp_peer import CHAP, IPCP, LCP, PAP, Peer, control, option  # noqa: E402

CEILING = 180.0
OWN = bytes([198, 51, 100, 1])
PEER = bytes([198, 51, 100, 2])


class Board:
    """probe-sim on a board directory of its own (made here, removed by close()) with its
    second line on a pty; a board that fails to start is closed before the failure is raised,
    so no board outlives its run."""

    def __init__(self, args, prefix="ppp-"):
        self.tmp = tempfile.mkdtemp(prefix=prefix)
        self.sim = self.fd = None
        try:
            self.start(args)
        except BaseException:
            self.close()
            raise

    def start(self, args):
        tmp = self.tmp
        subprocess.run([args.bootinfo, "--board-dir", tmp], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        link = os.path.join(tmp, "serial1")
        self.sim = subprocess.Popen(
            [args.sim, "--image", args.image, "--board-dir", tmp, "--console", "stdio",
             "--serial1", "pty:" + link, "--test-log", os.devnull,
             "--timeout", str(int(CEILING * 3))],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.console = b""
        self.lock = threading.Lock()
        threading.Thread(target=self.drain, daemon=True).start()
        end = time.monotonic() + CEILING
        while not os.path.exists(link):
            if self.sim.poll() is not None or time.monotonic() > end:
                raise AssertionError("the board's line never appeared: %r" % self.console[-500:])
            select.select([], [], [], 0.01)
        self.fd = os.open(link, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.fd, termios.TCSANOW)

    def drain(self):
        while True:
            data = self.sim.stdout.read1(4096)
            if not data:
                return
            with self.lock:
                self.console += data

    def text(self):
        with self.lock:
            return self.console

    def wait_line(self, pattern, peer=None, ceiling=CEILING):
        end = time.monotonic() + ceiling
        while pattern not in self.text():
            if time.monotonic() > end or self.sim.poll() is not None:
                raise AssertionError("the console never showed %r: %r"
                                     % (pattern, self.text()[-800:]))
            if peer:
                peer.read(0.2)
                peer.retransmit()
            else:
                time.sleep(0.05)

    def line_up(self, pcap=None):
        """The peer on the line once the server's line is up: the echo service has its socket
        and the server is past its PPP start (its warnings would stand before)."""
        self.wait_line(b"udp-echo 7 open")
        return Peer(self.fd, pcap=pcap)

    def close(self):
        if self.sim:
            self.sim.kill()
            self.sim.wait()
        if self.fd is not None:
            os.close(self.fd)
        shutil.rmtree(self.tmp, ignore_errors=True)


def expect(condition, what):
    if not condition:
        raise AssertionError(what)


def up(peer, board):
    """LCP, authentication and IPCP from a fresh start of the peer."""
    peer.start()
    peer.run_until(lambda: peer.phase == "network")
    expect(peer.far_address == OWN, "the far end's address: %r" % peer.far_address)


def traffic(peer, board):
    """An ICMP echo answered and a UDP datagram to the echo service back over ppp0."""
    before = len(peer.icmp_replies)
    peer.ping(1)
    peer.run_until(lambda: len(peer.icmp_replies) > before)
    expect(peer.icmp_replies[-1][8:] == b"ppp-ping", "echo reply data %r" % peer.icmp_replies[-1])
    peer.udp_to(7, b"over-ppp")
    peer.run_until(lambda: b"over-ppp" in peer.udp_replies)
    board.wait_line(b"udp-echo 7 echoed 8 from 198.51.100.2", peer)


def login(peer, protocol, text):
    return any(p == protocol and m == text for p, _, m in peer.auth_messages)


def down_then_up_again(peer, board):
    """The firmware's Terminate-Request was answered; the glue configures the line again and a
    second link comes up."""
    peer.run_until(lambda: peer.terminated)
    peer.auth_messages.clear()
    peer.secret, peer.password, peer.chap_value_size = b"s3cret", b"opensesame", 16
    peer.on_challenge = None
    up(peer, board)
    traffic(peer, board)


# ---- rows -------------------------------------------------------------------------------------

def row_chap(peer, board):
    up(peer, board)
    expect(login(peer, CHAP, b"Login successful."), "CHAP Success text: %r" % peer.auth_messages)
    expect(peer.challenges and len(peer.challenges[0][1]) == 48,
           "a 48-byte challenge: %r" % peer.challenges)
    traffic(peer, board)


def row_pap(peer, board):
    up(peer, board)
    expect(login(peer, PAP, b"Login successful."), "PAP Ack text: %r" % peer.auth_messages)
    traffic(peer, board)


def failed_then_second(peer, board, protocol):
    peer.start()
    peer.run_until(lambda: login(peer, protocol, b"Login failed."))
    down_then_up_again(peer, board)


def row_wrong_secret(peer, board):
    peer.secret = b"not-it"
    failed_then_second(peer, board, CHAP)


def row_wrong_password(peer, board):
    peer.password = b"guess"
    failed_then_second(peer, board, PAP)


def row_password_prefix(peer, board):
    """Passwords that hold the configured one or are held in it are refused: only the whole
    text matches."""
    for password in (b"opensesam", b"opensesame!"):
        peer.password = password
        peer.auth_messages.clear()
        peer.start()
        peer.run_until(lambda: login(peer, PAP, b"Login failed."))
        peer.run_until(lambda: peer.terminated)
    down_then_up_again(peer, board)


def row_name_prefix(peer, board):
    """A name that only begins with the configured one has no secret, however right the
    digest would be with the configured one."""
    peer.name = b"peer-not"
    peer.start()
    peer.run_until(lambda: login(peer, CHAP, b"Login failed."))
    peer.run_until(lambda: peer.terminated)  # every fresh challenge fails the same way
    expect(not login(peer, CHAP, b"Login successful."), "a name prefix logged in")
    peer.name = b"peer"
    down_then_up_again(peer, board)


def row_chap_value_sizes(peer, board):
    for size in (8, 200):
        peer.chap_value_size = size
        peer.start()
        peer.run_until(lambda: login(peer, CHAP, b"Login failed."))
        peer.run_until(lambda: peer.terminated)
        peer.auth_messages.clear()
    down_then_up_again(peer, board)


def row_peer_terminate(peer, board):
    up(peer, board)
    peer.terminate()
    peer.run_until(lambda: peer.terminated)
    up(peer, board)
    traffic(peer, board)


def row_reflected_challenge(peer, board):
    """We demand CHAP too and send the firmware its own challenge back: it answers our fresh
    challenge after it, never the reflected one."""
    peer.demand = "chap"
    reflected = {}

    def hold(ident, value):
        reflected["challenge"] = (ident, value)
        return True  # not answered yet: the reflection goes first

    peer.on_challenge = hold
    peer.start()
    peer.run_until(lambda: "challenge" in reflected and peer.lcp["open"])
    ident, value = reflected["challenge"]
    peer.send(CHAP, control(1, 0x61, bytes([len(value)]) + value + b"peer"))
    fresh = os.urandom(16)
    peer.send(CHAP, control(1, 0x62, bytes([16]) + fresh + b"peer"))
    peer.run_until(lambda: any(r[0] == 0x62 for r in peer.responses))
    expect(not any(r[0] == 0x61 for r in peer.responses), "the reflected challenge was answered")
    want = hashlib.md5(bytes([0x62]) + b"s3cret" + fresh).digest()
    expect([r for r in peer.responses if r[0] == 0x62][0][1] == want, "the fresh response")


def row_mru_small(peer, board):
    peer.lcp_options = option(1, struct.pack(">H", 40)) + option(5, struct.pack(">I", peer.magic))
    peer.start()
    peer.run_until(lambda: getattr(peer, "lcp_naks", []))
    code, opts = peer.lcp_naks[0]
    expect(code == ppp_peer.CONF_NAK and dict(opts).get(1) == struct.pack(">H", 1500),
           "MRU 40 Naked with 1500: %r" % peer.lcp_naks)
    peer.run_until(lambda: peer.phase == "network")
    # The MTU stayed: a datagram far beyond 40 bytes comes back whole, in one frame.
    peer.udp_to(7, b"m" * 400)
    peer.run_until(lambda: b"m" * 400 in peer.udp_replies)
    board.wait_line(b"udp-echo 7 echoed 400 from 198.51.100.2", peer)


def row_vj_unnegotiated(peer, board):
    up(peer, board)
    peer.send(0x002D, b"\x0b\x00\x00\x00\x04more")
    peer.run_until(lambda: 0x002D in getattr(peer, "protocol_rejects", []))
    traffic(peer, board)


def row_ipcp_addresses(peer, board):
    peer.start()
    peer.run_until(lambda: peer.lcp["open"] and peer.auth_our_done)
    peer.run_until(lambda: peer.ipcp["sent"] is not None)
    for address in ([127, 0, 0, 1], [224, 0, 0, 5], [255, 255, 255, 255], list(OWN),
                    [192, 0, 2, 77]):
        peer.ipcp_answers = []
        peer.ipcp_address = bytes(address)
        peer.send_request(peer.ipcp, IPCP, option(3, peer.ipcp_address))
        peer.run_until(lambda: peer.ipcp_answers)
        code, opts = peer.ipcp_answers[0]
        expect(code == ppp_peer.CONF_REJ and dict(opts).get(3) == bytes(address),
               "%s Rejected: %r" % (address, peer.ipcp_answers))
    peer.ipcp_address = PEER
    peer.send_request(peer.ipcp, IPCP, option(3, PEER))
    peer.run_until(lambda: peer.phase == "network")
    traffic(peer, board)


def row_bad_frames(peer, board):
    up(peer, board)
    peer.send_raw(b"\x7e\xff\x7e")                                # a runt
    raw = ppp_peer.hdlc(LCP, control(ppp_peer.ECHO_REQ, 0x33, struct.pack(">I", peer.magic)))
    peer.send_raw(ppp_peer.escape(raw[:-1] + bytes([raw[-1] ^ 0x55]), 0xFFFFFFFF))  # bad FCS
    peer.send(LCP, control(ppp_peer.ECHO_REQ, 0x34, struct.pack(">I", peer.magic)))
    peer.run_until(lambda: getattr(peer, "echo_replies", 0) >= 1)
    expect(peer.phase == "network", "the link stayed up")
    expect(not any(p == LCP and i[:2] == bytes([ppp_peer.ECHO_REP, 0x33]) for p, i in peer.frames),
           "the bad frame was answered")
    traffic(peer, board)


def row_client_chap(peer, board):
    peer.demand = "chap"
    peer.name = b"probe"  # whom the response must name
    up(peer, board)
    expect(peer.responses and peer.responses[0][2] == b"probe", "response name %r" % peer.responses)
    traffic(peer, board)


def row_client_pap(peer, board):
    peer.demand = "pap"
    peer.name, peer.password = b"probe", b"pw"
    up(peer, board)
    traffic(peer, board)


def row_buffer_mode(peer, board):
    """The scripted "SerialDev2": buffer mode set up, each filled buffer handed up and posted
    again, a read ended without data posted again, a refused write dropped (its copy freed)
    and the link answering the peer's request all the same."""
    for line in (b"scripted serial: register 80 = 5", b"scripted serial: register 77 = 1",
                 b"scripted serial: register 52 = 128",
                 b"scripted serial: 4 reads posted, 128 bytes each",
                 b"scripted serial: read posted again for buffer 2",
                 b"scripted serial: read posted again for buffer 0",
                 b"scripted serial: write refused",
                 b"scripted serial: LCP Configure-Ack written"):
        board.wait_line(line)


def row_missing_acknowledgement(peer, board):
    """A device that never acknowledges the transmit mode: the open gives up after its bound,
    says so, and the server serves on (the echo service has its socket)."""
    board.wait_line(b"scripted serial: transmit mode left unacknowledged")
    board.wait_line(b"QRVNET: Warning in Function pppGlueOpen: "
                    b"The serial device did not acknowledge the transmit mode.")
    board.wait_line(b"QRVNET: PPP: Failed to start PPP interface.")
    expect(b"scripted serial: register 77" not in board.text(), "the open went on")


ROWS = {name[4:]: f for name, f in globals().items() if name.startswith("row_")}
# What tshark must find in a row's capture besides LCP.
DISSECTED = {"chap": {"chap", "ipcp", "icmp"}, "pap": {"pap", "ipcp", "icmp"},
             "client_chap": {"chap", "ipcp", "icmp"}, "client_pap": {"pap", "ipcp", "icmp"},
             "wrong_secret": {"chap", "icmp"}, "wrong_password": {"pap", "icmp"}}


# Rows whose line carries nothing (their device is the scripted one).
NO_LINE = {"buffer_mode", "missing_acknowledgement"}


def check_pcap(path, row):
    """tshark reads the capture as PPP: every FCS good, nothing malformed, no error-level
    expert item, and the row's protocols among the frames."""
    tshark = shutil.which("tshark")
    if not tshark or not path:
        return
    base = [tshark, "-n", "-r", path, "-o", "ppp.fcs_type:16-Bit"]
    bad = subprocess.run(base + ["-Y", "_ws.malformed || _ws.expert.severity >= 8388608 || "
                                 "ppp.fcs.status == 0"],
                         capture_output=True, text=True, check=True).stdout
    expect(bad.strip() == "", "tshark found bad frames:\n%s" % bad)
    layers = subprocess.run(base + ["-T", "fields", "-e", "frame.protocols"],
                            capture_output=True, text=True, check=True).stdout
    seen = set(":".join(layers.split()).split(":"))
    if row in NO_LINE:
        return
    wants = {"lcp"} | DISSECTED.get(row, set())
    expect(wants <= seen, "tshark saw %s, not %s" % (sorted(seen), sorted(wants - seen)))


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--sim", required=True)
    ap.add_argument("--bootinfo", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--pcap")
    ap.add_argument("row", choices=sorted(ROWS))
    args = ap.parse_args()
    board = None
    try:
        board = Board(args)
        peer = board.line_up(pcap=args.pcap)
        ROWS[args.row](peer, board)
        expect(b"CheckSuccess failed" not in board.text(), "the server halted")
        check_pcap(args.pcap, args.row)
        print("PASS e2e.ppp %s" % args.row)
    except AssertionError as e:
        console = board.text()[-1500:].decode(errors="replace") if board else ""
        print("FAIL e2e.ppp %s: %s\nconsole tail:\n%s" % (args.row, e, console))
        sys.exit(1)
    finally:
        if board:
            board.close()


if __name__ == "__main__":
    main()
