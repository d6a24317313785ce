"""One round of the network-boot benchmarks (run as root; bench/netboot/run-bench repeats it).

Two namespaces of its own: "board" with Linux at 192.0.2.1 on the board's tap0 and at
198.51.100.1 on one end of a veth pair, and "peer" at 198.51.100.2 on the other end.  The
board (the network-boot test image: no server holds the Ethernet) learns 192.0.2.2 from the
agent's first datagram.  Figures, each beside its reference measured now:
  netboot_tftp_4mb     the board's TFTP read of 4 MB from tftpd-hpa (first RRQ to last ACK)
  tftp_hpa_4mb         tftp-hpa's client in "peer" fetching the same file over the veth pair
  netboot_ping_rtt     ping -c 1000 -i 0.001 -q to the board: the mean round trip
  veth_ping_rtt        the same ping to "peer" over the veth pair
  netboot_rm_udp       an "rm" of the agent over UDP: the mean round trip of 200
  socat_udp_echo       a UDP echo through socat in "peer": the mean round trip of 200
Usage: bench_netboot.py PROBE_SIM BOOTINFO IMAGE
"""

import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e", "debug_agent"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e", "netboot"))
import agent_link  # noqa: E402
from udp_transport import UdpTransport  # noqa: E402

PID = os.getpid()
BOARD_NS, PEER_NS = "nbbench-b-%d" % PID, "nbbench-p-%d" % PID
CEILING = 300
procs = []


def sh(*argv, ns=None, check=True, **kw):
    if ns:
        argv = ("ip", "netns", "exec", ns) + argv
    return subprocess.run(argv, check=check, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          timeout=CEILING, **kw)


def spawn(*argv, ns, **kw):
    p = subprocess.Popen(("ip", "netns", "exec", ns) + argv, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL, **kw)
    procs.append(p)
    return p


def wait_for(predicate, what):
    end = time.monotonic() + CEILING
    while time.monotonic() < end:
        if predicate():
            return
        time.sleep(0.05)
    raise SystemExit("bench_netboot: %s did not happen" % what)


def setup(work):
    for ns in (BOARD_NS, PEER_NS):
        sh("ip", "netns", "add", ns)
        sh("ip", "link", "set", "lo", "up", ns=ns)
    sh("ip", "tuntap", "add", "dev", "tap0", "mode", "tap", ns=BOARD_NS)
    sh("ip", "addr", "add", "192.0.2.1/24", "dev", "tap0", ns=BOARD_NS)
    sh("ip", "link", "set", "tap0", "up", ns=BOARD_NS)
    sh("ip", "link", "add", "veth0", "netns", BOARD_NS, "type", "veth", "peer", "name", "veth1",
       "netns", PEER_NS)
    sh("ip", "addr", "add", "198.51.100.1/24", "dev", "veth0", ns=BOARD_NS)
    sh("ip", "link", "set", "veth0", "up", ns=BOARD_NS)
    sh("ip", "addr", "add", "198.51.100.2/24", "dev", "veth1", ns=PEER_NS)
    sh("ip", "link", "set", "veth1", "up", ns=PEER_NS)
    os.makedirs(os.path.join(work, "tftp"))
    with open(os.path.join(work, "tftp", "big.bin"), "wb") as f:
        f.write(os.urandom(4 << 20))
    for address in ("192.0.2.1", "198.51.100.1"):
        spawn("in.tftpd", "--foreground", "--listen", "--address", address + ":69", "--secure",
              os.path.join(work, "tftp"), ns=BOARD_NS)


