"""The trace DMA device against the board's DMA controller and FPGA models: the scenario image
(trace_dma.cpp) makes one IODevice call for each command this script sends over the frame
channel, and the DMA model's delay and counters are set and read on the control socket.

Every wait is for a state (a frame, a reply); the test's ctest time-out is the only clock."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fpga_load"))
from steered_board import SteeredBoard  # noqa: E402

def trace_byte(i):
    """The FPGA model's trace buffer (machine/devices/fpga/fpga.h)."""
    word = ((i >> 2) * 0x9E3779B1 & 0xFFFFFFFF) ^ 0x54524143
    return (word >> (8 * (3 - (i & 3)))) & 0xFF


SUCCESS, FAILURE, WRITE_FAILED, TOO_MANY, ILLEGAL_ADDRESS = 0, 1, 128, 205, 206


def main():
    # The board directory's OTP page says "k7Q" (bootinfo's default).
    run = SteeredBoard(__doc__)
    check, command = run.check, run.command

    def fields(text):
        return dict(item.split("=", 1) for item in text.split() if "=" in item)

    def code(text):
        return int(fields(command(text))["code"])

    def dma():
        return run.status("dma")

    def steps(run):
        board = run.board
        check(command("revision") == "k7Q registered=1", "a k7Q board has the device")
        f = fields(command("open"))
        check(f == {"code": "0", "cr0": "0x4000000", "sah": "0x1", "dah": "0x0", "ct": "0x0"},
              "opened: the channel stopped, the source in the FPGA window: %s" % f)

        # A transfer into a MemoryRegion: the pattern lands byte-exact, nothing else is
        # written, and the device is signalled (its handler stops the channel).
        check(code("region 100 8000 0 8000") == SUCCESS, "a transfer into a region starts")
        f = fields(command("wait"))
        check(f == {"code": "0", "cr0": "0x4000000", "ct": "0x20000000"},
              "the device is signalled, the channel stopped: %s" % f)
        check(command("match 100 8000 0") == "match=32768 zero=32768",
              "the trace buffer's bytes from 0x100 and nothing else")
        s = dma()
        check(s["dma.transfers"] == "1" and s["dma.bytes"] == "32768", "one transfer of 32 KB")

        # Into a user buffer: the list and its entry are a virtual AddressSpace's, which the
        # kernel resolves to the page behind them.
        check(code("user 200 2000") == SUCCESS, "a transfer into a user buffer starts")
        check(fields(command("wait"))["code"] == "0", "the device is signalled")
        check(command("usermatch 200 2000") == "match=8192 zero=%d" % (0x4000 - 0x100 - 0x2000),
              "the trace buffer's bytes from 0x200 land in the user page, nothing else")

        # While one runs (the model's delay made long): a second read is refused.
        board.ask("dma.delay_us=100000000")
        check(code("list 0 40 10000 40") == SUCCESS, "a list transfer starts")
        check(code("list 0 40 10000 40") == TOO_MANY, "a second one is refused")
        check(code("region 0 40 0 40") == TOO_MANY, "and a region transfer too")
        check(fields(command("wait"))["code"] == "0", "the first ends")
        board.ask("dma.delay_us=20")

        # Lengths: 4 MB refused, 0 bytes a transfer of count 0.
        check(code("region 0 400000 0 8000") == FAILURE, "4 MB answers Failure")
        board.ask("dma.delay_us=100000000")
        check(code("list 0 0 0 40") == SUCCESS, "0 bytes start")
        check(fields(command("dcr"))["ct"] == "0x20000000", "with count 0x20000000")
        command("wait")
        board.ask("dma.delay_us=20")
        check(code("list 0 40 0 40 2") == TOO_MANY, "a list of two entries answers 205")

        # Register 0 moves later targets only, and only inside the resolved range.
        command("clear")
        board.ask("dma.delay_us=100000000")
        check(code("region 0 1000 0 2000") == SUCCESS, "a transfer at base 0 starts")
        check(code("base 1000") == SUCCESS, "register 0 set while it runs")
        command("wait")
        check(command("match 0 1000 0") == "match=4096 zero=61440",
              "the running transfer kept its target")
        board.ask("dma.delay_us=20")
        command("clear")
        check(fields(command("reg 0")) == {"code": "0", "value": "0x1000"}, "register 0 reads back")
        check(code("region 40 1000 0 2000") == SUCCESS, "a later transfer starts")
        command("wait")
        check(command("match 40 1000 1000") == "match=4096 zero=61440",
              "it lands at the range's start plus the base")
        before, registers = dma(), command("dcr")
        for row in ("region 0 1000 0 1800", "region 0 1000 8000 1000", "list 0 1000 0 1000"):
            check(code(row) == ILLEGAL_ADDRESS, "past the resolved range with the base: " + row)
        check(code("base fffff000") == SUCCESS, "a base that wraps")
        check(code("region 0 1000 8000 8000") == ILLEGAL_ADDRESS, "is refused too")
        after = dma()
        check(after == before and command("dcr") == registers, "the refused ones started nothing")
        check(command("match 40 1000 1000") == "match=4096 zero=61440", "and wrote nothing")
        code("base 0")

        check(fields(command("write")) == {"codes": "128,128"}, "writes answer WriteFailed")

        # The channel itself: RAM to RAM copies; a destination that is not all RAM, or a source
        # that does not answer, is an error status and not a byte is written.
        ram = 256 << 20
        here = int(command("dcr").split("dal=")[1].split()[0], 16)  # the buffer, from above
        copied = sum(trace_byte(0x40 + i) != 0x5A for i in range(16))
        rows = [("raw 0 %x 0 %x 4" % (here, here + 0x100), "0x80000000", str(copied)),
                ("raw 0 f0000000 0 %x 4" % (here + 0x200), "0x800000", "0"),
                ("raw 1 b0000100 0 %x 4" % (here + 0x200), "0x800000", "0"),
                ("raw 1 b0001000 0 %x 10" % (ram - 8), "0x800000", "0"),
                ("raw 1 b0001000 1 %x 4" % (here + 0x200), "0x800000", "0")]
        errors = int(dma()["dma.errors"])
        for row, sr, changed in rows:
            f = fields(command(row))
            check(f == {"sr": sr, "changed": changed}, "%s: %s" % (row, f))
        check(int(dma()["dma.errors"]) == errors + 4, "four copies ended in errors")
        check(fields(command("reg 1"))["code"] == str(FAILURE), "register 1 answers Failure")

    return run.run(steps)


if __name__ == "__main__":
    sys.exit(main())
