"""The checks the USB rows make the same way whatever device answers: tools/usbhost's runs (with
waits only the ctest time-out can end), the enumeration it prints, tshark's reading of its
capture, and the bulk loops at both speeds.  c is the row's ethtest.Checks."""
import subprocess

# The loop sizes: around the full-speed and high-speed packet sizes, and transfers of many
# packets that end short.
SIZES = [0, 1, 63, 64, 65, 511, 512, 513, 4096, 40000, 100000]
# USB 2.0 7.1.20: the test packet after its PID, as the standard lists it.
TEST_PACKET = (
    "000000000000000000aaaaaaaaaaaaaaaaeeeeeeeeeeeeeeeefeffffffffffffffffffffff"
    "7fbfdfeff7fbfdfc7ebfdfeff7fbfd7e")


def usbhost(binary, socket):
    """A function that runs `usbhost --socket SOCKET ARGS...` and returns its result."""
    def run(*args):
        return subprocess.run([binary, "--socket", socket, "--nak-timeout-ms", "3600000",
                               "--attach-timeout-ms", "3600000"] + [str(a) for a in args],
                              capture_output=True, text=True)
    return run


def check_enumeration(c, r, strings, what):
    """An `enumerate` run at high speed: the device descriptor, the 32-byte tree with its two
    bulk endpoints of 512 bytes, and strings (index -> text)."""
    c.check(r.returncode == 0 and "bMaxPacketSize0 64" in r.stdout
            and "wTotalLength 32" in r.stdout
            and "bEndpointAddress 0x82 bmAttributes 0x02 wMaxPacketSize 512" in r.stdout
            and "bEndpointAddress 0x02 bmAttributes 0x02 wMaxPacketSize 512" in r.stdout
            and all('string %d: "%s"' % (i, s) in r.stdout for i, s in strings.items()),
            what, r.stdout + r.stderr)


def check_capture(c, tshark, pcap, texts):
    """tshark reads the enumeration's fields (and the given string texts) from the capture and
    finds no malformed packet."""
    fields = subprocess.run(
        [tshark, "-r", pcap, "-T", "fields", "-e", "usb.bMaxPacketSize0",
         "-e", "usb.wTotalLength", "-e", "usb.bEndpointAddress",
         "-e", "usb.wMaxPacketSize", "-e", "usb.bString"],
        capture_output=True, text=True).stdout
    c.check("64" in fields and "32" in fields and "0x82" in fields and "512" in fields
            and all(t in fields for t in texts),
            "tshark reads the same fields from the capture", fields)
    malformed = subprocess.run([tshark, "-r", pcap, "-Y", "_ws.malformed"],
                               capture_output=True, text=True).stdout.strip()
    c.check(malformed == "", "no malformed packet in the capture", malformed)


def check_bulk_loops(c, run):
    """`bulk-loop` with every size, byte-exact at high and at full speed."""
    for speed in ("--high-speed", "--full-speed"):
        r = run(speed, "bulk-loop", *SIZES)
        c.check(r.returncode == 0 and r.stdout.count(" bytes: ok") == len(SIZES),
                "usbhost bulk-loop %s byte-exact" % speed, r.stdout + r.stderr)