def board_side(probe_sim, bootinfo, image, work):
    """Runs inside the board namespace (re-executed there): the board and its three figures."""
    board = os.path.join(work, "board")
    os.makedirs(board)
    sh(bootinfo, "--board-dir", board)
    console = os.path.join(work, "console")
    capture = os.path.join(work, "capture.pcapng")
    tshark_out = open(os.path.join(work, "tshark.out"), "w")
    tshark = subprocess.Popen(["tshark", "-i", "tap0", "-w", capture], stdout=tshark_out,
                              stderr=subprocess.STDOUT)
    wait_for(lambda: "Capturing on" in open(os.path.join(work, "tshark.out")).read(), "tshark")
    sim = subprocess.Popen([probe_sim, "--image", image, "--board-dir", board, "--console",
                            "file:" + console, "--eth", "tap:tap0", "--clock", "real",
                            "--timeout", "900"], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
    try:
        wait_for(lambda: os.path.exists(console) and
                 b"Boot Initialization" in open(console, "rb").read(), "the board's boot")
        mac = None
        # The board's MAC from the RARP requests in the capture.
        def rarp_mac():
            nonlocal mac
            out = subprocess.run(["tshark", "-r", capture, "-Y", "arp.opcode == 3", "-T", "fields",
                                  "-e", "eth.src"], stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL).stdout.split()
            mac = out[0].decode() if out else None
            return mac is not None
        wait_for(rarp_mac, "a RARP request")
        sh("ip", "neigh", "replace", "192.0.2.2", "lladdr", mac, "dev", "tap0", "nud", "permanent")
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("192.0.2.1", 40010))
        link = agent_link.Link(UdpTransport(s, ("192.0.2.2", 2220)), ceiling=60)
        link.connect()
        with open(os.path.join(board, "link-password.bin"), "rb") as f:
            link.unlock(f.read(), 0)
        # "rm" round trips over UDP.
        n = 200
        t0 = time.perf_counter()
        for _ in range(n):
            link.call("rm", 0, 4, 0x00100000)
        print("netboot_rm_udp %.1f us" % ((time.perf_counter() - t0) / n * 1e6), flush=True)
        # The echo flood.
        r = sh("ping", "-c", "1000", "-i", "0.001", "-q", "-W", "5", "192.0.2.2", check=False)
        m = re.search(rb"= [0-9.]+/([0-9.]+)/", r.stdout)
        print("netboot_ping_rtt %s us" % ("%.1f" % (float(m.group(1)) * 1000) if m else "nan"),
              flush=True)
        # The 4 MB read: the loader falls back (the file is no image) once it has it all.
        name = b"big.bin\0"
        command = b"kernelspace\0"
        link.call("sp", 0, len(name), name, len(command), command)
        wait_for(lambda: re.search(rb"Download File: big\.bin|Using HOST I/O",
                                   open(console, "rb").read()) is not None, "the 4 MB read")
        tshark.terminate()
        tshark.wait()
        times = subprocess.run(["tshark", "-r", capture, "-Y",
                                "(tftp.opcode == 1 && udp.srcport == 2221) || "
                                "(tftp.opcode == 4 && udp.srcport == 2221)",
                                "-T", "fields", "-e", "frame.time_epoch"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout.split()
        if len(times) > 2:
            print("netboot_tftp_4mb %.1f ms" % ((float(times[-1]) - float(times[0])) * 1000),
                  flush=True)
        else:
            print("netboot_tftp_4mb nan ms", flush=True)
    finally:
        sim.kill()
        sim.wait()
        if tshark.poll() is None:
            tshark.kill()


def references(work):
    r = sh("ping", "-c", "1000", "-i", "0.001", "-q", "-W", "5", "198.51.100.2", ns=BOARD_NS,
           check=False)
    m = re.search(rb"= [0-9.]+/([0-9.]+)/", r.stdout)
    print("veth_ping_rtt %s us" % ("%.1f" % (float(m.group(1)) * 1000) if m else "nan"), flush=True)
    got = os.path.join(work, "got.bin")
    t0 = time.perf_counter()
    sh("tftp", "198.51.100.1", "-m", "binary", "-c", "get", "big.bin", got, ns=PEER_NS, cwd=work)
    print("tftp_hpa_4mb %.1f ms" % ((time.perf_counter() - t0) * 1000), flush=True)
    # One socat, no fork: it takes the first sender as its peer and echoes each datagram.
    spawn("socat", "UDP4-LISTEN:7,reuseaddr", "PIPE", ns=PEER_NS)
    r = sh(sys.executable, os.path.abspath(__file__), "--echo", ns=BOARD_NS)
    sys.stdout.write(r.stdout.decode())


def echo_round_trips():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(10)
    payload = b"\0" * 12  # the size of an "rm" request packet
    for _ in range(20):  # socat's listener may not be up yet
        s.sendto(payload, ("198.51.100.2", 7))
        try:
            s.recvfrom(64)
            break
        except socket.timeout:
            continue
    n = 200
    t0 = time.perf_counter()
    for _ in range(n):
        s.sendto(payload, ("198.51.100.2", 7))
        s.recvfrom(64)
    print("socat_udp_echo %.1f us" % ((time.perf_counter() - t0) / n * 1e6), flush=True)


def main():
    if sys.argv[1] == "--echo":
        return echo_round_trips()
    if sys.argv[1] == "--board":
        return board_side(*sys.argv[2:6])
    probe_sim, bootinfo, image = sys.argv[1:4]
    work = tempfile.mkdtemp(prefix="nbbench-")
    try:
        setup(work)
        r = subprocess.run(["ip", "netns", "exec", BOARD_NS, sys.executable,
                            os.path.abspath(__file__), "--board", probe_sim, bootinfo, image,
                            work], stdout=subprocess.PIPE, timeout=CEILING * 3)
        sys.stdout.write(r.stdout.decode())
        references(work)
    finally:
        for p in procs:
            p.kill()
            p.wait()
        for ns in (BOARD_NS, PEER_NS):
            subprocess.run(["ip", "netns", "del", ns], stderr=subprocess.DEVNULL)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
